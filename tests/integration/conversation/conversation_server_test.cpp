// Over the real server with the fake CLI: a card answered twice shows both turns, a
// stored session continues as a card, and the chat streams in each mode with the exact
// arguments, survives a flood of error output and ends its CLI when the page leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// Served starts a server over its own home and wraps the requests the tests make. Cards run in the
// background, so a test posts one and polls it with wait_status(), while a chat's events are the
// body of its own response and events() splits them into lines. Markers such as @@FAKE:ask:...@@
// inside a prompt tell the fake CLI how to behave. What it was really started with is read back
// from its records, which grow over a test, so the indexes into the runs follow the order of the
// requests.
struct Served {
  ServedHome h;
  Served() { h.start(); }
  Client client() const { return h.server->client(); }
  Response post(const std::string& path, const Json& body) { return client().post_json(path, body); }
  Json card(long long id) { return client().get("/api/cards/" + std::to_string(id)).json(); }
  // Polls 400 times at 50 ms, about 20 seconds in all. A state shorter than one pause can be
  // missed, so wait only for states in which a card rests. On a timeout the failure is recorded
  // but the test goes on with the last card read.
  Json wait_status(long long id, const std::string& status) {
    Json c;
    for (int i = 0; i < 400; ++i) {
      c = card(id);
      if (c.value("status", "") == status) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "card " << id << " never became " << status << ": " << c.dump();
    return c;
  }
  //! The fake CLI's chat starts, oldest first.
  std::vector<Json> chat_runs() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(h.server->fake_log()))
      if (e.path().extension() == ".json") files.push_back(e.path());
    // A folder is listed in no fixed order; sorting by path gives the order of starts as long as
    // the file names sort that way.
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) {
      Json j = Json::parse(read_file(f), nullptr, false);
      if (j.is_discarded() || !j.contains("argv")) continue;
      const Json& a = j["argv"];
      // This flag is what tells a chat from the CLI's other starts.
      if (std::find(a.begin(), a.end(), "--include-partial-messages") != a.end()) out.push_back(j);
    }
    return out;
  }
};

//! The stream's lines, keep-alives (empty lines) left out.
std::vector<Json> events(const Response& r) {
  std::vector<Json> out;
  std::size_t from = 0;
  while (from < r.body.size()) {
    std::size_t nl = r.body.find('\n', from);
    // A last line without a line end still counts. For "a\n\nb" the loop takes "a" at 0, skips the
    // empty line at 2, takes "b" at 3 and stops with from at 5, past the size of 4.
    if (nl == std::string::npos) nl = r.body.size();
    std::string line = r.body.substr(from, nl - from);
    // A line that is not JSON is kept as a discarded value, so a broken stream shows up in the
    // checks instead of vanishing.
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    from = nl + 1;
  }
  return out;
}

//! The arguments of a start, after the program.
std::vector<std::string> args(const Json& start) { return start["argv"].get<std::vector<std::string>>(); }

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Returns the first id that is not empty, or an empty string when no event carries one. The object
// check comes first because value() throws on anything else, such as a discarded line.
std::string session_of(const std::vector<Json>& evs) {
  for (const auto& e : evs)
    if (e.is_object() && e.value("session_id", "") != "") return e["session_id"];
  return "";
}

}  // namespace

TEST(ConversationServer, CardAnsweredTwiceShowsBothTurns) {
  Served s;
  // The marker makes the CLI ask a question, which parks the card in "review"; the answer posted
  // below lets it run on to "done".
  long long id = s.post("/api/cards", Json{{"prompt", "보고서 초안 @@FAKE:ask:형식은?@@"}}).json().value("id", 0LL);
  s.wait_status(id, "review");
  ASSERT_EQ(s.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "CSV로 해줘"}}).status, 200);
  s.wait_status(id, "done");

  Json c = s.client().get("/api/cards/" + std::to_string(id) + "/conversation").json();
  ASSERT_TRUE(c["msgs"].is_array()) << c.dump();
  std::vector<Json> users, answers;
  // Whatever is not from the user counts as an answer, so the name check below covers those
  // messages as well.
  for (const auto& m : c["msgs"]) (m["role"] == "user" ? users : answers).push_back(m);
  ASSERT_EQ(users.size(), 2u) << c.dump();
  // The first prompt without the rules the system put ahead of it.
  EXPECT_EQ(users[0]["text"], "보고서 초안 @@FAKE:ask:형식은?@@");
  EXPECT_EQ(users[1]["text"], "CSV로 해줘");
  EXPECT_EQ(users[0]["name"], "나");
  ASSERT_GE(answers.size(), 2u);
  for (const auto& a : answers) {
    // The marker that signals a question is for the program and must not reach the reader.
    EXPECT_EQ(a["text"].get<std::string>().find("@@ASK@@"), std::string::npos) << a.dump();
    EXPECT_EQ(a["name"], "Claude");
  }
  EXPECT_FALSE(answers.back()["process"].get<bool>());
  EXPECT_TRUE(c["ctx"].is_number());

  // An id that is not a number gets an empty conversation and not an error.
  EXPECT_EQ(s.client().get("/api/cards/abc/conversation").json(), (Json{{"msgs", Json::array()}, {"ctx", 0}}));
}

TEST(ConversationServer, StoredSessionContinuesAsACard) {
  Served s;
  long long first = s.post("/api/cards", Json{{"prompt", "시작"}}).json().value("id", 0LL);
  const std::string sid = s.wait_status(first, "done").value("session_id", "");
  ASSERT_FALSE(sid.empty());

  // The project part of the path is made up, and the request below still succeeds: the session is
  // found by its id.
  const std::string path = "/api/session/any-project/" + sid + "/continue";
  EXPECT_EQ(s.post(path, Json{{"text", "  "}}).json(), (Json{{"error", "이어서 진행할 내용을 입력하세요."}}));
  // One segment too many makes the path invalid, whatever the text says.
  Response bad = s.post("/api/session/p/" + sid + "/x/continue", Json{{"text", "go"}});
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.json(), (Json{{"error", "bad path"}}));

  Json r = s.post(path, Json{{"text", "이어서 표도 만들어줘"}, {"perm", "full"}}).json();
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["title"], "이어서 표도 만들어줘");
  Json c = s.wait_status(r["card_id"].get<long long>(), "done");
  EXPECT_EQ(c["session_id"], sid);
  auto runs = s.h.server->card_runs();
  // The first card and its continuation; the two refused requests started no CLI.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(arg_after(runs[1], "--resume"), sid);
  EXPECT_EQ(arg_after(runs[1], "--permission-mode"), "bypassPermissions");
  const std::string prompt = runs[1]["prompt"];
  EXPECT_NE(prompt.find("이어서 표도 만들어줘"), std::string::npos) << prompt;
  // Account profiles are off: the session has no owner.
  EXPECT_EQ(s.client().get("/api/session-account/" + sid).json(), (Json{{"account", ""}}));
}

TEST(ConversationServer, ChatInEachModeWithItsArguments) {
  Served s;
  const std::string work = s.h.work.string();
  EXPECT_EQ(s.post("/api/chat", Json{{"prompt", " \n "}}).status, 400);

  // Lite: a session id asked for changes nothing.
  Response r = s.post("/api/chat", Json{{"prompt", "날씨 어때?"}, {"lite", true}, {"custom", true}, {"session_id", "abc"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  auto evs = events(r);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().value("type", ""), "result");
  auto runs = s.chat_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Compared as a whole, so an added, missing or moved argument fails the test.
  const std::vector<std::string> lite{"-p", "날씨 어때?", "--output-format", "stream-json", "--include-partial-messages",
                                      "--verbose", "--model", "sonnet", "--no-session-persistence",
                                      "--setting-sources", "", "--system-prompt",
                                      "You are a helpful, friendly AI assistant in a lightweight chat. Reply "
                                      "conversationally and clearly, in the same language the user writes in. Use web "
                                      "search when up-to-date or factual information would help. You cannot edit "
                                      "files, run commands, or access the user's projects — just chat and search.",
                                      "--allowedTools", "WebSearch", "--permission-mode", "acceptEdits"};
  EXPECT_EQ(args(runs[0]), lite);
  // A lite chat runs in its own folder under the data, away from the user's work folder.
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), s.h.server->data() / "chat");

  // Full, then continued with the session its events carried.
  r = s.post("/api/chat", Json{{"prompt", "hi"}, {"perm", "full"}, {"effort", "low"}});
  const std::string sid = session_of(events(r));
  ASSERT_FALSE(sid.empty()) << r.body;
  // An unknown permission mode falls back to acceptEdits instead of being refused, and without an
  // effort the chat runs with "high".
  r = s.post("/api/chat", Json{{"prompt", "more"}, {"session_id", sid}, {"perm", "nonsense"}});
  EXPECT_EQ(events(r).back().value("type", ""), "result") << r.body;
  runs = s.chat_runs();
  ASSERT_EQ(runs.size(), 3u);
  const fs::path uploads = s.h.server->data() / "uploads";
  EXPECT_EQ(args(runs[1]), (std::vector<std::string>{"-p", "hi", "--output-format", "stream-json",
                                                     "--include-partial-messages", "--verbose", "--model", "sonnet",
                                                     "--add-dir", work, "--add-dir", uploads.string(),
                                                     "--permission-mode", "bypassPermissions", "--effort", "low"}));
  EXPECT_EQ(runs[1]["cwd"], work);
  EXPECT_EQ(arg_after(runs[2], "--resume"), sid);
  EXPECT_EQ(arg_after(runs[2], "--permission-mode"), "acceptEdits");  // the default mode "std"
  EXPECT_EQ(arg_after(runs[2], "--effort"), "high");
  // The chat's session is remembered so the board does not list it.
  Json chat_ids = Json::parse(read_file(s.h.server->data() / "chat_sessions.json"));
  EXPECT_NE(std::find(chat_ids.begin(), chat_ids.end(), sid), chat_ids.end()) << chat_ids.dump();

  // Custom: the rules first, both folders of the system, full permissions, no roster.
  fs::create_directories(s.h.work / ".claude" / "agents");
  // With an agent on disk there is a roster to pass, so its absence from the custom run means that
  // the mode left it out.
  write_file(s.h.work / ".claude" / "agents" / "helper.md", "---\nname: helper\ndescription: d\n---\nbody\n");
  // "std" is asked for here, yet the run below has bypassPermissions: custom mode overrides the
  // page's choice.
  r = s.post("/api/chat", Json{{"prompt", "기능 추가해줘"}, {"custom", true}, {"perm", "std"}});
  r = s.post("/api/chat", Json{{"prompt", "에이전트 써줘"}});
  runs = s.chat_runs();
  ASSERT_EQ(runs.size(), 5u);
  auto custom = args(runs[3]);
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(custom[1].rfind("[Mossdeck 커스텀 모드]", 0), 0u) << custom[1];
  EXPECT_NE(custom[1].find("──────────\n기능 추가해줘"), std::string::npos);
  EXPECT_EQ(arg_after(runs[3], "--permission-mode"), "bypassPermissions");
  EXPECT_FALSE(has(custom, "--agents"));
  // After the uploads folder: the program's own folder and the custom features folder.
  auto up = std::find(custom.begin(), custom.end(), uploads.string());
  // Four arguments are read after the uploads folder, up to up + 5 exclusive, so at least five
  // must remain counting from up itself.
  ASSERT_TRUE(up != custom.end() && custom.end() - up > 4) << runs[3].dump();
  EXPECT_EQ(std::vector<std::string>(up + 1, up + 5),
            (std::vector<std::string>{"--add-dir", source_dir().string(), "--add-dir",
                                      (source_dir() / "custom_features").string()}));
  EXPECT_TRUE(has(args(runs[4]), "--agents"));  // the full mode passes the roster
}

TEST(ConversationServer, ChatSurvivesAStderrFloodAndEndsWithThePage) {
  Served s;
  // 204800 bytes are more than a pipe usually holds. If the server did not read the error output
  // while the CLI runs, the CLI would block on writing and the chat would never end.
  Response r = s.post("/api/chat", Json{{"prompt", "@@FAKE:stderr:204800@@ @@FAKE:exit:1@@"}, {"lite", true}});
  ASSERT_EQ(r.status, 200);
  auto evs = events(r);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["type"], "_error");
  // The error is cut to 1500 characters, however much the CLI wrote.
  EXPECT_EQ(evs.back()["error"].get<std::string>().size(), 1500u);  // ASCII noise: characters are bytes

  // The page reads for a second and leaves while the CLI would go on for ever.
  const std::string body =
      Json{{"prompt", "@@FAKE:text:a@@ @@FAKE:sleep:2@@ @@FAKE:text:b@@ @@FAKE:sleep:2@@ @@FAKE:text:c@@ @@FAKE:hang@@"},
           {"lite", true}}
          .dump();
  const std::string host = "127.0.0.1:" + std::to_string(s.h.server->port());
  // The request is written by hand so that the connection can be dropped in mid-stream;
  // Content-Length must be the body's size in bytes.
  std::string got = s.client().raw("POST /api/chat HTTP/1.1\r\nHost: " + host +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                                   1.0);
  EXPECT_NE(got.find("200"), std::string::npos) << got;
  auto runs = s.chat_runs();
  ASSERT_EQ(runs.size(), 2u);
  const int pid = runs[1]["pid"].get<int>();
  bool gone = false;
  // Allows up to 300 rounds of 50 ms, about 15 seconds, for the server to notice and end the CLI.
  // The pid must also have been reaped, since signal 0 still succeeds for an ended process nobody
  // has waited for.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the chat's CLI " << pid << " outlived its page";
}
