/*
 * Exercises artifact listing, path resolving, viewing, reading and copying against real files and
 * JSONL transcripts laid out on disk. Small builders make JSON records, the fixture stores them as
 * a session's transcript, and the tests then ask an Artifacts object what that session produced.
 * In the listing tests a file counts when a tool call wrote it, the run's own text or a delegated
 * report names it, and it still exists. Copies end in an in-memory list, so a test can check both
 * the returned JSON and the text handed to the platform.
 */
#include "sessions/artifacts.hpp"

#include "foundation/platform.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <initializer_list>

#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::sessions;
using namespace mossdeck::sessionstest;

namespace {

// Stands in for the clipboard: it keeps the text it is given and reports success, leaving the
// error string untouched. An empty list therefore proves that a refused copy stopped before
// reaching the platform.
struct RecordingPlatform : PosixPlatform {
  std::vector<std::string> copied;
  bool copy_text(const std::string& t, double, std::string&) override {
    copied.push_back(t);
    return true;
  }
};

struct ArtFixture : SessionsFixture {
  RecordingPlatform platform;
  // Members are initialised in declaration order, so platform has to stay above this line, which
  // passes it to the constructor.
  std::unique_ptr<Artifacts> arts = std::make_unique<Artifacts>(paths, *settings, platform);
  // Canonical because the resolver test compares paths with lexically_relative, which works on
  // path text alone. If the temporary folder were reached through a link, the two spellings would
  // not match.
  fs::path cwd = fs::canonical(wd);
};

//! An assistant record whose content is always a list of blocks, as the CLI writes it
//! (taking a `Json` here would turn a braced list of one block into that bare block).
std::string assistant(std::initializer_list<Json> blocks) {
  Json content = Json::array();
  for (const auto& b : blocks) content.push_back(b);
  // dump() without an indent escapes line breaks inside strings, so a record stays on one line and
  // the added newline ends it.
  return Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}.dump() + "\n";
}
Json write(const std::string& path, const char* tool = "Write") {
  return {{"type", "tool_use"}, {"id", std::string("w-") + path}, {"name", tool}, {"input", {{"file_path", path}}}};
}
Json say(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

}  // namespace

// The expected lists show that matches are neither merged nor deduplicated. The backticked path
// appears twice, and the link with a space gives the cut-off "summary.md" before the full "Q3
// summary.md". "notes.jsonl" gives "notes.json", so a known extension may be followed by more
// letters, and upper-case extensions match too.
TEST(Mentions, BothPatternsFindPathsInText) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"보고서는 `reports/q3.html` 입니다", {"reports/q3.html", "reports/q3.html"}},
      {"[요약]( Q3 summary.md )", {"summary.md", "Q3 summary.md"}},
      {"결과: 보고서/결과.png 참고", {"보고서/결과.png"}},
      {"notes.jsonl", {"notes.json"}},
      {"Chart.PNG and ./out/a.JPEG", {"Chart.PNG", "./out/a.JPEG"}},
      {"nothing.exe here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mentioned_paths(c.text), c.want) << c.text;
}

// A path may be incomplete: "PRD/plan.md" is found under projects/alpha, and the bare "deep.md"
// two folders down in projects/beta. A prefix repeating the working folder's own name is ignored,
// with or without "projects/" before it. An absolute path to an existing file outside the folder
// still gives nothing.
TEST(Resolver, TriesFolderThenProjectsThenOwnNamePrefix) {
  ArtFixture f;
  testkit::write_file(f.wd / "projects" / "alpha" / "PRD" / "plan.md", "x");
  testkit::write_file(f.wd / "projects" / "beta" / "sub" / "deep.md", "x");
  testkit::write_file(f.wd / "top.md", "x");
  testkit::write_file(f.dir / "outside.md", "x");
  const std::string own = f.wd.filename().string();
  struct Case {
    std::string in;
    std::string want;  // relative to the working folder, "" for nothing
  } cases[] = {
      {"./top.md", "top.md"}, {"../top.md", "top.md"}, {"PRD/plan.md", "projects/alpha/PRD/plan.md"},
      {"deep.md", "projects/beta/sub/deep.md"}, {own + "/top.md", "top.md"}, {"projects/" + own + "/top.md", "top.md"},
      {(f.dir / "outside.md").string(), ""}, {"missing.md", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    auto r = f.arts->resolve_artifact(c.in);
    EXPECT_EQ(r ? r->lexically_relative(f.cwd).string() : "", c.want) << c.in;
  }
}

// Order comes from the first write, so the later MultiEdit does not move q3.html. Several files
// miss exactly one condition: silent.md is named by the user alone, named-only-missing.md is not
// on disk, and named-never-written.md has no write. a.zip is written, named and present, yet its
// type keeps it out.
TEST(ArtifactList, WrittenAndNamedFilesInFirstWriteOrder) {
  ArtFixture f;
  for (const char* p : {"reports/q3.html", "Q3 summary.md", "보고서/결과.png", "silent.md", "sub.csv", "big.csv", "a.zip",
                        "named-never-written.md"})
    testkit::write_file(f.wd / p, "data");
  const std::string w = f.wd.string() + "/";
  // Pushes the name big.csv behind 70,000 characters of T2's report. The expected list leaves the
  // file out although a subagent wrote it, so a name that deep in a report does not count.
  std::string big(70000, 'x');
  fs::path main = f.transcript("p", "s1",
      assistant({write(w + "보고서/결과.png"), write(w + "reports/q3.html"), write(w + "silent.md"),
                 write(w + "Q3 summary.md", "Edit"), write(w + "a.zip"), write(w + "named-only-missing.md")}) +
      assistant({write(w + "reports/q3.html", "MultiEdit"),
                 {{"type", "tool_use"}, {"id", "T1"}, {"name", "Task"}, {"input", {{"subagent_type", "r"}}}},
                 {{"type", "tool_use"}, {"id", "T2"}, {"name", "Agent"}, {"input", {{"subagent_type", "r"}}}}}) +
      Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", {
          {{"type", "tool_result"}, {"tool_use_id", "T1"}, {"content", {{{"type", "text"}, {"text", "sub.csv 완료"}}}}},
          {{"type", "tool_result"}, {"tool_use_id", "T2"}, {"content", big + " big.csv"}},
          say("사용자가 silent.md 를 언급")}}}}}.dump() + "\n" +  // named by the user, not the run
      assistant({say("`reports/q3.html`, [요약](Q3 summary.md), 보고서/결과.png, a.zip, named-only-missing.md, named-never-written.md")}));
  // Subagent transcripts sit in a folder named after the session, beside the main file. Their
  // writes come after the main transcript's, which puts sub.csv last.
  testkit::write_file(main.parent_path() / "s1" / "subagents" / "agent-1.jsonl",
                      assistant({write(w + "sub.csv"), write(w + "big.csv")}));
  std::vector<std::string> rels;
  for (const auto& a : f.arts->artifacts("s1")) rels.push_back(a["rel"].get<std::string>());
  EXPECT_EQ(rels, (std::vector<std::string>{"보고서/결과.png", "reports/q3.html", "Q3 summary.md", "sub.csv"}));
  Json first = f.arts->artifacts("s1")[0];
  EXPECT_EQ(first["type"], "image");
  EXPECT_EQ(first["ext"], ".png");
  EXPECT_EQ(first["size"], 4);
  // The pick is not simply the first entry: the image leads the list, yet the HTML page is chosen.
  EXPECT_EQ(pick_artifact(f.arts->artifacts("s1"))["name"], "q3.html");
  EXPECT_TRUE(f.arts->artifacts("").empty());
  EXPECT_TRUE(f.arts->artifacts("nope").empty());
}

TEST(ArtifactList, ALineOverTheRecordLimitIsNotRead) {
  // One record longer than any reader holds: what it writes and names does not count;
  // the records around it do.
  ArtFixture f;
  testkit::write_file(f.wd / "before.md", "x");
  testkit::write_file(f.wd / "inside.md", "x");
  testkit::write_file(f.wd / "after.md", "x");
  const std::string w = f.wd.string() + "/";
  // Builds a record of exactly the given length, newline not counted, by putting a "pad" field in
  // front; 0 means no padding. The size must exceed the record by at least 9 bytes, or the
  // unsigned subtraction wraps.
  auto line_of = [&](const std::string& name, std::size_t bytes) {
    std::string rec = assistant({write(w + name), say("`" + name + "`")});
    rec.pop_back();  // the newline
    if (bytes == 0) return rec + "\n";
    const std::string open = R"({"pad":")", close = R"(",)";
    // The + 1 makes up for the opening brace that substr(1) drops. For a 100-byte record and a
    // target of 1000, the pad is 1000 - 100 - 8 - 2 + 1 = 891, and 8 + 891 + 2 + 99 gives 1000
    // again.
    return open + std::string(bytes - rec.size() - open.size() - close.size() + 1, 'p') + close + rec.substr(1) + "\n";
  };
  f.transcript("p", "s", line_of("before.md", 0) + line_of("inside.md", MAX_LINE_BYTES + 1) + line_of("after.md", 0));
  std::vector<std::string> rels;
  for (const auto& a : f.arts->artifacts("s")) rels.push_back(a["rel"].get<std::string>());
  EXPECT_EQ(rels, (std::vector<std::string>{"before.md", "after.md"}));
  f.transcript("p", "t", line_of("inside.md", MAX_LINE_BYTES));
  EXPECT_EQ(f.arts->artifacts("t").size(), 1u);  // at the limit: a record like any other
}

TEST(ArtifactCache, KeepsTheFirstAnswer) {
  ArtFixture f;
  testkit::write_file(f.wd / "a.md", "x");
  f.transcript("p", "s", assistant({write(f.wd.string() + "/a.md"), say("a.md")}));
  EXPECT_EQ(f.arts->artifacts_cached("s").size(), 1u);
  // Deleting the file separates the two calls: artifacts_cached still gives its earlier answer,
  // while artifacts looks at the disk again and finds nothing.
  fs::remove(f.wd / "a.md");
  EXPECT_EQ(f.arts->artifacts_cached("s").size(), 1u);
  EXPECT_TRUE(f.arts->artifacts("s").empty());
}

TEST(Confinement, ReadsOnlyFilesInsideTheWorkingOrUploadsFolder) {
  ArtFixture f;
  testkit::write_file(f.wd / "ok.txt", "안녕");
  testkit::write_file(f.paths.uploads / "up.txt", "업로드");
  testkit::write_file(f.dir / "secret.txt", "secret");
  // The link's own path lies inside the working folder but its target does not, so a check on the
  // path text alone would let it through.
  fs::create_symlink(f.dir / "secret.txt", f.wd / "link.txt");
  EXPECT_EQ(f.arts->read_textfile((f.wd / "ok.txt").string()), (Json{{"text", "안녕"}}));
  EXPECT_EQ(f.arts->read_textfile((f.paths.uploads / "up.txt").string()), (Json{{"text", "업로드"}}));
  // A climb out of the folder, a link out of it, a directory and an empty path all get the same
  // error, so the answer does not tell whether an outside file exists.
  for (const std::string& p : {(f.wd / "../secret.txt").string(), (f.wd / "link.txt").string(), f.wd.string(), std::string("")})
    EXPECT_EQ(f.arts->read_textfile(p), (Json{{"error", FILE_NOT_FOUND}})) << p;
  EXPECT_EQ(f.arts->copy_file((f.wd / "link.txt").string()), (Json{{"ok", false}}));
  EXPECT_TRUE(f.platform.copied.empty());
}

TEST(View, ServesWorkingFolderFilesWithSandboxHeaders) {
  ArtFixture f;
  testkit::write_file(f.wd / "r" / "page.html", "<h1>x</h1>");
  testkit::write_file(f.wd / ".claude" / "agents" / "x.md", "x");
  testkit::write_file(f.wd / "a.zip", "x");
  testkit::write_file(f.dir / "secret.html", "s");
  // The path arrives percent-encoded, and %2F has to be decoded to a slash before the file can be
  // found.
  http::Reply ok = f.arts->view("r%2Fpage.html");
  EXPECT_EQ(ok.status, 200);
  // The file is handed over open, to be sent as the client reads it, never as a body.
  EXPECT_EQ(ok.body, "");
  // ASSERT rather than EXPECT, because the lines below dereference the file and would crash on an
  // empty one.
  ASSERT_TRUE(ok.file);
  EXPECT_EQ(ok.file->length(), 10u);
  std::string sent(ok.file->length(), '\0');
  EXPECT_EQ(::pread(ok.file->fd(), sent.data(), sent.size(), 0), 10);
  EXPECT_EQ(sent, "<h1>x</h1>");
  EXPECT_EQ(ok.content_type, "text/html; charset=utf-8");
  EXPECT_NE(std::find(ok.headers.begin(), ok.headers.end(), std::pair<std::string, std::string>{"Content-Security-Policy", "sandbox"}), ok.headers.end());
  EXPECT_NE(std::find(ok.headers.begin(), ok.headers.end(), std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}), ok.headers.end());
  // A file in a dot folder, one outside the working folder, an empty path and a directory share
  // one 404 reply.
  for (const char* bad : {".claude/agents/x.md", "../secret.html", "", "r"}) {
    http::Reply r = f.arts->view(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, R"({"error":"not allowed"})") << bad;
    EXPECT_FALSE(r.file) << bad;
  }
  EXPECT_EQ(f.arts->view("a.zip").body, R"({"error":"unsupported type"})");
}

TEST(Copy, LongTextIsCopiedButNotEchoed) {
  ArtFixture f;
  testkit::write_file(f.wd / "long.txt", std::string(600000, 'a'));
  Json r = f.arts->copy_file((f.wd / "long.txt").string());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["chars"], 600000);
  // Indexing a non-const Json adds a null for a missing key, so this passes whether "text" is null
  // or absent.
  EXPECT_TRUE(r["text"].is_null());
  ASSERT_EQ(f.platform.copied.size(), 1u);
  EXPECT_EQ(f.platform.copied[0].size(), 600000u);
  // "chars" counts characters, not bytes: these two Korean letters take six bytes in UTF-8 and
  // count as 2.
  EXPECT_EQ(f.arts->copy_text("가나"), (Json{{"ok", true}, {"chars", 2}}));
  // Undecodable bytes are dropped from what is copied.
  testkit::write_file(f.wd / "broken.txt", "가\xFF나\xC3");
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that the end of the file cuts
  // short. Both go, and the count of 2 is taken after that.
  EXPECT_EQ(f.arts->copy_file((f.wd / "broken.txt").string()), (Json{{"ok", true}, {"chars", 2}, {"text", "가나"}}));
  EXPECT_EQ(f.platform.copied.back(), "가나");
}

TEST(ArtifactList, AnswersOnManyThreadsWhatItAnswersOnOne) {
  // A main transcript of several megabytes is read in slices: a delegation in an early
  // slice still lets its late report count, while a report that comes before its
  // delegation does not.
  ArtFixture f;
  const std::string w = f.wd.string() + "/";
  for (const char* p : {"early.md", "late.csv", "sub0.md", "sub1.md", "sub2.md", "main.html", "too-soon.md"})
    testkit::write_file(f.wd / p, "data");
  const std::string filler = assistant({say(std::string(4000, 'z'))});
  auto task = [](const std::string& id) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", "Task"}, {"input", {{"subagent_type", "r"}}}};
  };
  auto report = [](const std::string& id, const std::string& t) {
    return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", t}}}}}}}
               .dump() + "\n";
  };
  std::string body = assistant({write(w + "early.md"), write(w + "main.html"), task("T1")});
  body += report("T9", "too-soon.md 완료");  // T9 delegates only later
  for (int i = 0; i < 1500; ++i) body += filler;
  body += assistant({write(w + "too-soon.md"), say("`main.html` 완성"), task("T9")});
  for (int i = 0; i < 1500; ++i) body += filler;
  body += report("T1", "early.md, late.csv, sub0.md, sub2.md 정리");
  body += assistant({write(w + "early.md", "Edit")});
  fs::path main = f.transcript("p", "big", body);
  // Guards the premise of the test: 3000 fillers of over 4000 bytes make more than 12 million
  // bytes, well above the 2,097,152 required here. A shorter transcript might not be split at all.
  ASSERT_GT(fs::file_size(main), 8u * 256 * 1024);
  for (int k = 0; k < 3; ++k)
    testkit::write_file(main.parent_path() / "big" / "subagents" / ("agent-" + std::to_string(k) + ".jsonl"),
                        filler + assistant({write(w + "sub" + std::to_string(k) + ".md")}) + (k == 2 ? assistant({write(w + "late.csv")}) : ""));
  // The main transcript's writes come first, then those of the subagent files in number order.
  // sub1.md is missing because no report names it, and the late Edit leaves early.md in first
  // place.
  std::vector<std::string> want = {"early.md", "main.html", "sub0.md", "sub2.md", "late.csv"};
  // A new Artifacts for each thread count keeps the second run from reusing anything the first one
  // held.
  for (unsigned threads : {1u, 8u}) {
    Artifacts arts(f.paths, *f.settings, f.platform, threads);
    std::vector<std::string> rels;
    for (const auto& a : arts.artifacts("big")) rels.push_back(a["rel"].get<std::string>());
    EXPECT_EQ(rels, want) << threads << " threads";
  }
}

TEST(ArtifactList, LinesTheFastReaderRefusesAreReadThePlainWay) {
  // Each line writes one file that the last line names; whichever reader takes a line,
  // it must count the same way.
  ArtFixture f;
  const std::string w = f.wd.string() + "/";
  for (const char* p : {"broken.md", "huge.md", "dup-last.md", "dup-first.md", "bom.md", "deep.md", "notes.md", "report.md"})
    testkit::write_file(f.wd / p, "data");
  // Assembled as text because a Json value could not carry these cases: dump() throws on invalid
  // UTF-8 by default, and an object keeps one value per key.
  auto line = [&](const std::string& name, const std::string& extra = "") {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":")" +
           w + name + "\"}}]}" + extra + "}\n";
  };
  // 1500 levels exceed simdjson's default depth limit of 1024.
  std::string nest(1500, '['), unnest(1500, ']');
  std::string body;
  body += line("bro\xFFken.md");                                    // undecodable byte, dropped
  body += line("huge.md", R"(,"n":123456789012345678901234567890)");  // a number only Json reads
  body += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","name":"Write","input":{"file_path":")" + w +
          "dup-last.md\"}}]}}\n";                                    // the last of two names counts
  // The mirror case: the last name is Read, so this is no write, and dup-first.md stays out even
  // though the closing text names it.
  body += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","name":"Read","input":{"file_path":")" + w +
          "dup-first.md\"}}]}}\n";
  body += "\xEF\xBB\xBF" + line("bom.md");                           // a byte order mark
  body += line("deep.md", ",\"x\":" + nest + unnest);                // nesting deeper than simdjson goes
  body += line("notes.md") + line("report.md");
  body += assistant({{{"type", "tool_use"}, {"id", "T1"}, {"name", "Task"}, {"input", Json::object()}}});
  // Null text and an image block come before the useful one. They must be skipped without giving
  // up on the report, since notes.md is named nowhere else.
  body += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"T1","content":[{"type":"text","text":null},{"type":"image"},{"type":"text","text":"notes.md"}]}]}})" "\n";
  body += R"({"type":"assistant","message":{"role":"user","role":"assistant","content":[{"type":"text","text":"broken.md huge.md dup-last.md dup-first.md bom.md deep.md"}]}})" "\n";
  // The last role is "user", so this text does not count as the run's own and report.md, though
  // written, is left out. The line above has the roles the other way round and does count.
  body += R"({"type":"assistant","message":{"role":"assistant","role":"user","content":[{"type":"text","text":"report.md"}]}})" "\n";
  f.transcript("p", "odd", body);
  std::vector<std::string> rels;
  for (const auto& a : f.arts->artifacts("odd")) rels.push_back(a["rel"].get<std::string>());
  EXPECT_EQ(rels, (std::vector<std::string>{"broken.md", "huge.md", "dup-last.md", "bom.md", "deep.md", "notes.md"}));
}
