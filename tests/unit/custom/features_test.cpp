// The custom features folder as the service sees it: descriptors and their defaults,
// switching, deleting, linking sessions, the bundle, and the shipped seed modules.
#include "custom/features.hpp"
#include "custom/texts.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;

namespace {

struct Fixture : TempHome {
  // The folder name "-p" matters: linking reports it as the session's project.
  fs::path transcript = dir / ".claude/projects/-p/s1.jsonl";
  std::unique_ptr<custom::Features> f;
  Fixture() {
    fs::create_directories(paths.custom);
    custom::LinkHooks hooks;
    // Looks beside the transcript above and answers nullopt for a file that is not there, which is
    // how the session "absent" ends up linked to nothing.
    hooks.find_transcript = [this](const std::string& sid) -> std::optional<fs::path> {
      fs::path p = transcript.parent_path() / (sid + ".jsonl");
      return fs::exists(p) ? std::optional<fs::path>(p) : std::nullopt;
    };
    // At 101 characters this is longer than a preview, so a cut to 80 leaves only x's and the last
    // character must not appear.
    hooks.first_user_text = [](const fs::path&) { return std::string(100, 'x') + "끝"; };
    f = std::make_unique<custom::Features>(paths, hooks);
  }
  void file(const std::string& rel, const std::string& content) const { write_file(paths.custom / rel, content); }
  std::string meta_text(const std::string& id) const { return read_file(paths.custom / id / "meta.json"); }
};

}  // namespace

TEST(CustomList, FoldersWithoutOrWithBrokenDescriptorsListWithDefaults) {
  Fixture x;
  x.file("plain/feature.js", "1");
  x.file("broken/meta.json", "[1,2]");
  // The values have the wrong types on purpose: the number 0 is listed as enabled false, and a
  // string in place of the session list becomes an empty array.
  x.file("named/meta.json", R"({"name":"이름","desc":"설명","enabled":0,"sessions":"not a list"})");
  // An empty script is enough, since the backend flag follows the file's presence and not its
  // content.
  x.file("named/backend.py", "");
  x.file("stray.txt", "not a feature");
  Json list = x.f->list();
  // Three folders count and the stray file does not. The list is ordered by id: broken, named,
  // plain.
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0], (Json{{"id", "broken"}, {"name", "broken"}, {"desc", ""}, {"enabled", true}, {"frontend", false},
                           {"backend", false}, {"sessions", Json::array()}}));
  EXPECT_EQ(list[1], (Json{{"id", "named"}, {"name", "이름"}, {"desc", "설명"}, {"enabled", false}, {"frontend", false},
                           {"backend", true}, {"sessions", Json::array()}}));
  EXPECT_EQ(list[2]["id"], "plain");
  EXPECT_EQ(list[2]["frontend"], true);
  // Without a readable descriptor there is nothing to switch.
  for (const char* id : {"plain", "broken"}) EXPECT_EQ(x.f->toggle(id).body, (Json{{"error", "not found"}})) << id;
  // A refused toggle must neither create a descriptor nor overwrite a broken one, whose text the
  // user may still want to repair.
  EXPECT_FALSE(fs::exists(x.paths.custom / "plain/meta.json"));
  EXPECT_EQ(x.meta_text("broken"), "[1,2]");
}

TEST(CustomToggle, TheFirstToggleSwitchesOffAndTheDescriptorKeepsWhatItHad) {
  Fixture x;
  // There is no "enabled" member, which counts as on, so the first toggle yields false. "zeta"
  // stands first to show that members keep their order instead of being sorted.
  x.file("memo/meta.json", R"({"zeta":1,"name":"메모","sessions":[{"id":"s"}]})");
  custom::Answer a = x.f->toggle("memo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}, {"id", "memo"}, {"enabled", false}}));
  // Compared as text, because parsing would hide the layout: two-space indent, Korean left
  // unescaped, the unknown member kept and the new one appended last.
  EXPECT_EQ(x.meta_text("memo"),
            "{\n  \"zeta\": 1,\n  \"name\": \"메모\",\n  \"sessions\": [\n    {\n      \"id\": \"s\"\n    }\n  ],\n"
            "  \"enabled\": false\n}");
  EXPECT_EQ(x.f->toggle("memo").body["enabled"], true);
  EXPECT_EQ(Json::parse(x.meta_text("memo"))["enabled"], true);
}

TEST(CustomDelete, RemovesTheFeatureAndNothingOutsideTheFolder) {
  Fixture x;
  x.file("real/meta.json", "{}");
  x.file("real/inner/meta.json", "{}");
  write_file(x.dir / "outside/meta.json", "{}");
  // Two links with different fates: one leads out of the features folder and is refused as an id,
  // the other leads to a sibling feature and may be removed.
  fs::create_directory_symlink(x.dir / "outside", x.paths.custom / "out-link");
  fs::create_directory_symlink(x.paths.custom / "real", x.paths.custom / "in-link");
  // "real/../real" would lead back to an existing feature and "real/inner" has a descriptor of its
  // own, yet both are refused: an id is a single folder name, not a path.
  for (const char* id : {"out-link", "real/inner", "..", ".", "", "missing", "real/../real"}) {
    EXPECT_EQ(x.f->remove(id), (Json{{"error", "not found"}})) << id;
    EXPECT_EQ(x.f->toggle(id).body, (Json{{"error", "not found"}})) << id;
    EXPECT_FALSE(x.f->meta(id).has_value()) << id;
  }
  EXPECT_TRUE(fs::exists(x.dir / "outside/meta.json"));
  EXPECT_TRUE(fs::exists(x.paths.custom / "real/inner/meta.json"));
  // A link among the features goes itself; what it leads to stays.
  EXPECT_EQ(x.f->remove("in-link"), (Json{{"ok", true}, {"id", "in-link"}}));
  // symlink_status looks at the link itself. A plain exists() follows it and would also say false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(x.paths.custom / "in-link")));
  EXPECT_TRUE(fs::exists(x.paths.custom / "real/meta.json"));
  EXPECT_EQ(x.f->remove("real"), (Json{{"ok", true}, {"id", "real"}}));
  EXPECT_FALSE(fs::exists(x.paths.custom / "real"));
  EXPECT_EQ(x.f->list(), Json::array());
}

TEST(CustomBundle, HeaderAloneWithoutScriptsAndIdsQuotedInTheirCatch) {
  Fixture x;
  EXPECT_EQ(x.f->bundle_js(), custom::BUNDLE_HEADER);
  // One feature has a script but is off, the other is on but has no script; neither adds to the
  // bundle.
  x.file("off/meta.json", R"({"enabled":false})");
  x.file("off/feature.js", "off()");
  x.file("no-script/meta.json", "{}");
  EXPECT_EQ(x.f->bundle_js(), custom::BUNDLE_HEADER);
  // Bundled without a descriptor, since a missing one means enabled. The apostrophe has to be
  // escaped in the catch, or it would end the JavaScript string early and break the whole bundle,
  // not just this feature.
  x.file("it's/feature.js", "a()");
  EXPECT_EQ(x.f->bundle_js(), std::string(custom::BUNDLE_HEADER) +
                                  "\n\n;(function(){ try {\na()\n} catch(e){ console.error('[커스텀 기능 오류] it\\'s', e); } })();");
  // A script that leads out of the folder is not read.
  write_file(x.dir / "secret.js", "secret()");
  fs::create_directories(x.paths.custom / "linked");
  fs::create_symlink(x.dir / "secret.js", x.paths.custom / "linked/feature.js");
  EXPECT_EQ(x.f->bundle_js().find("secret()"), std::string::npos);
  // In id order the folders are it's, linked, no-script and off, so index 1 is the linked one. Its
  // script counts as absent here too, in step with the bundle.
  EXPECT_EQ(x.f->list()[1]["frontend"], false);
}

TEST(CustomLink, OneElementPerSessionNewestFirstAtMostFifty) {
  Fixture x;
  Json many = Json::array();
  // Sixty older sessions and then s1 with an outdated preview make 61 elements, 11 over the cap,
  // with the session to be linked in last place.
  for (int i = 0; i < 60; ++i) many.push_back({{"id", "old" + std::to_string(i)}});
  many.push_back({{"id", "s1"}, {"preview", "예전"}});
  x.file("memo/meta.json", Json{{"name", "메모"}, {"sessions", many}}.dump());
  // The mention of the feature's path in the transcript is what ties the session to "memo".
  write_file(x.transcript, "... custom_features/memo/feature.js ...");
  EXPECT_EQ(x.f->link_session("s1"), (Json{{"linked", {"memo"}}}));
  Json sessions = Json::parse(x.meta_text("memo"))["sessions"];
  ASSERT_EQ(sessions.size(), custom::MAX_LINKED_SESSIONS);
  // s1 moves from the end to the front with a fresh preview. The 49 places left go to old0 through
  // old48, so old49 and later drop off.
  EXPECT_EQ(sessions[0]["id"], "s1");
  EXPECT_EQ(sessions[0]["preview"], std::string(80, 'x'));
  EXPECT_EQ(sessions[0]["project"], "-p");
  EXPECT_EQ(sessions[1]["id"], "old0");
  EXPECT_EQ(sessions[49]["id"], "old48");
  // Linking again must replace the element, not add a second one.
  x.f->link_session("s1");
  sessions = Json::parse(x.meta_text("memo"))["sessions"];
  EXPECT_EQ(sessions[0]["id"], "s1");
  EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const Json& s) { return s["id"] == "s1"; }), 1);
}

TEST(CustomLink, OnlyFoldersThatExistAndNamesOfTheRightShape) {
  Fixture x;
  x.file("a_b-1/feature.js", "");
  x.file("win/feature.js", "");
  x.file("unreadable/meta.json", "{");
  // Both slash directions count, so "win" is found through its backslash path, not through
  // "custom_featuresX". "ghost" has no folder, "unreadable" has a broken descriptor, and the last
  // mention carries no name.
  write_file(x.transcript, "custom_features/a_b-1/x custom_featuresX/win custom_features\\win\\y custom_features/ghost "
                           "custom_features/unreadable custom_features/");
  Json got = x.f->link_session("s1");
  // Gathered into a set so that the order of the linked ids does not matter.
  std::set<std::string> ids(got["linked"].begin(), got["linked"].end());
  EXPECT_EQ(ids, (std::set<std::string>{"a_b-1", "win"}));
  EXPECT_EQ(x.meta_text("unreadable"), "{");
  EXPECT_FALSE(fs::exists(x.paths.custom / "ghost"));
  EXPECT_EQ(x.f->link_session("absent"), (Json{{"linked", Json::array()}}));
}

TEST(CustomMultiaccount, OnOnlyWhenTheDescriptorSaysSoAndSwitchingOnPinsTheMainAccount) {
  Fixture x;
  int pinned = 0;
  // Counts the hook's calls, to tell switching on from switching off.
  x.f->set_multiaccount_hook([&pinned] { ++pinned; });
  EXPECT_FALSE(x.f->multiaccount_on());
  x.file("multiaccount/meta.json", R"({"name":"멀티 계정"})");
  EXPECT_FALSE(x.f->multiaccount_on()) << "an absent member counts as off here";
  x.file("multiaccount/meta.json", R"({"enabled":false})");
  // Starting from an explicit false, this toggle switches on and runs the hook once. The next one
  // switches off and must leave the count at 1.
  EXPECT_EQ(x.f->toggle("multiaccount").body["enabled"], true);
  EXPECT_TRUE(x.f->multiaccount_on());
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(x.f->toggle("multiaccount").body["enabled"], false);
  EXPECT_EQ(pinned, 1);
  EXPECT_FALSE(x.f->multiaccount_on());
}

TEST(CustomSeeds, TheShippedModulesAreFeaturesAndMultiaccountShipsSwitchedOff) {
  fs::path seed = source_dir() / "custom_features";
  // With the last argument false, broken JSON gives a discarded value instead of an exception, so
  // a bad seed fails the is_object check below.
  Json meta = Json::parse(read_file(seed / "multiaccount/meta.json"), nullptr, false);
  ASSERT_TRUE(meta.is_object());
  EXPECT_EQ(meta["enabled"], false);
  for (const auto& e : fs::directory_iterator(seed)) {
    if (!e.is_directory()) continue;
    Json m = Json::parse(read_file(e.path() / "meta.json"), nullptr, false);
    // The is_object test comes first because indexing a discarded value by name would throw.
    EXPECT_TRUE(m.is_object() && m["name"].is_string() && m["desc"].is_string()) << e.path();
  }
}

TEST(CustomRules, BothFoldersStandWhereTheyAreMarked) {
  std::string r = custom::custom_rules("/opt/md", "/home/u/.mossdeck/custom_features");
  auto lines = text::split(r, '\n');
  // The text ends in a newline, so splitting it yields sixteen lines and an empty seventeenth
  // piece.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[1], "콘솔 코드 위치: /opt/md (프론트=static/index.html, 서버=app). 커스텀 기능 폴더: "
                      "/home/u/.mossdeck/custom_features");
  EXPECT_EQ(lines[5], "■ 커스텀 기능 모듈 = 폴더 /home/u/.mossdeck/custom_features/<영문-id>/ 안에:");
  EXPECT_EQ(lines[15], "──────────");
  EXPECT_EQ(lines[16], "");
}
