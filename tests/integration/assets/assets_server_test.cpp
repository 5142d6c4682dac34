// The asset, upload and picker routes on the real server, and the pasted image through a
// fake xclip / wl-paste first on PATH.
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;

namespace {

// Counts the directory's entries of whatever kind and does not descend into subfolders. Opening a
// missing directory sets `ec` and leaves nothing to iterate, so the answer is 0; the tests can
// therefore check the upload folder before anything has created it. An error during the walk ends
// the count early instead of throwing.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

//! Fake clipboard tools: each logs its arguments and plays the mode written in
//! `$HOME/clip_mode` (ok, empty, fail, big).
fs::path fake_clipboard_tools(const fs::path& home) {
  fs::path bin = home / "fakebin";
  // The raw string hands the backslashes to bash untouched, so it is the shell's printf that turns
  // them into bytes. The modes empty and big both exit with status 0, and so they test how the
  // server judges the output; fail tests the exit status. The script finds its mode and its log
  // through HOME, so the server must run with this home.
  const std::string script = R"sh(#!/bin/bash
echo "$(basename "$0") $*" >> "$HOME/clip_log"
case "$(cat "$HOME/clip_mode")" in
  ok) printf '\x89PNG\r\n\x1a\nIMAGE' ;;
  empty) ;;
  fail) echo "Error: target image/png not available" >&2; exit 1 ;;
  big) head -c 20000001 /dev/zero ;;
esac
)sh";
  // Both tools share one script, and `basename "$0"` tells them apart in the log. The permissions
  // come after the write because the file must exist first, and without the execute bit the server
  // could not launch it.
  for (const char* tool : {"xclip", "wl-paste"}) {
    write_file(bin / tool, script);
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  return bin;
}

// The home is a base class, so it is built before the server and destroyed after it: the process
// is released while its directory still exists.
struct Clip : TempHome {
  std::unique_ptr<ServerProcess> server;
  //! A server whose display variables are `display` / `wayland` ("" for unset), with the
  //! fake tools on PATH when `tools`.
  Clip(const std::string& display, const std::string& wayland, bool tools) {
    ServerProcess::Options o;
    o.home = path();
    o.env = {{"CLAUDE_HOME", work.string()}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", wayland}};
    // The directory goes in front of PATH so that the fakes are found before a real xclip or
    // wl-paste installed on the machine.
    if (tools) o.path_front = {fake_clipboard_tools(path()).string()};
    server = std::make_unique<ServerProcess>(o);
  }
  // The mode is written before the request because the script reads it at the moment it runs. One
  // server can thus play several modes in a row.
  Response paste(const std::string& mode) {
    write_file(path() / "clip_mode", mode);
    return server->client().post_json("/api/clipboard-image", Json::object());
  }
};

}  // namespace

TEST(AssetRoutes, CatalogueAndConfinedReader) {
  ServedHome s;
  write_file(s.work / "CLAUDE.md", "# Project rules\n");
  write_file(s.work / "knowledge/k.md", "knowledge text");
  write_file(s / ".claude/agents/a.md", "agent");
  write_file(s / ".claude/skills/sk/SKILL.md", "skill body");
  // The link's own path lies in the readable knowledge folder but its target lies outside. The
  // request for it below must be refused, so the reader has to judge the resolved path and not the
  // spelled one.
  fs::create_symlink("/etc/hostname", s.work / "knowledge/out.md");
  s.start();
  Client c = s.server->client();

  Response cat = c.get("/api/assets");
  ASSERT_EQ(cat.status, 200);
  EXPECT_EQ(cat.json()["tier"], "global");
  // The description is the file's first heading without its mark: "# Project rules" gives "Project
  // rules".
  EXPECT_EQ(cat.json()["cats"][0]["items"][0]["desc"], "Project rules");
  // An unknown tier falls back to global instead of giving an error.
  EXPECT_EQ(c.get("/api/assets?tier=nope").json()["tier"], "global");

  Response ok = c.get("/api/asset?path=" + (s.work / "knowledge/k.md").string());
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (Json{{"content", "knowledge text"}}));
  // A skill is asked for by its folder, and the answer is the content of the SKILL.md inside it.
  EXPECT_EQ(c.get("/api/asset?path=" + (s / ".claude/skills/sk").string()).json()["content"], "skill body");

  // Missing, empty, outside, linked and nonexistent paths must all get the same 404 and body, so
  // the answer does not reveal whether a file exists. The "%00.txt" row would read k.md if the
  // decoded path were cut at the NUL. The agent file is refused although a skill in the same
  // .claude folder is readable.
  const std::string refused[] = {"/api/asset",
                                 "/api/asset?path=",
                                 "/api/asset?path=/etc/passwd",
                                 "/api/asset?path=" + (s / ".claude/agents/a.md").string(),
                                 "/api/asset?path=" + (s.work / "knowledge/out.md").string(),
                                 "/api/asset?path=" + (s.work / "knowledge/k.md").string() + "%00.txt",
                                 "/api/asset?path=" + (s.work / "missing.md").string()};
  for (const auto& q : refused) {
    Response r = c.get(q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.json(), (Json{{"error", "not allowed"}})) << q;
  }
}

TEST(AssetRoutes, UploadsAreStoredAndServedSafely) {
  ServedHome s;
  s.start();
  Client c = s.server->client();
  const fs::path uploads = s.paths.uploads;

  // Each row pairs a body with its exact error: no data, data that is not a string, broken base64,
  // a type that is not accepted, and a name with a NUL inside. That last name is built with an
  // explicit length of 7, because a plain literal would end at the NUL and become just "a".
  struct Refusal {
    Json body;
    std::string error;
  } refusals[] = {
      {Json::object(), "bad file"},
      {{{"data", 42}}, "bad file"},
      {{{"data", "data:text/plain;base64,!!!!"}, {"name", "a.txt"}}, "bad file"},
      {{{"data", "data:application/zip;base64,UEs="}}, "지원하지 않는 형식입니다 (application/zip). 이미지·텍스트·PDF만 가능합니다."},
      {{{"data", "data:text/plain;base64,UEs="}, {"name", std::string("a\0b.txt", 7)}}, "bad file"},
  };
  for (const auto& r : refusals) {
    Response got = c.post_json("/api/upload", r.body);
    EXPECT_EQ(got.status, 400) << r.body.dump();
    EXPECT_EQ(got.json(), (Json{{"error", r.error}})) << r.body.dump();
  }
  // Checked after all the refusals, so a file left behind by one of them would show here.
  EXPECT_EQ(files_in(uploads), 0u);

  // An uploaded page comes back as bytes the browser will not render or sniff.
  const std::string page = "<html><script>alert(1)</script></html>";
  Response up = c.post_json("/api/upload", {{"data", "data:text/html;base64,PGh0bWw+PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0PjwvaHRtbD4="},
                                            {"name", "보고서 최종.html"}});
  ASSERT_EQ(up.status, 200) << up.body;
  fs::path stored = up.json()["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), uploads);
  // The space in the uploaded name becomes an underscore, and six hex digits go between the stem
  // and the extension, which keeps its place.
  EXPECT_TRUE(std::regex_match(stored.filename().string(), std::regex("보고서_최종_[0-9a-f]{6}\\.html")));
  EXPECT_EQ(read_file(stored), page);

  Response served = c.get("/static/uploads/" + stored.filename().string());
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, page);
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.header("Content-Type").find("html"), std::string::npos) << served.header("Content-Type");
}

TEST(AssetRoutes, Pickers) {
  ServedHome s;
  write_file(s.work / "README.md", "x");
  write_file(s.work / "docs/readme-notes.txt", "x");
  write_file(s / ".claude/commands/help.md", "description: Our help\n");
  s.start();
  Client c = s.server->client();

  // The search ignores case and looks below the top folder: READ finds README.md as well as
  // docs/readme-notes.txt.
  EXPECT_EQ(c.get("/api/files?q=READ").json(), (Json{"README.md", "docs/readme-notes.txt"}));
  // A NUL query matches nothing. It must not be taken for an empty query, which lists files as the
  // next check shows.
  EXPECT_EQ(c.get("/api/files?q=%00").json(), Json::array());
  EXPECT_EQ(c.get("/api/files").json().size(), 3u);

  Json commands = c.get("/api/commands").json();
  // Stays null when no entry is named help, so the comparison below fails with a readable
  // difference.
  Json help;
  for (const auto& e : commands)
    if (e["name"] == "help") help = e;
  EXPECT_EQ(help, (Json{{"name", "help"}, {"desc", "Our help"}, {"builtin", false}}));
  // The total includes the help command written above, so adding or removing a built-in command
  // changes this number.
  EXPECT_EQ(commands.size(), 14u);

  long long id = c.post_json("/api/cards", {{"prompt", "p"}, {"title", "Quarterly figures"}}).json().value("id", 0LL);
  ASSERT_GT(id, 0);
  Json found = c.get("/api/card-search?q=quarterly").json();
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], id);
  EXPECT_EQ(found[0]["title"], "Quarterly figures");
  // Neither the title nor the prompt holds a digit, so this match does not come from them: a
  // numeric query also finds a card by its id.
  EXPECT_EQ(c.get("/api/card-search?q=" + std::to_string(id)).json().size(), 1u);
  EXPECT_EQ(c.get("/api/card-search?q=%00").json(), Json::array());
}

TEST(ClipboardImage, WithoutADisplayOrATool) {
  // The first pass has no display at all, the second has one but no fake tool. Each pass builds
  // its own home and server, so the upload count starts from nothing.
  for (bool display : {false, true}) {
    Clip h(display ? ":99" : "", "", false);
    Response r = h.paste("ok");
    ASSERT_EQ(r.status, 200);
    // The request still answers 200; the failure is told by a null path together with a message in
    // `error`.
    EXPECT_TRUE(r.json()["path"].is_null()) << r.body;
    EXPECT_FALSE(text::str(r.json(), "error").empty()) << r.body;
    EXPECT_EQ(files_in(h.paths.uploads), 0u);
  }
}

TEST(ClipboardImage, X11FailuresStoreNothingAndAnImageIsStored) {
  Clip h(":99", "", true);
  // The failing modes come first because each checks that the upload folder is still empty. The
  // good paste afterwards shows that the same server recovers from them.
  for (const char* mode : {"empty", "fail", "big"}) {
    Response r = h.paste(mode);
    ASSERT_EQ(r.status, 200) << mode;
    // The whole body is compared, so a tool that ran and gave no usable image adds no `error`
    // field, unlike the case of a missing display or tool.
    EXPECT_EQ(r.json(), (Json{{"path", nullptr}})) << mode;
    EXPECT_EQ(files_in(h.paths.uploads), 0u) << mode;
  }
  Response r = h.paste("ok");
  ASSERT_EQ(r.status, 200);
  fs::path stored = text::str(r.json(), "path");
  EXPECT_EQ(stored.parent_path(), h.paths.uploads);
  EXPECT_TRUE(std::regex_match(stored.filename().string(), std::regex("paste_[0-9]{13}_[0-9a-f]{6}\\.png"))) << stored;
  // A hex escape takes in as many hex digits as follow it. P and the backslash are not hex digits,
  // so \x89 and \x1a each stay one byte.
  const std::string png = "\x89PNG\r\n\x1a\nIMAGE";
  EXPECT_EQ(read_file(stored), png);
  EXPECT_EQ(r.json()["dataUrl"], "data:image/png;base64,iVBORw0KGgpJTUFHRQ==");
  // Four lines for four pastes: each request runs the tool once, with no retry after a failure.
  // The comparison also fixes the arguments and their order.
  EXPECT_EQ(read_file(h.path() / "clip_log"),
                                                  "xclip -selection clipboard -t image/png -o\n"
                                                  "xclip -selection clipboard -t image/png -o\n"
                                                  "xclip -selection clipboard -t image/png -o\n"
                                                  "xclip -selection clipboard -t image/png -o\n");
}

TEST(ClipboardImage, WaylandUsesWlPaste) {
  // Both displays are set, so this decides which one wins.
  Clip h(":99", "wayland-0", true);
  Response r = h.paste("ok");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.json()["path"].is_null()) << r.body;
  // The single line also shows that xclip was not tried first.
  EXPECT_EQ(read_file(h.path() / "clip_log"), "wl-paste --type image/png\n");
}
