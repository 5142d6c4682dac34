/*
 * Runs the category, task and timeline operations of board::Tasks, and the prompt block built by
 * engine::task_context, against a real store in a temporary home. Each test builds its own
 * BoardFixture, so ids start again at 1 and the clock at 1.7e9. Answers are checked in the
 * returned Json and again in the stored row, which f.row reads whatever its folder. Folder scoping
 * is tested by moving the working folder with use_folder, or by inserting rows for the other
 * folder directly with f.task and f.card.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "board/texts.hpp"
#include "engine/task_context.hpp"
#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::boardtest;
namespace b = mossdeck::board;

namespace {

// Reads a column through text::str, so the comparisons below are between plain strings rather than
// Json values.
std::string s(const Json& row, const char* k) { return text::str(row, k); }

//! Switch the working folder for a block of a test.
void use_folder(BoardFixture& f, const fs::path& p) { f.settings->set_workdir(p); }

//! Runs with the process time zone set, restoring it after.
struct ZoneGuard {
  std::string old;
  // Tells an unset TZ from one set to an empty string; the destructor must unset the first and put
  // back the second.
  bool had;
  explicit ZoneGuard(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    if (had) old = o;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Guards may nest, since each puts back what it found: an inner one returns to the outer one's
  // zone. The tzset at the end is needed for the C library to pick up the restored value.
  ~ZoneGuard() {
    if (had)
      ::setenv("TZ", old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace

// ---- categories

TEST(Categories, NamesAreUniquePerFolderIgnoringAsciiCase) {
  BoardFixture f;
  // A new category answers with three fields only, while asking for an existing one gives back the
  // whole row.
  Json design = f.tasks->cat_create(Json("design"), Json("#112233"));
  EXPECT_EQ(design, (Json{{"id", 1}, {"name", "design"}, {"color", "#112233"}}));
  // The name is trimmed and matched without case, so this finds category 1. The colour offered
  // here is ignored and the stored one stays.
  Json again = f.tasks->cat_create(Json("  Design "), Json("#445566"));
  EXPECT_EQ(again["id"], 1);
  EXPECT_EQ(again["color"], "#112233");
  EXPECT_TRUE(again.contains("created_at"));  // the existing row, all its columns
  // Only ASCII letters fold: these are different names.
  EXPECT_NE(f.tasks->cat_create(Json("DÉSIGN"), Json())["id"], f.tasks->cat_create(Json("désign"), Json())["id"]);
  use_folder(f, f.other_wd);
  // The same name in another folder is a new category. It gets id 4 because design and the two
  // accented names took 1 to 3.
  EXPECT_EQ(f.tasks->cat_create(Json("Design"), Json())["id"], 4);
  // Four categories exist by now, but the list shows just the one of the current folder.
  EXPECT_EQ(f.tasks->cat_list().size(), 1u);
  EXPECT_EQ(f.tasks->cat_create(Json("  "), Json()), (Json{{"error", "name required"}}));
  EXPECT_EQ(f.tasks->cat_create(Json(), Json()), (Json{{"error", "name required"}}));
}

TEST(Categories, PaletteTurnsOverForCategoriesWithoutAValidColour) {
  BoardFixture f;
  std::vector<std::string> got;
  // None of these is a # followed by exactly six hex digits: among them are a wrong digit, a
  // missing #, seven digits, the three-digit short form and values that are not text. Each must
  // fall back to the palette without an error.
  const Json colours[] = {Json(),  Json(""),     Json("#12345g"), Json("123456"), Json("#1234567"),
                          Json(7), Json("#abc"), Json::array(),   Json("nope")};
  // Nine categories over a palette of eight, so the last one has to wrap round.
  for (int i = 0; i < 9; ++i) got.push_back(s(f.tasks->cat_create(Json("c" + std::to_string(i)), colours[i]), "color"));
  std::vector<std::string> want(b::CAT_PALETTE.begin(), b::CAT_PALETTE.end());
  // The ninth category has eight before it, and 8 % 8 = 0 leads back to the first palette colour.
  want.push_back("#d97757");
  EXPECT_EQ(got, want);
  // A valid colour is kept and still counts for the next position.
  EXPECT_EQ(s(f.tasks->cat_create(Json("x"), Json("#ABCdef")), "color"), "#ABCdef");
  // Ten categories precede this one, nine from the loop and x with its own colour, so the position
  // is 10 % 8 = 2.
  EXPECT_EQ(s(f.tasks->cat_create(Json("y"), Json()), "color"), b::CAT_PALETTE[10 % 8]);
}

TEST(Categories, EditAndDelete) {
  BoardFixture f;
  long long id = f.tasks->cat_create(Json("a"), Json())["id"];
  const std::string sid = std::to_string(id);
  // Fields are judged one by one: the invalid colour is dropped while the trimmed name is still
  // written.
  EXPECT_EQ(f.tasks->cat_edit(sid, Json(" b "), Json("bad")), (Json{{"ok", true}}));
  EXPECT_EQ(s(f.row(id, "categories"), "name"), "b");
  EXPECT_EQ(f.tasks->cat_edit(sid, Json(""), Json("#000000")), (Json{{"ok", true}}));
  EXPECT_EQ(s(f.row(id, "categories"), "color"), "#000000");
  // With neither field usable there is nothing to write, and that is an error rather than a silent
  // ok.
  EXPECT_EQ(f.tasks->cat_edit(sid, Json(" "), Json("#00")), (Json{{"error", "nothing to update"}}));
  // An id arrives as text and must be a whole number; a fraction or an empty string is refused
  // before any row is looked for.
  for (const std::string bad : {"abc", "", "1.5", "1/2"}) {
    EXPECT_EQ(f.tasks->cat_edit(bad, Json("n"), Json()), (Json{{"error", "bad id"}})) << bad;
    EXPECT_EQ(f.tasks->cat_delete(bad), (Json{{"error", "bad id"}})) << bad;
  }
  // A well-formed id that matches no row still answers ok, so ok does not prove that something
  // changed. The folder checks below therefore read the row back.
  EXPECT_EQ(f.tasks->cat_edit("999", Json("n"), Json()), (Json{{"ok", true}}));

  // Another folder's category is out of reach.
  use_folder(f, f.other_wd);
  EXPECT_EQ(f.tasks->cat_edit(sid, Json("theirs"), Json()), (Json{{"ok", true}}));
  EXPECT_EQ(f.tasks->cat_delete(sid), (Json{{"ok", true}}));
  EXPECT_EQ(s(f.row(id, "categories"), "name"), "b");
}

TEST(Categories, ActiveTasksOfAnyFolderHoldACategory) {
  BoardFixture f;
  long long cat = f.tasks->cat_create(Json("Research"), Json())["id"];
  // The task that holds the category lives in the other folder, while both archived ones are in
  // the category's own folder.
  long long active = f.task("a", f.other_wd, "active", cat);
  f.task("b", f.wd, "archived", cat);
  long long archived = f.task("c", f.wd, "archived", cat);
  // The count is 1, not 3: archived tasks do not hold a category, and an active one does even from
  // another folder.
  EXPECT_EQ(f.tasks->cat_delete(std::to_string(cat)), (Json{{"error", "not empty"}, {"count", 1}}));
  // The active task is archived from its own folder, then the category is deleted from the folder
  // it belongs to.
  use_folder(f, f.other_wd);
  EXPECT_EQ(f.tasks->task_set_status(std::to_string(active), "archived"), (Json{{"ok", true}}));
  use_folder(f, f.wd);
  EXPECT_EQ(f.tasks->cat_delete(std::to_string(cat)), (Json{{"ok", true}}));
  // Deleting leaves archived tasks with an id that no longer resolves, so readers of category_id
  // must cope with a missing row, as the 4242 case under TaskContext checks.
  EXPECT_TRUE(f.row(cat, "categories").is_null());
  EXPECT_EQ(f.row(archived, "tasks")["category_id"], cat);  // still carries the id
}

// ---- tasks

TEST(Tasks, CategoryIsResolvedFromANameOrAnId) {
  BoardFixture f;
  long long twelve = 0;
  // Twelve rows named c0 to c11 make 12 a real id that is nobody's name, so the text "12" can be
  // seen to resolve as an id.
  for (int i = 0; i < 12; ++i) twelve = f.tasks->cat_create(Json("c" + std::to_string(i)), Json())["id"];
  ASSERT_EQ(twelve, 12);
  // Inserted directly so that the id exists but belongs to the other folder; a task here must not
  // be able to use it.
  long long foreign = f.store->with([&](Db& db) {
    db.run("INSERT INTO categories (name, workdir) VALUES ('f', ?)", {f.other_wd.string()});
    return db.last_id();
  });
  // `want` is the expected category_id, with 0 for no category. The rows run in order, and that
  // matters: the first creates Research and the second must find it despite its spaces and lower
  // case.
  struct Case {
    Json given;
    long long want;  // -1: a new category named Research
  } cases[] = {{Json("Research"), -1}, {Json(" research "), -1},
               {Json("12"), 12},       {Json(" 12 "), 12},
               {Json(12), 12},         {Json(""), 0},
               {Json(0), 0},           {Json(), 0},
               {Json::array({12}), 0}, {Json(foreign), 0},
               {Json(9999), 0}};
  long long research = 0;
  for (const auto& c : cases) {
    Json r = f.tasks->task_create(Json{{"title", "T"}, {"category_id", c.given}});
    ASSERT_TRUE(r.contains("id")) << r.dump();
    long long got = r["category_id"];
    if (c.want == -1) {
      // The first of the two name cases fixes the id that the second has to repeat.
      if (!research) research = got;
      EXPECT_EQ(got, research) << c.given.dump();
      EXPECT_EQ(s(f.row(research, "categories"), "name"), "Research");
    } else {
      EXPECT_EQ(got, c.want) << c.given.dump();
    }
    // The answer and the stored row must agree, also where the given id was turned into 0.
    EXPECT_EQ(f.row(r["id"], "tasks")["category_id"], got);
  }
  EXPECT_EQ(f.tasks->task_create(Json{{"title", " "}}), (Json{{"error", "title required"}}));
  EXPECT_EQ(f.tasks->task_create(Json{{"title", Json::array({"t"})}}), (Json{{"error", "title required"}}));
}

TEST(Tasks, ListIsTheFoldersNewestChangeFirstWithCardCounts) {
  BoardFixture f;
  long long t1 = f.tasks->task_create(Json{{"title", "one"}})["id"];
  // Moving the clock separates the change times; without it the order of one and two would rest on
  // the tie-break alone.
  f.clock.advance(10);
  long long t2 = f.tasks->task_create(Json{{"title", "two"}})["id"];
  long long t3 = f.tasks->task_create(Json{{"title", "three"}})["id"];  // same time as two
  f.clock.advance(10);
  long long done = f.tasks->task_create(Json{{"title", "done"}})["id"];
  f.tasks->task_set_status(std::to_string(done), "archived");
  f.task("theirs", f.other_wd);
  f.card({{"task_id", t2}});
  f.card({{"task_id", t2}, {"workdir", f.other_wd.string()}});  // counts: any folder
  f.card({{"task_id", t2}, {"archived", 1}});                   // does not: archived
  Json list = f.tasks->task_list(false);
  std::vector<long long> ids;
  for (const auto& t : list) ids.push_back(t["id"]);
  // Two and three share a change time, and the later id comes first, hence three before two.
  EXPECT_EQ(ids, (std::vector<long long>{t3, t2, t1}));
  // Of the three cards on task two, the archived one is left out, which gives 2.
  EXPECT_EQ(list[1]["card_count"], 2);
  EXPECT_EQ(list[0]["card_count"], 0);
  // Asking for archived tasks adds done to the three active ones, but never the other folder's
  // task.
  EXPECT_EQ(f.tasks->task_list(true).size(), 4u);
  EXPECT_EQ(f.tasks->task_list(true)[0]["id"], done);
}

TEST(Tasks, EditChangesOnlyPresentFields) {
  BoardFixture f;
  long long id = f.tasks->task_create(Json{{"title", "T"}, {"detail", "D"}})["id"];
  const std::string sid = std::to_string(id);
  f.clock.advance(5);
  // The two fields treat blank text differently: a blank title is skipped, so a task keeps its
  // title, while a blank detail is written and clears the old one.
  EXPECT_EQ(f.tasks->task_edit(sid, Json{{"title", "  "}, {"detail", ""}}), (Json{{"ok", true}}));
  Json t = f.row(id, "tasks");
  EXPECT_EQ(s(t, "title"), "T");
  EXPECT_EQ(s(t, "detail"), "");
  EXPECT_DOUBLE_EQ(t["updated_at"].get<double>(), f.clock.now());
  // A name that matches no category creates one during the edit, here Ops.
  EXPECT_EQ(f.tasks->task_edit(sid, Json{{"title", " New "}, {"category_id", "Ops"}}), (Json{{"ok", true}}));
  t = f.row(id, "tasks");
  EXPECT_EQ(s(t, "title"), "New");
  EXPECT_EQ(s(f.row(t["category_id"], "categories"), "name"), "Ops");
  EXPECT_EQ(f.tasks->task_edit(sid, Json{{"title", ""}}), (Json{{"error", "nothing to update"}}));
  EXPECT_EQ(f.tasks->task_edit(sid, Json::object()), (Json{{"error", "nothing to update"}}));
  EXPECT_EQ(f.tasks->task_edit("x", Json{{"title", "a"}}), (Json{{"error", "bad id"}}));
  EXPECT_EQ(f.tasks->task_edit("777", Json{{"title", "a"}}), (Json{{"ok", true}}));
  EXPECT_EQ(f.tasks->task_set_status("x", "archived"), (Json{{"error", "bad id"}}));
  EXPECT_EQ(f.tasks->task_delete("x"), (Json{{"error", "bad id"}}));
  // A category named in an edit of a missing task is not created.
  EXPECT_EQ(f.tasks->task_edit("777", Json{{"category_id", "Ghost"}}), (Json{{"ok", true}}));
  // Just Ops is there, so the edit of task 777 created no Ghost category.
  EXPECT_EQ(f.tasks->cat_list().size(), 1u);
}

TEST(Tasks, DeleteDetachesCardsAndStaysInTheFolder) {
  BoardFixture f;
  long long t = f.tasks->task_create(Json{{"title", "T"}})["id"];
  long long c1 = f.card({{"task_id", t}});
  // A card of another folder attached to this folder's task; the delete has to detach it as well.
  long long c2 = f.card({{"task_id", t}, {"workdir", f.other_wd.string()}});
  long long theirs = f.task("theirs", f.other_wd);
  long long c3 = f.card({{"task_id", theirs}, {"workdir", f.other_wd.string()}});
  // Deleting from the wrong folder answers ok yet leaves both the task and its card's link as they
  // were.
  EXPECT_EQ(f.tasks->task_delete(std::to_string(theirs)), (Json{{"ok", true}}));
  EXPECT_FALSE(f.row(theirs, "tasks").is_null());
  EXPECT_EQ(f.row(c3)["task_id"], theirs);
  EXPECT_EQ(f.tasks->task_delete(std::to_string(t)), (Json{{"ok", true}}));
  EXPECT_TRUE(f.row(t, "tasks").is_null());
  // Detaching writes 0, the value for a card without a task, rather than leaving the deleted id
  // behind.
  EXPECT_EQ(f.row(c1)["task_id"], 0);
  EXPECT_EQ(f.row(c2)["task_id"], 0);
  EXPECT_EQ(f.cards->list().size(), 1u);  // the card stays on the board
}

// ---- timeline

TEST(Timeline, DaysAreClampedAndTheWindowEndsAtTheNextLocalMidnight) {
  ZoneGuard zone("Asia/Seoul");
  BoardFixture f;
  // 1.7e9 is 2023-11-15 07:13:20 in Seoul; its midnight is 2023-11-14T15:00:00Z.
  const double midnight = 1699974000.0;
  // Midnight follows the process time zone, which is why the guard has to be set before any of
  // these calls.
  EXPECT_DOUBLE_EQ(b::local_midnight(f.clock.now()), midnight);
  // Whole numbers are clamped to 1 to 120, and text that is no whole number falls back to 7, so
  // "2.5" gives 7 and not 2.
  struct Case {
    Json days;
    long long want;
  } cases[] = {{Json("7"), 7},   {Json("500"), 120}, {Json("0"), 1},   {Json("-3"), 1},
               {Json("abc"), 7}, {Json(""), 7},      {Json("2.5"), 7}, {Json(" 3 "), 3}};
  for (const auto& c : cases) {
    Json tl = f.tasks->timeline(c.days);
    EXPECT_EQ(tl["days"], c.want) << c.days.dump();
    EXPECT_DOUBLE_EQ(tl["end"].get<double>(), midnight + 86400) << c.days.dump();
    // The current day counts as one of the days: with 3, the window starts two days before today's
    // midnight.
    EXPECT_DOUBLE_EQ(tl["start"].get<double>(), midnight + 86400 - c.want * 86400.0) << c.days.dump();
    EXPECT_EQ(tl["since"], tl["start"]);
    EXPECT_DOUBLE_EQ(tl["now"].get<double>(), f.clock.now());
  }
  // In UTC the same instant is 22:13:20 on 14 November, so its midnight is 54000 seconds before
  // the one in Seoul.
  ZoneGuard utc("UTC");
  EXPECT_DOUBLE_EQ(b::local_midnight(1.7e9), 1699920000.0);
}

TEST(Timeline, AttachedCardsOfTheFolderThatStartedInTheWindow) {
  ZoneGuard zone("UTC");
  BoardFixture f;
  const double start = 1699920000.0 + 86400 - 2 * 86400.0;  // days=2
  long long t = f.tasks->task_create(Json{{"title", "T"}})["id"];
  f.tasks->task_set_status(std::to_string(t), "archived");
  f.tasks->cat_create(Json("C"), Json());
  // Sits exactly on the start, which is inside the window. Its started_at decides, although it was
  // created earlier.
  long long in_started = f.card({{"task_id", t}, {"started_at", start}, {"created_at", start - 999}});
  // Has no start time, so created_at is used instead. Being archived does not keep it off the
  // timeline.
  long long in_created = f.card({{"task_id", t}, {"created_at", start + 1}, {"archived", 1}, {"status", "done"}});
  f.card({{"task_id", t}, {"started_at", start - 1}, {"created_at", start + 5}});  // started before
  f.card({{"task_id", 0}, {"created_at", start + 5}});                             // not attached
  f.card({{"task_id", t}, {"created_at", start + 5}, {"workdir", f.other_wd.string()}});
  Json tl = f.tasks->timeline(Json("2"));
  ASSERT_EQ(tl["cards"].size(), 2u) << tl["cards"].dump();
  EXPECT_EQ(tl["cards"][0]["id"], in_started);
  EXPECT_EQ(tl["cards"][1]["id"], in_created);
  std::vector<std::string> keys;
  for (auto& [k, v] : tl["cards"][0].items()) keys.push_back(k);
  // The comparison covers the order too, so adding, dropping or moving a column in the answer
  // fails here. Long texts such as the prompt and result are not sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "task_id", "status", "started_at", "finished_at",
                                            "created_at", "workdir"}));
  EXPECT_EQ(tl["tasks"].size(), 1u);  // archived tasks too
  EXPECT_EQ(tl["categories"].size(), 1u);
}

// ---- the task context of a new run

TEST(TaskContext, BlockWithAndWithoutCategoryAndDetail) {
  BoardFixture f;
  // The environment holds a bare pointer to the fixture's store, so the fixture has to outlive it.
  engine::PromptEnv env{f.dir.path(), f.wd, f.paths.uploads, f.store.get()};
  long long cat = f.tasks->cat_create(Json("C"), Json())["id"];
  long long with_cat = f.tasks->task_create(Json{{"title", "T"}, {"category_id", cat}})["id"];
  // A detail of blanks and line breaks counts as none, so the block has no detail section.
  long long plain = f.tasks->task_create(Json{{"title", "T"}, {"detail", "  \n "}})["id"];
  // Points at a category that does not exist; the block then leaves out the bracketed name instead
  // of failing.
  long long gone_cat = f.task("T", f.wd, "active", 4242);
  EXPECT_EQ(engine::task_context(env, Json(with_cat)), "[업무 맥락] 이 작업은 일감 「[C] T」의 일부입니다.\n---\n");
  EXPECT_EQ(engine::task_context(env, Json(plain)), "[업무 맥락] 이 작업은 일감 「T」의 일부입니다.\n---\n");
  EXPECT_EQ(engine::task_context(env, Json(gone_cat)), "[업무 맥락] 이 작업은 일감 「T」의 일부입니다.\n---\n");
  // An id that is zero, malformed or unknown yields an empty string, so the prompt gets no heading
  // without a task behind it.
  for (const Json none : {Json(0), Json("x"), Json(), Json(99999), Json::array({with_cat})})
    EXPECT_EQ(engine::task_context(env, none), "") << none.dump();
}

TEST(TaskContext, DetailIsExpandedAfterTheLockIsReleased) {
  BoardFixture f;
  engine::PromptEnv env{f.dir.path(), f.wd, f.paths.uploads, f.store.get()};
  long long ref = f.card({{"title", "참고"}, {"status", "done"}, {"result", "이전 결과"}});
  testkit::write_file(f.wd / "notes.txt", "메모 내용");
  // `#<id>` reads the store: expanding under the lock would deadlock here.
  long long t = f.tasks->task_create(
      Json{{"title", "T"}, {"detail", "  @notes.txt 와 #" + std::to_string(ref) + " 참고  "}})["id"];
  std::string block = engine::task_context(env, Json(t));
  // Searching backwards from position 0 is a starts-with test. It also shows that the detail was
  // trimmed, as @notes.txt follows the line break directly.
  EXPECT_EQ(block.rfind("[업무 맥락] 이 작업은 일감 「T」의 일부입니다.\n일감 상세:\n@notes.txt 와 #", 0), 0u) << block;
  EXPECT_NE(block.find("===== 첨부 파일: notes.txt"), std::string::npos) << block;
  EXPECT_NE(block.find("메모 내용"), std::string::npos);
  // This text is stored only in the referenced card's result, so finding it proves that the
  // reference was looked up.
  EXPECT_NE(block.find("이전 결과"), std::string::npos) << block;
  // The closing separator is five bytes long and must come after the expanded material, not before
  // it.
  EXPECT_EQ(block.substr(block.size() - 5), "\n---\n");
}
