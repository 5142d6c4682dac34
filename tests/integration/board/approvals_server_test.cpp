// File-operation approvals over the real server with the fake CLI: a run reports its work
// in an apply block, the card waits in review, the approval carries the work out and the
// card's own session finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

constexpr const char* APPLY_QUESTION = "🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요.";
// Head and tail enclose the operation results, joined by "; ", in the prompt that the resumed
// session receives. The test rebuilds that prompt from these pieces, so they must match the
// server's wording to the letter.
constexpr const char* CONTINUE_HEAD = "방금 막혔던 민감 파일 작업을 콘솔이 직접 처리했습니다 (결과: ";
constexpr const char* CONTINUE_TAIL =
    "). 그 파일 작업은 완료된 것으로 간주하고, 다시 시도하지 말고 남은 마무리만 진행해줘.";

// `home` is declared before `server`, so the server is destroyed first and its directory outlives
// it. The constructor writes the config before the launch, so the work folder is set when the
// process starts.
struct Served {
  TempHome home;
  std::unique_ptr<ServerProcess> server;

  Served() {
    home.write_config(Json{{"workdir", home.work.string()}});
    ServerProcess::Options o;
    o.home = home.path();
    server = std::make_unique<ServerProcess>(o);
  }
  Response post(const std::string& path, const Json& body = Json::object()) {
    return server->client().post_json(path, body);
  }
  Json card(long long id) { return server->client().get("/api/cards/" + std::to_string(id)).json(); }
  // Fetches the card about every 50 ms for up to 20 seconds. A timeout marks the test as failed
  // but does not end it: the last state is returned and the caller goes on with it.
  Json wait(long long id, const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Json c;
    while (std::chrono::steady_clock::now() < deadline) {
      c = card(id);
      if (pred(c)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "card " << id << " never reached the state; last: " << c.dump();
    return c;
  }
  std::vector<Json> starts() const { return server->card_runs(); }
};

//! A fake-CLI directive whose run ends with `text` as its result.
std::string result_directive(const std::string& text) {
  std::string arg;
  // Newlines are written as "\n" and each "@" as "\@", so the markers inside the text cannot be
  // read as the end of the directive: "@@END_APPLY@@" becomes "\@\@END_APPLY\@\@", followed by a
  // "\n" that parts it from the closing "@@".
  for (char c : text) {
    if (c == '\n')
      arg += "\\n";
    else if (c == '@')
      arg += "\\@";
    else
      arg += c;
  }
  // The directive ends at the first "@@": an escaped "@" must not stand right before it.
  if (!arg.empty() && arg.back() == '@') arg += "\\n";
  return "@@FAKE:result:" + arg + "@@";
}

}  // namespace

TEST(ApprovalServer, TheApprovedWorkIsDoneAndTheSameSessionFinishes) {
  Served s;
  // The server reports resolved paths, so the expected strings must start from the canonical home.
  // With a symlink in the temporary path the plain spelling would not match.
  const fs::path home = fs::canonical(s.home.path());
  const fs::path agents = home / ".claude" / "agents";
  // The block names this source relative to the work folder, while its targets start with "~". The
  // target's team folder does not exist yet, so the copy has to create it.
  write_file(s.home.work / ".frw_stage" / "helper.md", "---\nname: helper\n---\n");
  write_file(agents / "old.md", "old");
  const std::string block =
      "정리 계획입니다.\n@@FRW_APPLY@@\n"
      "cp .frw_stage/helper.md ~/.claude/agents/team/helper.md   # 새 에이전트\n"
      "rm ~/.claude/agents/old.md\n"
      "@@END_APPLY@@";
  Response made = s.post("/api/cards", Json{{"prompt", "에이전트 정리 " + result_directive(block)}});
  const long long id = made.json().value("id", 0LL);
  ASSERT_GT(id, 0) << made.body;
  Json c = s.wait(id, [](const Json& x) { return x["status"] == "review"; });
  EXPECT_EQ(c["question"], APPLY_QUESTION);
  const std::string sid = c.value("session_id", "");
  ASSERT_FALSE(sid.empty());
  // The card is already in review here, so this shows that reporting the block does not carry it
  // out.
  EXPECT_EQ(read_file(agents / "old.md"), "old") << "nothing happens before the approval";

  Response r = s.post("/api/cards/" + std::to_string(id) + "/apply-fs");
  EXPECT_EQ(r.status, 200);
  const std::string copied = "복사 ✓ helper.md → " + (agents / "team" / "helper.md").string();
  const std::string removed = "삭제 ✓ " + (agents / "old.md").string();
  // The results follow the order of the lines in the block, and the trailing "#" remark on the cp
  // line leaves no trace in them.
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"results", Json::array({copied, removed})}}));
  EXPECT_EQ(read_file(agents / "team" / "helper.md"), "---\nname: helper\n---\n");
  EXPECT_FALSE(fs::exists(agents / "old.md"));

  // Two runs show that the session was resumed, and done shows that the card has settled again.
  s.wait(id, [&](const Json& x) { return x["status"] == "done" && s.starts().size() == 2; });
  auto st = s.starts();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(arg_after(st[1], "--resume"), sid);
  const std::string prompt = st[1]["prompt"];
  const std::string want = std::string(CONTINUE_HEAD) + copied + "; " + removed + CONTINUE_TAIL;
  // Only the end is compared, since the server may put text in front. The size test must come
  // first: with a shorter prompt the unsigned subtraction would wrap around.
  EXPECT_TRUE(prompt.size() >= want.size() && prompt.compare(prompt.size() - want.size(), want.size(), want) == 0)
      << prompt;

  // The resumed run replaced the result: nothing is left to approve, and nothing runs again.
  Response again = s.post("/api/cards/" + std::to_string(id) + "/apply-fs");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json(), (Json{{"ok", false}, {"results", Json::array({"적용할 파일 작업(@@FRW_APPLY@@)이 없습니다."})}}));
  EXPECT_EQ(s.card(id)["status"], "done");
}

TEST(ApprovalServer, RefusalsAnswer200WithTheirMessage) {
  Served s;
  // An unknown number and an id that is not a number get the same answer.
  for (const std::string path : {"/api/cards/999/apply-fs", "/api/cards/abc/apply-fs"}) {
    Response r = s.post(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"results", Json::array({"카드를 찾을 수 없습니다."})}})) << path;
  }
  // A protected target is refused, reported per operation, and the card still continues.
  Response made = s.post("/api/cards", Json{{"prompt", result_directive("@@FRW_APPLY@@\nrm ~\n@@END_APPLY@@")}});
  const long long id = made.json().value("id", 0LL);
  s.wait(id, [](const Json& x) { return x["status"] == "review"; });
  Response r = s.post("/api/cards/" + std::to_string(id) + "/apply-fs");
  EXPECT_EQ(r.status, 200);
  // "~" is expanded before the check, so the message names the resolved home. The single operation
  // was refused, which makes `ok` false even though the request answers 200.
  EXPECT_EQ(r.json(), (Json{{"ok", false},
                            {"results", Json::array({"거부(보호 경로): " + fs::canonical(s.home.path()).string()})}}));
  EXPECT_TRUE(fs::is_directory(s.home.path()));
  // The second run is what shows that a refusal does not leave the card stuck in review.
  s.wait(id, [&](const Json& x) { return x["status"] == "done" && s.starts().size() == 2; });
}
