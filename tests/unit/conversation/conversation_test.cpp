// The cleaning of a card's conversation, its speakers and looks, and the card lookup.
#include <gtest/gtest.h>

#include "conversation/conversation.hpp"
#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::conversation;
using mossdeck::conversationtest::Fixture;
using mossdeck::conversationtest::record;

namespace {

// Checks how a stored transcript becomes the conversation shown for a card. The text functions
// that strip preambles, attachments, question markers and notification tags are run over tables
// whose rows pair an input with the wanted text. Further tests pass whole message lists through
// build_messages, which applies that cleaning, picks each speaker's look from a registry and marks
// interim answers as process. The last ones build the registry from agent files on disk and follow
// a card to its transcript file.
struct Case {
  const char* name;
  std::string in, want;
};

const Look DESIGNER{"디자이너", "#112233", "cat"};
// The look handed in for the main model. Its colour and shape are used, but messages show the name
// "Claude" instead of this one.
const Look MAIN{"공용", "#d97757", "default"};

// Plain answers from the main model: the third field marks a sub-agent, the fourth names an agent.
std::vector<sessions::Message> assistants(int n) {
  std::vector<sessions::Message> v;
  for (int i = 0; i < n; ++i) v.push_back({"assistant", "답 " + std::to_string(i), false, ""});
  return v;
}

}  // namespace

TEST(CleanUser, PreamblesAndAttachments) {
  // Everything up to and including the first task marker goes. Each attachment header then takes
  // the text below it, up to the next header, out of the message. In the mixed row the bodies A
  // and B vanish, i.png becomes a link through its uploads path, and a.txt and docs/b.md are
  // gathered on one line after it.
  const std::vector<Case> cases = {
      {"plain text is trimmed", "  안녕  \n", "안녕"},
      {"rules before the task are dropped", "힌트\n규칙 ── 규칙\n── 일감 ──\n\n\n보고서 작성\n", "보고서 작성"},
      {"only the first task line counts", "a── 일감 ──\nb ── 일감 ── c", "b ── 일감 ── c"},
      {"a pasted image becomes a link",
       "규칙\n── 일감 ──\n그림 설명해줘\n\n===== 첨부 이미지: /home/u/.mossdeck/uploads/p1.png =====\n(이미지)\n",
       "그림 설명해줘\n\n![붙여넣은 이미지](/static/uploads/p1.png)"},
      {"an image elsewhere shows its path", "봐줘\n===== 첨부 이미지: /srv/pic.jpg =====\n",
       "봐줘\n\n📎 이미지: /srv/pic.jpg"},
      {"files are named on one line, after the images",
       "정리\n===== 첨부 파일: a.txt =====\nA\n===== 첨부 이미지: /x/uploads/i.png =====\n===== 첨부 파일: docs/b.md =====\nB",
       "정리\n\n![붙여넣은 이미지](/static/uploads/i.png)\n\n📎 첨부: a.txt, docs/b.md"},
      {"folders leave no trace", "폴더 보기\n===== 첨부 폴더: src =====\nlisting", "폴더 보기"},
      {"only attachments is blank", "===== 첨부 폴더: src =====\nlisting", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_user(c.in), c.want) << c.name;
}

TEST(CleanAssistant, QuestionCut) {
  // The cut is made at the last marker and the end is trimmed, so an earlier marker stays in the
  // text as in the third row. An answer that is nothing but a question becomes empty.
  const std::vector<Case> cases = {
      {"no marker", "끝났습니다.", "끝났습니다."},
      {"the question goes", "초안입니다.\n\n@@ASK@@\n형식은?", "초안입니다."},
      {"the last marker counts", "a @@ASK@@ b \n@@ASK@@ c", "a @@ASK@@ b"},
      {"only the question", "@@ASK@@ 어느 쪽?", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_assistant(c.in), c.want) << c.name;
}

TEST(TaskNotification, TagsRemovedAndAgentNamed) {
  // Ids, file path, status, summary and the unknown note tag go together with their contents; the
  // result loses only its tags. The mismatched case of STATUS and the attribute on note must not
  // stop the match.
  const std::string report =
      "<task-notification>\n<task-id>t1</task-id>\n<tool-use-id>toolu_9</tool-use-id>\n"
      "<output-file>/tmp/o.txt</output-file>\n<STATUS>completed</Status>\n"
      "<summary>Agent \"designer\" finished\nits work</summary>\n<result>\n시안 세 개 완료\n</result>\n"
      "<note kind=\"x\">ignore</note>\n</task-notification>";
  Notification n = detag_task_notification(report);
  // The name is the quoted word after Agent, found although the summary runs over two lines.
  EXPECT_EQ(n.name, "designer");
  EXPECT_EQ(n.body, "시안 세 개 완료");

  // A summary that does not start with the word Agent names nobody; a later one does.
  n = detag_task_notification("<summary>Done by Agent \"x\"</summary><summary>  Agent   \"y\" ok</summary>본문");
  // Extra spaces before and after the word Agent do not matter.
  EXPECT_EQ(n.name, "y");
  EXPECT_EQ(n.body, "본문");
  // Without a summary there is no name, and build_messages then uses a general one.
  EXPECT_EQ(detag_task_notification("<task-notification>결과만</task-notification>").name, "");
}

TEST(BuildMessages, OnlyTheLastAnswerAndQuestionsAreFinal) {
  Json m = build_messages(assistants(5), {}, MAIN, "");
  ASSERT_EQ(m.size(), 5u);
  // "process" marks an interim answer: of five in a row, 0 to 3 are interim and only 4 is final.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(m[i]["process"].get<bool>()) << i;
  EXPECT_FALSE(m[4]["process"].get<bool>());

  // Seven messages go in and five come out: the answer holding only a question and the blank user
  // message are empty after cleaning and are dropped.
  std::vector<sessions::Message> in = {{"user", "── 일감 ──\n해줘", false, ""},
                                       {"assistant", "초안\n@@ASK@@ 괜찮나요?", false, ""},
                                       {"assistant", "@@ASK@@ 질문만", false, ""},
                                       {"user", "  ", false, ""},
                                       {"user", "네", false, ""},
                                       {"assistant", "중간 보고", false, ""},
                                       {"assistant", "완료", false, ""}};
  m = build_messages(in, {}, MAIN, "");
  ASSERT_EQ(m.size(), 5u) << m.dump();
  // The whole object is compared, so a user message must carry no "process" member.
  EXPECT_EQ(m[0], (Json{{"role", "user"}, {"text", "해줘"}, {"name", "나"}, {"agent", false}, {"color", ""},
                        {"shape", ""}}));
  EXPECT_EQ(m[1]["text"], "초안");
  EXPECT_FALSE(m[1]["process"].get<bool>());  // asked a question
  EXPECT_EQ(m[2]["text"], "네");
  // The interim report asks nothing and a later answer follows it, so it is not final.
  EXPECT_TRUE(m[3]["process"].get<bool>());
  EXPECT_FALSE(m[4]["process"].get<bool>());
  EXPECT_EQ(m[4]["name"], "Claude");
  EXPECT_EQ(m[4]["color"], "#d97757");
  EXPECT_FALSE(m[4]["agent"].get<bool>());
}

TEST(BuildMessages, SpeakersAndFallbackLooks) {
  const Registry reg{{"designer", DESIGNER}};
  struct SpeakerCase {
    const char* name;
    sessions::Message in;
    std::string card_agent;
    Json want;  // name, agent, color, shape
  };
  const std::string report = "<task-notification><summary>Agent \"designer\" done</summary>보고</task-notification>";
  // Names an agent missing from the registry, which separates the name in the summary from the
  // agent recorded on the message.
  const std::string stranger = "<task-notification><summary>Agent \"writer\" done</summary>보고</task-notification>";
  // The recorded agent wins over the summary: the stranger report with "designer" recorded gets
  // the designer's look. An unregistered sub-agent does not fall back to the card's agent but gets
  // a general name with the fallback colour and shape, whereas an unknown card agent counts as the
  // main model.
  const std::vector<SpeakerCase> cases = {
      {"main model", {"assistant", "a", false, ""}, "", {"Claude", false, "#d97757", "default"}},
      {"card agent", {"assistant", "a", false, ""}, "designer", {"디자이너", true, "#112233", "cat"}},
      {"unknown card agent is the model", {"assistant", "a", false, ""}, "ghost", {"Claude", false, "#d97757", "default"}},
      {"registered sub-agent", {"assistant", "a", true, "designer"}, "", {"디자이너", true, "#112233", "cat"}},
      {"unregistered sub-agent", {"assistant", "a", true, "who"}, "designer", {"서브에이전트", true, "#8b7fd0", "default"}},
      {"report of the delegated agent", {"user", stranger, false, "designer"}, "", {"디자이너", true, "#112233", "cat"}},
      {"report named in its summary", {"user", report, false, ""}, "", {"디자이너", true, "#112233", "cat"}},
      {"report of an unregistered agent", {"user", stranger, false, ""}, "", {"writer", true, "#8b7fd0", "default"}},
      {"report naming nobody",
       {"user", "<task-notification><result>r</result></task-notification>", false, ""},
       "",
       {"백그라운드 에이전트", true, "#8b7fd0", "default"}},
  };
  for (const auto& c : cases) {
    Json m = build_messages({c.in}, reg, MAIN, c.card_agent);
    ASSERT_EQ(m.size(), 1u) << c.name;
    // Reports arrive with the role "user" but are shown as spoken by an agent.
    EXPECT_EQ(m[0]["role"], "assistant") << c.name;
    EXPECT_EQ((Json{m[0]["name"], m[0]["agent"], m[0]["color"], m[0]["shape"]}), c.want) << c.name;
  }
  // A report that is only tags is left out; a question in it does not make it final.
  EXPECT_TRUE(build_messages({{"user", "<task-notification><status>x</status></task-notification>", false, ""}}, reg,
                             MAIN, "")
                  .empty());
  // A normal answer follows, so the report is not the last one and only its question could have
  // made it final.
  Json m = build_messages({{"user", "<task-notification>r @@ASK@@ q</task-notification>", false, ""},
                           {"assistant", "끝", false, ""}},
                          reg, MAIN, "");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["text"], "r");
  EXPECT_TRUE(m[0]["process"].get<bool>());
}

TEST(AvatarRegistry, LaterFoldersWinAndDefaultsFill) {
  Fixture f;
  const fs::path global = f.paths.claude_dir / "agents";
  const fs::path own = f.work / ".claude" / "agents";
  // Same agent name as the file in the own folder below, but another label, to show what an
  // override replaces.
  f.agent(global, "designer", "name: designer\nlabel: 글로벌 디자이너\ncolor: \"#aabbcc\"\nshape: dog\n");
  // Has no name line, so the file's stem "plain" serves as both key and label.
  f.agent(global, "plain", "description: 기본값만\n");
  // "red" is not a hex colour and "dragon" is not a known shape, so both fall back to the
  // defaults.
  f.agent(global, "odd", "name: odd-one\ncolor: red\nshape: dragon\n");
  f.agent(own, "designer", "name: designer\nlabel: 우리 디자이너\ncolor: \"#010203\"\nshape: penguin\n");
  // The name holds bytes that are not valid UTF-8. The file must be skipped without losing the
  // other agents.
  testkit::write_file(global / "broken.md", "---\nname: \xff\xfe\n---\n");

  Registry r = avatar_registry(*f.settings);
  EXPECT_EQ(r.at("designer"), (Look{"우리 디자이너", "#010203", "penguin"}));
  // An agent is found by its label as well as by its name.
  EXPECT_EQ(r.at("우리 디자이너"), r.at("designer"));
  EXPECT_EQ(r.at("글로벌 디자이너"), (Look{"글로벌 디자이너", "#aabbcc", "dog"}));  // its label key stays
  EXPECT_EQ(r.at("plain"), (Look{"plain", "#8b7fd0", "default"}));
  EXPECT_EQ(r.at("odd-one"), (Look{"odd-one", "#8b7fd0", "default"}));
  // When file stem and name differ, both lead to the same look.
  EXPECT_EQ(r.at("odd"), r.at("odd-one"));
  EXPECT_EQ(r.count("broken"), 0u);
}

TEST(CardConversation, ResumedSessionAndUnsafeIds) {
  Fixture f;
  // One question and one answer with a usage record. Its 50000 input tokens are what gives the ctx
  // of 25 below.
  const std::string body = record("user", "── 일감 ──\n첫 질문") +
                           Json{{"type", "assistant"},
                                {"message",
                                 {{"role", "assistant"},
                                  {"content", Json::array({{{"type", "text"}, {"text", "첫 답"}}})},
                                  {"usage", {{"input_tokens", 50000}}}}}}
                               .dump() +
                           "\n";
  // Stored only under the resumed id, so a lookup by the card's own id finds nothing.
  f.transcript("-proj", "s-resumed", body);
  // The card's own id has no file yet: the id it resumed is read.
  Json c = card_conversation(*f.store, *f.index, *f.settings, f.card("s-new", "s-resumed"));
  ASSERT_EQ(c["msgs"].size(), 2u) << c.dump();
  EXPECT_EQ(c["msgs"][0]["text"], "첫 질문");
  EXPECT_EQ(c["msgs"][1]["text"], "첫 답");
  EXPECT_EQ(c["ctx"], 25);

  // Ids that are not one file name read nothing, though a file of that name exists.
  f.transcript("-proj", "-flag", body);
  // The reply for nothing found: an explicit empty array, not null, and a ctx of 0.
  const Json empty{{"msgs", Json::array()}, {"ctx", 0}};
  // A leading dash, the parent folder, a slash, a climb out of the folder, and no id. The two with
  // slashes point at a transcript that does exist.
  for (const std::string bad : {"-flag", "..", "-proj/s-resumed", "../-proj/s-resumed", ""})
    EXPECT_EQ(card_conversation(*f.store, *f.index, *f.settings, f.card(bad)), empty) << bad;
  // A card number that is not in the store gives the same empty reply and no error.
  EXPECT_EQ(card_conversation(*f.store, *f.index, *f.settings, 9999), empty);
}
