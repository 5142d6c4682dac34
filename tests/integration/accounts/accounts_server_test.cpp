// Account profiles as a user meets them: the real server, the fake CLI (whose status and
// MCP answers follow files in each profile's folder), and a mock of the vendor's usage
// service.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mock_vendor.hpp"
#include "testlib.hpp"

using namespace mossdeck::testkit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Default headers of the `phone` client in SignInsAndTypedInputAreLocalOnly. That client connects
// just as the local one does, so the forwarded address alone is what makes the server treat it as
// remote.
const std::vector<std::pair<std::string, std::string>> REMOTE = {{"X-Forwarded-For", "198.51.100.7"}};
// Expected bodies are compared whole. Json is `ordered_json` here, whose objects compare as
// sequences of pairs, so an expected body must list its keys in the order the server writes them;
// the same members in another order do not match.
const Json DISABLED = Json::parse(R"({"error":"disabled"})");
const Json NOT_FOUND = Json::parse(R"({"error":"not found"})");
const Json OK = Json::parse(R"({"ok":true})");

Json err(const std::string& e) { return Json{{"error", e}}; }

// Polls `ok` about every 20 ms until it holds or the time is up, so `ok` must bear being called
// many times. A lambda that stores what it read leaves the last reading with the caller.
bool eventually(const std::function<bool()>& ok, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, so that a condition met during the last sleep still counts
  // and a limit of zero still checks once.
  return ok();
}

//! The server installed in the packaged layout (so its custom features, the profiles'
//! switch among them, live in the data directory and the checkout's seed stays as it is),
//! over a temporary HOME whose working folder is `work`.
struct Served {
  // The order of these members matters. `work` is built from `home`, and since members are
  // destroyed in reverse, `srv` goes before the folders it was started from.
  TempDir root;
  TempDir home;
  fs::path work = home / "work";
  std::unique_ptr<ServerProcess> srv;

  using Env = std::vector<std::pair<std::string, std::string>>;
  // Lays out the folders, then starts the server. `before` gets the HOME path after the settings
  // file is written and before the server exists, so it can amend those settings or plant files
  // that the server finds at its start.
  explicit Served(Env env = {},
                  const std::function<void(const fs::path&)>& before = {}) {
    fs::create_directories(work);
    fs::create_directories(home / ".claude/projects");
    // The work folder set here is where the CLI is started; the MCP test compares it with the
    // recorded `cwd`.
    write_file(home / "data/console_config.json", Json{{"workdir", work.string()}}.dump());
    if (before) before(home.path());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/mossdeck");
    fs::copy(source_dir() / "custom_features", root / "share/mossdeck/custom_features", fs::copy_options::recursive);
    write_file(root / "share/mossdeck/static/index.html", "<!doctype html><html><head></head><body></body></html>");
    std::error_code ec;
    // A hard link spares copying the binary but cannot cross file systems, as when the temporary
    // folder is on another mount. The error code keeps that from throwing, and the copy below
    // takes over.
    fs::create_hard_link(build_dir() / "mossdeck", root / "bin/mossdeck", ec);
    if (ec) fs::copy_file(build_dir() / "mossdeck", root / "bin/mossdeck");
    ServerProcess::Options o;
    o.home = home.path();
    o.program = root / "bin/mossdeck";
    o.env = std::move(env);
    srv = std::make_unique<ServerProcess>(o);
  }
  // Needs `srv`, so it cannot be used inside a `before` callback; those build their paths from the
  // HOME they are given.
  fs::path data() const { return srv->data(); }
  // Returns a client by value, so headers set on one, as the phone's are, do not reach the
  // requests made through `get` and `post`.
  Client client() const { return srv->client(); }
  Response get(const std::string& p) const { return client().get(p); }
  Response post(const std::string& p, const Json& body = Json::object()) const { return client().post_json(p, body); }
  //! Switch the profiles on the way the page does.
  void switch_on() const { ASSERT_EQ(post("/api/custom/multiaccount/toggle").json()["enabled"], true); }
  // Returns the id the server chose. The fatal assertions need a function returning void, so a
  // refusal is recorded as a failure here and the test goes on with an empty id.
  std::string add(const std::string& alias) const {
    Json r = post("/api/ma/accounts", Json{{"alias", alias}}).json();
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("id", "");
  }
  // Just builds the path; it does not check that the profile exists, and so it also serves for a
  // profile that has been removed.
  fs::path dir_of(const std::string& id) const { return data() / "accounts" / id; }
  //! The fake CLI's records of its starts whose arguments begin with `args`, oldest first.
  std::vector<Json> starts(const std::vector<std::string>& args) const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a log folder that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(srv->fake_log(), ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    // Directory iteration has no set order. Oldest first therefore rests on the record file names
    // sorting in the order of the starts.
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) {
      // Parsed without exceptions, because a record may be read while the fake CLI is still
      // writing it. Such a record is skipped on the next line, so a count taken right after a
      // start can be too low; tests that race with a start poll through `eventually`.
      Json j = Json::parse(read_file(f), nullptr, false);
      if (j.is_discarded() || !j["argv"].is_array() || j["argv"].size() < args.size()) continue;
      bool match = true;
      // Compares a prefix only: `{"auth", "status"}` also finds `auth status --json`, and an empty
      // list finds each record that has an argument array.
      for (std::size_t i = 0; i < args.size(); ++i) match = match && j["argv"][i] == args[i];
      if (match) out.push_back(j);
    }
    return out;
  }
  // The arguments of the recorded starts joined into one string, for tests that search it for a
  // token or a code that must not appear on a command line.
  std::string all_argv() const {
    std::string s;
    for (const auto& j : starts({}))
      for (const auto& a : j["argv"]) s += a.get<std::string>() + " ";
    return s;
  }
  // Makes a card and returns its id, or 0 with a recorded failure when the answer carries none.
  long long card(const Json& form) const {
    Response r = post("/api/cards", form);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", 0LL);
  }
  Json card_state(long long id) const { return get("/api/cards/" + std::to_string(id)).json(); }
  // Waits up to 20 seconds for this one status. A card that ends in another status uses up the
  // whole wait and then fails with its last state printed. The state returned is the one the check
  // saw, not a later read.
  Json wait_status(long long id, const std::string& status) const {
    Json c;
    eventually([&] {
      c = card_state(id);
      return c.value("status", "") == status;
    }, 20);
    EXPECT_EQ(c.value("status", ""), status) << c.dump();
    return c;
  }
  //! CLAUDE_CONFIG_DIR of the card runs, oldest first.
  std::vector<Json> run_dirs() const {
    // A null entry is a run started without the variable, which is how a run under the native
    // login shows here.
    std::vector<Json> out;
    for (const auto& r : srv->card_runs()) out.push_back(r["env"]["CLAUDE_CONFIG_DIR"]);
    return out;
  }
};

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// regular file's 0100640 becomes 0640. If `stat` fails, the zeroed struct gives 0, which matches
// none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Nanoseconds as one integer, so that a copied time must match exactly and not just to the second.
long long mtime_ns(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Sets a time about thirty days back, moved forward by `sec` modulo 1000 seconds; 123 gives thirty
// days ago plus 123 seconds. It is not an absolute time. Being far from now, it tells a kept time
// from that of a freshly written file.
void set_mtime(const fs::path& p, long long sec) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30) +
                             std::chrono::seconds(sec % 1000));
}

}  // namespace

// Nothing calls `switch_on` here, so the server runs with the switch as the copied feature folder
// has it.
TEST(AccountProfiles, OffByDefaultEveryRouteAnswersDisabledAndRunsKeepTheNativeLogin) {
  Served s;
  // The seeded switch says off explicitly.
  Json meta = Json::parse(read_file(s.data() / "custom_features/multiaccount/meta.json"));
  ASSERT_TRUE(meta.contains("enabled"));
  EXPECT_EQ(meta["enabled"], false);
  for (const char* path : {"/api/ma/accounts", "/api/ma/limits/a1", "/api/ma/mcp/main", "/api/ma/mcp/login-status",
                           "/api/ma/whatever"}) {
    Response r = s.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json(), DISABLED) << path;
  }
  for (const char* path : {"/api/ma/accounts", "/api/ma/active", "/api/ma/alias", "/api/ma/accounts/a1/remove",
                           "/api/ma/login", "/api/ma/mcp/a1/add", "/api/ma/mcp/login-input", "/api/ma/mcp/x/y"}) {
    // One body with the fields the various routes look for, so that the answer comes from the
    // switch and not from a missing field.
    Response r = s.post(path, Json{{"alias", "x"}, {"id", "main"}, {"name", "n"}, {"url", "https://x.example/"}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json(), DISABLED) << path;
  }
  EXPECT_EQ(s.get("/api/config").json()["ma_enabled"], false);
  long long id = s.card(Json{{"prompt", "hello"}, {"account", "a1"}});
  s.wait_status(id, "done");
  // One run, without a config folder, although its card named a profile.
  EXPECT_EQ(s.run_dirs(), std::vector<Json>{nullptr});
  // With the switch off, neither the pinned folder is made nor the CLI asked for a login status.
  EXPECT_FALSE(fs::exists(s.data() / "accounts/main"));
  EXPECT_EQ(s.starts({"auth"}).size(), 0u);
}

TEST(AccountProfiles, SwitchingOnPinsTheNativeLoginWhereverTheCliKeepsItsIdentity) {
  // The third case settles precedence: when both places hold an identity, the one in `.claude` is
  // the one expected in the pinned folder.
  struct Case {
    const char* where;  //!< the identity file, relative to HOME
    bool both;          //!< the other place holds a different file too
  } cases[] = {{".claude.json", false}, {".claude/.claude.json", false}, {".claude/.claude.json", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string identity = R"({"oauthAccount":{"emailAddress":"me@home.example","organizationName":"Home"},)"
                                 R"("mcpServers":{"kept":{"type":"http","url":"https://kept.example/"}}})";
    Served s(Served::Env{{"FAKE_CLAUDE_AUTH_STATUS", "not json"}}, [&](const fs::path& home) {
      write_file(home / c.where, identity);
      // A mode that a plainly created file is unlikely to have, so the check below shows that the
      // mode was carried over.
      fs::permissions(home / c.where, fs::perms(0640));
      // Must follow the write, which would set the time to now; changing the permissions leaves
      // the modification time alone.
      set_mtime(home / c.where, 123);
      if (c.both) write_file(home / ".claude.json", R"({"oauthAccount":{"emailAddress":"other@x.example"}})");
      write_file(home / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"native-token"}})");
      // Readable by others on purpose: the pinned copy of the credentials must come out as 0600,
      // whereas the identity file keeps the mode of its source.
      fs::permissions(home / ".claude/.credentials.json", fs::perms(0644));
    });
    s.switch_on();
    const fs::path main = s.data() / "accounts/main";
    EXPECT_EQ(read_file(main / ".claude.json"), identity);
    EXPECT_EQ(mode_of(main / ".claude.json"), 0640u);
    EXPECT_EQ(mtime_ns(main / ".claude.json"), mtime_ns(s.home / c.where));
    EXPECT_EQ(read_file(main / ".credentials.json"), read_file(s.home / ".claude/.credentials.json"));
    EXPECT_EQ(mode_of(main / ".credentials.json"), 0600u);
    EXPECT_EQ(mode_of(s.home / ".claude/.credentials.json"), 0644u);  // the native files stay as they were
    // The pinned transcripts are the native ones.
    EXPECT_TRUE(fs::is_symlink(main / "projects"));
    EXPECT_EQ(fs::read_symlink(main / "projects"), s.home / ".claude/projects");
    // The status query fails here, so the listing reads the copied identity.
    Json l = s.get("/api/ma/accounts").json();
    EXPECT_EQ(l["main"], Json::parse(R"({"pinned":true,"email":"me@home.example","org":"Home","logged_in":true,"plan":""})"));
    EXPECT_EQ(s.all_argv().find("native-token"), std::string::npos);
  }
}

TEST(AccountProfiles, AnEarlierInstallationsTranscriptsJoinTheNativeFolder) {
  Served s({}, [](const fs::path& home) {
    // Two transcripts cover both outcomes of the merge: `new.jsonl` exists only in the earlier
    // folder and must move over, `both.jsonl` exists on each side with different contents.
    const fs::path earlier = home / "data/accounts/main/projects/-p";
    write_file(earlier / "new.jsonl", "n\n");
    write_file(earlier / "both.jsonl", "mine\n");
    write_file(home / ".claude/projects/-p/both.jsonl", "native\n");
    // The constructor has already written the settings, so they are read and extended; writing a
    // new file would lose the work folder.
    Json cfg = Json::parse(read_file(home / "data/console_config.json"));
    cfg["ma_main_dir"] = (home / "data/accounts/main").string();
    write_file(home / "data/console_config.json", cfg.dump());
  });
  s.switch_on();
  ASSERT_EQ(s.get("/api/ma/accounts").status, 200);
  const fs::path main = s.data() / "accounts/main";
  EXPECT_TRUE(fs::is_symlink(main / "projects"));
  EXPECT_EQ(read_file(s.home / ".claude/projects/-p/new.jsonl"), "n\n");
  EXPECT_EQ(read_file(s.home / ".claude/projects/-p/both.jsonl"), "native\n");
  // The entry the native folder already had is kept aside, never lost.
  bool kept = false;
  // The name of the folder set aside ends in a part the test does not know, so it is found by its
  // prefix.
  for (const auto& e : fs::directory_iterator(main))
    if (e.path().filename().string().rfind("projects.earlier-", 0) == 0)
      kept = read_file(e.path() / "-p/both.jsonl") == "mine\n";
  EXPECT_TRUE(kept);
}

TEST(AccountProfiles, ProfilesAreAddedRenamedChosenAndRemoved) {
  Served s;
  s.switch_on();
  EXPECT_EQ(s.get("/api/config").json()["ma_enabled"], true);
  // Outer spaces must go, while the quotes, the backslash and the Hangul inside must come through
  // JSON, the settings file and the listing unchanged.
  const std::string tricky = R"(  회사 "work" \ 계정  )";
  Json a1 = s.post("/api/ma/accounts", Json{{"alias", tricky}}).json();
  EXPECT_EQ(a1["id"], "a1");
  EXPECT_EQ(a1["alias"], R"(회사 "work" \ 계정)");
  EXPECT_EQ(a1["dir"], s.dir_of("a1").string());
  EXPECT_EQ(a1["login_cmd"], "CLAUDE_CONFIG_DIR=\"" + s.dir_of("a1").string() + "\" claude");
  EXPECT_TRUE(fs::is_directory(s.dir_of("a1")));
  EXPECT_EQ(s.add("abcdefghijklmnopqrstuvwxy"), "a2");
  EXPECT_EQ(s.add("third"), "a3");

  // An id with an encoded slash reaches the router as more path segments, which no route
  // takes (404); either way it is only ever "not found".
  struct Refused {
    std::string path;
    Json body;
    Json answer;
    // A refusal made by a route itself comes with status 200 and an error in its body; the entries
    // with 404 are paths that no route takes.
    int status = 200;
  } refused[] = {
      {"/api/ma/accounts", Json{{"alias", "   "}}, err("alias required")},
      {"/api/ma/accounts", Json{{"alias", 7}}, err("alias required")},
      {"/api/ma/alias", Json{{"id", "a1"}, {"alias", " "}}, err("alias required")},
      {"/api/ma/alias", Json{{"id", "a9"}, {"alias", "x"}}, NOT_FOUND},
      {"/api/ma/active", Json{{"id", "../x"}}, NOT_FOUND},
      {"/api/ma/accounts/..%2Fx/remove", Json::object(), NOT_FOUND, 404},
      {"/api/ma/accounts/..%2F..%2Fx/remove", Json::object(), NOT_FOUND, 404},
      {"/api/ma/accounts/a9/remove", Json::object(), NOT_FOUND},
      {"/api/ma/login", Json{{"id", "../a1"}}, Json{{"ok", false}, {"error", "not found"}}},
      {"/api/ma/mcp/..%2Fa1/add", Json{{"name", "n"}, {"url", "https://x.example/"}}, NOT_FOUND, 404},
      {"/api/ma/mcp/..%2Fa1/remove", Json{{"name", "n"}}, NOT_FOUND, 404},
      {"/api/ma/mcp/../remove", Json{{"name", "n"}}, NOT_FOUND},
      {"/api/ma/mcp/a9/remove", Json{{"name", "n"}}, NOT_FOUND},
  };
  // Taken before the refused requests and compared afterwards: a refusal must not write the
  // settings, not even in another layout.
  const std::string before = read_file(s.data() / "console_config.json");
  for (const auto& r : refused) {
    Response a = s.post(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path;
    EXPECT_EQ(a.json(), r.answer) << r.path << " " << r.body.dump();
  }
  EXPECT_EQ(s.get("/api/ma/limits/..%2Fa1").json(), NOT_FOUND);
  EXPECT_EQ(s.get("/api/ma/mcp/..%2Fa1").json(), NOT_FOUND);
  EXPECT_EQ(s.get("/api/ma/nothing/here").status, 404);
  EXPECT_EQ(s.get("/api/ma/nothing/here").json(), NOT_FOUND);
  EXPECT_EQ(read_file(s.data() / "console_config.json"), before);
  // Refused requests must not reach the CLI either, be it for an MCP change or for a sign-in.
  EXPECT_TRUE(s.starts({"mcp"}).empty());
  EXPECT_TRUE(s.starts({"auth", "login"}).empty());

  // The ids in these two bodies have spaces around them, which the server trims before looking
  // them up.
  EXPECT_EQ(s.post("/api/ma/alias", Json{{"id", " main "}, {"alias", "개인"}}).json(), OK);
  EXPECT_EQ(s.post("/api/ma/active", Json{{"id", " a3 "}}).json(), (Json{{"ok", true}, {"active", "a3"}}));
  EXPECT_EQ(s.post("/api/ma/accounts/a3/remove").json(), OK);
  EXPECT_TRUE(fs::is_directory(s.dir_of("a3")));  // the folder stays
  EXPECT_EQ(s.post("/api/ma/accounts/a2/remove").json(), OK);
  // A freed id is given out again: with a2 and a3 removed and a1 left, the next profile becomes
  // a2.
  EXPECT_EQ(s.add("again"), "a2");
  // The native login is chosen as `main` but reported as an empty active id, as the listing below
  // confirms.
  EXPECT_EQ(s.post("/api/ma/active", Json{{"id", "main"}}).json(), (Json{{"ok", true}, {"active", ""}}));

  Json l = s.get("/api/ma/accounts").json();
  EXPECT_EQ(l["active"], "");
  EXPECT_EQ(l["main_alias"], "개인");
  ASSERT_EQ(l["accounts"].size(), 2u);
  EXPECT_EQ(l["accounts"][0]["alias"], R"(회사 "work" \ 계정)");
  EXPECT_EQ(l["accounts"][1]["id"], "a2");
  // The settings file keeps the alias exactly.
  Json cfg = Json::parse(read_file(s.data() / "console_config.json"));
  EXPECT_EQ(cfg["ma_accounts"][0]["alias"], R"(회사 "work" \ 계정)");
  // The settings were rewritten several times by now, and the file must still be private to its
  // owner.
  EXPECT_EQ(mode_of(s.data() / "console_config.json"), 0600u);
}

TEST(AccountProfiles, StatusQueriesOfAllFoldersRunAtOnceAndAreKeptThirtySeconds) {
  // Makes a status query take about a second, long enough for queries that run side by side to
  // overlap visibly in their records.
  Served s(Served::Env{{"FAKE_CLAUDE_AUTH_SLEEP", "1"}});
  s.switch_on();
  for (int i = 0; i < 4; ++i) s.add("p" + std::to_string(i));
  // The answers are planted after `add`, which makes the folders, and before the first listing,
  // whose results are then kept. The first profile is signed out, the second gives an unreadable
  // status, the third a full one, and the fourth has no file at all.
  write_file(s.dir_of("a1") / "fake_auth_status.json", R"({"loggedIn":false})");
  // A status that cannot be read falls back to the identity file.
  write_file(s.dir_of("a2") / "fake_auth_status.json", "garbage");
  write_file(s.dir_of("a2") / ".claude.json", R"({"oauthAccount":{"emailAddress":"a2@x.example","organizationName":"X"}})");
  write_file(s.dir_of("a3") / "fake_auth_status.json",
             R"({"loggedIn":true,"email":"a3@y.example","orgName":"Y","subscriptionType":"pro"})");
  Json l = s.get("/api/ma/accounts").json();
  ASSERT_EQ(l["accounts"].size(), 4u) << l.dump();
  // Cuts an entry down to the three compared fields, in the key order of the literals below.
  auto pick = [](const Json& e) { return Json{{"logged_in", e["logged_in"]}, {"email", e["email"]}, {"plan", e["plan"]}}; };
  EXPECT_EQ(pick(l["accounts"][0]), Json::parse(R"({"logged_in":false,"email":"","plan":""})"));
  EXPECT_EQ(pick(l["accounts"][1]), Json::parse(R"({"logged_in":true,"email":"a2@x.example","plan":""})"));
  EXPECT_EQ(pick(l["accounts"][2]), Json::parse(R"({"logged_in":true,"email":"a3@y.example","plan":"pro"})"));

  auto queries = s.starts({"auth", "status", "--json"});
  // The total counts from the server's start, so it also shows that switching on and adding
  // profiles asked for no status.
  ASSERT_EQ(queries.size(), 5u);  // four profiles and the pinned login
  // Finds the latest start and the earliest end. Five one-second queries run together might give
  // 0.1 and 1.0; run one after another, the last would start at about 4 while the first had ended
  // at 1. The huge initial value lets any real end time replace it.
  double last_start = 0, first_end = 1e300;
  std::set<std::string> folders;
  for (const auto& q : queries) {
    // The end time must be there before it is read below: indexing a const object with a missing
    // key is undefined.
    ASSERT_TRUE(q.contains("t_end")) << q.dump();
    last_start = std::max(last_start, q["t_start"].get<double>());
    first_end = std::min(first_end, q["t_end"].get<double>());
    folders.insert(q["env"]["CLAUDE_CONFIG_DIR"].get<std::string>());
  }
  EXPECT_EQ(folders.size(), 5u);
  // Every query had started before any had ended: they ran side by side.
  EXPECT_LT(last_start, first_end);

  // A second listing within the thirty seconds is answered from what was kept, so the count stays
  // at five.
  s.get("/api/ma/accounts");
  EXPECT_EQ(s.starts({"auth", "status", "--json"}).size(), 5u);
}

TEST(AccountProfiles, EveryRunOfAProfileCarriesItsConfigFolder) {
  Served s;
  s.switch_on();
  const std::string a1 = s.add("one"), a2 = s.add("two"), a3 = s.add("three");
  const std::string main = (s.data() / "accounts/main").string();
  struct Case {
    std::string active;   //!< chosen before the card is made
    std::string account;  //!< the card's own
    Json dir;             //!< CLAUDE_CONFIG_DIR of its run
  } cases[] = {
      {"main", "a1", s.dir_of("a1").string()},
      {"a2", "", s.dir_of("a2").string()},
      {"a2", "main", main},
      {"main", "", main},
  };
  // Done one at a time, waiting for each card to finish, so that the last recorded run belongs to
  // this case. A card's own account wins over the active one, even when it is `main`.
  for (const auto& c : cases) {
    ASSERT_EQ(s.post("/api/ma/active", Json{{"id", c.active}}).json()["ok"], true);
    s.wait_status(s.card(Json{{"prompt", "run"}, {"account", c.account}}), "done");
    EXPECT_EQ(s.run_dirs().back(), c.dir) << c.active << "/" << c.account;
  }
  // A card whose profile is gone runs under the native login, not the pinned one.
  ASSERT_EQ(s.post("/api/ma/active", Json{{"id", "main"}}).json()["ok"], true);
  // The marker makes the fake CLI ask a question, which parks the card in review. That leaves a
  // session to resume and time to remove the profile before the answer starts the next run.
  long long gone = s.card(Json{{"prompt", "run @@FAKE:ask:which?@@"}, {"account", a3}});
  s.wait_status(gone, "review");
  ASSERT_EQ(s.post("/api/ma/accounts/" + a3 + "/remove").json()["ok"], true);
  ASSERT_EQ(s.post("/api/cards/" + std::to_string(gone) + "/answer", Json{{"text", "this"}}).status, 200);
  // The native login has no such session, so the resume fails there; it never ran in the
  // pinned folder.
  s.wait_status(gone, "error");
  EXPECT_EQ(s.run_dirs().back(), nullptr);

  // A resumed run stays in its profile.
  long long id = s.card(Json{{"prompt", "ask @@FAKE:ask:format?@@"}, {"account", a1}});
  s.wait_status(id, "review");
  ASSERT_EQ(s.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "csv"}}).status, 200);
  s.wait_status(id, "done");
  auto runs = s.srv->card_runs();
  // Without this check a fresh run in the right folder would pass for a resumed one.
  EXPECT_NE(runs.back()["argv"].dump().find("--resume"), std::string::npos);
  EXPECT_EQ(runs.back()["env"]["CLAUDE_CONFIG_DIR"], s.dir_of("a1").string());
  (void)a2;
}

TEST(AccountProfiles, AnAnswerUnderAnotherAccountCopiesTheTranscriptFirst) {
  Served s;
  s.switch_on();
  const std::string a1 = s.add("work");
  // No account is named and none is active, so the first run goes to the pinned login, whose
  // `projects` folder links to the native one.
  long long id = s.card(Json{{"prompt", "draft @@FAKE:ask:ok?@@"}});
  Json c = s.wait_status(id, "review");
  const std::string sid = c.value("session_id", "");
  ASSERT_FALSE(sid.empty());
  // The pinned login's transcripts are the native ones.
  fs::path native;
  // The transcript is named after the session id, but the folder it lies in is chosen by the CLI,
  // hence the search through the whole tree.
  for (const auto& e : fs::recursive_directory_iterator(s.home / ".claude/projects"))
    if (e.path().filename() == sid + ".jsonl") native = e.path();
  ASSERT_FALSE(native.empty());
  // An answer without an account field counts as `main` too.
  EXPECT_EQ(s.get("/api/session-account/" + sid).json().value("account", "main"), "main");

  ASSERT_EQ(s.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "yes"}, {"account", a1}}).status, 200);
  s.wait_status(id, "done");
  // The copy must lie in a project folder of the same name as its source, under the other profile.
  const fs::path copy = s.dir_of(a1) / "projects" / native.parent_path().filename() / (sid + ".jsonl");
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(native));  // the source stays
  // The answer moves the card itself to the new account, and the next run still carries the old
  // session id.
  EXPECT_EQ(s.card_state(id)["account"], a1);
  auto runs = s.srv->card_runs();
  EXPECT_EQ(runs.back()["env"]["CLAUDE_CONFIG_DIR"], s.dir_of(a1).string());
  EXPECT_NE(runs.back()["argv"].dump().find(sid), std::string::npos);
}

TEST(AccountProfiles, LimitsOfAProfileUseItsOwnTokenAndNeverPutItOnACommandLine) {
  MockVendor vendor;
  // The `extra` member is there to be left out: the expected limits hold the two known windows
  // alone, and a null reset time is passed on as null.
  vendor.always("/api/oauth/usage", {200, R"({"five_hour":{"utilization":41,"resets_at":"2026-12-21T15:00:00Z"},
                                              "seven_day":{"utilization":7,"resets_at":null},"extra":1})"});
  Served s(Served::Env{{"MOSSDECK_VENDOR_API", vendor.base()}});
  s.switch_on();
  const std::string a1 = s.add("paid"), a2 = s.add("empty");
  // The expiry of 0 lies long in the past, yet the token is expected to be sent as it is and the
  // file to stay unchanged.
  write_file(s.dir_of(a1) / ".credentials.json",
             R"({"claudeAiOauth":{"accessToken":"tok-a1-secret","refreshToken":"r","expiresAt":0}})");
  Json l = s.get("/api/ma/limits/" + a1).json();
  EXPECT_EQ(l["limits"], Json::parse(R"([{"key":"five_hour","label":"5시간 세션","utilization":41,"resets_at":"2026-12-21T15:00:00Z"},
                                         {"key":"seven_day","label":"7일 주간","utilization":7,"resets_at":null}])"));
  EXPECT_TRUE(l["fetched_at"].is_number());
  auto seen = vendor.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-a1-secret");
  // The comparison includes `fetched_at`, so an equal answer is the kept one; the vendor's count
  // staying at one confirms it.
  EXPECT_EQ(s.get("/api/ma/limits/" + a1).json(), l);  // kept for a minute
  EXPECT_EQ(vendor.seen().size(), 1u);

  // Without credentials nothing is sent to the vendor: its count is still one further down.
  EXPECT_EQ(s.get("/api/ma/limits/" + a2).json(), err("no_credentials"));
  // Without a token the CLI was asked once to look at its own login.
  auto nudges = s.starts({"auth", "status"});
  ASSERT_FALSE(nudges.empty());
  EXPECT_EQ(nudges.back()["env"]["CLAUDE_CONFIG_DIR"], s.dir_of(a2).string());
  EXPECT_EQ(s.get("/api/ma/limits/main").json(), NOT_FOUND);
  EXPECT_EQ(vendor.seen().size(), 1u);
  EXPECT_EQ(s.all_argv().find("tok-a1-secret"), std::string::npos);
  // The token must be missing from the server's own output as well as from the recorded arguments.
  EXPECT_EQ(s.srv->output().find("tok-a1-secret"), std::string::npos);
  // A profile's token is never renewed here: the credentials file is as it was.
  EXPECT_EQ(read_file(s.dir_of(a1) / ".credentials.json"),
            R"({"claudeAiOauth":{"accessToken":"tok-a1-secret","refreshToken":"r","expiresAt":0}})");
}

TEST(AccountMcp, ServersOfAProfileAreListedAddedAndRemovedThroughItsCli) {
  Served s;
  s.switch_on();
  const std::string a1 = s.add("work");
  EXPECT_EQ(s.get("/api/ma/mcp/" + a1).json()["servers"], Json::array());
  // The name loses its spaces and the exclamation mark, the address its outer spaces; the recorded
  // arguments below show the cleaned forms reaching the CLI.
  Json added = s.post("/api/ma/mcp/" + a1 + "/add", Json{{"name", " my server!"}, {"url", " https://mcp.example.com/x "}}).json();
  EXPECT_EQ(added, (Json{{"ok", true}, {"name", "myserver"}}));
  auto adds = s.starts({"mcp", "add"});
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["argv"], Json::parse(R"(["mcp","add","--scope","user","--transport","http","myserver","https://mcp.example.com/x"])"));
  EXPECT_EQ(adds[0]["env"]["CLAUDE_CONFIG_DIR"], s.dir_of(a1).string());
  EXPECT_EQ(adds[0]["cwd"], s.work.string());

  Json listed = s.get("/api/ma/mcp/" + a1).json();
  EXPECT_EQ(listed["servers"], Json::parse(R"([{"name":"myserver","url":"https://mcp.example.com/x","type":"HTTP",
                                              "claudeai":false,"connected":true,"needs_auth":false}])"));
  EXPECT_EQ(s.get("/api/ma/mcp/" + a1).json(), listed);  // kept for a minute
  // The first listing was the first call, the one after the add the second, since an add drops the
  // kept list; the repeat just above made none.
  EXPECT_EQ(s.starts({"mcp", "list"}).size(), 2u);
  // The default login has its own list.
  EXPECT_EQ(s.get("/api/ma/mcp/main").json()["servers"], Json::array());
  EXPECT_EQ(s.starts({"mcp", "list"}).back()["env"]["CLAUDE_CONFIG_DIR"], (s.data() / "accounts/main").string());

  struct Refused {
    std::string op;
    Json body;
    Json answer;
  } refused[] = {
      {"add", Json{{"name", "plain"}, {"url", "http://mcp.example.com/"}}, err("name/url invalid")},
      {"add", Json{{"name", "-rf"}, {"url", "https://mcp.example.com/"}}, err("name/url invalid")},
      {"add", Json{{"name", "!!"}, {"url", "https://mcp.example.com/"}}, err("name/url invalid")},
      {"add", Json{{"name", "ok"}, {"url", "https://a b"}}, err("name/url invalid")},
      {"add", Json{{"name", "ok"}, {"url", "https://"}}, err("name/url invalid")},
      {"remove", Json{{"name", "--scope"}}, err("name invalid")},
      {"remove", Json{{"name", "  "}}, err("name required")},
      {"login", Json{{"name", "-x"}}, err("name invalid")},
      {"login", Json{{"name", ""}}, err("name required")},
  };
  // A name with a leading dash is refused because the CLI would take it for an option, and `!!`
  // because no usable character is left in it. These refusals also come with status 200.
  for (const auto& r : refused) {
    Response a = s.post("/api/ma/mcp/" + a1 + "/" + r.op, r.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json(), r.answer) << r.op << " " << r.body.dump();
  }
  // Still the one add from the start of the test: a refused request must be stopped before the CLI
  // is run.
  EXPECT_EQ(s.starts({"mcp", "add"}).size(), 1u);
  EXPECT_TRUE(s.starts({"mcp", "remove"}).empty());
  EXPECT_TRUE(s.starts({"mcp", "login"}).empty());

  // The CLI's own refusal is passed on.
  Json again = s.post("/api/ma/mcp/" + a1 + "/add", Json{{"name", "myserver"}, {"url", "https://other.example/"}}).json();
  EXPECT_EQ(again, err("MCP server myserver already exists in user config"));
  EXPECT_EQ(s.post("/api/ma/mcp/" + a1 + "/remove", Json{{"name", " myserver "}}).json(), OK);
  EXPECT_EQ(s.starts({"mcp", "remove"}).back()["argv"], Json::parse(R"(["mcp","remove","myserver","-s","user"])"));
  EXPECT_EQ(s.get("/api/ma/mcp/" + a1).json()["servers"], Json::array());  // asked afresh
  // Two listings for the profile before, one for `main`, and one more after the removal, which
  // drops the kept list as the add did.
  EXPECT_EQ(s.starts({"mcp", "list"}).size(), 4u);
}

TEST(AccountMcp, SignInRunsInATerminalShowsTheCleanAddressAndPassesTypedInput) {
  const std::string url = "https://mcp.example.com/authorize?response_type=code&state=s1";
  Served s(Served::Env{{"FAKE_CLAUDE_MCP_LOGIN_URL", url}});
  s.switch_on();
  const std::string a1 = s.add("work");
  EXPECT_EQ(s.get("/api/ma/mcp/login-status").json(), Json::parse(R"({"running":false,"done":false,"url":""})"));
  // Typed input has nowhere to go before a sign-in runs, and it is refused in the same way once
  // one has ended.
  EXPECT_EQ(s.post("/api/ma/mcp/login-input", Json{{"text", "x"}}).json(), err("no login in progress"));
  ASSERT_EQ(s.post("/api/ma/mcp/" + a1 + "/login", Json{{"name", " srv "}}).json(), OK);
  // Starting a sign-in returns before the CLI has printed its address, so the status is polled
  // until one appears.
  ASSERT_TRUE(eventually([&] { return s.get("/api/ma/mcp/login-status").json().value("url", "") != ""; }));
  Json st = s.get("/api/ma/mcp/login-status").json();
  EXPECT_EQ(st, (Json{{"running", true}, {"done", false}, {"ok", false}, {"url", url}, {"aid", a1}, {"name", "srv"}}));

  auto logins = s.starts({"mcp", "login"});
  ASSERT_EQ(logins.size(), 1u);
  // Refers into `logins`, which has to stay alive while the terminal's fields are checked.
  const Json& t = logins[0]["terminal"];
  EXPECT_EQ(logins[0]["argv"], Json::parse(R"(["mcp","login","srv"])"));
  EXPECT_EQ(logins[0]["env"]["CLAUDE_CONFIG_DIR"], s.dir_of(a1).string());
  // The three standard streams must be one and the same pseudo-terminal, with no further
  // descriptor open. Being session leader with a controlling terminal is what lets the CLI behave
  // as it would when started by hand.
  EXPECT_EQ(t["stdin"].get<std::string>().rfind("/dev/pts/", 0), 0u) << t.dump();
  EXPECT_EQ(t["stdout"], t["stdin"]);
  EXPECT_EQ(t["stderr"], t["stdin"]);
  EXPECT_EQ(t["fds"], Json::parse("[0,1,2]"));
  EXPECT_EQ(t["session_leader"], true);
  EXPECT_EQ(t["controlling"], true);

  EXPECT_EQ(s.post("/api/ma/mcp/login-input", Json{{"text", "  https://cb.example/?code=c-42  "}}).json(), OK);
  ASSERT_TRUE(eventually([&] { return s.get("/api/ma/mcp/login-status").json()["done"] == true; }));
  st = s.get("/api/ma/mcp/login-status").json();
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["url"], url);
  // The records are read again, because the earlier copy was taken before the input was sent.
  EXPECT_EQ(s.starts({"mcp", "login"})[0]["mcp_login_input"], "https://cb.example/?code=c-42");
  EXPECT_EQ(s.post("/api/ma/mcp/login-input", Json{{"text", "late"}}).json(), err("no login in progress"));
  // The code travels through the terminal, so it must not turn up among any recorded arguments.
  EXPECT_EQ(s.all_argv().find("c-42"), std::string::npos);
}

TEST(AccountMcp, ASecondSignInEndsTheFirstAndAWaitingOneEndsAtItsLimit) {
  Served s(Served::Env{{"MOSSDECK_MCP_LOGIN_LIMIT", "3"}});
  s.switch_on();
  const std::string a1 = s.add("work");
  ASSERT_EQ(s.post("/api/ma/mcp/" + a1 + "/login", Json{{"name", "first"}}).json(), OK);
  // The first sign-in must have left its record before the second begins, or there would be no
  // process id to watch.
  ASSERT_TRUE(eventually([&] { return s.starts({"mcp", "login"}).size() == 1; }));
  int first = s.starts({"mcp", "login"})[0]["pid"];
  ASSERT_EQ(s.post("/api/ma/mcp/main/login", Json{{"name", "second"}}).json(), OK);
  // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
  // has not been waited for still exists, so this also needs the server to collect it.
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
  Json st = s.get("/api/ma/mcp/login-status").json();
  EXPECT_EQ(st["name"], "second");
  EXPECT_EQ(st["aid"], "main");
  // Left waiting, the second one is ended at its time limit.
  ASSERT_TRUE(eventually([&] { return s.get("/api/ma/mcp/login-status").json()["done"] == true; }, 15));
  st = s.get("/api/ma/mcp/login-status").json();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(s.post("/api/ma/mcp/login-input", Json{{"text", "late"}}).json(), err("no login in progress"));
}

TEST(AccountMcp, SignInsAndTypedInputAreLocalOnly) {
  Served s;
  s.switch_on();
  const std::string a1 = s.add("work");
  Client local = s.client();
  Client phone = s.client();
  phone.defaults = REMOTE;
  // The password is set from the machine itself and the phone then signs in with it. The 403
  // answers below are thus not for want of a login, as the phone's listing of the accounts shows.
  ASSERT_EQ(local.post("/api/access-password", R"({"password":"a long secret"})").json()["ok"], true);
  ASSERT_EQ(phone.post("/api/login", R"({"password":"a long secret"})").json()["ok"], true);
  for (const std::string& path : std::vector<std::string>{"/api/ma/login", "/api/ma/mcp/login-input", "/api/ma/mcp/" + a1 + "/login"}) {
    Response r = phone.post_json(path, Json{{"id", a1}, {"name", "srv"}, {"text", "x"}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.json(), Json::parse(R"({"error":"local only"})")) << path;
  }
  EXPECT_EQ(phone.get("/api/ma/accounts").status, 200);
  // That nothing starts cannot be polled for, so this gives a wrongly started CLI time to leave
  // its record before the lists are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.starts({"mcp", "login"}).empty());
  EXPECT_TRUE(s.starts({"auth", "login"}).empty());
  // From the machine itself the profile's sign-in starts in its folder.
  EXPECT_EQ(local.post_json("/api/ma/login", Json{{"id", a1}}).json(), OK);
  ASSERT_TRUE(eventually([&] { return s.starts({"auth", "login"}).size() == 1; }));
  EXPECT_EQ(s.starts({"auth", "login"})[0]["env"]["CLAUDE_CONFIG_DIR"], s.dir_of(a1).string());
}

TEST(AccountRuns, ARunInheritsNoDescriptorOfTheServerEvenWithAConnectionOpen) {
  Served s;
  s.switch_on();
  const std::string a1 = s.add("work");
  // A connection the server holds open while the run starts.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so the fields not set below are zero.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.srv->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends the headers is left out, so the server has a request it cannot answer
  // yet and keeps the connection open.
  const std::string partial = "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), 0), 0);
  // The run has to start and finish before the socket is closed; otherwise there would be no open
  // connection for it to inherit.
  s.wait_status(s.card(Json{{"prompt", "run"}, {"account", a1}}), "done");
  ::close(fd);
  auto runs = s.srv->card_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Standard input, output and error alone; a descriptor of the listening socket or of the open
  // connection would show up as a further number.
  EXPECT_EQ(runs[0]["fds"], Json::parse("[0,1,2]"));
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CONFIG_DIR"], s.dir_of(a1).string());
}
