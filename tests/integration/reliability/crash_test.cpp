// The server killed with SIGKILL and started again on the same data directory: no card is
// lost, interrupted runs are filed as such, waiting cards still wait and then run, the
// database and the settings file are intact, and the CLI children of the killed server
// (process groups of their own, so the kill does not reach them) are ended by the next
// start.
#include <sys/stat.h>

#include <random>
#include <set>

#include "reliability.hpp"

using namespace reliability;

namespace {

constexpr int RUNNING = 20;
constexpr int WAITING = 20;

//! Runs as they are when their server dies, and what becomes of them without help.
enum class Kind {
  hung,              //!< never writes again: lives on
  streaming,         //!< writes, and dies of the broken pipe
  grandchild,        //!< hung, with a grandchild holding its standard output
  orphan,            //!< hung, with a background child on /dev/null
  streaming_orphan,  //!< dies of the broken pipe, its background child lives on
};
constexpr int KINDS = 5;

Kind kind_of(int i) { return static_cast<Kind>(i % KINDS); }

std::string streaming_steps() {
  std::string p;
  for (int k = 0; k < 600; ++k) p += " @@FAKE:events:20@@ @@FAKE:sleep:0.5@@";
  return p;
}

std::string running_prompt(int i) {
  const std::string n = std::to_string(i);
  switch (kind_of(i)) {
    case Kind::hung: return "@@FAKE:hang@@ 멈춘 작업 " + n;
    case Kind::streaming: return "흐르는 작업 " + n + streaming_steps();
    case Kind::grandchild: return "@@FAKE:grandchild:600@@ @@FAKE:hang@@ 손주 작업 " + n;
    case Kind::orphan: return "@@FAKE:orphan:600@@ @@FAKE:hang@@ 배경 작업 " + n;
    case Kind::streaming_orphan: return "@@FAKE:orphan:600@@ 흐르다 남긴 작업 " + n + streaming_steps();
  }
  return "";
}

bool dies_with_its_pipe(Kind k) { return k == Kind::streaming || k == Kind::streaming_orphan; }
bool has_child(Kind k) { return k == Kind::grandchild || k == Kind::orphan || k == Kind::streaming_orphan; }

}  // namespace

TEST(Crash, KilledWhileTwentyRunAndTwentyWaitLosesNothing) {
  Board b(Json{{"model", "opus"}});
  // Settings written by the server itself, so that their file is its own (mode included).
  ASSERT_EQ(b.client().post_json("/api/concurrency", Json{{"n", RUNNING}}).json()["concurrency"], RUNNING);
  ASSERT_EQ(b.client().post_json("/api/timeout", Json{{"timeout", 0}}).json()["timeout"], 0);
  std::vector<long long> ran, waiting;
  std::map<long long, Kind> kind;
  int with_child = 0;
  for (int i = 0; i < RUNNING; ++i) {
    ran.push_back(b.create(running_prompt(i)));
    kind[ran.back()] = kind_of(i);
    with_child += has_child(kind_of(i));
  }
  // Every run has started its CLI (and, where asked, its children) before the kill.
  ASSERT_TRUE(eventually([&] {
    auto st = b.statuses();
    int n = 0;
    for (long long id : ran) n += st[id] == "running";
    auto s = b.runs();
    int children = 0;
    for (const auto& x : s) children += x.contains("grandchild_pid") || x.contains("orphan_pid");
    return n == RUNNING && static_cast<int>(s.size()) == RUNNING && children == with_child;
  }, 30));
  for (int i = 0; i < WAITING; ++i) waiting.push_back(b.create("@@FAKE:result:기다린 카드 " + std::to_string(i) + "@@"));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a dispatcher tick or more: the slots are full
  const std::string settings_before = read_file(b.config());

  std::vector<int> cli_pids, outliving, piped;
  for (const auto& s : b.runs()) {
    Kind k = kind.at(std::stoll(s["env"]["FRW_CARD"].get<std::string>()));
    for (const char* key : {"pid", "grandchild_pid", "orphan_pid"}) {
      if (!s.contains(key)) continue;
      int pid = s[key].get<int>();
      cli_pids.push_back(pid);
      (std::string(key) == "pid" && dies_with_its_pipe(k) ? piped : outliving).push_back(pid);
    }
  }
  ASSERT_EQ(cli_pids.size(), static_cast<std::size_t>(RUNNING + with_child));

  b.server->kill_hard();

  {
    DbFile db(b.db());
    EXPECT_EQ(db.integrity(), "ok");
    std::map<long long, std::string> st;
    for (const auto& r : db.rows("SELECT id, status FROM cards")) st[std::stoll(r[0])] = r[1];
    ASSERT_EQ(st.size(), static_cast<std::size_t>(RUNNING + WAITING));
    for (long long id : ran) EXPECT_EQ(st[id], "running") << id;
    for (long long id : waiting) EXPECT_EQ(st[id], "todo") << id;
  }
  // The kill does not reach the CLI's groups: the streaming runs die of the broken pipe at
  // their next write (leaving the background children of some without their leader), and
  // everything else lives on.
  EXPECT_TRUE(eventually([&] { return std::none_of(piped.begin(), piped.end(), alive); }, 5));
  for (int pid : outliving) EXPECT_TRUE(alive(pid)) << pid << " outlives a killed server";

  b.start();
  // The new start ends everything the killed server left behind, before any new run.
  EXPECT_TRUE(eventually([&] { return std::none_of(cli_pids.begin(), cli_pids.end(), alive); }, 5));
  EXPECT_NE(b.server->output().find("left by a previous process"), std::string::npos);
  for (long long id : ran) {
    Json c = b.card(id);
    EXPECT_EQ(c["status"], "error") << id;
    EXPECT_EQ(c["result"], INTERRUPTED_TEXT) << id;
  }
  // The waiting cards run now, each to its own result.
  ASSERT_TRUE(eventually([&] {
    auto st = b.statuses();
    return std::all_of(waiting.begin(), waiting.end(), [&](long long id) { return st[id] == "done"; });
  }, 30));
  for (int i = 0; i < WAITING; ++i) EXPECT_EQ(b.card(waiting[i])["result"], "기다린 카드 " + std::to_string(i));
  EXPECT_EQ(b.statuses().size(), static_cast<std::size_t>(RUNNING + WAITING));
  b.server->stop();

  DbFile db(b.db());
  EXPECT_EQ(db.integrity(), "ok");
  EXPECT_EQ(Json::parse(read_file(b.config())), Json::parse(settings_before));
  struct stat st {};
  ::stat(b.config().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(b.data() / "running"))
    EXPECT_EQ(e.path().filename(), ".lock") << "a run mark outlived its run";
  std::cout << "[ figures ] crash: " << ran.size() << " running and " << waiting.size() << " waiting cards kept, "
            << outliving.size() << " CLI processes outlived the killed server and were ended by the next start"
            << std::endl;
}

// Kills at random moments while clients create cards and change a setting: every card and
// every setting whose write was answered survives, and the database checks out.
TEST(Crash, KilledDuringWritesKeepsEveryAnsweredWrite) {
  Board b(Json{{"concurrency", 0}});
  std::mt19937 rng(20240611);
  std::map<long long, std::string> acknowledged;  // id → prompt
  long long timeout_ack = -1;
  const int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::atomic<long long> next_timeout{timeout_ack + 1};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        int port = b.server->port();
        for (int k = 0; !stop; ++k) {
          std::string prompt = "r" + std::to_string(round) + " w" + std::to_string(w) + " k" + std::to_string(k) +
                               " @@FAKE:result:ok@@";
          // Answered means the whole answer arrived: the kill may cut one off after its
          // status line.
          Response r = Client(port).post_json("/api/cards", Json{{"prompt", prompt}});
          Json card = r.json();
          if (r.status == 200 && card.is_object() && card.contains("id")) {
            std::lock_guard<std::mutex> hold(mu);
            acknowledged[card["id"].get<long long>()] = prompt;
          }
          if (w == 0) {
            long long t = next_timeout++;
            Json set = Client(port).post_json("/api/timeout", Json{{"timeout", t}}).json();
            if (set.is_object() && set.value("timeout", -1LL) == t) {
              std::lock_guard<std::mutex> hold(mu);
              timeout_ack = std::max(timeout_ack, t);
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
    b.server->kill_hard();
    stop = true;
    for (auto& t : writers) t.join();

    DbFile db(b.db());
    ASSERT_EQ(db.integrity(), "ok") << "round " << round;
    std::map<long long, std::string> rows;
    for (const auto& r : db.rows("SELECT id, prompt FROM cards")) rows[std::stoll(r[0])] = r[1];
    for (const auto& [id, prompt] : acknowledged) {
      ASSERT_TRUE(rows.count(id)) << "card " << id << " was answered but is gone (round " << round << ")";
      EXPECT_EQ(rows[id], prompt);
    }
    Json cfg = Json::parse(read_file(b.config()), nullptr, false);
    ASSERT_TRUE(cfg.is_object()) << "settings file after the kill: " << read_file(b.config());
    long long on_disk = cfg.value("timeout", -1LL);
    // The last answered value, or one whose answer the kill cut off.
    EXPECT_GE(on_disk, timeout_ack) << "round " << round;
    EXPECT_EQ(cfg["workdir"], b.work.string());
    b.start();
  }
  EXPECT_GT(acknowledged.size(), 20u);
  // After the last start nothing is stuck: every card ends (interrupted ones as errors).
  EXPECT_TRUE(eventually([&] {
    auto st = b.statuses();
    return std::none_of(st.begin(), st.end(), [](const auto& kv) { return kv.second == "running" || kv.second == "todo"; });
  }, 120));
  auto st = b.statuses();
  int interrupted = 0;
  for (const auto& [id, prompt] : acknowledged) {
    ASSERT_TRUE(st.count(id)) << id;
    if (st[id] == "error") {
      EXPECT_EQ(b.card(id)["result"], INTERRUPTED_TEXT);
      ++interrupted;
    } else {
      EXPECT_EQ(st[id], "done");
    }
  }
  std::cout << "[ figures ] crash: " << rounds << " kills during writes, " << acknowledged.size()
            << " answered card writes all kept (" << interrupted << " of them interrupted runs)" << std::endl;
}

// A second start while the first instance serves changes nothing, whether it finds the
// port taken (it hands over) or serves another port on the same data directory (it
// refuses): the first instance's running card is not filed as interrupted and ends
// normally, and only the first instance starts runs.
TEST(Crash, SecondStartLeavesTheRunningInstanceAlone) {
  struct Second {
    std::string name;
    bool same_port;
    int exit_code;
  } seconds[] = {{"same port", true, 0}, {"other port, same data directory", false, 1}};
  for (const auto& sc : seconds) {
    SCOPED_TRACE(sc.name);
    Board b;
    long long id = b.create("@@FAKE:sleep:3@@ @@FAKE:result:첫 서버의 결과@@");
    ASSERT_TRUE(eventually([&] { return b.card(id).value("status", "") == "running"; }, 10));
    ServerProcess::Options o;
    o.home = b.home.path();
    o.port = sc.same_port ? b.server->port() : free_port();
    o.wait_ready = false;
    ServerProcess second(o);
    auto code = second.wait_exit(10);
    ASSERT_TRUE(code.has_value()) << second.output();
    EXPECT_EQ(*code, sc.exit_code) << second.output();
    if (!sc.same_port) EXPECT_NE(second.output().find("another Mossdeck is serving"), std::string::npos);
    EXPECT_EQ(b.card(id)["status"], "running");
    EXPECT_TRUE(fs::exists(b.data() / "running" / std::to_string(id))) << "the running card keeps its mark";
    long long later = b.create("@@FAKE:result:나중 카드@@");
    ASSERT_TRUE(eventually([&] { return b.card(id).value("status", "") == "done"; }, 15)) << b.card(id).dump();
    EXPECT_EQ(b.card(id)["result"], "첫 서버의 결과");
    ASSERT_TRUE(eventually([&] { return b.card(later).value("status", "") == "done"; }, 15));
    EXPECT_EQ(b.runs().size(), 2u) << "only the first instance starts runs";
  }
}
