/*
 * Checks the settings store against a real file in a temporary home: what is read at the start,
 * what each setter answers, and what is on disk afterwards. Settings loads the file once when
 * constructed and keeps a copy in memory; the tests compare that copy, seen through runtime() and
 * snapshot(), with the file read afresh. Much of it is about failure: a broken file is moved
 * aside, a failed write leaves memory and disk as they were, and the user is told through
 * warning() or the error of the Saved result. To see what persists, a second Settings is made on
 * the same paths.
 */
#include "foundation/crypto.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck;
using testkit::TempDir;

namespace {

struct Fixture : testkit::TempHome {
  // Reads from disk on each call, so it shows what was saved and not what a Settings object has in
  // memory.
  Json file() const { return load_config(paths.config); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission bits and drops the file type.
  return st.st_mode & 0777;
}

//! While it lives, every write that would grow a file fails with "File too large", as a
//! full disk fails it, for root too.
class WritesFail {
 public:
  WritesFail() {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return an error that the code under test can report.
    was_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before_;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without special rights.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~WritesFail() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, was_);
  }

 private:
  rlimit before_{};
  sighandler_t was_ = SIG_DFL;
};

//! The files of a folder set aside as broken settings files.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  // The name carries the date and time to the second, and a number such as "-2" when that name is
  // already taken.
  static const std::regex name(R"(console_config\.json\.broken-\d{8}-\d{6}(-\d+)?)");
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A name containing ".tmp." is a write that was begun and neither finished nor cleaned up.
bool has_temp_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().find(".tmp.") != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(Settings, BrokenFilesAreSetAsideAndNeverOverwritten) {
  // Cut in half in the second row, this loses its closing brace: a file with a password hash and a
  // login token in it that can no longer be read.
  const std::string working = R"({"workdir":"/w","access_password":"pbkdf2$200000$aa$bb","auth_tokens":["t1"]})";
  struct Case {
    std::string name, content, problem;
  } cases[] = {
      {"not JSON", "not json", "not valid JSON"},
      {"cut short", working.substr(0, working.size() / 2), "not valid JSON"},
      {"a list", "[1,2]", "not a JSON object"},
      {"null", "null", "not a JSON object"},
      {"a text", "\"text\"", "not a JSON object"},
      {"invalid bytes", "\xff\xfe", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testkit::write_file(f.paths.config, c.content);
    ::chmod(f.paths.config.c_str(), 0644);
    // read_config only reports the state and leaves the file where it is; otherwise the Settings
    // made next would find nothing to set aside.
    EXPECT_EQ(read_config(f.paths.config).state, ConfigFile::State::broken);
    Settings s(f.paths, f.env);
    EXPECT_EQ(s.runtime().default_model, "sonnet");
    EXPECT_EQ(s.runtime().permmode, "std");
    auto aside = set_aside_files(f.paths.data_dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testkit::read_file(aside[0]), c.content);
    // The file was made readable for everyone above. It may hold a password hash and tokens, so
    // its moved copy must be private.
    EXPECT_EQ(mode_of(aside[0]), 0600u);
    EXPECT_NE(s.warning().find(aside[0].string()), std::string::npos) << s.warning();
    EXPECT_NE(s.warning().find(c.problem), std::string::npos) << s.warning();
    // Nothing of the broken file is taken over, not even the part that could still be read.
    EXPECT_EQ(s.snapshot(), Json::object());
    // The next write starts a new file; the one set aside stays as it was.
    ASSERT_TRUE(s.set_timeout(Json(60)).ok());
    EXPECT_EQ(f.file(), Json::parse(R"({"timeout":60})"));
    EXPECT_EQ(testkit::read_file(aside[0]), c.content);
  }
}

TEST(Settings, AFileThatCannotBeReadIsSetAsideToo) {
  // A read error other than a missing file: here the name is taken by a folder.
  Fixture f;
  // Writing a file below the settings path turns that path into a folder, and opening it as a file
  // then fails. The folder is moved aside with its content.
  testkit::write_file(f.paths.config / "inside", "kept");
  Settings s(f.paths, f.env);
  auto aside = set_aside_files(f.paths.data_dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::read_file(aside[0] / "inside"), "kept");
  EXPECT_NE(s.warning().find("Is a directory"), std::string::npos) << s.warning();
  EXPECT_TRUE(s.set_timeout(Json(5)).ok());
  EXPECT_EQ(f.file()["timeout"], 5);
}

TEST(Settings, NothingToKeepNeedsNoWarning) {
  // An empty file and one with only white space count as no settings, not as broken ones, so there
  // is nothing to set aside or to warn about.
  for (const std::string content : {"", " \n\t", "{}", R"({"model":"opus"})"}) {
    Fixture f;
    testkit::write_file(f.paths.config, content);
    Settings s(f.paths, f.env);
    EXPECT_EQ(s.warning(), "") << content;
    EXPECT_TRUE(set_aside_files(f.paths.data_dir).empty()) << content;
  }
  Fixture missing;
  Settings s(missing.paths, missing.env);
  EXPECT_EQ(s.warning(), "");
  // Loading alone must not create the file; it first appears with a write.
  EXPECT_FALSE(fs::exists(missing.paths.config));
}

TEST(Settings, EachBrokenFileGetsItsOwnName) {
  Fixture f;
  // The three rounds usually fall within one second, so the time in the name is the same and only
  // the added number keeps them from overwriting each other.
  for (const char* content : {"first", "second", "third"}) {
    testkit::write_file(f.paths.config, content);
    Settings s(f.paths, f.env);
  }
  auto aside = set_aside_files(f.paths.data_dir);
  ASSERT_EQ(aside.size(), 3u);
  std::set<std::string> kept;
  for (const auto& a : aside) kept.insert(testkit::read_file(a));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second", "third"}));
}

TEST(Settings, ABrokenFileThatCannotBeMovedIsLeftAndNoWriteReplacesIt) {
  Fixture f;
  testkit::write_file(f.paths.config, "{broken");
  // Every name it could be moved to is taken, for this second and the next ones.
  std::time_t now = std::time(nullptr);
  // Takes the names of three seconds in a row, in case the clock moves on before Settings tries.
  // For each second that is the plain name and the numbers 2 to 100, thus 100 names; if more were
  // tried, the loop below would have to grow with them.
  for (std::time_t t = now; t < now + 3; ++t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string base = f.paths.config.string() + ".broken-" + stamp;
    testkit::write_file(base, "");
    for (int i = 2; i <= 100; ++i) testkit::write_file(base + "-" + std::to_string(i), "");
  }
  Settings s(f.paths, f.env);
  EXPECT_NE(s.warning().find("could not be moved aside (File exists)"), std::string::npos) << s.warning();
  // While the broken file is still in place, a write would destroy it. The setter therefore
  // refuses, gives the warning as its error, and leaves the timeout in memory at its default of 0.
  Saved r = s.set_timeout(Json(60));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, s.warning());
  EXPECT_EQ(testkit::read_file(f.paths.config), "{broken");
  EXPECT_EQ(s.runtime().timeout, 0);
}

TEST(Settings, AFailedWriteChangesNothingAndSaysWhy) {
  Fixture f;
  // Each value here differs from the one set in the cases below, or is absent, so every case is a
  // real change that needs a write.
  testkit::write_file(f.paths.config, R"({"timeout":60,"model":"opus","access_password":"pbkdf2$1$aa$bb",)"
                                      R"("auth_tokens":["t1"],"workdir":"/w","pet":false,"hidden_sessions":["hidden-before"]})");
  Settings s(f.paths, f.env);
  int hooks = 0;
  s.on_workdir_changed([&](const fs::path&) { ++hooks; });
  // Both sides are recorded once and compared after each case: the object in memory and the bytes
  // on disk.
  const Json before = s.snapshot();
  const std::string on_disk = testkit::read_file(f.paths.config);
  struct Case {
    std::string name;
    std::function<Saved()> change;
  } cases[] = {
      {"timeout", [&] { return s.set_timeout(Json(5)); }},
      {"model", [&] { return s.set_default_model("haiku"); }},
      {"permission mode", [&] { return s.set_permmode("full"); }},
      {"language", [&] { return s.set_language("en"); }},
      {"pet", [&] { return s.set_pet(true); }},
      {"working folder", [&] { return s.set_workdir("/elsewhere"); }},
      {"hidden sessions", [&] { return s.hide_sessions({"sid"}); }},
      {"shown sessions", [&] { return s.unhide_sessions({"hidden-before"}); }},
      {"password", [&] {
         // update() hands the lambda the settings to edit. Two keys are changed together, and
         // after the failed write neither edit may be left in memory, or logins would follow a
         // password that is not on disk.
         return s.update([](Json& c) {
           c["access_password"] = "pbkdf2$1$cc$dd";
           c["auth_tokens"] = Json::array();
           return Json();
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saved r;
    {
      // The limit ends with this block, before the checks, so that it affects nothing but the
      // change itself.
      WritesFail full;
      r = c.change();
    }
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(f.paths.config.string()), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("File too large"), std::string::npos) << r.error;
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_EQ(testkit::read_file(f.paths.config), on_disk);
    // The half-made file of the failed write must be removed as well.
    EXPECT_FALSE(has_temp_file(f.paths.data_dir));
  }
  Runtime rt = s.runtime();
  EXPECT_EQ(rt.timeout, 60);
  EXPECT_EQ(rt.default_model, "opus");
  EXPECT_EQ(rt.workdir, fs::path("/w"));
  EXPECT_EQ(rt.hidden_sessions, (std::set<std::string>{"hidden-before"}));
  // The working folder was among the failed changes, and its listeners must not be told of a
  // change that did not happen.
  EXPECT_EQ(hooks, 0);
  // Once the disk takes writes again, so do the settings.
  EXPECT_TRUE(s.set_timeout(Json(5)).ok());
  EXPECT_EQ(f.file()["timeout"], 5);
}

TEST(Settings, DefaultsAndDerivedValues) {
  Fixture f;
  f.env.claude_home = "/somewhere/else";
  testkit::write_file(f.paths.config,
                      R"({"model":"gone","effort":"bogus","timeout":"x","concurrency":"2",
                          "models_cache":{"families":["sonnet","opus"],"arg":{"opus":"claude-opus-9"}}})");
  Settings s(f.paths, f.env);
  // Each value is checked on reading. "gone" is not among the cached families and "bogus" is no
  // known effort, so the defaults apply. The timeout "x" is no number and becomes 0, while the
  // text "2" is accepted as 2. Without a stored working folder the one from the environment's
  // claude_home is used.
  Runtime rt = s.runtime();
  EXPECT_EQ(rt.workdir, fs::path("/somewhere/else"));
  EXPECT_EQ(rt.default_model, "sonnet");
  EXPECT_EQ(rt.default_effort, "high");
  EXPECT_EQ(rt.timeout, 0);
  EXPECT_EQ(rt.concurrency, 2);
  EXPECT_EQ(rt.models, (std::vector<std::string>{"sonnet", "opus"}));
  EXPECT_EQ(rt.model_args.at("opus"), "claude-opus-9");
}

TEST(Settings, SettersAnswerAndPersist) {
  Fixture f;
  Settings s(f.paths, f.env);
  // Each row gives the call, its answer, and the key and value then expected in the file. The
  // answer carries the value as stored, not as sent: -5 seconds are answered and saved as 0, and
  // the mode "weird" as "std".
  struct Case {
    std::function<Saved()> call;
    Json answer;
    std::string key;
    Json stored;
  } cases[] = {
      {[&] { return s.set_permmode("weird"); }, Json{{"ok", true}, {"permmode", "std"}}, "permmode", "std"},
      {[&] { return s.set_permmode("full"); }, Json{{"ok", true}, {"permmode", "full"}}, "permmode", "full"},
      {[&] { return s.set_timeout(Json(-5)); }, Json{{"ok", true}, {"timeout", 0}}, "timeout", 0},
      {[&] { return s.set_timeout(Json("abc")); }, Json{{"ok", true}, {"timeout", 0}}, "timeout", 0},
      {[&] { return s.set_timeout(Json(600)); }, Json{{"ok", true}, {"timeout", 600}}, "timeout", 600},
      {[&] { return s.set_concurrency(Json("3")); }, Json{{"ok", true}, {"concurrency", 3}}, "concurrency", 3},
      {[&] { return s.set_concurrency(Json(-1)); }, Json{{"ok", true}, {"concurrency", 0}}, "concurrency", 0},
      {[&] { return s.set_default_model("opus"); }, Json{{"ok", true}, {"model", "opus"}}, "model", "opus"},
      {[&] { return s.set_default_effort("max"); }, Json{{"ok", true}, {"effort", "max"}}, "effort", "max"},
      {[&] { return s.set_selfdev(true); }, Json{{"ok", true}, {"selfdev", true}}, "selfdev", true},
  };
  // All rows act on the same Settings in this order, which the checks after the loop rely on: the
  // concurrency of 3 is replaced by the row with -1, leaving 0.
  for (auto& c : cases) {
    Saved r = c.call();
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.answer, c.answer);
    EXPECT_EQ(f.file()[c.key], c.stored) << c.key;
  }
  EXPECT_EQ(s.runtime().concurrency, 0);
  EXPECT_EQ(s.runtime().default_model, "opus");
}

TEST(Settings, RefusalsChangeNothing) {
  Fixture f;
  Settings s(f.paths, f.env);
  // Unlike an unknown permission mode, which is replaced by the default, an unknown model, effort
  // or language is refused. The model and effort answers have no "ok" key, the language answer has
  // one.
  EXPECT_EQ(s.set_default_model("gpt").answer, (Json{{"error", "bad model"}}));
  EXPECT_EQ(s.set_default_effort("extreme").answer, (Json{{"error", "bad effort"}}));
  // Language codes are compared exactly.
  EXPECT_EQ(s.set_language("KO").answer, (Json{{"ok", false}, {"error", "bad lang"}}));
  EXPECT_EQ(s.set_language("en").answer, (Json{{"ok", true}, {"lang", "en"}}));
  // Must come after the accepted language: that write saves the whole of the settings, so a
  // refused model left in memory would show up here.
  EXPECT_FALSE(f.file().contains("model"));
  EXPECT_EQ(f.file()["language"], "en");
}

TEST(Settings, RecentWorkdirsMoveToFrontAndStayFive) {
  Fixture f;
  Settings s(f.paths, f.env);
  std::vector<fs::path> seen;
  s.on_workdir_changed([&](const fs::path& p) { seen.push_back(p); });
  // After "/f" the list is f, e, d, c, b, and "/a" has dropped out as the sixth. Setting "/c"
  // again moves it to the front instead of adding it twice: c, f, e, d, b.
  for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/f", "/c"}) s.set_workdir(p);
  EXPECT_EQ(f.file()["recent_workdirs"], Json::parse(R"(["/c","/f","/e","/d","/b"])"));
  EXPECT_EQ(s.runtime().workdir, fs::path("/c"));
  // The agents folder is derived from the working folder and has to follow it.
  EXPECT_EQ(s.runtime().agents_dir, fs::path("/c/.claude/agents"));
  // One call per change, including the return to "/c".
  EXPECT_EQ(seen.size(), 7u);
}

TEST(Settings, FileIsPrivateAndPlainPasswordIsRehashed) {
  Fixture f;
  // A plain password, as someone might type it into the file by hand. Constructing Settings is
  // enough to replace it with a hash on disk; no setter is called.
  testkit::write_file(f.paths.config, R"({"access_password":"correct horse battery","model":"opus"})");
  ::chmod(f.paths.config.c_str(), 0644);
  Settings s(f.paths, f.env);
  std::string stored = f.file()["access_password"];
  EXPECT_TRUE(text::starts_with(stored, "pbkdf2$200000$"));
  // The salt makes the hash differ from run to run, so it is verified against the password and not
  // compared with a fixed text.
  EXPECT_TRUE(crypto::verify_pw("correct horse battery", stored));
  EXPECT_EQ(f.file()["model"], "opus");  // other keys and their order stay
  EXPECT_EQ(mode_of(f.paths.config), 0600u);
}

TEST(Settings, APlainPasswordThatCannotBeRehashedOnDiskIsSaidSo) {
  Fixture f;
  testkit::write_file(f.paths.config, R"({"access_password":"correct horse battery"})");
  // A pointer, because the object has to be constructed while writes fail and be looked at after
  // they work again.
  std::unique_ptr<Settings> s;
  {
    WritesFail full;
    s = std::make_unique<Settings>(f.paths, f.env);
  }
  // Logins check against the hash as always; the warning says what is still on disk.
  EXPECT_TRUE(crypto::verify_pw("correct horse battery", s->get("access_password").get<std::string>()));
  // The failed write leaves the old file complete, so the password is not lost, though it is still
  // readable there.
  EXPECT_EQ(testkit::read_file(f.paths.config), R"({"access_password":"correct horse battery"})");
  EXPECT_NE(s->warning().find("still stored as plain text"), std::string::npos) << s->warning();
  EXPECT_NE(s->warning().find("File too large"), std::string::npos) << s->warning();
}

TEST(Settings, ConcurrentSettersNeverTearTheFile) {
  Fixture f;
  Settings s(f.paths, f.env);
  std::vector<std::thread> ts;
  // Every thread writes and then reads the file while the others write. A file replaced in one
  // step always parses; one written in place could be caught half done. Each thread sets the
  // timeout before its first read, so the key must be there.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        s.set_timeout(Json(t * 100 + i));
        s.set_language(i % 2 ? "en" : "ko");
        Json j = load_config(f.paths.config);
        ASSERT_TRUE(j.contains("timeout")) << "torn or half-written settings file";
      }
    });
  for (auto& t : ts) t.join();
  // Which thread wrote last cannot be known, so no fixed number is expected, only that memory and
  // file agree on the same one.
  EXPECT_EQ(f.file()["timeout"], s.runtime().timeout);
  for (const auto& e : fs::directory_iterator(f.paths.data_dir))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << "left a temp file: " << e.path();
}

TEST(Settings, HiddenSessionsStaySortedAndChatSessionsPersist) {
  Fixture f;
  {
    Settings s(f.paths, f.env);
    // The answer counts the ids that are newly hidden. Of "a" and "c" in the next call, "a" is
    // hidden already, so that one answers 1.
    EXPECT_EQ(s.hide_sessions({"b", "a"}).answer, 2u);
    EXPECT_EQ(s.hide_sessions({"a", "c"}).answer, 1u);
    s.mark_chat_session("z1");
    s.mark_chat_session("a1");
  }
  EXPECT_EQ(f.file()["hidden_sessions"], Json::parse(R"(["a","b","c"])"));
  // Chat sessions are kept in a file of their own, as private as the settings.
  EXPECT_EQ(mode_of(f.paths.chat_sessions), 0600u);
  // The first object is gone, so whatever this one knows has come from the two files.
  Settings again(f.paths, f.env);
  EXPECT_EQ(again.runtime().chat_session_ids, (std::set<std::string>{"a1", "z1"}));
  EXPECT_EQ(again.runtime().hidden_sessions.size(), 3u);
}

TEST(Settings, UnhidingRemovesOnlyHiddenIdsAndKeepsTheRestSorted) {
  Fixture f;
  Settings s(f.paths, f.env);
  ASSERT_EQ(s.hide_sessions({"d", "b", "a", "c"}).answer, 4u);
  // The rows build on one another: each starts from the list the previous one left. An id given
  // twice counts once, so "d", "a", "d" answers 2 and leaves only "c".
  struct Case {
    std::vector<std::string> ids;
    std::size_t shown;
    const char* left;
  } cases[] = {
      {{"b"}, 1, R"(["a","c","d"])"},
      {{"b", "zz", ""}, 0, R"(["a","c","d"])"},  // none hidden: nothing changes
      {{"d", "a", "d"}, 2, R"(["c"])"},
      {{}, 0, R"(["c"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    Saved r = s.unhide_sessions(c.ids);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.answer, c.shown);
    EXPECT_EQ(f.file()["hidden_sessions"], Json::parse(c.left));
  }
  // Loaded afresh to show that the removal was saved and not only made in memory.
  Settings again(f.paths, f.env);
  EXPECT_EQ(again.runtime().hidden_sessions, (std::set<std::string>{"c"}));
}
