/*
 * Checks how a card's prompt is put together and how markers in a reply are read back. Text
 * helpers are tested on plain strings, while slash commands and mentions run against a temporary
 * home, work folder, upload folder and card database. Expansion keeps the user's prompt in front
 * and appends blocks for the files, folders and cards it refers to. The tests therefore look for
 * exact block headings, and count them where a limit or a confinement rule decides what may be
 * attached.
 */
#include "engine/prompt.hpp"
#include "engine/texts.hpp"
#include "foundation/clock.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::engine;
using testkit::TempDir;
using testkit::write_file;

namespace {

// The order of the members matters: dir and clock come before store, which is built from both. env
// keeps a pointer to store, so an Env must stay where it was built; a copy would still point at
// the first one's store.
struct Env {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path work = dir / "work";
  fs::path uploads = dir / "data/uploads";
  ManualClock clock;
  Store store{dir / "console.db", clock};
  PromptEnv env;
  Env() {
    fs::create_directories(home / ".claude");
    fs::create_directories(work);
    fs::create_directories(uploads);
    store.init_db(work.string());
    env = PromptEnv{home, work, uploads, &store};
  }
  // Inserts a finished card and returns its id. An empty workdir means the bench's own work
  // folder, which is what makes the card eligible for a # reference; pass another path to get one
  // that is skipped.
  long long card(const std::string& title, const std::string& result, const std::string& question = "",
                 const std::string& workdir = "") {
    return store.with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, result, question, workdir) VALUES (?, 'p', 'done', ?, ?, ?)",
             {title, result, question, workdir.empty() ? work.string() : workdir});
      return db.last_id();
    });
  }
};

// Counts matches that do not overlap, since the search resumes after the whole match. what must
// not be empty, or the position would never advance.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace

TEST(PromptTexts, RulesEndWithTheWorkLineAndHeadIsInOrder) {
  std::string rules = CONSOLE_RULES;
  // Pins the number of line breaks, so a line added to or lost from the rules fails here even if
  // the start and end still match.
  EXPECT_EQ(count(rules, "\n"), 22u);
  EXPECT_TRUE(text::ends_with(rules, "\n\n── 일감 ──\n"));
  EXPECT_TRUE(text::starts_with(rules, "[콘솔 운영 규칙] "));
  EXPECT_NE(rules.find("`claude mcp add ...`"), std::string::npos);

  std::string plain = prompt_head(false, "/opt/md");
  EXPECT_EQ(plain, std::string(ORCH_HINT) + CONSOLE_RULES);
  std::string dev = prompt_head(true, "/opt/md");
  EXPECT_TRUE(text::starts_with(dev, "[콘솔 개발 모드] 이 콘솔(쿼리북)의 코드는 /opt/md 에 있다 — "));
  // Developer mode only puts a paragraph in front; the ordinary head must follow it unchanged.
  EXPECT_TRUE(text::ends_with(dev, plain));
  EXPECT_NE(dev.find("적용된다.\n\n[오케스트레이터]"), std::string::npos);
}

// The last marker wins, so an earlier question in the same reply is ignored. A marker with nothing
// but whitespace after it still counts as a question and gets a placeholder, unlike a missing
// marker, which gives nullopt. Trimming covers the ideographic and no-break spaces too, and a JSON
// question is returned as raw text.
TEST(ParseAsk, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> question;
  } cases[] = {
      {"no marker here", std::nullopt},
      {"done.\n@@ASK@@ 어느 쪽으로 할까요?  \n", "어느 쪽으로 할까요?"},
      {"@@ASK@@ first\nmore\n@@ASK@@ second", "second"},
      {"ends with marker @@ASK@@", "(확인 요청)"},
      {"ends with marker @@ASK@@ \n\t ", "(확인 요청)"},
      {"x\n@@ASK@@ [{\"q\":\"언어?\",\"options\":[\"a\",\"b\"],\"multi\":false}]",
       "[{\"q\":\"언어?\",\"options\":[\"a\",\"b\"],\"multi\":false}]"},
      {"@@ASK@@\u3000전각 공백\u00a0", "전각 공백"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ask(c.text), c.question) << c.text;
}

TEST(Blocks, ApplyAndVaultPatterns) {
  // Two blocks in one reply, one spread over lines and one inline. Only the outer whitespace of a
  // block is trimmed, so the line break between its commands survives.
  std::string r = "보고\n@@FRW_APPLY@@\n  rm /a\nmv /b /c \n@@END_APPLY@@\ntext\n@@FRW_APPLY@@ cp /x /y @@END_APPLY@@";
  EXPECT_TRUE(has_apply_block(r));
  EXPECT_FALSE(has_vault_block(r));
  EXPECT_EQ(apply_blocks(r), (std::vector<std::string>{"rm /a\nmv /b /c", "cp /x /y"}));
  EXPECT_FALSE(has_apply_block("@@FRW_APPLY@@ rm /a"));  // not closed
  // The second end marker shows that a block stops at the first one after its start; a greedy
  // match would swallow the text in between.
  std::string v = "@@FRW_VAULT@@\nK | google | v1\n@@END_VAULT@@ and @@END_VAULT@@";
  EXPECT_EQ(vault_blocks(v), (std::vector<std::string>{"K | google | v1"}));
}

// Front matter is removed only when the text opens with it and a closing line exists; otherwise
// the input comes back untouched. Blank lines after the closing line go as well, while the newline
// at the end of the body stays.
TEST(StripFrontmatter, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"---\nname: x\n---\n\n\nbody\n", "body\n"},
      {"---\nname: x\nno close\nbody", "---\nname: x\nno close\nbody"},
      {"plain\n---\nx", "plain\n---\nx"},
      {"------\nbody", "------\nbody"},  // the search starts at the fourth character
      {"---\n---\nbody", "body"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_frontmatter(c.in), c.out) << c.in;
}

// A URI needs a media type to be replaced, so the one starting with data:; is left as it is.
TEST(StripDatauris, ReplacesEveryUri) {
  EXPECT_EQ(strip_datauris("a data:image/png;base64,iVBORw0KGgo= b data:text/plain;base64,QUJD"),
            "a [이미지/데이터 생략] b [이미지/데이터 생략]");
  EXPECT_EQ(strip_datauris("data:;base64,QUJD stays"), "data:;base64,QUJD stays");
}

// Fixes the search order: user skills, project skills, user commands, project commands, then
// plugins. A name found twice keeps its first source, so the project's dup and a are shadowed by
// the user's. The files b.md and a.md are written in reverse to show that names are sorted within
// a folder.
TEST(CommandIndex, SourcesInOrderFirstWins) {
  Env e;
  write_file(e.home / ".claude/skills/dup/SKILL.md", "user skill");
  write_file(e.home / ".claude/skills/nofile/README.md", "no definition");
  write_file(e.work / ".claude/skills/dup/SKILL.md", "project skill");
  write_file(e.work / ".claude/skills/pskill/SKILL.md", "p");
  write_file(e.home / ".claude/commands/b.md", "b");
  write_file(e.home / ".claude/commands/a.md", "a");
  write_file(e.home / ".claude/commands/notes.txt", "not a command");
  write_file(e.work / ".claude/commands/a.md", "project a");
  write_file(e.work / ".claude/commands/pc.md", "pc");
  fs::path plug = e.dir / "plug";
  write_file(plug / "commands/plugcmd.md", "x");
  write_file(plug / "skills/plugskill/SKILL.md", "y");
  // The first install entry has an empty path and must be passed over without hiding the valid one
  // after it.
  write_file(e.home / ".claude/plugins/installed_plugins.json",
             R"({"plugins":{"p@m":[{"installPath":""},{"installPath":")" + plug.string() + R"("}]}})");
  std::vector<std::string> names;
  for (auto& [n, p] : command_index(e.env)) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "pskill", "a", "b", "pc", "plugcmd", "plugskill"}));
  EXPECT_EQ(*slash_source(e.env, "dup"), e.home / ".claude/skills/dup/SKILL.md");
  EXPECT_EQ(*slash_source(e.env, "a"), e.home / ".claude/commands/a.md");
  // A skill folder counts only if it holds SKILL.md; a README alone defines nothing.
  EXPECT_FALSE(slash_source(e.env, "nofile"));

  write_file(e.home / ".claude/plugins/installed_plugins.json", "{broken");
  // A broken plugin list costs just the plugin entries: 7 names minus plugcmd and plugskill leaves
  // 5.
  EXPECT_EQ(command_index(e.env).size(), 5u);
}

TEST(ExpandSlash, Cases) {
  Env e;
  write_file(e.home / ".claude/commands/twice.md", "---\ndescription: d\n---\nDo $ARGUMENTS then $ARGUMENTS.");
  write_file(e.home / ".claude/commands/plain.md", "Plain body");
  write_file(e.home / ".claude/commands/open.md", "---\nno closing line\nbody");
  // The two bytes are not valid UTF-8. They are dropped rather than replaced, which leaves both
  // neighbouring spaces in the expected text.
  write_file(e.home / ".claude/skills/sk/SKILL.md", "skill \xff\xfe body");
  // Arguments fill every $ARGUMENTS in the body; a body without that placeholder gets them
  // appended under a user input heading, and no heading appears when there are none. Input that
  // names no known command is returned exactly as typed, including its spaces, so /compact passes
  // through.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/twice  alpha beta ", "[슬래시 커맨드 /twice]\n\nDo alpha beta then alpha beta."},
      {"  /plain", "[슬래시 커맨드 /plain]\n\nPlain body"},
      {"/plain do it\nnow", "[슬래시 커맨드 /plain]\n\nPlain body\n\n[사용자 입력] do it\nnow"},
      {"/open x", "[슬래시 커맨드 /open]\n\n---\nno closing line\nbody\n\n[사용자 입력] x"},
      {"/sk", "[슬래시 커맨드 /sk]\n\nskill  body"},
      {"/", "/"},
      {"/   ", "/   "},
      {"/unknown arg", "/unknown arg"},
      {"/compact", "/compact"},
      {"not /plain", "not /plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_slash(e.env, c.in), c.out) << c.in;
}

TEST(ExpandMentions, FolderListingLimitAndHiddenEntries) {
  Env e;
  // 61 files plus the sub folder make 62 visible entries. The listing stops at 60, f00 to f59, and
  // reports the other 2.
  for (int i = 0; i < 61; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    write_file(e.work / "big" / name, "x");
  }
  write_file(e.work / "big/.hidden", "x");
  fs::create_directories(e.work / "big/sub");  // 62 visible entries: "sub" sorts last
  fs::create_directories(e.work / "empty");
  std::string out = expand_mentions(e.env, "see @big/ and @empty");
  EXPECT_NE(out.find("===== 첨부 폴더: big =====\n폴더입니다. 안의 항목:\n- f00.txt\n- f01.txt\n"), std::string::npos);
  EXPECT_NE(out.find("- f59.txt\n…(외 2개)"), std::string::npos);
  EXPECT_EQ(out.find(".hidden"), std::string::npos);
  EXPECT_EQ(out.find("- sub/"), std::string::npos);
  EXPECT_NE(out.find("===== 첨부 폴더: empty =====\n폴더입니다. 안의 항목:\n(빈 폴더)"), std::string::npos);

  // One file fewer leaves 61 entries, so f01 to f60 fill the listing and only sub is left over.
  fs::remove(e.work / "big/f00.txt");
  out = expand_mentions(e.env, "@big");
  EXPECT_NE(out.find("- f60.txt\n…(외 1개)"), std::string::npos);
  // Now exactly 60 remain, 59 files and sub. This is the boundary: everything is listed and the
  // line about further entries must vanish.
  fs::remove(e.work / "big/f01.txt");
  out = expand_mentions(e.env, "@big");
  EXPECT_NE(out.find("- f60.txt\n- sub/"), std::string::npos);
  EXPECT_EQ(out.find("…(외"), std::string::npos);
}

// A path is judged by where it leads once links are resolved, not by how it is written. Links out
// of the work folder are refused, whether the file itself or a parent folder is the link, while a
// link to a file inside is accepted.
TEST(ExpandMentions, ConfinedToWorkAndUploadsAfterLinks) {
  Env e;
  write_file(e.dir / "outside.txt", "SECRET");
  write_file(e.work / "in.txt", "inside");
  write_file(e.uploads / "up.txt", "uploaded");
  fs::create_symlink(e.dir / "outside.txt", e.work / "link.txt");
  fs::create_symlink(e.dir.path(), e.work / "linkdir");
  fs::create_symlink(e.work / "in.txt", e.work / "inner_link.txt");
  // Nine references, of which three may attach: in.txt, the upload and inner_link.txt. The rest
  // leave the allowed folders, name the work folder itself or do not exist.
  std::string prompt = "@../outside.txt @" + (e.dir / "outside.txt").string() + " @link.txt @linkdir/outside.txt @" +
                       e.work.string() + " @in.txt @" + (e.uploads / "up.txt").string() + " @inner_link.txt @nope.txt";
  std::string out = expand_mentions(e.env, prompt);
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(count(out, "===== 첨부 파일:"), 3u);
  EXPECT_NE(out.find("===== 첨부 파일: in.txt =====\ninside"), std::string::npos);
  EXPECT_NE(out.find("===== 첨부 파일: " + (e.uploads / "up.txt").string() + " =====\nuploaded"), std::string::npos);
  // The heading shows the name as the user wrote it, not the file the link resolves to.
  EXPECT_NE(out.find("===== 첨부 파일: inner_link.txt =====\ninside"), std::string::npos);
  EXPECT_EQ(out.find("첨부 폴더"), std::string::npos);  // the working folder itself is not strictly inside
  EXPECT_TRUE(text::starts_with(out, prompt + "\n\n"));
}

TEST(ExpandMentions, FileKinds) {
  Env e;
  write_file(e.work / "Shot.PNG", "SECRET-PIXELS");
  // The explicit length of 5 keeps the NUL byte in the content; without it the string would end at
  // ab and the file would look like text.
  write_file(e.work / "bin.dat", std::string("ab\0cd", 5));
  write_file(e.work / "pic.txt", "before data:image/png;base64,iVBORw0KGgoAAAA= after");
  write_file(e.work / "huge.txt", std::string(300000, 'a'));
  // Each character takes 3 bytes, so the file holds 70000 characters in 210000 bytes. Cutting at
  // 200000 bytes falls inside a character (66666 whole ones and 2 bytes), which must not spoil the
  // text that is kept.
  std::string kor;
  while (kor.size() < 210000) kor += "한";
  write_file(e.work / "korean.txt", kor);
  // Opening a FIFO for reading normally blocks until a writer appears, so touching this one would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((e.work / "pipe").c_str(), 0600), 0);
  std::string out = expand_mentions(e.env, "@Shot.PNG @bin.dat @pic.txt @huge.txt @korean.txt @pipe");
  EXPECT_NE(out.find("===== 첨부 이미지: Shot.PNG =====\n반드시 Read 도구로 이 파일을 열어, 화면에 실제로 보이는 내용만 근거로 "
                     "답하라(추측 금지)."),
            std::string::npos);
  EXPECT_EQ(out.find("SECRET-PIXELS"), std::string::npos);
  EXPECT_NE(out.find("===== 첨부 파일: bin.dat =====\n(바이너리 파일이라"), std::string::npos);
  EXPECT_NE(out.find("before [이미지/데이터 생략] after"), std::string::npos);
  // 40000 characters of the first 200000 bytes.
  EXPECT_NE(out.find("===== 첨부 파일: huge.txt =====\n" + std::string(40000, 'a') + "\n\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(40001, 'a')), std::string::npos);
  std::size_t k = out.find("===== 첨부 파일: korean.txt =====\n");
  ASSERT_NE(k, std::string::npos);
  // The body is taken up to the end of the output, so the length of 40000 characters also requires
  // that no block or trailing text follows.
  std::string body = out.substr(k + std::string("===== 첨부 파일: korean.txt =====\n").size());
  EXPECT_EQ(text::length(body), 40000u);
  EXPECT_EQ(out.find("pipe ====="), std::string::npos);  // a FIFO is never opened
}

TEST(ExpandMentions, BlockLimitsDuplicatesAndCards) {
  Env e;
  std::string prompt;
  // Twelve files against a limit of ten file blocks: f0 to f9 attach, f10 and f11 do not.
  for (int i = 0; i < 12; ++i) {
    write_file(e.work / ("f" + std::to_string(i) + ".txt"), "c" + std::to_string(i));
    prompt += "@f" + std::to_string(i) + ".txt ";
  }
  prompt = "@f0.txt " + prompt;  // the same reference twice attaches once
  // The cards cover the fallbacks: a result is trimmed, a missing result gives way to the
  // question, and with neither a placeholder is shown. An empty title is replaced by one made from
  // the card's id.
  long long a = e.card("첫 카드", "  결과 A  ");
  long long b = e.card("", "", " 질문 B ");
  long long c = e.card("빈 카드", "");
  long long d = e.card("넷째", "D");
  long long other = e.card("다른 폴더", "X", "", "/elsewhere");
  // The last number is far beyond the range of long long, so it must be ignored rather than break
  // the parsing. The repeated reference to the first card attaches once.
  prompt += "#" + std::to_string(a) + " #" + std::to_string(a) + " #" + std::to_string(b) + " #" + std::to_string(c) +
            " #" + std::to_string(other) + " #" + std::to_string(d) + " word#" + std::to_string(d) +
            " mail@f11.txt #99999999999999999999999";
  std::string out = expand_mentions(e.env, prompt);
  EXPECT_EQ(count(out, "===== 첨부 파일:"), 10u);
  EXPECT_EQ(out.find("===== 첨부 파일: f10.txt"), std::string::npos);
  EXPECT_EQ(count(out, "===== 참조 카드"), 4u);  // 10 + 4 ≤ 15; the other folder's card is skipped
  EXPECT_NE(out.find("===== 참조 카드 #" + std::to_string(a) + ": \"첫 카드\" =====\n결과 A"), std::string::npos);
  EXPECT_NE(out.find("===== 참조 카드 #" + std::to_string(b) + ": \"카드 #" + std::to_string(b) + "\" =====\n질문 B"),
            std::string::npos);
  EXPECT_NE(out.find("===== 참조 카드 #" + std::to_string(c) + ": \"빈 카드\" =====\n(결과 없음)"), std::string::npos);
  EXPECT_EQ(out.find("다른 폴더"), std::string::npos);

  // Ten file blocks leave room for five cards.
  std::string many;
  // Seven more cards on top of the four make eleven candidates, but the total limit of 15 blocks
  // minus 10 files admits 5.
  for (int i = 0; i < 7; ++i) many += " #" + std::to_string(e.card("c" + std::to_string(i), "r"));
  out = expand_mentions(e.env, prompt + many);
  EXPECT_EQ(count(out, "===== 참조 카드"), 5u);
}

TEST(ExpandMentions, NoReferencesLeavesPromptAndDropsNul) {
  Env e;
  EXPECT_EQ(expand_mentions(e.env, "nothing here"), "nothing here");
  // The length of 12 counts the embedded NUL. It is removed even though nothing is attached, and
  // the reference to a missing file stays in the prompt as plain text.
  EXPECT_EQ(expand_mentions(e.env, std::string("a\0b @missing", 12)), "ab @missing");
  // A card's result has its own cap of 20000 characters, half of what a text file gets.
  long long big = e.card("big", std::string(30000, 'z'));
  std::string out = expand_mentions(e.env, "#" + std::to_string(big));
  EXPECT_NE(out.find(std::string(20000, 'z')), std::string::npos);
  EXPECT_EQ(out.find(std::string(20001, 'z')), std::string::npos);
}
