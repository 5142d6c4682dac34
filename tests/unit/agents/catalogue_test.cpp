// The agent catalogue over a temporary home: front matter, the three tiers, sharing and
// hiding per working folder, the roster a run gets, and the main desk.
#include "agents/agents_args.hpp"
#include "agents/catalogue.hpp"
#include "agents/main_agent.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::agents;
using testkit::TempDir;
using testkit::write_file;

namespace {

// A temporary home with a working folder and the Settings over both. Tests write agent files into
// the three tiers through the path helpers and read them back through list().
struct Home : testkit::TempHome {
  std::unique_ptr<Settings> settings;

  explicit Home(Json cfg = Json::object(), fs::path workdir = {}) {
    if (!workdir.empty()) work = workdir;
    fs::create_directories(work);
    // The working folder is written into the caller's settings last, so a test can pass other keys
    // without knowing the temporary path. Settings is built after the file exists.
    cfg["workdir"] = work.string();
    write_config(cfg);
    settings = std::make_unique<Settings>(paths, env);
  }
  fs::path global() const { return dir / ".claude" / "agents"; }
  fs::path own() const { return work / ".claude" / "agents"; }
  // Projects sit below the working folder, yet their agents count as outside ones: they have to be
  // shared before the folder sees them.
  fs::path project(const std::string& p) const { return work / "projects" / p / ".claude" / "agents"; }
  Json list() const { return list_agents(*settings); }
};

// The closing dashes follow `extra` directly, so a non-empty `extra` has to end with a line break.
std::string agent_md(const std::string& name, const std::string& body, const std::string& extra = "") {
  return "---\nname: " + name + "\n" + extra + "---\n" + body;
}

// Keeps the order of the list, which makes it fit for checking the order of the tiers as well as
// their content.
std::vector<std::string> files_of(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) out.push_back(e.value("file", ""));
  return out;
}

// The pointer leads into `arr` and is valid only as long as that value lives, so callers keep the
// list in a variable. It is null when no entry has the slug.
const Json* find_file(const Json& arr, const std::string& slug) {
  for (const auto& e : arr)
    if (e.value("file", "") == slug) return &e;
  return nullptr;
}

}  // namespace

TEST(FrontMatter, FieldsDefaultsAndQuirks) {
  struct Case {
    const char* what;
    std::string text;
    std::string field;
    Json want;
  };
  // Absent and empty are different for name: an absent one becomes the slug, an empty one stays
  // empty. For deskcolor a blank value counts as absent and color is used. The closing line is
  // recognised by its first three dashes, so "----" ends the front matter and leaves "-" as the
  // start of the body.
  const std::vector<Case> cases = {
      {"no front matter: name is the slug", "그냥 본문\n둘째 줄", "name", "writer"},
      {"no front matter: body is the whole text", "그냥 본문\n둘째 줄", "body", "그냥 본문\n둘째 줄"},
      {"no front matter: default shape", "본문", "shape", "default"},
      {"no closing line: whole text is the body", "---\nname: x\nbody", "body", "---\nname: x\nbody"},
      {"no closing line: name stays the slug", "---\nname: x\nbody", "name", "writer"},
      {"empty name stays empty", "---\nname:\n---\nb", "name", ""},
      {"absent name is the slug", "---\nlabel: L\n---\nb", "name", "writer"},
      {"deskcolor beats color, quotes removed", "---\ndeskcolor: \"#3fb950\"\ncolor: red\n---\n", "color", "#3fb950"},
      {"color when deskcolor is absent", "---\ncolor: '#112233'\n---\n", "color", "#112233"},
      {"color when deskcolor is blank", "---\ndeskcolor:\ncolor: blue\n---\n", "color", "blue"},
      {"label: blanks, then \", then ' stripped", "---\nlabel:  \"'작가'\"  \n---\n", "label", "작가"},
      {"label keeps inner quotes", "---\nlabel: \"a\"b\"\n---\n", "label", "a\"b"},
      {"description as written, colons after the first kept", "---\ndescription: 쓰기: 보고서, 요약\n---\n",
       "description", "쓰기: 보고서, 요약"},
      {"later duplicate key wins", "---\nmodel: opus\nmodel: haiku\n---\n", "model", "haiku"},
      {"line without colon ignored", "---\njunk line\ntools: All tools\n---\n", "tools", "All tools"},
      {"empty shape is default", "---\nshape:   \n---\n", "shape", "default"},
      {"shape trimmed", "---\nshape: cat \n---\n", "shape", "cat"},
      {"console_created yes", "---\nconsole_created:  YES \n---\n", "console_created", true},
      {"console_created 1", "---\nconsole_created: 1\n---\n", "console_created", true},
      {"console_created other text", "---\nconsole_created: no\n---\n", "console_created", false},
      {"body after closing line, leading breaks removed", "---\nname: a\n---\n\n\n본문\n", "body", "본문\n"},
      {"empty front matter", "---\n---\nbody", "body", "body"},
      {"text after the closing dashes is body", "---\nname: a\n----\nx", "body", "-\nx"},
      {"CRLF keys are trimmed", "---\r\nname: crlf\r\n---\r\nbody", "name", "crlf"},
      {"a line starting with --- inside the body stays", "---\nname: a\n---\nx\n---\ny", "body", "x\n---\ny"},
  };
  for (const auto& c : cases) {
    Json rec = to_json(parse_agent_text("writer", c.text));
    EXPECT_EQ(rec[c.field], c.want) << c.what;
    // Whatever the parser makes of the fields, raw must stay the exact input, and file must be the
    // slug passed in and not the name in the text.
    EXPECT_EQ(rec["raw"], c.text) << c.what;
    EXPECT_EQ(rec["file"], "writer") << c.what;
  }
}

TEST(FrontMatter, UnreadableOrUndecodableFilesAreSkipped) {
  Home h;
  write_file(h.own() / "good.md", agent_md("good", "ok"));
  // The lone byte E9 is "é" in Latin-1 but invalid as UTF-8. The whole file is skipped, although
  // its front matter is readable.
  write_file(h.own() / "latin1.md", "---\nname: bad\n---\ncaf\xe9");
  fs::create_directories(h.own() / "folder.md");  // a directory with an agent's name
  // Without its extension this file has an empty slug, so it cannot be an agent.
  write_file(h.own() / ".md", "nameless");
  write_file(h.own() / "notes.txt", "not an agent");
  EXPECT_FALSE(parse_agent(h.own() / "latin1.md").has_value());
  EXPECT_FALSE(parse_agent(h.own() / "missing.md").has_value());
  EXPECT_EQ(files_of(h.list()), std::vector<std::string>{"good"});
}

TEST(Tiers, OrderOverrideSharingAndFlags) {
  Home h;
  // The files are written out of order, b before a and zeta before alpha, so the expected order
  // has to come from sorting and not from the order of creation.
  write_file(h.global() / "b-global.md", agent_md("g", "global b"));
  write_file(h.global() / "a-global.md", agent_md("ga", "global a"));
  write_file(h.global() / "same.md", agent_md("same-global", "from global", "label: 전역\n"));
  write_file(h.project("zeta") / "z-proj.md", agent_md("z", "project z"));
  write_file(h.project("alpha") / "p-proj.md", agent_md("p", "project p"));
  write_file(h.own() / "local.md", agent_md("local", "own"));
  write_file(h.own() / "same.md", agent_md("same-local", "from folder", "label: 폴더\n"));

  // Unshared outside agents are not visible; the folder's own are.
  Json before = h.list();
  EXPECT_EQ(files_of(before), (std::vector<std::string>{"local", "same"}));
  const Json* own_same = find_file(before, "same");
  ASSERT_NE(own_same, nullptr);
  EXPECT_EQ((*own_same)["external"], false);
  EXPECT_EQ((*own_same)["shared"], false);

  // The slugs are shared in mixed order too. The order of the shared list must not influence the
  // order of the visible agents.
  for (const char* slug : {"same", "z-proj", "b-global", "p-proj"}) share_agent(*h.settings, slug, true);
  Json vis = h.list();
  // Global first (by name), then projects by project name, then the folder; a folder
  // file replaces an outside one of the same slug in the outside one's place.
  EXPECT_EQ(files_of(vis), (std::vector<std::string>{"b-global", "same", "p-proj", "z-proj", "local"}));
  const Json* same = find_file(vis, "same");
  EXPECT_EQ((*same)["label"], "폴더");
  // Although "same" is in the shared list and stands in the global one's place, the record is the
  // folder's own file and so is not external.
  EXPECT_EQ((*same)["external"], false);
  EXPECT_EQ((*find_file(vis, "p-proj"))["external"], true);
  EXPECT_EQ((*find_file(vis, "p-proj"))["shared"], true);

  // The outside list: global before project, first file per slug, `loaded` from the list.
  Json outside = list_global_agents(*h.settings);
  // The outside list also holds a-global, which was not shared, because it is the list to choose
  // from. The folder's own files have no part in it, so "same" appears here with the global label.
  EXPECT_EQ(files_of(outside), (std::vector<std::string>{"a-global", "b-global", "same", "p-proj", "z-proj"}));
  EXPECT_EQ((*find_file(outside, "same"))["label"], "전역");
  EXPECT_EQ((*find_file(outside, "a-global"))["loaded"], false);
  EXPECT_EQ((*find_file(outside, "b-global"))["loaded"], true);
  EXPECT_FALSE(find_file(outside, "local"));
}

TEST(Tiers, GlobalFolderIsOwnWhenWorkdirIsHome) {
  // HOME and the working folder are the same folder.
  testkit::TempHome home;
  // Both tiers now point to one folder. Its files must be listed once, as the folder's own and
  // without sharing, and must not be offered as outside agents.
  home.write_config(Json{{"workdir", home.path().string()}});
  Settings s(home.paths, home.env);
  write_file(home / ".claude" / "agents" / "home.md", agent_md("home", "x"));
  Json vis = list_agents(s);
  ASSERT_EQ(files_of(vis), std::vector<std::string>{"home"});
  EXPECT_EQ(vis[0]["external"], false);
  EXPECT_TRUE(list_global_agents(s).empty());
}

TEST(Tiers, SymlinkedOwnFolderCountsAsInside) {
  Home h;
  fs::path real = h.dir / "real_agents";
  write_file(real / "linked.md", agent_md("linked", "x"));
  fs::create_directories(h.work / ".claude");
  // The link's target lies outside the working folder. An agent counts as own by the folder it was
  // found through, so comparing resolved file paths alone would wrongly make it external.
  fs::create_directory_symlink(real, h.own());
  Json vis = h.list();
  ASSERT_EQ(files_of(vis), std::vector<std::string>{"linked"});
  EXPECT_EQ(vis[0]["external"], false);
}

TEST(Lists, HideAndSharePerFolder) {
  Home h;
  write_file(h.global() / "g.md", agent_md("g", "x", "label: 지구\n"));
  write_file(h.own() / "o.md", agent_md("o", "y"));

  // The slug is trimmed before it is stored. Without that, hiding "  o " would add an entry that
  // matches no file.
  Json r = hide_agent(*h.settings, "  o ", true);
  EXPECT_EQ(r, (Json{{"ok", true}, {"hidden", {"o"}}}));
  EXPECT_TRUE(h.list().empty());
  hide_agent(*h.settings, "o", true);  // no duplicate
  hide_agent(*h.settings, "ghost", true);
  hide_agent(*h.settings, "g", true);
  // The stored list keeps the order of hiding and accepts a slug without a file.
  EXPECT_EQ(hidden_list(*h.settings), (std::vector<std::string>{"o", "ghost", "g"}));
  // Hidden agents stay in the outside list; the hidden list labels them, or falls back
  // to the slug for one without a file.
  EXPECT_EQ(files_of(list_global_agents(*h.settings)), std::vector<std::string>{"g"});
  Json hid = list_hidden_agents(*h.settings);
  // Here the order is a different one: hidden agents that have a file come first, the global one
  // before the folder's own, and "ghost" comes last although it was hidden second.
  EXPECT_EQ(hid, (Json{{{"file", "g"}, {"label", "지구"}}, {{"file", "o"}, {"label", "o"}}, {{"file", "ghost"}, {"label", "ghost"}}}));

  EXPECT_EQ(share_agent(*h.settings, "g", true), (Json{{"ok", true}, {"shared", {"g"}}}));
  EXPECT_TRUE(h.list().empty()) << "hidden wins over shared";
  hide_agent(*h.settings, "g", false);
  // Sharing "g" while it was hidden was remembered, so unhiding is enough to make it visible.
  EXPECT_EQ(files_of(h.list()), std::vector<std::string>{"g"});
  EXPECT_EQ(share_agent(*h.settings, "g", false), (Json{{"ok", true}, {"shared", Json::array()}}));
  EXPECT_TRUE(h.list().empty());

  // The lists live in the working folder and travel with it.
  EXPECT_TRUE(fs::exists(h.work / ".claude" / "hidden_agents.json"));
  // After the switch the same calls read the lists of the new folder, which has none. The files in
  // the old folder are not carried over.
  h.settings->set_workdir(h.dir / "other");
  EXPECT_TRUE(hidden_list(*h.settings).empty());
  EXPECT_TRUE(list_hidden_agents(*h.settings).empty());
}

TEST(Lists, UnhideRemovesEveryOccurrenceAndWritesUtf8) {
  Home h;
  write_file(h.work / ".claude" / "hidden_agents.json", R"(["x", "작가", "x", 7])");
  // Entries that are not text are turned into text on reading, so the number 7 becomes "7" and is
  // written back that way by the next change.
  EXPECT_EQ(hidden_list(*h.settings), (std::vector<std::string>{"x", "작가", "x", "7"}));
  EXPECT_EQ(hide_agent(*h.settings, "x", false)["hidden"], (Json{"작가", "7"}));
  std::string written = testkit::read_file(h.work / ".claude" / "hidden_agents.json");
  EXPECT_NE(written.find("작가"), std::string::npos) << written;
}

TEST(Lists, MalformedListFilesAreEmpty) {
  // Some of these are broken JSON, others are valid but no array. All are read as an empty list,
  // and the next change replaces the file with a proper one.
  for (const std::string content : {"", "not json", "{\"a\": 1}", "\"x\"", "null", "[1,"}) {
    Home h;
    write_file(h.work / ".claude" / "shared_agents.json", content);
    write_file(h.global() / "g.md", agent_md("g", "x"));
    EXPECT_TRUE(shared_list(*h.settings).empty()) << content;
    EXPECT_TRUE(h.list().empty()) << content;
    EXPECT_EQ(share_agent(*h.settings, "g", true)["shared"], Json{"g"}) << content;
  }
}

TEST(Lists, BlankAndUnsafeSlugs) {
  Home h;
  // The two functions answer a blank slug differently: sharing gives just an error, hiding adds ok
  // = false and another text. The comparison is exact, so changing either answer shows up here.
  EXPECT_EQ(share_agent(*h.settings, " \t", true), (Json{{"error", "slug 필요"}}));
  EXPECT_EQ(hide_agent(*h.settings, "", true), (Json{{"ok", false}, {"error", "slug required"}}));
  // The inner std::string elements keep the NUL case whole. Two dots in a row are refused
  // anywhere, as in "x..y", while the single dot of "a.b" is fine.
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "a\\b", "..", ".", std::string("a\0b", 3), "x..y"}) {
    EXPECT_FALSE(safe_slug(bad)) << bad;
    EXPECT_EQ(hide_agent(*h.settings, bad, true)["error"], "bad slug") << bad;
    EXPECT_EQ(share_agent(*h.settings, bad, true)["error"], "bad slug") << bad;
  }
  for (const std::string good : {"writer", "보고서-작가", "a.b", "-lead", "with space"}) EXPECT_TRUE(safe_slug(good)) << good;
  EXPECT_FALSE(fs::exists(h.work / ".claude" / "hidden_agents.json"));
  // A bad entry written by hand can still be taken out.
  write_file(h.work / ".claude" / "hidden_agents.json", R"(["../x"])");
  // The slug check applies to adding only. If it also guarded removal, a bad entry could not be
  // taken out through this function.
  EXPECT_EQ(hide_agent(*h.settings, "../x", false), (Json{{"ok", true}, {"hidden", Json::array()}}));
}

TEST(Lists, ConcurrentChangesAreAllKept) {
  Home h;
  std::vector<std::thread> ts;
  // Each change reads the list, adds its slug and writes the file again. If these steps were not
  // serialised, two threads could start from the same list and one slug would be lost, leaving
  // fewer than 16.
  for (int i = 0; i < 16; ++i) ts.emplace_back([&, i] { hide_agent(*h.settings, "a" + std::to_string(i), true); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(hidden_list(*h.settings).size(), 16u);
}

TEST(Roster, EntriesKeysAndMemoryTexts) {
  // The cache maps the family "fable" to the argument "claude-fable-5". A model without such an
  // entry, like "opus" here, is passed on unchanged.
  Home h(Json{{"models_cache", {{"families", {"sonnet", "opus", "fable"}}, {"arg", {{"fable", "claude-fable-5"}}}}}});
  write_file(h.own() / "a-plan.md", agent_md("planner", "계획을 세운다.", "description: 계획 담당\nmodel: Inherit\ntools: All tools\n"));
  // An empty name cannot be a key, so the slug "noname" is used, and the label takes the place of
  // the missing description. The body mentions journal.md, a marker that it handles its memory
  // itself, so no recall text is put around it.
  write_file(h.own() / "noname.md", "---\nname:\nlabel: 무명\nmodel: opus\n---\n이미 journal.md 를 쓴다.");
  write_file(h.own() / "mapped.md", agent_md("mapped", "STEP 0 먼저", "model:  fable \n"));
  // This file sorts last and has the same name as a-plan.md. Its entry replaces the earlier one
  // completely, so neither the description nor the body of a-plan.md survives, while the key keeps
  // its first position.
  write_file(h.own() / "z-dup.md", agent_md("planner", "나중 것"));

  Json roster = agents_json(*h.settings);
  std::vector<std::string> keys;
  for (auto& [k, v] : roster.items()) keys.push_back(k);
  // A later record with the same key replaces the earlier one in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"planner", "mapped", "noname"}));

  // The memory folder is named after the roster key, "planner", and not after the file z-dup.md.
  const std::string mem = (h.dir / ".claude" / "agent_memory" / "planner").string();
  const std::string wrapped =
      "[STEP 0 - 회상] 작업 시작 전, 아래 경로에서 자신의 학습 내역을 읽어라 (파일이 없으면 스킵):\n"
      "  " + mem + "/golden.md  — 반복 검증된 핵심 교훈\n"
      "  " + mem + "/journal.md — 최근 작업 기록\n"
      "\n"
      "나중 것"
      "\n\n[마지막 STEP - 기록] 작업 완료 후, 이번 작업에서 배운 핵심·주의사항이 있으면 " + mem +
      "/journal.md 에 날짜와 한 줄 요약으로 추가하라 (파일이 없으면 새로 생성).";
  // "z-dup" has no description or label: the key describes it; no model given.
  EXPECT_EQ(roster["planner"], (Json{{"description", "planner"}, {"prompt", wrapped}}));
  EXPECT_EQ(roster["noname"], (Json{{"description", "무명"}, {"prompt", "이미 journal.md 를 쓴다."}, {"model", "opus"}}));
  EXPECT_EQ(roster["mapped"], (Json{{"description", "mapped"}, {"prompt", "STEP 0 먼저"}, {"model", "claude-fable-5"}}));

  std::vector<std::string> args = agents_args(*h.settings);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--agents");
  EXPECT_NE(args[1].find("무명"), std::string::npos) << "non-ASCII as it is";
  // The second argument is the whole roster as one JSON text and must parse back to the same
  // value.
  EXPECT_EQ(Json::parse(args[1]), roster);
}

TEST(Roster, InheritTakesNoModelAndToolsAreNeverPassed) {
  Home h;
  for (const std::string m : {"inherit", "INHERIT", " inherit ", ""}) {
    // The same file is rewritten in each round, so agents_json has to read the disk again on every
    // call.
    write_file(h.own() / "a.md", agent_md("a", "x", "model: " + m + "\ntools: Read, Write\n"));
    Json e = agents_json(*h.settings)["a"];
    EXPECT_FALSE(e.contains("model")) << m;
    EXPECT_FALSE(e.contains("tools")) << m;
  }
}

TEST(Roster, EveryMarkerKeepsTheBodyUnchanged) {
  Home h;
  for (const char* marker : RECALL_MARKERS) {
    // A marker anywhere in the body is enough, here in the middle of a sentence. The prompt must
    // then equal the body exactly, with neither the recall text before it nor the record text
    // after it.
    std::string body = std::string("앞 ") + marker + " 뒤";
    write_file(h.own() / "m.md", agent_md("m", body));
    EXPECT_EQ(agents_json(*h.settings)["m"]["prompt"], body) << marker;
  }
  // Markers are matched with their case, so "Journal.MD" does not count and the body is wrapped.
  write_file(h.own() / "m.md", agent_md("m", "Journal.MD 는 대소문자가 다르다"));
  EXPECT_NE(agents_json(*h.settings)["m"]["prompt"].get<std::string>().find("[STEP 0 - 회상]"), std::string::npos);
}

TEST(Roster, UnsafeNamesGetNoMemoryPath) {
  Home h;
  // The name would become part of the memory path, and "../../etc" would lead out of the
  // agent_memory folder. The agent stays in the roster under this name, but its prompt is the bare
  // body.
  write_file(h.own() / "esc.md", agent_md("../../etc", "본문"));
  Json roster = agents_json(*h.settings);
  ASSERT_TRUE(roster.contains("../../etc"));
  EXPECT_EQ(roster["../../etc"]["prompt"], "본문");
}

TEST(Roster, NoVisibleAgentMeansNoOption) {
  Home h;
  EXPECT_TRUE(agents_args(*h.settings).empty());
  // An unshared outside agent and a hidden own one both count as not visible. With nothing to
  // pass, even the "--agents" option is left out, and sharing "g" brings back the option and its
  // value.
  write_file(h.global() / "g.md", agent_md("g", "x"));  // outside and not shared
  write_file(h.own() / "h.md", agent_md("h", "x"));
  hide_agent(*h.settings, "h", true);
  EXPECT_TRUE(agents_args(*h.settings).empty());
  share_agent(*h.settings, "g", true);
  EXPECT_EQ(agents_args(*h.settings).size(), 2u);
}

TEST(MainAgent, SaveValidatesEachValueAndStores) {
  Home h;
  std::string long_label;
  // Each of these characters takes three bytes in UTF-8. The limit is 40 characters, so the
  // expected label below is the first 120 bytes; a limit counted in bytes would cut it far
  // shorter.
  for (int i = 0; i < 60; ++i) long_label += "가";
  struct Case {
    Json in;
    Json want;
  };
  // Label and shape are trimmed, but the colour is not: " #123456" with its leading blank is
  // refused and the default used. A number as label becomes text, while a null shape falls back to
  // "default".
  const std::vector<Case> cases = {
      {Json{{"label", long_label}, {"color", "red"}, {"shape", "dragon"}},
       Json{{"label", long_label.substr(0, 40 * 3)}, {"color", "#d97757"}, {"shape", "default"}}},
      {Json{{"label", "  나의 책상 "}, {"color", "#ABCdef"}, {"shape", " cat "}},
       Json{{"label", "나의 책상"}, {"color", "#ABCdef"}, {"shape", "cat"}}},
      {Json::object(), Json{{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "default"}}},
      {Json{{"label", "   "}, {"color", " #123456"}, {"shape", "penguin"}},
       Json{{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "penguin"}}},
      {Json{{"label", 12}, {"color", "#12345g"}, {"shape", nullptr}},
       Json{{"label", "12"}, {"color", "#d97757"}, {"shape", "default"}}},
  };
  // All cases save into the same home, one after another. The empty object therefore also shows
  // that missing values go back to their defaults and do not keep what the case before had stored.
  for (const auto& c : cases) {
    EXPECT_EQ(save_main_agent(*h.settings, c.in).answer, (Json{{"ok", true}, {"main_agent", c.want}})) << c.in.dump();
    EXPECT_EQ(main_agent_cfg(*h.settings), c.want) << c.in.dump();
    // Reading the file again, apart from the Settings object, proves that the value was stored and
    // not merely held in memory.
    EXPECT_EQ(load_config(h.paths.config)["main_agent"], c.want) << "written to the settings file";
  }
}

TEST(MainAgent, ReadingFallsBackPerValue) {
  // Reading applies the same rules as saving, so a settings file edited by hand cannot bring in a
  // bad value. One bad value does not spoil the others: the colour falls back while label and
  // shape are kept.
  Home h(Json{{"main_agent", {{"label", " 책상 "}, {"color", "#zzzzzz"}, {"shape", "robot"}}}});
  EXPECT_EQ(main_agent_cfg(*h.settings), (Json{{"label", "책상"}, {"color", "#d97757"}, {"shape", "robot"}}));
  Home bad(Json{{"main_agent", "not an object"}});
  EXPECT_EQ(main_agent_cfg(*bad.settings), (Json{{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "default"}}));
}
