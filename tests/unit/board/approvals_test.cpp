// File-operation approvals: reading the blocks, each operation against a temporary tree
// (links planted by a run, pipes, missing sources, targets no approval may reach), and the
// continuation of the card afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board/approvals.hpp"
#include "board/texts.hpp"
#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::boardtest;
namespace b = mossdeck::board;
using testkit::read_file;
using testkit::write_file;

namespace {

b::ApplyOp rm(std::string p) { return b::ApplyOp{"rm", "", std::move(p)}; }
b::ApplyOp cp(std::string s, std::string d) { return b::ApplyOp{"cp", std::move(s), std::move(d)}; }
b::ApplyOp mv(std::string s, std::string d) { return b::ApplyOp{"mv", std::move(s), std::move(d)}; }

std::string block(const std::string& body) { return "@@FRW_APPLY@@\n" + body + "\n@@END_APPLY@@"; }

std::string describe(const std::vector<b::ApplyOp>& ops) {
  std::string out;
  for (const auto& o : ops) out += "[" + o.op + "|" + o.src + "|" + o.dest + "]";
  return out;
}

}  // namespace

// ---- reading the blocks

TEST(ApplyBlocks, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<b::ApplyOp> want;
  } cases[] = {
      {"a comment after the operation is dropped",
       block("cp /w/.frw_stage/a.md /h/.claude/agents/a.md   # 생성·수정: 최종 내용을 먼저 쓰고 cp"),
       {cp("/w/.frw_stage/a.md", "/h/.claude/agents/a.md")}},
      {"double quotes keep blanks in one path", block("rm \"/h/.claude/my agent.md\""), {rm("/h/.claude/my agent.md")}},
      {"single quotes take everything literally", block("mv '/a/it\"s' '/b/c\\d'"), {mv("/a/it\"s", "/b/c\\d")}},
      {"a backslash escapes a blank", block("rm /h/a\\ b.md"), {rm("/h/a b.md")}},
      {"inside double quotes a backslash escapes only a quote or itself", block("rm \"/a\\\"b\\\\c\\d\""),
       {rm("/a\"b\\c\\d")}},
      {"quotes join with the word around them", block("rm /h/\"a b\"c"), {rm("/h/a bc")}},
      {"an empty quoted path is a path", block("rm \"\""), {rm("")}},
      {"an unclosed quote skips the line", block("rm \"/h/a.md\nrm /h/b.md"), {rm("/h/b.md")}},
      {"a trailing backslash skips the line", block("rm /h/a.md\\\nrm /h/b.md"), {rm("/h/b.md")}},
      {"a # inside quotes still starts the comment", block("rm \"/h/a#b.md\"\nrm /h/c.md"), {rm("/h/c.md")}},
      {"the command is read in lower case", block("RM /h/a.md\nCp /x /y\nmV /p /q"),
       {rm("/h/a.md"), cp("/x", "/y"), mv("/p", "/q")}},
      {"the wrong number of paths is ignored", block("rm /a /b\ncp /a\nmv /a /b /c\nrm\ncp /a /b"), {cp("/a", "/b")}},
      {"other commands are ignored", block("ls /h\nchmod 777 /h/a\nrm -rf /\nsudo rm /x\nrm /ok"),
       {rm("/ok")}},
      {"blank and comment-only lines are skipped, white space trimmed", block("\n   \n# 주석\n\t rm /a \t\r\n\n"),
       {rm("/a")}},
      {"Unicode white space around a line is trimmed", block("\u3000rm /a\u00a0"), {rm("/a")}},
      {"two blocks, first block first; text around them is not read",
       "rm /before\n" + block("rm /one\ncp /s /t") + "\n사이 rm /between\n" + block("mv /m /n") + "\nrm /after",
       {rm("/one"), cp("/s", "/t"), mv("/m", "/n")}},
      {"markers on the operation's own line", "@@FRW_APPLY@@ rm /a @@END_APPLY@@", {rm("/a")}},
      {"a block that never closes is no block", "@@FRW_APPLY@@\nrm /a\n", {}},
      {"a vault block is not an apply block", "@@FRW_VAULT@@\nrm /a\n@@END_VAULT@@", {}},
      {"no block at all", "rm /a", {}},
  };
  for (const auto& c : cases) {
    auto got = b::parse_apply_ops(c.text);
    EXPECT_EQ(describe(got), describe(c.want)) << c.name;
  }
}

// ---- the operations, against a temporary tree

namespace {

//! HOME with the CLI's folder, a working folder inside it, and a file outside the working
//! folder the run must never reach through a link.
struct Tree : testkit::TempHome {
  fs::path claude = path() / ".claude";
  fs::path outside = path() / "private" / "notes.txt";
  b::ApplyPlaces places{path(), work};

  Tree() {
    fs::create_directories(claude / "agents");
    write_file(outside, "keep me");
  }
  b::ApplyResult run(const b::ApplyOp& op) const { return b::exec_apply_op(op, places); }
  fs::path w(const std::string& rel) const { return work / rel; }
};

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool gone(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

}  // namespace

TEST(ApplyOps, RmOfAPlantedLinkRemovesTheLinkOnly) {
  for (bool to_folder : {false, true}) {
    Tree t;
    const fs::path aim = to_folder ? t.outside.parent_path() : t.outside;
    fs::create_symlink(aim, t.w("innocent.md"));
    auto r = t.run(rm("innocent.md"));
    EXPECT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "삭제 ✓ " + t.w("innocent.md").string());
    EXPECT_TRUE(gone(t.w("innocent.md")));
    EXPECT_EQ(read_file(t.outside), "keep me") << "the file the link pointed to survives";
  }
}

TEST(ApplyOps, MvOfALinkMovesTheLinkItself) {
  Tree t;
  fs::create_symlink(t.outside, t.w("staged.md"));
  const fs::path dest = t.claude / "agents" / "staged.md";
  auto r = t.run(mv(t.w("staged.md").string(), "~/.claude/agents/staged.md"));
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.msg, "이동 ✓ staged.md → " + dest.string());
  EXPECT_TRUE(gone(t.w("staged.md")));
  ASSERT_TRUE(is_link(dest)) << "the link moved, not the file it points to";
  EXPECT_EQ(fs::read_symlink(dest), t.outside);
  EXPECT_EQ(read_file(t.outside), "keep me");
}

TEST(ApplyOps, ALinkBackIntoTheWorkingFolderIsNotMovedOutOfIt) {
  Tree t;
  write_file(t.w("evil.json"), "{}");
  fs::create_directories(t.w(".frw_stage"));
  fs::create_symlink(t.w("evil.json"), t.w(".frw_stage/settings.json"));
  // Relative: harmless where it stands, into the working folder once it lands in ~/.claude.
  fs::create_symlink("../work/evil.json", t.w(".frw_stage/relative.json"));
  struct Case {
    b::ApplyOp op;
    fs::path left;
  } cases[] = {
      {mv(".frw_stage/settings.json", "~/.claude/settings.json"), t.w(".frw_stage/settings.json")},
      {mv(".frw_stage/relative.json", "~/.claude/settings.json"), t.w(".frw_stage/relative.json")},
  };
  for (const auto& c : cases) {
    auto r = t.run(c.op);
    EXPECT_FALSE(r.ok) << c.op.src;
    EXPECT_EQ(r.msg, "거부(보호 경로): " + t.w("evil.json").string()) << c.op.src;
    EXPECT_TRUE(is_link(c.left)) << "the link stays where it was";
    EXPECT_TRUE(gone(t.claude / "settings.json"));
  }
  // Inside the working folder a link may move as it likes.
  auto r = t.run(mv(".frw_stage/settings.json", "kept.json"));
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_TRUE(is_link(t.w("kept.json")));
}

TEST(ApplyOps, APipeAsSourceIsRefusedAtOnce) {
  for (const char* verb : {"cp", "mv"}) {
    Tree t;
    const fs::path fifo = t.w("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> finished{false};
    b::ApplyResult r;
    std::thread worker([&] {
      r = t.run(b::ApplyOp{verb, "pipe", "~/.claude/agents/p.md"});
      finished = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool hung = !finished;
    // A copy that opened the pipe waits for a writer; give it one so the test ends.
    if (hung) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    worker.join();
    EXPECT_FALSE(hung) << verb << " waited on the pipe";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg, "원본 없음/파일 아님: " + fifo.string()) << verb;
    EXPECT_TRUE(gone(t.claude / "agents" / "p.md"));
  }
}

TEST(ApplyOps, RefusalsAndTheirMessages) {
  Tree t;
  fs::create_directories(t.w("sub"));
  fs::create_directories(t.claude / "skills");
  write_file(t.w("stage.md"), "x");
  fs::create_symlink(t.outside, t.w("out-link"));              // a file elsewhere, through a link
  fs::create_symlink(t.outside.parent_path(), t.w("out-dir"));  // a folder elsewhere
  fs::create_symlink(t.path(), t.w("home-link"));
  const std::string home = t.path().string(), wd = t.work.string();
  struct Case {
    b::ApplyOp op;
    std::string want;
  } cases[] = {
      // the root, the home folder and the working folder, however they are written
      {rm("/"), "거부(보호 경로): /"},
      {rm("~"), "거부(보호 경로): " + home},
      {rm("~/"), "거부(보호 경로): " + home},
      {rm(wd), "거부(보호 경로): " + wd},
      {rm("."), "거부(보호 경로): " + wd},
      {rm("sub/.."), "거부(보호 경로): " + wd},
      {cp("stage.md", "~"), "거부(보호 경로): " + home},
      {mv("stage.md", wd + "/"), "거부(보호 경로): " + wd},
      {cp("stage.md", "home-link"), "거부(보호 경로): " + home},
      // a path of the working folder that a link carries elsewhere
      {cp("stage.md", "out-link"), "거부(보호 경로): " + t.outside.string()},
      {cp("stage.md", wd + "/out-dir/new.md"), "거부(보호 경로): " + (t.outside.parent_path() / "new.md").string()},
      {cp("out-link", "~/.claude/agents/a.md"), "거부(보호 경로): " + t.outside.string()},
      {mv("out-dir/notes.txt", "~/.claude/agents/a.md"), "거부(보호 경로): " + t.outside.string()},
      {rm("out-dir/notes.txt"), "거부(보호 경로): " + t.outside.string()},
      {rm("../private/notes.txt"), "거부(보호 경로): " + t.outside.string()},
      // folders and missing files
      {rm("sub"), "거부(디렉토리는 안전상 불가): " + t.w("sub").string()},
      {rm("~/.claude/skills"), "거부(디렉토리는 안전상 불가): " + (t.claude / "skills").string()},
      {rm("~/.claude/agents/none.md"), "대상 없음: " + (t.claude / "agents" / "none.md").string()},
      {cp("missing.md", "~/.claude/agents/a.md"), "원본 없음/파일 아님: " + t.w("missing.md").string()},
      {mv("missing.md", "~/.claude/agents/a.md"), "원본 없음/파일 아님: " + t.w("missing.md").string()},
      {cp("sub", "~/.claude/agents/a.md"), "원본 없음/파일 아님: " + t.w("sub").string()},
      {mv("sub", "~/.claude/agents/a.md"), "원본 없음/파일 아님: " + t.w("sub").string()},
  };
  for (const auto& c : cases) {
    auto r = t.run(c.op);
    EXPECT_FALSE(r.ok) << c.op.op << " " << c.op.src << " " << c.op.dest;
    EXPECT_EQ(r.msg, c.want) << c.op.op << " " << c.op.src << " " << c.op.dest;
  }
  // Nothing was touched on the way.
  EXPECT_EQ(read_file(t.outside), "keep me");
  EXPECT_EQ(read_file(t.w("stage.md")), "x");
  EXPECT_TRUE(fs::is_directory(t.w("sub")));
  EXPECT_TRUE(is_link(t.w("out-link")));
  EXPECT_TRUE(gone(t.claude / "agents" / "a.md"));
}

TEST(ApplyOps, CopyCreatesMissingFoldersAndKeepsModeAndTimes) {
  Tree t;
  const fs::path stage = t.w(".frw_stage/reviewer.md");
  write_file(stage, "---\nname: reviewer\n---\n본문");
  ::chmod(stage.c_str(), 0640);
  const struct timespec times[2] = {{1600000000, 0}, {1600000123, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stage.c_str(), times, 0), 0);

  const fs::path dest = t.claude / "agents" / "team" / "reviewer.md";
  auto r = t.run(cp(".frw_stage/reviewer.md", "~/.claude/agents/team/reviewer.md"));
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.msg, "복사 ✓ reviewer.md → " + dest.string());
  EXPECT_EQ(read_file(dest), "---\nname: reviewer\n---\n본문");
  EXPECT_EQ(read_file(stage), "---\nname: reviewer\n---\n본문") << "a copy keeps its source";
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000123);
  // No temporary copy is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dest.parent_path())) entries += e.path() != dest;
  EXPECT_EQ(entries, 0u);
}

TEST(ApplyOps, CopyAndMoveIntoAFolderKeepTheName_AndReplaceAFile) {
  Tree t;
  write_file(t.w("a.md"), "new a");
  write_file(t.w("b.md"), "new b");
  write_file(t.claude / "agents" / "b.md", "old b");
  write_file(t.claude / "old.md", "old");
  const fs::path agents = t.claude / "agents";

  auto r1 = t.run(cp("a.md", "~/.claude/agents"));
  EXPECT_EQ(r1.msg, "복사 ✓ a.md → " + agents.string());
  EXPECT_EQ(read_file(agents / "a.md"), "new a");

  auto r2 = t.run(cp("b.md", "~/.claude/agents/b.md"));
  EXPECT_EQ(r2.msg, "복사 ✓ b.md → " + (agents / "b.md").string());
  EXPECT_EQ(read_file(agents / "b.md"), "new b");

  auto r3 = t.run(mv("~/.claude/old.md", "~/.claude/agents/"));
  EXPECT_TRUE(r3.ok) << r3.msg;
  EXPECT_EQ(r3.msg, "이동 ✓ old.md → " + agents.string());
  EXPECT_EQ(read_file(agents / "old.md"), "old");
  EXPECT_TRUE(gone(t.claude / "old.md"));

  auto r4 = t.run(rm("~/.claude/agents/b.md"));
  EXPECT_EQ(r4.msg, "삭제 ✓ " + (agents / "b.md").string());
  EXPECT_TRUE(gone(agents / "b.md"));
}

TEST(ApplyOps, MoveIntoAFolderThatHoldsTheNameFails) {
  Tree t;
  write_file(t.w("a.md"), "mine");
  write_file(t.claude / "agents" / "a.md", "theirs");
  auto r = t.run(mv("a.md", "~/.claude/agents"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg.rfind("실패: ~/.claude/agents (", 0), 0u) << r.msg;
  EXPECT_EQ(read_file(t.claude / "agents" / "a.md"), "theirs");
  EXPECT_EQ(read_file(t.w("a.md")), "mine");
}

TEST(ApplyOps, OtherFailuresNameTheTargetAsWritten) {
  Tree t;
  write_file(t.w("a.md"), "x");
  write_file(t.claude / "plain-file", "not a folder");
  auto r = t.run(cp("a.md", "~/.claude/plain-file/sub/a.md"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg.rfind("실패: ~/.claude/plain-file/sub/a.md (", 0), 0u) << r.msg;
  EXPECT_EQ(r.msg.back(), ')');
  EXPECT_EQ(read_file(t.claude / "plain-file"), "not a folder");
}

// ---- the approval of a card and its continuation

namespace {

struct Approvals : BoardFixture {
  fs::path agents = path() / ".claude" / "agents";
  Approvals() { fs::create_directories(agents); }
  //! A card whose result asks to delete `name` in the agents folder (made here).
  long long card_removing(const std::string& name, Json cols) {
    write_file(agents / name, "x");
    cols["result"] = "정리할게요.\n" + block("rm ~/.claude/agents/" + name);
    return card(std::move(cols));
  }
  std::string continuation(const std::string& joined) const {
    return text::replace_all(b::APPLY_CONTINUE, "%s", joined);
  }
};

}  // namespace

TEST(ApplyCard, ContinuesOnlyASettledCardWithASession) {
  struct Case {
    std::string status;
    bool session;
    bool continued;
  } cases[] = {
      {"review", true, true},   {"error", true, true},     {"done", true, true},
      {"review", false, false}, {"error", false, false},   {"running", true, false},
      {"todo", true, false},    {"backlog", true, false},
  };
  for (const auto& c : cases) {
    Approvals f;
    Json cols{{"status", c.status}, {"question", "q?"}};
    if (c.session) cols["session_id"] = "sess-1";
    long long id = f.card_removing("old.md", cols);
    Json r = f.cards->apply_fs(id);
    const std::string del = "삭제 ✓ " + (f.agents / "old.md").string();
    EXPECT_EQ(r, (Json{{"ok", true}, {"results", Json::array({del})}})) << c.status;
    EXPECT_TRUE(gone(f.agents / "old.md")) << "the operations run whatever the status: " << c.status;
    Json row = f.row(id);
    if (c.continued) {
      EXPECT_EQ(row["status"], "todo") << c.status;
      EXPECT_EQ(row["resume_sid"], "sess-1");
      EXPECT_EQ(row["resume_input"], f.continuation(del));
      EXPECT_EQ(row["question"], "");
    } else {
      EXPECT_EQ(row["status"], c.status) << c.status << (c.session ? " with" : " without") << " a session";
      EXPECT_EQ(text::str(row, "resume_input"), "");
    }
  }
}

TEST(ApplyCard, EveryOperationRunsInOrder_OneFailureMakesItNotOk) {
  Approvals f;
  write_file(f.wd / ".frw_stage" / "new.md", "new");
  write_file(f.agents / "gone.md", "x");
  long long id = f.card({{"status", "review"},
                         {"session_id", "s"},
                         {"result", block("rm ~/.claude/agents/none.md\ncp .frw_stage/new.md ~/.claude/agents/new.md") +
                                        "\n중간\n" + block("rm ~/.claude/agents/gone.md")}});
  Json r = f.cards->apply_fs(id);
  const std::vector<std::string> want = {"대상 없음: " + (f.agents / "none.md").string(),
                                         "복사 ✓ new.md → " + (f.agents / "new.md").string(),
                                         "삭제 ✓ " + (f.agents / "gone.md").string()};
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["results"], Json(want));
  EXPECT_EQ(read_file(f.agents / "new.md"), "new");
  EXPECT_EQ(f.row(id)["resume_input"], f.continuation(want[0] + "; " + want[1] + "; " + want[2]));
}

TEST(ApplyCard, ASecondApprovalRunsTheOperationsAgainButDoesNotContinueAgain) {
  Approvals f;
  write_file(f.wd / "s.md", "v1");
  long long id = f.card_removing("old.md", {{"status", "review"}, {"session_id", "s"}});
  f.store->with([&](Db& db) {
    db.run("UPDATE cards SET result = result || ? WHERE id=?", {"\n" + block("cp s.md ~/.claude/agents/s.md"), id});
  });
  Json first = f.cards->apply_fs(id);
  EXPECT_EQ(first["ok"], true) << first.dump();
  const std::string queued = text::str(f.row(id), "resume_input");
  ASSERT_EQ(f.row(id)["status"], "todo");

  write_file(f.wd / "s.md", "v2");
  Json second = f.cards->apply_fs(id);
  EXPECT_EQ(second["ok"], false);
  EXPECT_EQ(second["results"][0], "대상 없음: " + (f.agents / "old.md").string());
  EXPECT_EQ(second["results"][1], "복사 ✓ s.md → " + (f.agents / "s.md").string());
  EXPECT_EQ(read_file(f.agents / "s.md"), "v2") << "a repeated copy copies again";
  EXPECT_EQ(f.row(id)["status"], "todo");
  EXPECT_EQ(text::str(f.row(id), "resume_input"), queued) << "the first continuation stands";
}

TEST(ApplyCard, NoCardOrNoOperations) {
  Approvals f;
  const Json no_card{{"ok", false}, {"results", Json::array({"카드를 찾을 수 없습니다."})}};
  const Json no_ops{{"ok", false}, {"results", Json::array({"적용할 파일 작업(@@FRW_APPLY@@)이 없습니다."})}};
  EXPECT_EQ(f.cards->apply_fs(999), no_card);
  write_file(f.agents / "x.md", "x");
  long long elsewhere = f.card({{"status", "review"},
                                {"session_id", "s"},
                                {"workdir", f.other_wd.string()},
                                {"result", block("rm ~/.claude/agents/x.md")}});
  EXPECT_EQ(f.cards->apply_fs(elsewhere), no_card) << "a card of another folder is not on this board";
  EXPECT_EQ(read_file(f.agents / "x.md"), "x");
  for (const std::string& result : std::vector<std::string>{"", "끝났습니다.", block("ls /\nrm /a /b"), "@@FRW_APPLY@@\nrm /a\n"}) {
    long long id = f.card({{"status", "review"}, {"session_id", "s"}, {"result", result}});
    EXPECT_EQ(f.cards->apply_fs(id), no_ops) << result;
    EXPECT_EQ(f.row(id)["status"], "review") << "nothing done, nothing continued";
  }
}

TEST(ContinueAfterApproval, QueuesTheAnswerOnceThroughTheReviewLoop) {
  Approvals f;
  long long id = f.card({{"status", "done"}, {"session_id", "s9"}, {"goal", "g"}, {"model", "sonnet"}});
  EXPECT_TRUE(f.cards->continue_after_approval(id, "키를 저장했습니다."));
  Json row = f.row(id);
  EXPECT_EQ(row["status"], "todo");
  EXPECT_EQ(row["resume_sid"], "s9");
  EXPECT_EQ(row["resume_input"], "키를 저장했습니다.");
  EXPECT_EQ(row["goal"], "");
  EXPECT_EQ(row["model"], "sonnet") << "the card keeps its own choices";
  EXPECT_FALSE(f.cards->continue_after_approval(id, "again")) << "a queued card is not queued twice";
  EXPECT_EQ(f.row(id)["resume_input"], "키를 저장했습니다.");
  long long other = f.card({{"status", "review"}, {"session_id", "s"}, {"workdir", f.other_wd.string()}});
  EXPECT_FALSE(f.cards->continue_after_approval(other, "x"));
  EXPECT_EQ(f.row(other)["status"], "review");
}
