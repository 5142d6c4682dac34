// Restart and self-update as a user meets them: the real server, restarted from the page,
// and an installed copy updated from a mock release host; the server answers again on the
// same port, in the same process, from the new copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/crypto.hpp"
#include "mock_vendor.hpp"
#include "testlib.hpp"

using namespace mossdeck::testkit;
using Json = nlohmann::ordered_json;

namespace {

const char* BANNER = "Mossdeck  →";
const char* VERIFY_FAILED = "파일 검증 실패 — 설치를 중단했습니다.";

bool eventually(const std::function<bool()>& ok, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int run(const std::string& command) { return std::system(command.c_str()); }

//! A folder with an opener that notes what it was asked to open and, like a browser it
//! starts, lives on with whatever descriptors it was given.
fs::path fake_opener(const TempDir& d) {
  const fs::path bin = d / "openers";
  write_file(bin / "xdg-open",
             "#!/bin/sh\necho \"$@\" >> \"$HOME/opened\"\nsleep 120 &\necho $! >> \"$HOME/opener_pids\"\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  return bin;
}

//! Ends the openers' leftovers at the end of a test.
struct OpenerReaper {
  fs::path home;
  ~OpenerReaper() {
    std::istringstream pids(read_file(home / "opener_pids"));
    for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
  }
};

}  // namespace

TEST(Restart, AnswersThenTheSameProcessServesAgainOnTheSamePort) {
  ServerProcess srv;
  Client c = srv.client();
  Response r = c.post("/api/restart", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json::parse(R"({"ok":true})"));
  // A fresh start prints its banner again and answers on the port it had.
  ASSERT_TRUE(eventually([&] { return count(srv.output(), BANNER) == 2 && c.get("/api/config").status == 200; }))
      << srv.output();
  EXPECT_EQ(::kill(srv.pid(), 0), 0);
  EXPECT_EQ(srv.output().find("\n종료\n"), std::string::npos);  // replaced, not ended
}

TEST(Restart, WhatTheServerStartedNeverHoldsItsPort) {
  // A packaged start opens its page; the opener (a browser) lives on after the server dies.
  TempDir d;
  const fs::path prefix = d / "prefix";
  ASSERT_EQ(run("cmake --install '" + build_dir().string() + "' --prefix '" + prefix.string() + "' > /dev/null"), 0);
  ServerProcess::Options o;
  o.program = prefix / "bin/mossdeck";
  o.path_front = {fake_opener(d).string()};
  o.home = d / "home";
  fs::create_directories(o.home);
  auto first = std::make_unique<ServerProcess>(o);
  OpenerReaper reaper{o.home};
  ASSERT_TRUE(eventually([&] { return !read_file(o.home / "opener_pids").empty(); }));
  o.port = first->port();
  first->kill_hard();
  first.reset();
  // Nothing of the dead server listens any more: a new start serves the same port.
  ServerProcess second(o);
  EXPECT_EQ(second.client().get("/api/config").status, 200);
  EXPECT_EQ(count(second.output(), BANNER), 1u) << second.output();
}

TEST(SelfUpdate, AMismatchTouchesNothingThenAVerifiedReleaseReplacesTheInstalledCopy) {
  TempDir d;
  const fs::path prefix = d / "prefix", tree = d / "tree";
  ASSERT_EQ(run("cmake --install '" + build_dir().string() + "' --prefix '" + prefix.string() + "' > /dev/null"), 0);
  const std::string old_program = read_file(prefix / "bin/mossdeck");
  ASSERT_FALSE(old_program.empty());
  // The release: the same install tree with a marker among its shipped files.
  fs::copy(prefix, tree, fs::copy_options::recursive);
  write_file(tree / "share/mossdeck/static/update_marker.txt", "release 2.12.0");
  ASSERT_EQ(run("tar -czf '" + (d / "rel.tar.gz").string() + "' -C '" + tree.string() + "' bin share"), 0);
  const std::string archive = read_file(d / "rel.tar.gz");
  const std::string digest = mossdeck::crypto::sha256_hex(archive);

  MockVendor host;
  host.always("/rel.tar.gz", {200, archive, "application/gzip"});
  auto publish = [&](const std::string& sha256) {
    Json doc = {{"version", "2.12.0"}, {"linux", {{"url", host.base() + "/rel.tar.gz"}, {"sha256", sha256}}}};
    host.always("/version.json", {200, doc.dump()});
  };
  ServerProcess::Options o;
  o.program = prefix / "bin/mossdeck";
  o.env = {{"MOSSDECK_UPDATE_URL", host.base()}};
  o.path_front = {fake_opener(d).string()};
  ServerProcess srv(o);
  OpenerReaper reaper{srv.home()};
  Client c = srv.client();
  // The packaged start opened its page; what the opener left must not hold the port.
  ASSERT_TRUE(eventually([&] { return !read_file(srv.home() / "opener_pids").empty(); }));

  // A digest that differs: refused, and nothing of the installed copy changed.
  publish(std::string(64, '0'));
  ASSERT_EQ(c.get("/api/app-update/status?force=1").json()["available"], true);
  ASSERT_EQ(c.post("/api/app-update/install", "").json(), Json::parse(R"({"ok":true})"));
  Json state;
  ASSERT_TRUE(eventually([&] {
    state = c.get("/api/app-update/progress").json();
    return state["status"] == "error";
  })) << state.dump();
  EXPECT_EQ(state["error"], VERIFY_FAILED);
  EXPECT_EQ(read_file(prefix / "bin/mossdeck"), old_program);
  EXPECT_FALSE(fs::exists(prefix / "share/mossdeck/static/update_marker.txt"));
  for (const char* left : {"bin/mossdeck.new", "bin/mossdeck.old", "share/mossdeck.new", "share/mossdeck.old"})
    EXPECT_FALSE(fs::exists(prefix / left)) << left;
  EXPECT_EQ(count(srv.output(), BANNER), 1u);

  // The published digest: installed, and the new copy answers on the same port.
  publish(digest);
  ASSERT_EQ(c.get("/api/app-update/status?force=1").json()["sha256"], digest);
  ASSERT_EQ(c.post("/api/app-update/install", "").json(), Json::parse(R"({"ok":true})"));
  ASSERT_TRUE(eventually(
      [&] { return count(srv.output(), BANNER) == 2 && c.get("/api/config").status == 200; }, 60))
      << srv.output();
  EXPECT_EQ(c.get("/static/update_marker.txt").body, "release 2.12.0");
  EXPECT_EQ(::kill(srv.pid(), 0), 0);
  EXPECT_EQ(c.get("/api/app-update/progress").json(), Json::parse(R"({"status":"idle","progress":0})"));
  for (const char* left : {"bin/mossdeck.new", "bin/mossdeck.old", "share/mossdeck.new", "share/mossdeck.old"})
    EXPECT_FALSE(fs::exists(prefix / left)) << left;
  EXPECT_TRUE(fs::exists(srv.data() / "update_2.12.0.tar.gz"));

  // A restart whose program has gone is refused, and the server serves on.
  fs::rename(prefix / "bin/mossdeck", prefix / "bin/moved");
  Response r = c.post("/api/restart", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("실행 파일을 시작할 수 없습니다 — 재시작 취소 (", 0), 0u)
      << r.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(c.get("/api/config").status, 200);
  EXPECT_EQ(count(srv.output(), BANNER), 2u);
}
