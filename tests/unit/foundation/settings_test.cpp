#include "foundation/crypto.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "temp_home.hpp"

using namespace mossdeck;
using testkit::TempDir;

namespace {

struct Fixture : testkit::TempHome {
  Json file() const { return load_config(paths.config); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(Settings, BadSettingsFilesLoadAsEmpty) {
  for (const std::string content : {"", "not json", "[1,2]", "null", "\"text\"", "{\"a\":", "\xff\xfe"}) {
    Fixture f;
    testkit::write_file(f.paths.config, content);
    EXPECT_EQ(load_config(f.paths.config), Json::object()) << content;
    Settings s(f.paths, f.env);
    EXPECT_EQ(s.runtime().default_model, "sonnet");
    EXPECT_EQ(s.runtime().permmode, "std");
  }
}

TEST(Settings, DefaultsAndDerivedValues) {
  Fixture f;
  f.env.claude_home = "/somewhere/else";
  testkit::write_file(f.paths.config,
                      R"({"model":"gone","effort":"bogus","timeout":"x","concurrency":"2",
                          "models_cache":{"families":["sonnet","opus"],"arg":{"opus":"claude-opus-9"}}})");
  Settings s(f.paths, f.env);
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
  struct Case {
    std::function<Json()> call;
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
  for (auto& c : cases) {
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(f.file()[c.key], c.stored) << c.key;
  }
  EXPECT_EQ(s.runtime().concurrency, 0);
  EXPECT_EQ(s.runtime().default_model, "opus");
}

TEST(Settings, RefusalsChangeNothing) {
  Fixture f;
  Settings s(f.paths, f.env);
  EXPECT_EQ(s.set_default_model("gpt"), (Json{{"error", "bad model"}}));
  EXPECT_EQ(s.set_default_effort("extreme"), (Json{{"error", "bad effort"}}));
  EXPECT_FALSE(s.set_language("KO"));  // codes are compared exactly
  EXPECT_TRUE(s.set_language("en"));
  EXPECT_FALSE(f.file().contains("model"));
  EXPECT_EQ(f.file()["language"], "en");
}

TEST(Settings, RecentWorkdirsMoveToFrontAndStayFive) {
  Fixture f;
  Settings s(f.paths, f.env);
  std::vector<fs::path> seen;
  s.on_workdir_changed([&](const fs::path& p) { seen.push_back(p); });
  for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/f", "/c"}) s.set_workdir(p);
  EXPECT_EQ(f.file()["recent_workdirs"], Json::parse(R"(["/c","/f","/e","/d","/b"])"));
  EXPECT_EQ(s.runtime().workdir, fs::path("/c"));
  EXPECT_EQ(s.runtime().agents_dir, fs::path("/c/.claude/agents"));
  EXPECT_EQ(seen.size(), 7u);
}

TEST(Settings, FileIsPrivateAndPlainPasswordIsRehashed) {
  Fixture f;
  testkit::write_file(f.paths.config, R"({"access_password":"correct horse battery","model":"opus"})");
  ::chmod(f.paths.config.c_str(), 0644);
  Settings s(f.paths, f.env);
  std::string stored = f.file()["access_password"];
  EXPECT_TRUE(text::starts_with(stored, "pbkdf2$200000$"));
  EXPECT_TRUE(crypto::verify_pw("correct horse battery", stored));
  EXPECT_EQ(f.file()["model"], "opus");  // other keys and their order stay
  EXPECT_EQ(mode_of(f.paths.config), 0600u);
}

TEST(Settings, ConcurrentSettersNeverTearTheFile) {
  Fixture f;
  Settings s(f.paths, f.env);
  std::vector<std::thread> ts;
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
  EXPECT_EQ(f.file()["timeout"], s.runtime().timeout);
  for (const auto& e : fs::directory_iterator(f.paths.data_dir))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << "left a temp file: " << e.path();
}

TEST(Settings, HiddenSessionsStaySortedAndChatSessionsPersist) {
  Fixture f;
  {
    Settings s(f.paths, f.env);
    s.hide_sessions({"b", "a"});
    s.hide_sessions({"a", "c"});
    s.mark_chat_session("z1");
    s.mark_chat_session("a1");
  }
  EXPECT_EQ(f.file()["hidden_sessions"], Json::parse(R"(["a","b","c"])"));
  Settings again(f.paths, f.env);
  EXPECT_EQ(again.runtime().chat_session_ids, (std::set<std::string>{"a1", "z1"}));
  EXPECT_EQ(again.runtime().hidden_sessions.size(), 3u);
}
