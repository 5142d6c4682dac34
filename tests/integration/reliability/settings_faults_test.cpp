// The files we own, against the real server: a settings write that fails is an error and
// changes nothing, now or after a restart; a settings file that cannot be used is moved
// aside and shown, never overwritten; the data directory and its files are private while
// the CLI's files keep the user's modes; temp files of a killed write go at the next
// start; and GET /api/config asks the CLI for its version only when the CLI changed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "reliability.hpp"

using namespace reliability;

namespace {

const std::vector<std::pair<std::string, std::string>> REMOTE = {{"X-Forwarded-For", "198.51.100.7"}};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

//! While it lives, every write of the server process that would grow a file fails with
//! "File too large", as writes fail on a full disk, for root too.
class ServerWritesFail {
 public:
  explicit ServerWritesFail(int pid) : pid_(pid) {
    ::prlimit(pid_, RLIMIT_FSIZE, nullptr, &before_);
    rlimit none = before_;
    none.rlim_cur = 0;
    EXPECT_EQ(::prlimit(pid_, RLIMIT_FSIZE, &none, nullptr), 0) << std::strerror(errno);
  }
  ~ServerWritesFail() { ::prlimit(pid_, RLIMIT_FSIZE, &before_, nullptr); }

 private:
  int pid_;
  rlimit before_{};
};

//! A server over one HOME that can be stopped and started again on it.
struct Home {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> path_front;

  fs::path data() const { return home / "data"; }
  fs::path config() const { return data() / "console_config.json"; }
  void start() {
    ServerProcess::Options o;
    o.home = home.path();
    o.path_front = path_front;
    server = std::make_unique<ServerProcess>(o);
  }
  void restart() {
    server->stop();
    start();
  }
  Client client() const { return server->client(); }
  Json config_state() const { return client().get("/api/config").json(); }
  //! The files of the data directory set aside as broken settings files.
  std::vector<fs::path> set_aside() const {
    static const std::regex name(R"(console_config\.json\.broken-\d{8}-\d{6}(-\d+)?)");
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
    return out;
  }
  //! How many times the CLI was asked for its version.
  int version_probes() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->fake_log(), ec)) {
      if (e.path().extension() != ".json") continue;
      Json j = Json::parse(read_file(e.path()), nullptr, false);
      if (j.is_object() && j["argv"] == Json::array({"--version"})) ++n;
    }
    return n;
  }
};

//! Ignores SIGXFSZ in this process and so in the servers it starts (an ignored signal stays
//! ignored across exec), so that a server of any version meets the file-size limit as a
//! failing write rather than as its end.
struct IgnoreFileSizeSignal {
  sighandler_t was = ::signal(SIGXFSZ, SIG_IGN);
  ~IgnoreFileSizeSignal() { ::signal(SIGXFSZ, was); }
};

}  // namespace

TEST(SettingsFaults, AFailedWriteIsAnErrorAndTheOldSettingsStayAfterARestart) {
  IgnoreFileSizeSignal quiet;
  Home h;
  write_file(h.config(), R"({"timeout":600,"model":"opus","permmode":"full"})");
  h.start();
  ASSERT_EQ(h.client().post("/api/access-password", R"({"password":"the first secret"})").json()["ok"], true);
  Client phone = h.client();
  phone.defaults = REMOTE;
  ASSERT_EQ(phone.post("/api/login", R"({"password":"the first secret"})").json()["ok"], true);
  const std::string on_disk = read_file(h.config());

  {
    ServerWritesFail full(h.server->pid());
    struct Case {
      std::string path, body;
    } cases[] = {
        {"/api/timeout", R"({"timeout":60})"},
        {"/api/model", R"({"model":"haiku"})"},
        {"/api/permmode", R"({"mode":"edits"})"},
        {"/api/language", R"({"lang":"en"})"},
        {"/api/access-password", R"({"password":"a second secret"})"},
        {"/api/access-password", R"({"password":""})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " " + c.body);
      Response r = h.client().post(c.path, c.body);
      EXPECT_EQ(r.status, 500) << r.body;
      std::string error = r.json().value("error", "");
      EXPECT_NE(error.find(h.config().string()), std::string::npos) << error;
      EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    }
    // A login whose token could not be kept is refused too: its cookie would not work.
    Client tablet = h.client();
    tablet.defaults = REMOTE;
    EXPECT_EQ(tablet.post("/api/login", R"({"password":"the first secret"})").status, 500);
    EXPECT_TRUE(tablet.cookies.empty());

    Json c = h.config_state();
    EXPECT_EQ(c["timeout"], 600);
    EXPECT_EQ(c["model"], "opus");
    EXPECT_EQ(c["permmode"], "full");
    EXPECT_EQ(c["language"], "");
    EXPECT_EQ(c["has_password"], true);
    // The password change was not made, so it revoked no login either.
    Json seen = phone.get("/api/config").json();
    EXPECT_TRUE(seen.is_object() && seen.value("timeout", 0) == 600) << "the phone is still logged in";
  }
  EXPECT_EQ(read_file(h.config()), on_disk);

  h.restart();
  Json c = h.config_state();
  EXPECT_EQ(c["timeout"], 600);
  EXPECT_EQ(c["model"], "opus");
  EXPECT_EQ(c["permmode"], "full");
  Client again = h.client();
  again.defaults = REMOTE;
  again.cookies = phone.cookies;
  Json seen = again.get("/api/config").json();
  EXPECT_TRUE(seen.is_object() && seen.value("has_password", false)) << "the old login still works";
  Client fresh = h.client();
  fresh.defaults = REMOTE;
  EXPECT_EQ(fresh.post("/api/login", R"({"password":"the first secret"})").json()["ok"], true);
  // And writes work again once the disk takes them.
  EXPECT_EQ(h.client().post("/api/timeout", R"({"timeout":60})").json()["timeout"], 60);
}

TEST(SettingsFaults, ABrokenSettingsFileIsMovedAsideShownAndKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string problem;
  } cases[] = {
      {"cut short", [](const fs::path& f) { write_file(f, R"({"workdir":"/w","access_password":"pbkdf2$2)"); },
       "not valid JSON"},
      {"not an object", [](const fs::path& f) { write_file(f, R"(["workdir","/w"])"); }, "not a JSON object"},
      {"unreadable", [](const fs::path& f) { write_file(f / "inside", "kept"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.make(h.config());
    std::string before = fs::is_directory(h.config()) ? "" : read_file(h.config());
    h.start();
    auto aside = h.set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(mode_of(aside[0]) & 077, 0u);
    if (!before.empty()) {
      EXPECT_EQ(read_file(aside[0]), before);
    }
    Json state = h.config_state();
    std::string warning = state.value("settings_warning", "");
    EXPECT_NE(warning.find(aside[0].string()), std::string::npos) << warning;
    EXPECT_NE(warning.find(c.problem), std::string::npos) << warning;
    EXPECT_NE(h.server->output().find(warning), std::string::npos) << "said on standard error too";
    EXPECT_EQ(state["model"], "sonnet");
    EXPECT_EQ(h.client().post("/api/timeout", R"({"timeout":60})").json()["timeout"], 60);
    if (!before.empty()) {
      EXPECT_EQ(read_file(aside[0]), before) << "never overwritten";
    }

    h.restart();
    state = h.config_state();
    EXPECT_FALSE(state.contains("settings_warning"));
    EXPECT_EQ(state["timeout"], 60);
    EXPECT_EQ(h.set_aside().size(), 1u);
  }
}

TEST(SettingsFaults, TheDataDirectoryIsPrivateAndTheClisFilesAreNot) {
  const mode_t outer = ::umask(022);  // the user's mask, as a login shell sets it
  Home h;
  h.start();
  ASSERT_EQ(h.client().post("/api/timeout", R"({"timeout":60})").status, 200);
  auto expect_private = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(mode_of(h.data()), 0700u);
    for (const char* f : {"console.db", "console.db-wal", "console.db-shm", "console_config.json", "running/.lock"}) {
      ASSERT_TRUE(fs::exists(h.data() / f)) << f;
      EXPECT_EQ(mode_of(h.data() / f), 0600u) << f;
    }
    for (const char* d : {"uploads", "chat", "running"}) EXPECT_EQ(mode_of(h.data() / d), 0700u) << d;
  };
  expect_private("a new data directory");
  // The CLI writes the user's files: it starts with the user's mask, not ours.
  bool seen = false;
  for (const auto& e : fs::directory_iterator(h.server->fake_log())) {
    seen = true;
    EXPECT_EQ(mode_of(e.path()), 0644u) << e.path();
  }
  EXPECT_TRUE(seen);

  // A data directory an older version left open to everyone is closed at the next start.
  h.server->stop();
  ::chmod(h.data().c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(h.data()))
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  write_file(h.data() / "uploads/shot.png", "png");
  ::chmod((h.data() / "uploads/shot.png").c_str(), 0644);
  h.start();
  expect_private("an old data directory");
  EXPECT_EQ(mode_of(h.data() / "uploads/shot.png"), 0600u);
  ::umask(outer);
}

TEST(SettingsFaults, TempFilesOfAKilledWriteGoAtTheNextStart) {
  Home h;
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string secret = R"({"access_password":"pbkdf2$200000$aa$bb","auth_tokens":["t1"]})";
  const fs::path stale = h.data() / ("console_config.json.tmp." + std::to_string(gone) + ".0123abcd");
  const fs::path live = h.data() / ("console_config.json.tmp." + std::to_string(::getpid()) + ".89abcdef");
  const fs::path other = h.data() / "console_config.json.tmp.mine";
  for (const auto& f : {stale, live, other}) write_file(f, secret);
  h.start();
  EXPECT_FALSE(fs::exists(stale)) << "its writer is gone";
  EXPECT_TRUE(fs::exists(live)) << "its writer still runs";
  EXPECT_TRUE(fs::exists(other)) << "not a name we make";
}

TEST(SettingsFaults, ConfigAsksTheCliForItsVersionOnlyWhenTheCliChanged) {
  Home h;
  TempDir bin;
  fs::copy_file(build_dir() / "fake_bin" / "claude", bin / "claude");
  h.path_front = {bin.path().string()};
  h.start();  // waits for the first GET /api/config
  ASSERT_EQ(h.config_state()["claude_bin"], (bin / "claude").string());
  EXPECT_EQ(h.config_state()["cli_version"], "2.1.353");
  EXPECT_EQ(h.version_probes(), 1);

  fs::last_write_time(bin / "claude", fs::last_write_time(bin / "claude") + std::chrono::seconds(5));
  EXPECT_EQ(h.config_state()["cli_version"], "2.1.353");
  EXPECT_EQ(h.config_state()["cli_version"], "2.1.353");
  EXPECT_EQ(h.version_probes(), 2);
}
