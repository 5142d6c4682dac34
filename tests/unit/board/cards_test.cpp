/*
 * Exercises the card operations of a board against a SQLite database, from creation through
 * answers, stops and links to removal and compaction. Apart from the snapshot text test, the tests
 * build a BoardFixture, which carries the settings, store, clock and folders; table-driven ones
 * build a new one for each case where earlier rows would disturb the next. Rows are seeded
 * directly with f.card and f.task, one operation is called, and the row is read back with f.row,
 * so both the returned Json and the stored state are checked. Time moves only where a test
 * advances f.clock, which lets timestamps be compared exactly. Cards seeded with f.other_wd recur
 * throughout to show that an operation stays within the current working folder.
 */
#include <gtest/gtest.h>

#include "board/texts.hpp"
#include "fixture.hpp"

#include <sqlite3.h>

using namespace mossdeck;
using namespace mossdeck::boardtest;
namespace b = mossdeck::board;

namespace {

std::string s(const Json& row, const char* k) { return text::str(row, k); }

}  // namespace

// ---- creating

TEST(CardCreate, TitleComesFromTheFormOrThePromptsFirstLine) {
  // A given title is trimmed and capped at 120 characters; a blank one is replaced by the prompt's
  // first line, trimmed and capped at 40. The caps count characters, not bytes: the Korean prompt
  // has 3 × 14 = 42 syllables and the wanted title keeps 14 + 14 + 12 = 40. U+3000, the
  // ideographic space, counts as blank too, so that title falls back to the prompt.
  struct Case {
    std::string title, prompt, want;
  } cases[] = {
      {"", "  첫 줄입니다\n둘째 줄", "첫 줄입니다"},
      {"", std::string(50, 'a') + "\nrest", std::string(40, 'a')},
      {"", "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하",
       "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타"},
      {"  내 제목  ", "p", "내 제목"},
      {"\u3000", "prompt", "prompt"},
      {std::string(300, 'x'), "p", std::string(120, 'x')},
  };
  for (const auto& c : cases) {
    BoardFixture f;
    Json r = f.cards->create(Json{{"title", c.title}, {"prompt", c.prompt}});
    // The assertion has to stop the test here, because the row lookup below needs a real id; the
    // dump shows the error that came instead.
    ASSERT_TRUE(r.contains("id")) << r.dump();
    EXPECT_EQ(s(f.row(r["id"]), "title"), c.want) << c.prompt;
  }
}

TEST(CardCreate, EmptyPromptIsRefusedAndStoresNothing) {
  BoardFixture f;
  // Null, an array and an object count as an empty prompt, even when the array holds usable text.
  // Each gives the same error object as blank text instead of an exception.
  for (Json prompt : {Json(""), Json("  \n\t"), Json(), Json::array({"x"}), Json::object()}) {
    Json r = f.cards->create(Json{{"title", "t"}, {"prompt", prompt}});
    EXPECT_EQ(r, (Json{{"error", "prompt required"}})) << prompt.dump();
  }
  // Checked once after the loop, so it covers all five refusals together.
  EXPECT_EQ(f.count("cards"), 0);
}

TEST(CardCreate, FieldsAreNormalisedAndDefaulted) {
  BoardFixture f;
  // Holds one input of each kind that must be changed: an empty model takes the default, the agent
  // is trimmed, and the unknown perm and effort values are stored as empty text rather than
  // refusing the card.
  Json r = f.cards->create(Json{{"prompt", "do"},
                                {"model", ""},
                                {"agent", "  researcher "},
                                {"perm", "root"},
                                {"effort", "huge"},
                                {"goal", "  " + std::string(600, 'g')},
                                {"account", "a1"}});
  Json c = f.row(r["id"]);
  EXPECT_EQ(s(c, "status"), "todo");
  EXPECT_EQ(s(c, "model"), f.settings->runtime().default_model);
  EXPECT_EQ(s(c, "agent"), "researcher");
  EXPECT_EQ(s(c, "permmode"), "");
  EXPECT_EQ(s(c, "effort"), "");
  // The input is two spaces and 600 letters. Cutting to 500 first and trimming afterwards would
  // leave 498, so the length also guards the order of the two steps.
  EXPECT_EQ(text::length(s(c, "goal")), 500u);
  EXPECT_EQ(s(c, "account"), "");  // profiles are off
  EXPECT_EQ(s(c, "workdir"), f.wd.string());
  EXPECT_DOUBLE_EQ(c["created_at"].get<double>(), f.clock.now());

  // The counterpart of the card above: recognised values must pass through unchanged, so the
  // normalising cannot simply blank everything.
  Json r2 = f.cards->create(Json{{"prompt", "do"}, {"model", "opus"}, {"perm", "full"}, {"effort", "max"}});
  Json c2 = f.row(r2["id"]);
  EXPECT_EQ(s(c2, "model"), "opus");
  EXPECT_EQ(s(c2, "permmode"), "full");
  EXPECT_EQ(s(c2, "effort"), "max");
}

TEST(CardCreate, LooselyTypedIdsReadAsIntegersOrZero) {
  BoardFixture f;
  long long dep = f.card({{"status", "done"}});
  // Only a number or numeric text yields an id, and a fraction is cut off, not rounded: with dep =
  // 1, both "1" and 1.7 give 1. A negative number gives 0, and so does an array, even though it
  // holds a valid id.
  struct Case {
    Json value;
    long long want;
  } cases[] = {{Json("abc"), 0},
               {Json::array({dep}), 0},
               {Json(), 0},
               {Json::object(), 0},
               {Json(-4), 0},
               {Json(std::to_string(dep)), dep},
               {Json(double(dep) + 0.7), dep}};
  for (const auto& c : cases) {
    Json form{{"prompt", "p"}, {"depends_on", c.value}};
    if (c.want == 0) form["task_id"] = c.value;  // a non-zero task id must name a task
    Json r = f.cards->create(form);
    ASSERT_TRUE(r.contains("id")) << c.value.dump() << " " << r.dump();
    EXPECT_EQ(f.row(r["id"])["depends_on"], c.want) << c.value.dump();
    EXPECT_EQ(f.row(r["id"])["task_id"], 0) << c.value.dump();
  }
}

TEST(CardCreate, TaskMustBeOneOfTheFolderAndIsTouched) {
  BoardFixture f;
  long long mine = f.task("mine", f.wd);
  long long foreign = f.task("theirs", f.other_wd);
  // A task of another folder is refused with the words for a missing task, and the refusal comes
  // without leaving a card behind.
  Json r = f.cards->create(Json{{"prompt", "p"}, {"task_id", foreign}});
  EXPECT_EQ(r, (Json{{"error", "task not found"}}));
  EXPECT_EQ(f.count("cards"), 0);

  // Moves the clock away from the time the task was made; otherwise an updated_at that was never
  // touched could still equal now().
  f.clock.advance(100);
  r = f.cards->create(Json{{"prompt", "p"}, {"task_id", mine}});
  ASSERT_TRUE(r.contains("id"));
  EXPECT_EQ(f.row(r["id"])["task_id"], mine);
  EXPECT_DOUBLE_EQ(f.row(mine, "tasks")["updated_at"].get<double>(), f.clock.now());
}

TEST(CardCreate, ADependencyOnItsOwnFutureIdOrClosingACycleIsHandled) {
  BoardFixture f;
  // The test predicts ids by counting on from this one, so nothing else may insert a card between
  // the steps below.
  long long a = f.card({});
  // The next id is a+1: asking for it means waiting on itself, which is dropped.
  Json r = f.cards->create(Json{{"prompt", "p"}, {"depends_on", a + 1}});
  // Confirms the predicted id. Had the card received another number, its dependency would not have
  // pointed at itself and the next check would prove nothing.
  ASSERT_EQ(r["id"], a + 1);
  EXPECT_EQ(f.row(a + 1)["depends_on"], 0);
  // An older card already waits on the id the next card will get: a cycle.
  long long waiting = f.card({{"depends_on", a + 3}});
  // The seeded card waits on a + 3, which does not exist yet. With a = 1 this is card 3 waiting on
  // card 4, and the next create would become card 4 waiting on card 3.
  ASSERT_EQ(waiting, a + 2);
  r = f.cards->create(Json{{"prompt", "p"}, {"depends_on", waiting}});
  ASSERT_TRUE(r.contains("error"));
  // The error must spell out the loop starting from the card being created: with a = 1 it contains
  // "#4 → #3".
  EXPECT_NE(s(r, "error").find("#" + std::to_string(a + 3) + " → #" + std::to_string(waiting)), std::string::npos)
      << r.dump();
  // The three are the first card, the one whose self-dependency was dropped and the waiting one;
  // the refused card leaves no row.
  EXPECT_EQ(f.count("cards"), 3);
}

// ---- the board

TEST(CardList, OnlyTheFoldersUnarchivedCardsNewestFirst) {
  BoardFixture f;
  long long a = f.card({});
  f.card({{"archived", 1}});
  f.card({{"workdir", f.other_wd.string()}});
  long long d = f.card({{"status", "done"}});
  Json list = f.cards->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], d);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_TRUE(list[0].contains("pending_input"));  // every column
  EXPECT_EQ(f.cards->get(a)["id"], a);
  // Ids follow the seeding order, so a + 2 is the third card above, the one in the other folder.
  // It reads as an empty object, just like an id that does not exist.
  EXPECT_EQ(f.cards->get(a + 2), Json::object());  // another folder's card
  EXPECT_EQ(f.cards->get(9999), Json::object());
}

// The board text is kept between writes: it always equals the board as it is, whoever
// changed the database (this process, another connection) or the working folder.
TEST(CardList, KeptTextFollowsEveryChange) {
  BoardFixture f;
  // Serialises the list anew on each call and so serves as the reference that the kept text must
  // match.
  auto fresh = [&] { return text::dump(f.cards->list()); };
  f.card({});
  auto first = f.cards->list_text();
  EXPECT_EQ(*first, fresh());
  // Compares what the two calls return without dereferencing it, unlike the check above, which
  // compares the text it leads to.
  EXPECT_EQ(f.cards->list_text(), first) << "nothing changed: the same text";
  // The changes run in this order on one fixture and build on each other: the status update marks
  // both cards done, which is what lets the later deletion match them.
  struct Change {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"a new card", [&] { f.cards->create(Json{{"prompt", "새 카드"}}); }},
      {"a status", [&] { f.store->with([](Db& db) { db.run("UPDATE cards SET status='done'"); }); }},
      {"another connection", [&] {
         // Opens a separate connection to the same database file, so the write does not pass
         // through f.store and cannot be noticed by watching the store's own calls.
         sqlite3* h = nullptr;
         // A failed ASSERT returns only from this lambda, not from the test; it also requires the
         // lambda to return void.
         ASSERT_EQ(sqlite3_open(f.paths.db.c_str(), &h), SQLITE_OK);
         sqlite3_exec(h, "UPDATE cards SET title='밖에서 바꿈'", nullptr, nullptr, nullptr);
         sqlite3_close(h);
       }},
      {"a deletion", [&] { f.store->with([](Db& db) { db.run("DELETE FROM cards WHERE status='done'"); }); }},
      {"the working folder", [&] { f.settings->set_workdir(f.other_wd); }},
  };
  for (const auto& c : changes) {
    // Makes sure a text is already kept before the change. If it were first built after the
    // change, a text that never goes stale-checked would pass.
    f.cards->list_text();
    c.apply();
    EXPECT_EQ(*f.cards->list_text(), fresh()) << c.name;
  }
}

// ---- the review loop

TEST(CardAnswer, AcceptsOrRefusesByStatusSessionAndText) {
  struct Case {
    std::string status, sid, text;
    bool ok;
    std::string resume_sid, resume_input;
  } cases[] = {
      {"review", "S1", "  네, 진행하세요 ", true, "S1", "네, 진행하세요"},
      {"review", "S1", "  ", false, "", ""},
      {"error", "S1", "", true, "S1", b::CONTINUE_INPUT},
      {"done", "S1", "더 해줘", true, "S1", "더 해줘"},
      {"done", "S1", "", false, "", ""},
      {"error", "", "", true, "", ""},
      {"error", "", "다시", true, "", ""},
      {"done", "", "더", false, "", ""},
      {"review", "", "답", false, "", ""},
      {"running", "S1", "x", false, "", ""},
      {"todo", "S1", "x", false, "", ""},
      {"backlog", "S1", "x", false, "", ""},
  };
  for (const auto& c : cases) {
    BoardFixture f;
    // Question, goal and pending_input start non-empty so that clearing a field can be told apart
    // from leaving it alone.
    long long id = f.card({{"status", c.status},
                           {"session_id", c.sid},
                           {"question", "Q?"},
                           {"goal", "G"},
                           {"pending_input", "old"},
                           {"resume_sid", ""},
                           {"resume_input", ""}});
    // The whole row is kept so that a refusal can be shown to change no column at all, not just
    // the ones named in the table.
    Json before = f.row(id);
    // The braces hold text, model, perm, effort and account, in that order; the tests below fill
    // the later positions. An empty string means no change is asked for.
    bool ok = f.cards->answer(id, {c.text, "", "", "", ""});
    Json after = f.row(id);
    std::string label = c.status + "/" + c.sid + "/" + c.text;
    ASSERT_EQ(ok, c.ok) << label;
    if (!ok) {
      EXPECT_EQ(after, before) << label;
      continue;
    }
    EXPECT_EQ(s(after, "status"), "todo") << label;
    EXPECT_EQ(s(after, "resume_sid"), c.resume_sid) << label;
    EXPECT_EQ(s(after, "resume_input"), c.resume_input) << label;
    EXPECT_EQ(s(after, "question"), "") << label;
    // A resume drops the goal and the queued message; a fresh retry keeps its goal.
    EXPECT_EQ(s(after, "goal"), c.sid.empty() ? "G" : "") << label;
    EXPECT_EQ(s(after, "pending_input"), c.sid.empty() ? "old" : "") << label;
  }
}

TEST(CardAnswer, ReplacesModelPermAndEffortOnlyWhenGivenAndValid) {
  BoardFixture f;
  long long id =
      f.card({{"status", "review"}, {"session_id", "S"}, {"model", "sonnet"}, {"permmode", "std"}, {"effort", "low"}});
  // Unknown perm and effort values do not refuse the answer; they are ignored and the stored
  // values stay, unlike at creation, where they end up as empty text.
  ASSERT_TRUE(f.cards->answer(id, {"go", "", "bogus", "huge", ""}));
  Json c = f.row(id);
  EXPECT_EQ(s(c, "model"), "sonnet");
  EXPECT_EQ(s(c, "permmode"), "std");
  EXPECT_EQ(s(c, "effort"), "low");
  f.store->with([&](Db& db) { db.run("UPDATE cards SET status='review' WHERE id=?", {id}); });
  ASSERT_TRUE(f.cards->answer(id, {"go", "opus", "full", "max", ""}));
  c = f.row(id);
  EXPECT_EQ(s(c, "model"), "opus");
  EXPECT_EQ(s(c, "permmode"), "full");
  EXPECT_EQ(s(c, "effort"), "max");
}

TEST(CardAnswer, ASecondAnswerAndAnotherFoldersCardAreRefused) {
  BoardFixture f;
  long long id = f.card({{"status", "review"}, {"session_id", "S"}});
  EXPECT_TRUE(f.cards->answer(id, {"one", "", "", "", ""}));
  EXPECT_FALSE(f.cards->answer(id, {"two", "", "", "", ""}));
  EXPECT_EQ(s(f.row(id), "resume_input"), "one");
  long long foreign = f.card({{"status", "review"}, {"session_id", "S"}, {"workdir", f.other_wd.string()}});
  EXPECT_FALSE(f.cards->answer(foreign, {"x", "", "", "", ""}));
  EXPECT_EQ(s(f.row(foreign), "status"), "review");
}

// With account profiles on, an answer may move the card's session to another account;
// only an answer that is taken moves anything, and a failed move keeps the old account.
TEST(CardAnswer, AccountSwitchMovesTheTranscriptOnlyWhenTheAnswerIsTaken) {
  // Here account is what the card row holds at the start, pick is what the answer asks for, and
  // want_account is what the row holds afterwards. An unknown pick or a failed move does not
  // refuse the answer; the card then continues under its old account.
  struct Case {
    std::string name, status, sid, account, text, pick;
    bool migrate_ok;
    bool ok;
    std::string want_account;
    std::vector<std::string> moves;  //!< "sid→account" asked of the seam
  } cases[] = {
      {"switch", "review", "S", "", "go", "p1", true, true, "p1", {"S→p1"}},
      {"switch fails", "review", "S", "", "go", "p1", false, true, "", {"S→p1"}},
      {"already the owner", "review", "S", "", "go", "main", true, true, "", {}},
      {"from the card's own account", "done", "S", "p1", "more", "main", true, true, "main", {"S→main"}},
      {"no session: nothing to move", "error", "", "", "", "p1", true, true, "p1", {}},
      {"unknown account", "review", "S", "", "go", "nope", true, true, "", {}},
      {"refused answer", "review", "S", "", "", "p1", true, false, "", {}},
  };
  for (const auto& c : cases) {
    BoardFixture f;
    std::vector<std::string> moves;
    board::CardHooks hooks;
    hooks.accounts.enabled = [] { return true; };
    // Knows p1 only, yet one case expects a move to "main", so that name is accepted without a yes
    // from this hook.
    hooks.accounts.exists = [](const std::string& a) { return a == "p1"; };
    // Names "main" for every session. The case whose card row says p1 still expects a move to
    // main, so the card's own account column takes precedence; this answer matters when that
    // column is empty.
    hooks.accounts.owner_of_session = [](const std::string&) { return std::string("main"); };
    hooks.accounts.migrate = [&](const std::string& sid, const std::string& account) {
      // Records the request before the result is returned, so a failed move is counted as well and
      // the "switch fails" case can expect one entry.
      moves.push_back(sid + "→" + account);
      return c.migrate_ok;
    };
    hooks.accounts.active = [] { return std::string("main"); };
    // Built by hand because the hooks differ from the fixture's own. It shares the fixture's
    // settings, store and clock, so f.row sees what it writes.
    board::Cards cards(*f.settings, *f.store, f.clock, hooks);
    long long id = f.card({{"status", c.status}, {"session_id", c.sid}, {"account", c.account}});
    EXPECT_EQ(cards.answer(id, {c.text, "", "", "", c.pick}), c.ok) << c.name;
    // A refused answer must leave the seeded account in place, whatever was picked.
    EXPECT_EQ(s(f.row(id), "account"), c.ok ? c.want_account : c.account) << c.name;
    EXPECT_EQ(moves, c.moves) << c.name;
  }
}

// ---- stop, chat, done, move

TEST(CardStop, StopsOnlyARunningCardOfTheFolderThenKills) {
  BoardFixture f;
  long long run = f.card({{"status", "running"}});
  long long todo = f.card({{"status", "todo"}});
  long long foreign = f.card({{"status", "running"}, {"workdir", f.other_wd.string()}});
  EXPECT_EQ(f.cards->stop(run), (Json{{"ok", true}}));
  Json c = f.row(run);
  EXPECT_EQ(s(c, "status"), "review");
  EXPECT_EQ(s(c, "question"), b::STOPPED_QUESTION);
  EXPECT_DOUBLE_EQ(c["finished_at"].get<double>(), f.clock.now());
  // One reason serves a card in another status, a card of another folder and an unknown id, so the
  // caller cannot tell these apart.
  const Json refused{{"ok", false}, {"reason", "not running"}};
  EXPECT_EQ(f.cards->stop(todo), refused);
  EXPECT_EQ(f.cards->stop(foreign), refused);
  EXPECT_EQ(f.cards->stop(424242), refused);
  // Only the accepted stop may reach the kill hook; the three refused calls must add nothing.
  EXPECT_EQ(f.killed, std::vector<long long>{run});
  EXPECT_EQ(s(f.row(foreign), "status"), "running");
}

TEST(CardStop, TheEndingRunsOutcomeDoesNotOverwriteAStop) {
  BoardFixture f;
  long long plain = f.card({{"status", "running"}, {"session_id", "S"}});
  ASSERT_TRUE(f.cards->stop(plain)["ok"].get<bool>());
  // Plays the run reporting its end after the stop. The card is no longer running, so status,
  // result and cost of that report must all be dropped.
  f.store->finish(plain, "done", "finished anyway", 0.5, "S");
  EXPECT_EQ(s(f.row(plain), "status"), "review");
  EXPECT_EQ(s(f.row(plain), "result"), "");
  EXPECT_EQ(f.row(plain)["cost"], 0.0);

  // The stop wins over the outcome; a message queued meanwhile still continues the session.
  long long queued = f.card({{"status", "running"}, {"session_id", "S"}});
  // The message has to be queued before the stop, since chat accepts only running cards.
  ASSERT_TRUE(f.cards->chat(queued, "next step")["ok"].get<bool>());
  ASSERT_TRUE(f.cards->stop(queued)["ok"].get<bool>());
  f.store->finish(queued, "done", "finished anyway", 0.5, "S");
  Json c = f.row(queued);
  EXPECT_EQ(s(c, "result"), "");
  EXPECT_EQ(s(c, "status"), "todo");
  EXPECT_EQ(s(c, "resume_input"), "next step");
}

TEST(CardChat, QueuesOnlyForARunningCardAndKeepsTheLastMessage) {
  BoardFixture f;
  long long id = f.card({{"status", "running"}, {"session_id", "S"}});
  EXPECT_EQ(f.cards->chat(id, " \n "), (Json{{"ok", false}, {"reason", "empty"}}));
  EXPECT_EQ(f.cards->chat(id, "first"), (Json{{"ok", true}}));
  EXPECT_EQ(f.cards->chat(id, "  second "), (Json{{"ok", true}}));
  // There is a single slot, not a list: the second message replaces the first and is stored
  // trimmed.
  EXPECT_EQ(s(f.row(id), "pending_input"), "second");
  long long idle = f.card({{"status", "review"}});
  EXPECT_EQ(f.cards->chat(idle, "x"), (Json{{"ok", false}, {"reason", "not running"}}));
  // The run ends: the message becomes the next resume of the same session.
  f.store->finish(id, "done", "r", 0, "S");
  Json c = f.row(id);
  EXPECT_EQ(s(c, "status"), "todo");
  EXPECT_EQ(s(c, "resume_sid"), "S");
  EXPECT_EQ(s(c, "resume_input"), "second");
}

TEST(CardForceDone, MarksDoneWhateverTheStatus) {
  BoardFixture f;
  long long run = f.card({{"status", "running"}});
  long long err = f.card({{"status", "error"}, {"result", "boom"}});
  // An already done card with an empty result and an odd finish time, to show that marking it
  // again rewrites neither.
  long long done = f.card({{"status", "done"}, {"result", ""}, {"finished_at", 5.0}});
  long long foreign = f.card({{"status", "todo"}, {"workdir", f.other_wd.string()}});
  EXPECT_TRUE(f.cards->force_done(run));
  EXPECT_EQ(s(f.row(run), "status"), "done");
  // The stock result fills in only where none exists; the failed card below keeps its "boom".
  EXPECT_EQ(s(f.row(run), "result"), b::FORCE_DONE_RESULT);
  EXPECT_TRUE(f.cards->force_done(err));
  EXPECT_EQ(s(f.row(err), "result"), "boom");
  EXPECT_TRUE(f.cards->force_done(done));
  EXPECT_EQ(f.row(done)["finished_at"], 5.0);  // unchanged
  EXPECT_EQ(s(f.row(done), "result"), "");
  EXPECT_FALSE(f.cards->force_done(foreign));
  EXPECT_FALSE(f.cards->force_done(31337));
  EXPECT_EQ(s(f.row(foreign), "status"), "todo");
  // The kill is requested for the error card as well as the running one, but not for the card that
  // was already done or for refused calls.
  EXPECT_EQ(f.killed, (std::vector<long long>{run, err}));
}

TEST(CardMove, OnlyBetweenTodoAndBacklog) {
  // Moving to the status the card already has counts as a refusal, and so does an empty target.
  struct Case {
    std::string from, to;
    bool ok;
  } cases[] = {{"todo", "backlog", true},     {"backlog", "todo", true}, {"done", "todo", false},
               {"todo", "review", false},     {"todo", "todo", false},   {"backlog", "backlog", false},
               {"running", "backlog", false}, {"error", "todo", false},  {"todo", "", false}};
  for (const auto& c : cases) {
    BoardFixture f;
    long long id = f.card({{"status", c.from}});
    EXPECT_EQ(f.cards->move(id, c.to), c.ok) << c.from << "→" << c.to;
    EXPECT_EQ(s(f.row(id), "status"), c.ok ? c.to : c.from);
  }
  BoardFixture f;
  long long foreign = f.card({{"status", "todo"}, {"workdir", f.other_wd.string()}});
  EXPECT_FALSE(f.cards->move(foreign, "backlog"));
}

// ---- dependencies, task, rename

TEST(CardDepends, StoresIdsAndRefusesCycles) {
  BoardFixture f;
  long long a = f.card({}), bb = f.card({}), c = f.card({});
  // A link to itself, like the unreadable value on the next line, is not an error: it is stored as
  // 0, meaning no dependency, and the reply reports the stored value.
  EXPECT_EQ(f.cards->set_depends(a, Json(a)), (Json{{"ok", true}, {"depends_on", 0}}));
  EXPECT_EQ(f.cards->set_depends(a, Json("nope")), (Json{{"ok", true}, {"depends_on", 0}}));
  EXPECT_EQ(f.cards->set_depends(a, Json(777)), (Json{{"ok", true}, {"depends_on", 777}}));  // unchecked
  EXPECT_EQ(f.cards->set_depends(a, Json(std::to_string(bb))), (Json{{"ok", true}, {"depends_on", bb}}));
  // With ids 1, 2 and 3 for a, bb and c, card 1 now waits on 2 and 2 on 3. The link to 777 is gone
  // because a card holds one dependency and the later call replaced it.
  EXPECT_EQ(f.cards->set_depends(bb, Json(c)), (Json{{"ok", true}, {"depends_on", c}}));

  // Directly and through others: c → a → b → c.
  Json r = f.cards->set_depends(c, Json(a));
  EXPECT_EQ(r["ok"], false);
  std::string chain =
      "#" + std::to_string(c) + " → #" + std::to_string(a) + " → #" + std::to_string(bb) + " → #" + std::to_string(c);
  // The reason must show the full loop from the refused card back to itself, "#3 → #1 → #2 → #3"
  // for ids 1 to 3.
  EXPECT_NE(s(r, "reason").find(chain), std::string::npos) << r.dump();
  EXPECT_NE(s(r, "reason").find("순환"), std::string::npos);
  EXPECT_EQ(f.row(c)["depends_on"], 0);
  // The shortest loop: a already waits on bb, so the reverse link is refused.
  EXPECT_EQ(f.cards->set_depends(bb, Json(a))["ok"], false);
  // Removing a link is always possible.
  EXPECT_EQ(f.cards->set_depends(bb, Json(0)), (Json{{"ok", true}, {"depends_on", 0}}));
  // The same link that was refused above. With bb released, the chain c → a → bb now ends there
  // and closes no loop.
  EXPECT_EQ(f.cards->set_depends(c, Json(a)), (Json{{"ok", true}, {"depends_on", a}}));
}

TEST(CardDepends, UnknownAndForeignCardsAreNotFound) {
  BoardFixture f;
  long long foreign = f.card({{"workdir", f.other_wd.string()}});
  const Json nf{{"ok", false}, {"reason", "not found"}};
  EXPECT_EQ(f.cards->set_depends(foreign, Json(1)), nf);
  // The id 0 stands for no card in the link columns, so it is not found as a card either.
  EXPECT_EQ(f.cards->set_depends(0, Json(1)), nf);
  EXPECT_EQ(f.row(foreign)["depends_on"], 0);
}

TEST(CardTaskAndRename, ChangeOnlyTheFoldersCards) {
  BoardFixture f;
  long long id = f.card({{"title", "old"}});
  long long foreign = f.card({{"title", "theirs"}, {"workdir", f.other_wd.string()}});
  long long t = f.task("T", f.wd);
  long long ft = f.task("FT", f.other_wd);
  // Separates the task's creation time from the moment it is touched, so the updated_at check
  // below can fail.
  f.clock.advance(60);
  EXPECT_EQ(f.cards->set_task(id, Json(t)), (Json{{"ok", true}}));
  EXPECT_EQ(f.row(id)["task_id"], t);
  EXPECT_DOUBLE_EQ(f.row(t, "tasks")["updated_at"].get<double>(), f.clock.now());
  EXPECT_EQ(f.cards->set_task(id, Json(ft)), (Json{{"ok", false}, {"reason", "task not found"}}));
  // Zero detaches the card and skips the demand that the task exist in the folder.
  EXPECT_EQ(f.cards->set_task(id, Json(0)), (Json{{"ok", true}}));
  EXPECT_EQ(f.row(id)["task_id"], 0);
  EXPECT_EQ(f.cards->set_task(foreign, Json(t))["reason"], "not found");

  EXPECT_EQ(f.cards->rename(id, "  새 이름  "), (Json{{"ok", true}, {"title", "새 이름"}}));
  // A blank name is refused with an empty title in place of a reason, and the stored title stays
  // as it was.
  EXPECT_EQ(f.cards->rename(id, "   "), (Json{{"ok", false}, {"title", ""}}));
  EXPECT_EQ(s(f.row(id), "title"), "새 이름");
  Json r = f.cards->rename(id, std::string(200, 'y'));
  // The same cap of 120 characters as for a title given at creation; the reply carries the
  // shortened title.
  EXPECT_EQ(text::length(s(r, "title")), 120u);
  EXPECT_EQ(f.cards->rename(foreign, "mine now")["reason"], "not found");
  EXPECT_EQ(s(f.row(foreign), "title"), "theirs");
}

// ---- leaving the board

TEST(CardRemove, DoneCardsAreDeletedOrArchivedAndTheirSessionHidden) {
  BoardFixture f;
  long long plain = f.card({{"status", "done"}, {"session_id", "S-plain"}});
  // A non-zero task or schedule id is enough for the card to be archived instead of deleted; the
  // test creates neither task 3 nor schedule 2.
  long long of_task = f.card({{"status", "done"}, {"task_id", 3}, {"session_id", "S-task"}});
  long long of_sched = f.card({{"status", "done"}, {"sched_id", 2}});
  long long review = f.card({{"status", "review"}});
  long long foreign = f.card({{"status", "done"}, {"workdir", f.other_wd.string()}});
  EXPECT_EQ(f.cards->remove(plain), (Json{{"ok", true}}));
  EXPECT_TRUE(f.row(plain).is_null());
  EXPECT_EQ(f.cards->remove(of_task), (Json{{"ok", true}}));
  EXPECT_EQ(f.row(of_task)["archived"], 1);
  EXPECT_EQ(f.cards->remove(of_sched), (Json{{"ok", true}}));
  EXPECT_EQ(f.row(of_sched)["archived"], 1);
  // Only done cards can be removed this way; purge takes cards in other statuses too.
  EXPECT_EQ(f.cards->remove(review), (Json{{"ok", false}}));
  EXPECT_EQ(f.cards->remove(foreign), (Json{{"ok", false}}));
  EXPECT_FALSE(f.row(foreign).is_null());
  // The sessions are hidden whether the card was deleted or archived, and the scheduled card,
  // seeded without a session, adds no entry.
  EXPECT_EQ(f.settings->runtime().hidden_sessions, (std::set<std::string>{"S-plain", "S-task"}));
  EXPECT_EQ(f.cards->list().size(), 1u);  // only the review card is left
}

TEST(CardPurge, DeletesAnyCardOfTheFolderAndStopsItsRun) {
  BoardFixture f;
  long long run = f.card({{"status", "running"}, {"session_id", "S-run"}});
  // Done, archived and tied to a schedule: remove would keep such a card, whereas purge has to
  // accept it.
  long long archived = f.card({{"status", "done"}, {"archived", 1}, {"sched_id", 4}});
  long long foreign = f.card({{"status", "running"}, {"workdir", f.other_wd.string()}});
  EXPECT_EQ(f.cards->purge(run), (Json{{"ok", true}}));
  EXPECT_TRUE(f.row(run).is_null());
  EXPECT_EQ(f.killed, std::vector<long long>{run});
  // The run's outcome then finds no card and records nothing.
  f.store->finish(run, "done", "late", 1.0, "S-run");
  EXPECT_TRUE(f.row(run).is_null());
  EXPECT_EQ(f.cards->purge(archived), (Json{{"ok", true}}));
  EXPECT_EQ(f.cards->purge(foreign), (Json{{"ok", false}}));
  EXPECT_EQ(f.cards->purge(55555), (Json{{"ok", false}}));
  EXPECT_FALSE(f.row(foreign).is_null());
  // The kill is requested for every card purged, even one that was not running, and not for the
  // refused calls.
  EXPECT_EQ(f.killed, (std::vector<long long>{run, archived}));
  EXPECT_EQ(f.settings->runtime().hidden_sessions, std::set<std::string>{"S-run"});
}

TEST(CardClearDone, DeletesPlainArchivesKeptAndHidesListedSessions) {
  BoardFixture f;
  long long plain = f.card({{"status", "done"}, {"session_id", "S1"}});
  long long of_task = f.card({{"status", "done"}, {"task_id", 1}, {"session_id", "S2"}});
  long long of_sched = f.card({{"status", "done"}, {"sched_id", 1}});
  long long review = f.card({{"status", "review"}, {"session_id", "S3"}});
  long long foreign = f.card({{"status", "done"}, {"workdir", f.other_wd.string()}});
  // Hidden beforehand so that the count below can show that sessions already hidden are not
  // counted again.
  f.settings->hide_sessions({"old"});
  f.listed = {"L1", "S1", "old"};
  Json r = f.cards->clear_done();
  // S1 belongs to a done card and is also listed, but counts once. Only the plain card counts as
  // deleted; the two archived ones appear in neither number.
  EXPECT_EQ(r, (Json{{"ok", true}, {"deleted", 1}, {"hidden", 3}}));  // S1, S2, L1 are new
  EXPECT_TRUE(f.row(plain).is_null());
  EXPECT_EQ(f.row(of_task)["archived"], 1);
  EXPECT_EQ(f.row(of_sched)["archived"], 1);
  EXPECT_EQ(s(f.row(review), "status"), "review");
  EXPECT_FALSE(f.row(foreign).is_null());
  // S3 stays out of the set because its card is still in review and the listing does not name it.
  EXPECT_EQ(f.settings->runtime().hidden_sessions, (std::set<std::string>{"L1", "S1", "S2", "old"}));
  // A second call finds nothing left to do: archived cards are not processed again and the listed
  // sessions are already hidden.
  EXPECT_EQ(f.cards->clear_done(), (Json{{"ok", true}, {"deleted", 0}, {"hidden", 0}}));
}

// ---- compaction

TEST(CardCompact, WritesTheSnapshotThenQueuesCompactKeepingTheQuestion) {
  BoardFixture f;
  long long id = f.card({{"status", "review"}, {"session_id", "S"}, {"question", "어느 쪽?"}, {"title", "보고서"}});
  // The messages cover the cases of the snapshot: text to trim, a blank message that is left out,
  // a named speaker, and one without a name, which gets the heading "Claude".
  f.convo = Json::array({Json{{"role", "user"}, {"text", " 보고서를 써줘 \n"}, {"name", "나"}},
                         Json{{"role", "assistant"}, {"text", "   "}, {"name", "Claude"}},
                         Json{{"role", "assistant"}, {"text", "초안입니다."}, {"name", "작가"}},
                         Json{{"role", "assistant"}, {"text", "어느 쪽?"}}});
  Json r = f.cards->compact(id);
  const std::string rel = "진행상황/카드" + std::to_string(id) + ".md";
  // The reply gives the path relative to the working folder, the same form the file's own text
  // uses after the @ sign.
  EXPECT_EQ(r, (Json{{"ok", true}, {"saved", rel}}));
  const std::string want =
      "# 진행상황 백업 — 보고서 (카드 #" + std::to_string(id) +
      ")\n\n> 대화 압축 직전 자동 저장본입니다. 압축 후 흐름이 끊긴 것 같으면 이 파일을 claude에게 "
      "읽혀(@진행상황/카드" +
      std::to_string(id) +
      ".md) 이어가게 하세요.\n\n## 나\n보고서를 써줘\n\n## 작가\n초안입니다.\n\n## Claude\n어느 쪽?\n";
  EXPECT_EQ(testkit::read_file(f.wd / rel), want);
  Json c = f.row(id);
  EXPECT_EQ(s(c, "status"), "todo");
  EXPECT_EQ(s(c, "resume_sid"), "S");
  EXPECT_EQ(s(c, "resume_input"), "/compact");
  // An answer clears the question; compaction keeps it, because the user has still not replied to
  // it.
  EXPECT_EQ(s(c, "question"), "어느 쪽?");
}

TEST(CardCompact, RefusedWithoutSessionOrWhileWorkingAndGoesOnWhenTheSnapshotFails) {
  BoardFixture f;
  long long nosid = f.card({{"status", "done"}});
  long long run = f.card({{"status", "running"}, {"session_id", "S"}});
  long long foreign = f.card({{"status", "done"}, {"session_id", "S"}, {"workdir", f.other_wd.string()}});
  EXPECT_EQ(f.cards->compact(nosid), (Json{{"ok", false}}));
  EXPECT_EQ(f.cards->compact(run), (Json{{"ok", false}}));
  EXPECT_EQ(f.cards->compact(foreign), (Json{{"ok", false}}));
  EXPECT_EQ(s(f.row(run), "status"), "running");

  // A file where the snapshot folder should be: the snapshot fails, the compaction not.
  testkit::write_file(f.wd / "진행상황", "in the way");
  long long id = f.card({{"status", "error"}, {"session_id", "S"}, {"title", ""}});
  // An empty saved path is the only sign that no snapshot was written; ok stays true and /compact
  // is queued all the same.
  EXPECT_EQ(f.cards->compact(id), (Json{{"ok", true}, {"saved", ""}}));
  EXPECT_EQ(s(f.row(id), "resume_input"), "/compact");
}

TEST(Snapshot, UntitledCardAndEmptyConversation) {
  // Without a title the heading falls back to the card number, and an empty conversation ends the
  // text after the note with no speaker sections.
  EXPECT_EQ(b::snapshot_text("", 7, Json::array()),
            "# 진행상황 백업 — 카드 7 (카드 #7)\n\n> 대화 압축 직전 자동 저장본입니다. 압축 후 흐름이 끊긴 것 같으면 "
            "이 파일을 "
            "claude에게 읽혀(@진행상황/카드7.md) 이어가게 하세요.\n");
  // A title holding the template's own markers is written as it is.
  EXPECT_NE(b::snapshot_text("%s %lld", 3, Json::array()).find("— %s %lld (카드 #3)"), std::string::npos);
}

