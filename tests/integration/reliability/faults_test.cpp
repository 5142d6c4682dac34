// CLI faults over the real server: each ends its card on its row of the outcome table,
// nothing of the run is left behind, and the board keeps answering all the while.
#include <sys/stat.h>

#include "reliability.hpp"

using namespace reliability;

namespace {

constexpr const char* ABORTED_HEAD = "[중단] 작업이 비정상 종료됐습니다.\n";
constexpr const char* START_FAILED_PREFIX = "[오류] ";
// A board held up behind a run stalls for the length of the run's flood, seconds; a
// machine busy with other suites alone makes single answers take a few hundred ms.
constexpr double RESPONSIVE_S = 0.5;

struct Fault {
  std::string name;
  std::string prompt;
  std::string status;
  std::string result_prefix;  //!< the result starts with this
  std::string result_exact;   //!< when not empty, the whole result
  double within_s;            //!< the card ends this soon after it started
  long long timeout = 0;      //!< the time limit in force for this run
  std::function<void()> before, after;
};

}  // namespace

TEST(CliFaults, EachEndsOnItsRowWhileTheBoardAnswers) {
  // A private `claude` first on the search path, so that one case can take it away.
  TempDir bin;
  fs::create_symlink(build_dir() / "fake_bin" / "claude", bin / "claude");
  const fs::path cli = bin / "claude";
  Board b(Json::object(), {bin.path().string()}, false);
  ASSERT_EQ(b.client().get("/api/config").json()["claude_bin"], cli.string());

  std::string flood_quote = "fake stderr noise line";
  std::vector<Fault> faults = {
      {"crash in mid-stream", "@@FAKE:tool:Read:/w/a.txt@@ @@FAKE:sleep:0.3@@ @@FAKE:crash:3@@", "error", "",
       std::string(ABORTED_HEAD) + "Error: the fake CLI crashed on purpose", 10},
      {"garbage and invalid UTF-8 on stdout",
       "@@FAKE:junk@@ @@FAKE:bigjunk:2000000@@ @@FAKE:junk@@ @@FAKE:text:살아 있음@@ @@FAKE:result:쓰레기 뒤의 결과@@",
       "done", "", "쓰레기 뒤의 결과", 10},
      {"50 MB on stderr, then a crash", "@@FAKE:stderr:52428800@@ @@FAKE:noresult@@ @@FAKE:exit:1@@", "error",
       std::string(ABORTED_HEAD) + flood_quote, "", 20},
      {"50 MB on stderr, then success", "@@FAKE:stderr:52428800@@ @@FAKE:result:소음 뒤의 결과@@", "done", "",
       "소음 뒤의 결과", 20},
      {"a run that never ends, with a time limit", "@@FAKE:hang@@", "error", "",
       "[시간 초과] 0분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 "
       "시키기'로 계속하세요.",
       10, 2},
      {"a grandchild holding the pipes", "@@FAKE:grandchild:300@@ @@FAKE:result:손주가 남아도 끝@@", "done", "",
       "손주가 남아도 끝", 10},
      {"a CLI that is not executable", "@@FAKE:result:never@@", "error",
       std::string(START_FAILED_PREFIX) + cli.string() + ": Permission denied", "", 10, 0,
       [&] {
         fs::remove(cli);
         write_file(cli, "#!/bin/sh\necho never\n");
         ::chmod(cli.c_str(), 0644);
       },
       [&] { fs::remove(cli); }},
      {"a CLI that is gone", "@@FAKE:result:never@@", "error",
       std::string(START_FAILED_PREFIX) + cli.string() + ": No such file or directory", "", 10, 0, nullptr,
       [&] { fs::create_symlink(build_dir() / "fake_bin" / "claude", cli); }},
  };

  Poller poll(b.server->port());
  for (auto& f : faults) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(b.client().post_json("/api/timeout", Json{{"timeout", f.timeout}}).json()["timeout"], f.timeout);
    if (f.before) f.before();
    std::size_t starts_before = b.runs().size();
    long long id = b.create(f.prompt);
    ASSERT_TRUE(eventually([&] { return b.card(id).value("status", "") != "todo"; }, 5));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return b.card(id).value("status", "") != "running"; }, f.within_s + 5));
    double took = since(t0);
    Json c = b.card(id);
    EXPECT_EQ(c["status"], f.status);
    std::string result = c.value("result", "");
    if (!f.result_exact.empty()) EXPECT_EQ(result, f.result_exact);
    if (!f.result_prefix.empty()) EXPECT_EQ(result.rfind(f.result_prefix, 0), 0u) << result.substr(0, 400);
    EXPECT_LT(took, f.within_s);
    // Nothing the run started is left: the CLI and any child it had.
    auto starts = b.runs();
    for (std::size_t k = starts_before; k < starts.size(); ++k)
      for (const char* key : {"pid", "grandchild_pid", "orphan_pid"})
        if (starts[k].contains(key)) {
          int pid = starts[k][key].get<int>();
          EXPECT_TRUE(eventually([&] { return !alive(pid); }, 3)) << key << " " << pid;
        }
    // Nor anything of it in the live activity.
    Json ev = b.client().get("/api/events").json();
    for (const char* member : {"live", "alive", "idle", "delegate", "goal"})
      EXPECT_FALSE(ev[member].contains(std::to_string(id))) << member << ": " << ev[member].dump();
    if (f.after) f.after();
  }
  poll.stop();
  EXPECT_GT(poll.count(), 100);
  EXPECT_EQ(poll.failures(), 0);
  EXPECT_LT(poll.worst(), RESPONSIVE_S) << "slowest GET /api/cards over " << poll.count() << " requests";
  std::cout << "[ figures ] GET /api/cards during the faults: " << poll.count() << " requests, slowest "
            << poll.worst() * 1000 << " ms" << std::endl;
  // The server still runs a normal card afterwards.
  long long ok = b.create("@@FAKE:result:정상@@");
  EXPECT_TRUE(eventually([&] { return b.card(ok).value("status", "") == "done"; }, 10));
}
