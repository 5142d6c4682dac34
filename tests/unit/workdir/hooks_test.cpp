// The file-lock hooks: their entries merged into the CLI's local settings (the user's
// members kept, nothing added twice, a file we cannot read as an object left alone), the
// installation into a working folder, and the two scripts run for real by bash.
#include "foundation/process.hpp"
#include "foundation/text.hpp"
#include "workdir/hooks.hpp"
#include "workdir/texts.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::workdir;
using testkit::read_file;
using testkit::write_file;

namespace {

// ---- settings merge

Json parsed(const HookMerge& m) { return m.text ? Json::parse(*m.text) : Json(); }

//! The commands of one event's list, in order ("" for elements without one).
std::vector<std::string> commands(const Json& doc, const char* event) {
  // `doc` is const, so the lookup below can't add a missing key: call this only for an event the
  // document holds.
  std::vector<std::string> out;
  for (const auto& el : doc["hooks"][event]) {
    std::string c;
    // Only the first inner hook of an element is looked at. Junk elements still push "", so
    // positions and count match the list itself.
    if (el.is_object() && el.contains("hooks") && el["hooks"].is_array() && !el["hooks"].empty() &&
        el["hooks"][0].is_object())
      c = el["hooks"][0].value("command", "");
    out.push_back(c);
  }
  return out;
}

TEST(HookMerge, ANewFileGetsBothEntriesInTheCliFormat) {
  // No file at all and a file of nothing but whitespace must give the same result; the blank one
  // is not reported as invalid JSON.
  for (const std::optional<std::string>& start : {std::optional<std::string>(), std::optional<std::string>("  \n")}) {
    HookMerge m = merge_hook_entries(start);
    ASSERT_TRUE(m.text);
    EXPECT_EQ(m.problem, "");
    Json want = Json::parse(R"({"hooks": {
      "PreToolUse": [{"matcher": "Write|Edit|MultiEdit|NotebookEdit",
                      "hooks": [{"type": "command", "command": "bash .claude/hooks/lock.sh", "timeout": 600}]}],
      "PostToolUse": [{"matcher": "Write|Edit|MultiEdit|NotebookEdit",
                       "hooks": [{"type": "command", "command": "bash .claude/hooks/unlock.sh", "timeout": 30}]}]}})");
    EXPECT_EQ(parsed(m), want);
    // The comparison above is by value; this one pins the exact bytes, so a change of indentation
    // or a trailing newline shows up here.
    EXPECT_EQ(*m.text, text::dump(want, 2));
  }
}

TEST(HookMerge, TheUsersMembersAndEntriesKeepTheirOrder) {
  // The delimiter `j` is needed: the text contains `)"` after `Bash(ls`, which would end a plain
  // raw string there.
  std::string user = R"j({"zeta": 1, "permissions": {"allow": ["Bash(ls)"]}, "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "notify"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}]},
    "note": "한국어"})j";
  HookMerge m = merge_hook_entries(user);
  ASSERT_TRUE(m.text);
  Json doc = parsed(m);
  std::vector<std::string> keys;
  // This works because Json iterates in insertion order. A sorting object type would give hooks,
  // note, permissions, zeta and fail.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "permissions", "hooks", "note"}));
  std::vector<std::string> events;
  for (auto it = doc["hooks"].begin(); it != doc["hooks"].end(); ++it) events.push_back(it.key());
  EXPECT_EQ(events, (std::vector<std::string>{"Stop", "PreToolUse", "PostToolUse"}));
  // The added entry goes behind the user's own in an existing list, while a missing event, here
  // PostToolUse, is appended after the user's events.
  EXPECT_EQ(commands(doc, "PreToolUse"), (std::vector<std::string>{"audit.sh", LOCK_COMMAND}));
  EXPECT_EQ(commands(doc, "Stop"), (std::vector<std::string>{"notify"}));
  // Written with two spaces, non-ASCII as it is.
  EXPECT_NE(m.text->find("\n  \"zeta\": 1"), std::string::npos);
  EXPECT_NE(m.text->find("한국어"), std::string::npos);
}

TEST(HookMerge, ReinstallingChangesNoByte) {
  for (std::string start : {std::string(), std::string(R"({"a":[1,2],"hooks":{"PreToolUse":[]}})"),
                            std::string("{\n    \"odd\":   \"spacing\"\n}")}) {
    // The empty string in the list stands for "no file" and is turned into nullopt.
    HookMerge first = merge_hook_entries(start.empty() ? std::nullopt : std::optional<std::string>(start));
    ASSERT_TRUE(first.text) << start;
    // The merge is fed its own output. No text together with no problem is how it says that
    // nothing has to be written.
    HookMerge second = merge_hook_entries(*first.text);
    EXPECT_FALSE(second.text) << start;
    EXPECT_EQ(second.problem, "") << start;
  }
}

TEST(HookMerge, AnEntryThatNamesTheScriptCountsAsInstalled) {
  // The script name has to match as a whole file name, at the start of a word or after a slash. A
  // plain search for "lock.sh" would also hit unlock.sh and deadlock.sh, and the hook would never
  // be added.
  struct Case {
    std::string pre_command;
    bool lock_added;
  } cases[] = {
      {"bash .claude/hooks/lock.sh", false},
      {"/bin/sh /home/me/my-hooks/lock.sh --quiet", false},
      {"lock.sh", false},
      // unlock.sh is another script: lock.sh is still missing.
      {"bash .claude/hooks/unlock.sh", true},
      {"bash deadlock.sh", true},
  };
  for (const auto& c : cases) {
    // The entry has no matcher and no type, so the command alone decides. The explicit Json::array
    // calls keep the one-element lists from being read as something else in the nested braces.
    Json user = {{"hooks", {{"PreToolUse", Json::array({{{"hooks", Json::array({{{"command", c.pre_command}}})}}})}}}};
    // PostToolUse is missing in each case, so the merge always has something to add and returns a
    // text, even where lock.sh already counts as installed.
    Json doc = parsed(merge_hook_entries(user.dump()));
    std::vector<std::string> want{c.pre_command};
    if (c.lock_added) want.push_back(LOCK_COMMAND);
    EXPECT_EQ(commands(doc, "PreToolUse"), want) << c.pre_command;
  }
}

TEST(HookMerge, FilesOfAnotherShapeAreLeftAloneWithTheReason) {
  const char* cases[] = {
      "{\"hooks\": {",                      // cut short
      "not json",                           //
      "[1, 2]",                             // not an object
      "\"text\"",                           //
      "{\"hooks\": []}",                    // hooks not an object
      "{\"hooks\": \"none\"}",              //
      "{\"hooks\": {\"PreToolUse\": {}}}",  // an event that is not a list
      "{\"hooks\": {\"PostToolUse\": 3}}",  //
      "{\"a\": \"\xff\xfe\"}",              // invalid UTF-8
  };
  // Each case must yield a reason and no text, since a returned text is what would replace the
  // user's file.
  for (const char* c : cases) {
    HookMerge m = merge_hook_entries(std::string(c));
    EXPECT_FALSE(m.text) << c;
    EXPECT_NE(m.problem, "") << c;
  }
}

TEST(HookMerge, JunkElementsAreKeptAndDoNotCount) {
  std::string user =
      R"({"hooks": {"PreToolUse": [3, "x", null, {"hooks": "lock.sh"}, {"hooks": [7, {"command": 5}]}]}})";
  HookMerge m = merge_hook_entries(user);
  ASSERT_TRUE(m.text);
  Json list = parsed(m)["hooks"]["PreToolUse"];
  // Five elements of the user plus the new entry, which lands at index 5. The string "lock.sh"
  // directly under `hooks` is not a list of commands, so it does not count as an installed hook.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0], 3);
  EXPECT_EQ(list[1], "x");
  EXPECT_TRUE(list[2].is_null());
  EXPECT_EQ(list[3]["hooks"], "lock.sh");
  EXPECT_EQ(list[5]["hooks"][0]["command"], LOCK_COMMAND);
}

// ---- installation

struct Install : testkit::TempHome {
  fs::path settings() const { return work / ".claude" / "settings.local.json"; }
  fs::path lock() const { return work / ".claude" / "hooks" / "lock.sh"; }
};

unsigned mode_of(const fs::path& p) {
  // A failed stat gives 0, so a missing file fails the comparison with 0755. The mask 07777 keeps
  // the setuid, setgid and sticky bits, so a stray one would be noticed too.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(HookInstall, WritesBothScriptsTheEntriesAndTheLocksFolder) {
  Install h;
  HookInstall r = install_lock_hooks(h.paths, h.work);
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(mode_of(h.lock()), 0755u);
  EXPECT_EQ(mode_of(h.work / ".claude" / "hooks" / "unlock.sh"), 0755u);
  std::string lock = read_file(h.lock());
  // The inner find gives the end of line one (index 11), the outer one searches from 12 for the
  // end of line two; the substring is thus the first two lines without the last newline.
  EXPECT_EQ(lock.substr(0, lock.find('\n', lock.find('\n') + 1)), std::string("#!/bin/bash\n") + LOCK_SCRIPT_TITLE);
  // The data folder is written into the script itself, quoted for the shell, which is why the
  // script can run without MOSSDECK_DATA.
  EXPECT_NE(lock.find(shell_quote(h.paths.data_dir.string())), std::string::npos);
  EXPECT_TRUE(fs::is_directory(h.paths.data_dir / "locks"));
  Json doc = Json::parse(read_file(h.settings()));
  EXPECT_EQ(commands(doc, "PreToolUse"), (std::vector<std::string>{LOCK_COMMAND}));
  EXPECT_EQ(commands(doc, "PostToolUse"), (std::vector<std::string>{UNLOCK_COMMAND}));
  // Again: the settings file stays byte for byte.
  std::string before = read_file(h.settings());
  install_lock_hooks(h.paths, h.work);
  EXPECT_EQ(read_file(h.settings()), before);
}

TEST(HookInstall, TheHomeFolderAndAnEmptyPathGetNothing) {
  Install h;
  // The second path is the home folder spelled as `work/..`, so comparing the paths as plain text
  // would not be enough to recognise it.
  for (const fs::path& wd : {fs::path(h.path()), fs::path(h.path() / "work" / ".."), fs::path()}) {
    HookInstall r = install_lock_hooks(h.paths, wd);
    EXPECT_TRUE(r.skipped) << wd;
  }
  EXPECT_FALSE(fs::exists(h.path() / ".claude" / "hooks"));
  EXPECT_FALSE(fs::exists(h.path() / ".claude" / "settings.local.json"));
}

TEST(HookInstall, AnInvalidSettingsFileIsNotLost) {
  Install h;
  const std::string broken = "{\"permissions\": {\"allow\": [\"Bash\"]},\n";
  // The text stops after a comma with the outer object still open, so it can't be parsed, yet it
  // holds permissions the user would miss.
  write_file(h.settings(), broken);
  HookInstall r = install_lock_hooks(h.paths, h.work);
  EXPECT_NE(r.problem, "");
  EXPECT_EQ(hook_settings_problem(h.work), r.problem);
  EXPECT_EQ(read_file(h.settings()), broken);
  // The scripts are still current.
  EXPECT_TRUE(fs::exists(h.lock()));
}

// ---- the scripts, run by bash

const std::string FILE_A = "/proj/src/a.txt";
//! MD5 of FILE_A's text.
std::string key_of(const std::string& path) {
  // The key is worked out independently of the scripts. The path travels as its own argument, not
  // through a shell, so quotes and `$(...)` are hashed as they stand; trim drops the newline that
  // print adds.
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", "import sys,hashlib;print(hashlib.md5(sys.argv[1].encode()).hexdigest())", path};
  return text::trim(run_capture(o, 10).out);
}

std::string tool_call(const std::string& path) {
  // Built through Json so that quotes in a path are escaped; the test with shell syntax in the
  // path relies on it.
  return Json{{"tool_name", "Write"}, {"tool_input", {{"file_path", path}, {"content", "x"}}}}.dump();
}

struct Scripts : testkit::TempHome {
  // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and can't be
  // used in a constructor.
  Scripts() { EXPECT_EQ(install_lock_hooks(paths, work).problem, ""); }
  fs::path locks() const { return paths.data_dir / "locks"; }
  //! A script started as the CLI starts it: in the working folder, input on stdin, the
  //! bare system PATH and no MOSSDECK_DATA.
  SpawnOptions start(const char* script, const std::string& input, const std::string& card = "") const {
    SpawnOptions o;
    // The script path is relative, so it is only found because `cwd` is the working folder.
    o.argv = {"/bin/bash", (fs::path(".claude") / "hooks" / script).string()};
    o.cwd = work;
    o.stdin_data = input;
    // FRW_CARD names the marker file that a waiting lock.sh keeps under `paths.waiting`; tests
    // pass a card when they want to check that marker.
    o.env_set = {{"PATH", "/usr/bin:/bin"}, {"FRW_CARD", card}};
    o.env_unset = {"MOSSDECK_DATA"};
    return o;
  }
  CaptureResult run(const char* script, const std::string& input, const std::string& card = "") const {
    return run_capture(start(script, input, card), 60);
  }
};

//! Waits up to `s` seconds for `done`.
template <class F>
bool eventually(F done, double s = 10) {
  // A steady clock keeps the limit right when the system time is changed. `done` is tested before
  // the deadline in each round, so it runs at least once even for a limit of 0.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(LockScripts, LockAndUnlockByTheMd5OfThePath) {
  Scripts s;
  const std::string key = key_of(FILE_A);
  // Guards the checks below: with an empty key, `locks() / key` would be the locks folder itself
  // and the is_directory check would pass without any lock.
  ASSERT_EQ(key.size(), 32u);
  CaptureResult r = s.run("lock.sh", tool_call(FILE_A));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(s.locks() / key));
  r = s.run("unlock.sh", tool_call(FILE_A));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(s.locks() / key));
}

TEST(LockScripts, InputWithoutAPathPassesAtOnceWithoutALock) {
  Scripts s;
  for (std::string input :
       {std::string("{\"tool_input\": {}}"), std::string("not json"), std::string(""), std::string("[1]"),
        std::string("{\"tool_input\": {\"file_path\": \"\"}}"), std::string("{\"tool_input\": {\"file_path\": 5}}")}) {
    // A card is given so that a script which did start waiting would have a marker to leave
    // behind.
    CaptureResult r = s.run("lock.sh", input, "3");
    EXPECT_EQ(r.exit_code, 0) << input;
    EXPECT_TRUE(fs::is_empty(s.locks())) << input;
    EXPECT_FALSE(fs::exists(s.paths.waiting / "3")) << input;
  }
}

TEST(LockScripts, ASecondWriterWaitsUntilTheFirstUnlocks) {
  Scripts s;
  ASSERT_EQ(s.run("lock.sh", tool_call(FILE_A)).exit_code, 0);
  std::atomic<bool> done{false};
  CaptureResult second;
  // Until the join only EXPECT may be used: an ASSERT would return early and destroy a joinable
  // thread, which ends the whole test program. `second` is written by the thread and read only
  // after the join.
  std::thread waiter([&] {
    second = run_capture(s.start("lock.sh", tool_call(FILE_A), "42"), 60);
    done = true;
  });
  // It waits, and says for which file.
  EXPECT_TRUE(eventually([&] { return read_file(s.paths.waiting / "42") == "a.txt"; }));
  // The marker alone only shows that waiting began; the pause shows that the script doesn't give
  // up or go ahead shortly after.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(done.load());
  // Writers of another file never wait.
  EXPECT_EQ(s.run("lock.sh", tool_call("/proj/src/b.txt")).exit_code, 0);
  EXPECT_EQ(s.run("unlock.sh", tool_call(FILE_A)).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(second.exit_code, 0);
  // It holds the lock now, and its marker is gone.
  EXPECT_TRUE(fs::is_directory(s.locks() / key_of(FILE_A)));
  EXPECT_FALSE(fs::exists(s.paths.waiting / "42"));
}

TEST(LockScripts, AStaleLockIsTakenOver) {
  Scripts s;
  fs::path lock = s.locks() / key_of(FILE_A);
  fs::create_directories(lock);
  SpawnOptions touch;
  // Sets the folder's modification time 200 s back, as `@` plus epoch seconds. No process holds
  // this lock, so only its age can free it.
  touch.argv = {"touch", "-d", "@" + std::to_string(std::time(nullptr) - 200), lock.string()};
  ASSERT_EQ(run_capture(touch, 10).exit_code, 0);
  // Without the take-over this waits about 450 s; the limit below is far from both.
  CaptureResult r = run_capture(s.start("lock.sh", tool_call(FILE_A), "9"), 30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(fs::is_directory(lock));
  // The old folder would still show about 200 s, so an age below 60 proves that the lock was made
  // anew or refreshed by the new holder. Both times come from the file clock and can be
  // subtracted.
  auto age =
      std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - fs::last_write_time(lock));
  EXPECT_LT(age.count(), 60);
  EXPECT_FALSE(fs::exists(s.paths.waiting / "9"));
}

TEST(LockScripts, AnUnusableLocksFolderNeverStalls) {
  Scripts s;
  fs::remove_all(s.locks());
  // With a plain file in its place no folder can be created below it, whoever runs the test, root
  // included. Such a failure must not be taken for a lock held by somebody else.
  write_file(s.locks(), "a file where the folder should be");
  CaptureResult r = run_capture(s.start("lock.sh", tool_call(FILE_A), "5"), 30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(s.paths.waiting / "5"));
  EXPECT_EQ(s.run("unlock.sh", tool_call(FILE_A)).exit_code, 0);
  EXPECT_EQ(read_file(s.locks()), "a file where the folder should be");
}

TEST(LockScripts, TheSwitchLetsEveryWriteThrough) {
  Scripts s;
  // The lock is held from here on and not released, so the second call for the same file would
  // have to wait if the switch were ignored.
  ASSERT_EQ(s.run("lock.sh", tool_call(FILE_A)).exit_code, 0);
  EXPECT_EQ(set_filelock(s.paths, false), (Json{{"ok", true}, {"on", false}}));
  EXPECT_FALSE(filelock_on(s.paths));
  CaptureResult r = run_capture(s.start("lock.sh", tool_call(FILE_A), "8"), 30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(s.paths.waiting / "8"));
  set_filelock(s.paths, true);
  EXPECT_TRUE(filelock_on(s.paths));
  EXPECT_FALSE(fs::exists(s.paths.locks_off));
}

TEST(LockScripts, ADataFolderWithShellSyntaxRunsNothing) {
  testkit::TempDir tmp;
  Scripts s;
  // Run from the working folder, so an expansion would leave `ran` there.
  const fs::path sentinel = s.work / "ran";
  // The name mixes both quote characters, backticks, `$(...)`, a variable and a space, so that
  // wrapping it in either kind of quotes without escaping would break.
  const std::string name = "d'a\"t`touch ran`$(touch ran)$HOME x";
  Paths odd = s.paths;
  odd.data_dir = tmp / name;
  fs::create_directories(odd.data_dir);
  // Installs over the scripts that the fixture put into the same working folder, so they must now
  // carry the new data folder. `s.locks()` still points to the old one, hence the checks through
  // `odd`.
  ASSERT_EQ(install_lock_hooks(odd, s.work).problem, "");
  CaptureResult r = s.run("lock.sh", tool_call(FILE_A));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(odd.data_dir / "locks" / key_of(FILE_A)));
  EXPECT_EQ(s.run("unlock.sh", tool_call(FILE_A)).exit_code, 0);
  EXPECT_FALSE(fs::exists(odd.data_dir / "locks" / key_of(FILE_A)));
  EXPECT_FALSE(fs::exists(sentinel));
}

TEST(LockScripts, APathWithShellSyntaxIsOnlyAKey) {
  Scripts s;
  const fs::path sentinel = s.work / "ran";
  const std::string path = "/p/$(touch ran)`touch ran`'\".txt";
  CaptureResult r = s.run("lock.sh", tool_call(path), "6");
  EXPECT_EQ(r.exit_code, 0);
  // key_of hashes the literal text, so a folder of this name shows that the script took the path
  // unexpanded. The relative `ran` would appear in the script's working folder, where the sentinel
  // is looked for.
  EXPECT_TRUE(fs::is_directory(s.locks() / key_of(path)));
  EXPECT_EQ(s.run("unlock.sh", tool_call(path)).exit_code, 0);
  EXPECT_FALSE(fs::exists(sentinel));
}

}  // namespace
