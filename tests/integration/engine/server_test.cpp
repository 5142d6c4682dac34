// The engine inside the real server process: the dispatcher starts cards created over
// HTTP, /api/events follows them, and the real CLI without a login is reported as such.
#include "engine/texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// One server process on a temporary home: a test creates a card over HTTP, then polls until the
// run shows what it expects. The declaration order matters, since work is read from home and
// server is destroyed before the home it was started on.
struct Server {
  TempHome home;
  fs::path work = home.work;
  std::unique_ptr<ServerProcess> server;

  explicit Server(std::vector<std::string> path_front = {}) {
    home.write_config();
    ServerProcess::Options o;
    o.home = home.path();
    // Has to be read before the move below, which may leave the vector empty even when a folder
    // was given.
    o.fake_cli = path_front.empty();
    o.path_front = std::move(path_front);
    server = std::make_unique<ServerProcess>(o);
  }
  Client client() const { return server->client(); }
  // A failed request does not end the test here, and an answer without an id gives 0, so callers
  // assert that the id is above 0 before they use it.
  long long create(const std::string& prompt) {
    Response r = client().post_json("/api/cards", Json{{"title", "t"}, {"prompt", prompt}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", 0LL);
  }
  Json card(long long id) { return client().get("/api/cards/" + std::to_string(id)).json(); }
  bool wait(const std::function<bool()>& pred, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so a change during the final sleep still counts and pred
    // runs at least once even with 0 seconds.
    return pred();
  }
};

//! The real CLI's folder (see install_real_cli.sh), or "" when it cannot be had.
std::string real_cli_dir(std::string& why_not) {
  std::string cmd = std::string("/bin/bash ") + INSTALL_REAL_CLI_SCRIPT + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // A failing script may already have printed something; clearing it leads to the same refusal
    // as no output.
    if (::pclose(p) != 0) out.clear();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty() || !fs::exists(out)) {
    why_not = "the real CLI is not cached and npm could not install it";
    return "";
  }
  return fs::path(out).parent_path().string();
}

}  // namespace

TEST(EngineServer, CardRunsAndEventsFollowIt) {
  Server s;
  // The 1.5 s sleep spans many of the 50 ms polls, so the live entry can be caught before the run
  // ends.
  long long id = s.create("@@FAKE:tool:Read:/w/src/engine.cpp@@ @@FAKE:sleep:1.5@@ @@FAKE:result:서버에서 끝@@");
  ASSERT_GT(id, 0);
  const std::string key = std::to_string(id);
  Json ev;
  EXPECT_TRUE(s.wait([&] {
    ev = s.client().get("/api/events").json();
    return ev.contains("live") && ev["live"].contains(key);
  })) << ev.dump();
  EXPECT_EQ(ev["live"][key]["target"], "engine.cpp");
  EXPECT_EQ(ev["alive"][key], true);
  EXPECT_TRUE(s.wait([&] { return s.card(id).value("status", "") == "done"; }));
  Json c = s.card(id);
  EXPECT_EQ(c["result"], "서버에서 끝");
  EXPECT_FALSE(c.value("session_id", "").empty());
  ev = s.client().get("/api/events").json();
  EXPECT_FALSE(ev["live"].contains(key));
  EXPECT_FALSE(ev["alive"].contains(key));
}

TEST(EngineServer, RealCliWithoutLoginEndsAsAuthError) {
  std::string why_not;
  std::string dir = real_cli_dir(why_not);
  if (dir.empty()) GTEST_SKIP() << why_not;
  Server s({dir});
  long long id = s.create("안녕하세요. 한 줄로 답해 주세요.");
  ASSERT_GT(id, 0);
  // Any of the three endings stops the wait, so a wrong one fails the status check below at once
  // instead of using up the 60 s.
  ASSERT_TRUE(s.wait([&] {
    std::string st = s.card(id).value("status", "");
    return st == "error" || st == "done" || st == "review";
  }, 60)) << s.server->output();
  Json c = s.card(id);
  EXPECT_EQ(c["status"], "error");
  EXPECT_EQ(c["result"], mossdeck::engine::AUTH_EXPIRED_TEXT);
  std::string sid = c.value("session_id", "");
  ASSERT_FALSE(sid.empty());
  bool transcript = false;
  std::error_code ec;
  // With ec, a missing projects folder gives an empty loop instead of an exception, and the
  // expectation below then fails.
  for (const auto& e : fs::recursive_directory_iterator(s.home / ".claude/projects", ec))
    if (e.path().filename() == sid + ".jsonl") transcript = true;
  EXPECT_TRUE(transcript);
}
