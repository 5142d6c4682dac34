// The runner's failures that no card can show reach standard error with the card id.
#include "engine/runner.hpp"

#include "engine/live.hpp"
#include "foundation/cli.hpp"
#include "foundation/paths.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::engine;
using testkit::TempDir;

namespace {

// Shared by the fake platform and the expected texts, so the tests show that the message arrives
// word for word.
constexpr const char* START_ERROR = "claude: No such file or directory";

//! Starts a shell script in place of the CLI; with no script, the start fails.
class ScriptedPlatform : public Platform {
 public:
  // Empty by default, which makes each start fail; a test that wants a run must set it before
  // calling run_card.
  std::string script;
  std::shared_ptr<ChildProcess> start(const SpawnOptions& opts, std::string& error) override {
    if (script.empty()) {
      error = START_ERROR;
      return nullptr;
    }
    SpawnOptions o = opts;
    // Only the command and its input are replaced. The other spawn options stay as the runner set
    // them, so the script runs under the same settings as the CLI would.
    o.argv = {"/bin/sh", "-c", script};
    // The script does not read its input, so there is no point in feeding it the prompt.
    o.stdin_data.reset();
    return ChildProcess::spawn(o, error);
  }
  bool kill_group(int) override { return false; }
  bool open_url(const std::string&, std::string& error) override {
    error = "not here";
    return false;
  }
  std::string os_name() const override { return "mac"; }
};

//! Standard error, caught while it lives.
class CaptureStderr {
 public:
  // buf_ is declared before old_ and is therefore already built when its buffer is handed to
  // std::cerr. The call returns the previous buffer, which the destructor needs.
  CaptureStderr() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  // Puts the old buffer back before buf_ is destroyed; otherwise std::cerr would write into a dead
  // object. It runs on an early return or an exception as well.
  ~CaptureStderr() { std::cerr.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

// A complete runner on a temporary folder, with only the platform faked. Members are destroyed in
// reverse order, so runner goes first and the objects it was built from outlive it.
struct RunnerBench {
  TempDir dir;
  Environment env;
  Paths paths;
  ManualClock clock{3000};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Store> store;
  Live live{clock};
  ScriptedPlatform platform;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<Runner> runner;

  // The steps depend on each other: env must be filled before the paths are resolved from it, and
  // the folders are created before settings and store use them. The runner comes last because it
  // needs everything else.
  RunnerBench() {
    env.home = (dir / "home").string();
    env.mossdeck_data = (dir / "data").string();
    env.install_dir = dir / "base";
    paths = Paths::resolve(env);
    fs::create_directories(paths.data_dir);
    fs::create_directories(dir / "work");
    settings = std::make_unique<Settings>(paths, env);
    settings->set_workdir(dir / "work");
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db((dir / "work").string());
    cli = std::make_unique<Cli>("claude", "/usr/bin:/bin", platform);
    runner = std::make_unique<Runner>(*store, *settings, live, *cli, platform, paths);
  }
  // The status is free to choose because the runner reacts to what it finds in the row at the
  // moment the run starts.
  long long card(const std::string& status) {
    return store->with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, workdir) VALUES ('t', 'p', ?, ?)",
             {status, (dir / "work").string()});
      return db.last_id();
    });
  }
  // Dereferences the lookup without a check, so the id must belong to an existing card.
  Json row(long long id) {
    return store->with([&](Db& db) { return *db.one("SELECT * FROM cards WHERE id=?", {id}); });
  }
};

}  // namespace

// The same start failure is reported in exactly one place. A running card turns to error and shows
// the message, so standard error stays empty; a card already moved to review is left alone, so the
// log is the only trace.
TEST(RunnerFailures, AFailureTheCardShowsIsNotLoggedOneNoCardShowsIs) {
  struct Case {
    std::string name, status;  //!< the card's status when its run starts
    std::string want_status, want_result;
    bool logged;
  } cases[] = {
      {"running card", "running", "error", std::string("[오류] ") + START_ERROR, false},
      {"stopped before the start", "review", "review", "", true},
  };
  for (const auto& c : cases) {
    RunnerBench b;
    long long id = b.card(c.status);
    // Capture starts after the setup, so only output from the run itself is compared.
    CaptureStderr err;
    b.runner->run_card(id);
    Json row = b.row(id);
    EXPECT_EQ(row["status"], c.want_status) << c.name;
    EXPECT_EQ(text::str(row, "result"), c.want_result) << c.name;
    const std::string want_log =
        c.logged ? "runner error: card " + std::to_string(id) + ": " + START_ERROR + "\n" : "";
    // Compares the whole text, so an extra line fails too, and the first case proves silence.
    EXPECT_EQ(err.text(), want_log) << c.name;
  }
}

TEST(RunnerFailures, ASessionIdThatCannotBeStoredIsLoggedAndTheRunGoesOn) {
  RunnerBench b;
  // The store refuses this one session id, as a full or locked database would.
  b.store->with([](Db& db) {
    // The trigger rejects just the value S-bad; ABORT makes that update fail with the given
    // message, while other session ids and other columns can still be written.
    db.exec(
        "CREATE TRIGGER frozen BEFORE UPDATE OF session_id ON cards WHEN NEW.session_id='S-bad' "
        "BEGIN SELECT RAISE(ABORT, 'session ids are frozen'); END");
  });
  // printf repeats its format for each argument, so the script emits two JSON lines. The first
  // offers the id that will be refused, the second a result with an id that can be stored.
  b.platform.script =
      R"(printf '%s\n' '{"type":"system","session_id":"S-bad"}' )"
      R"('{"type":"result","result":"끝","session_id":"S-good","total_cost_usd":0.25}')";
  long long id = b.card("running");
  CaptureStderr err;
  b.runner->run_card(id);
  Json row = b.row(id);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["result"], "끝");
  // The id from the result event still gets stored, so one refused write does not stop later ones.
  EXPECT_EQ(row["session_id"], "S-good");
  const std::string log = err.text();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the line is the database's own message, checked separately below.
  EXPECT_EQ(log.rfind("runner error: card " + std::to_string(id) + ": the session id could not be stored: ", 0), 0u)
      << log;
  EXPECT_NE(log.find("session ids are frozen"), std::string::npos) << log;
}
