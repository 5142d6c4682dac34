// The card's state machine as a table: (from status, arrow, condition) → to status, or
// refused with the row exactly as it was.
#include "foundation/card_states.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "testlib.hpp"

using namespace mossdeck;
namespace cs = mossdeck::card_states;
using testkit::TempDir;

namespace {

// Differs from the 1000 of the board's clock, so a column holding 4242 shows that the arrow wrote
// the time it was given and did not read the clock.
constexpr double NOW = 4242;
const std::string HERE = "/here";
const std::string THERE = "/there";
constexpr long long SELF = -1;  //!< in `depends_on`: the card's own id
// The text a stop leaves in the question column; the finish cases reuse it to build a card that
// was stopped first.
constexpr const char* QUESTION = "정지됨";
constexpr const char* FORCED = "완료 처리";
constexpr const char* CONTINUE = "계속";
// What the automatic resume sends to the session. It differs from CONTINUE, so the table can tell
// the two kinds of resume apart.
constexpr const char* RESUME_PROMPT = "결과를 받아 마무리";
// With a cap of 2, cards that have resumed 0 or 1 times may do so again, and one already at 2 is
// refused.
constexpr long long CAP = 2;

//! One database; each case runs in a transaction of its own that is rolled back, since
//! some arrows touch every card.
struct Board {
  // The order of the members matters: the store is built from the folder and the clock, so both
  // must come before it, and it is destroyed before them.
  TempDir dir;
  ManualClock clock{1000};
  Store store{dir / "console.db", clock};
  Board() { store.init_db(HERE); }
};

// Writes the row directly instead of going through the arrows, so a case can start in any status.
// Title, prompt and folder are filled in when the case does not give them.
long long add(Db& db, const std::string& status, Json cols) {
  cols["status"] = status;
  // A missing column gets its own name as its value, so a card without a title is called "title".
  for (const char* k : {"title", "prompt"})
    if (!cols.contains(k)) cols[k] = k;
  if (!cols.contains("workdir")) cols["workdir"] = HERE;
  std::string names, marks;
  std::vector<Json> vals;
  // Builds two lists in step, such as "status, title" and "?, ?". The values are bound, but the
  // keys become part of the statement and must be real column names.
  for (auto& [k, v] : cols.items()) {
    names += (names.empty() ? "" : ", ") + k;
    marks += marks.empty() ? "?" : ", ?";
    vals.push_back(v);
  }
  db.run("INSERT INTO cards (" + names + ") VALUES (" + marks + ")", vals);
  long long id = db.last_id();
  // A card's own id is known only after the insert, so the SELF marker is stored first and
  // replaced here.
  if (cols.value("depends_on", 0LL) == SELF) db.run("UPDATE cards SET depends_on=id WHERE id=?", {id});
  return id;
}

// Gives a null Json for a missing row. It takes the open Db rather than the store, so it can read
// inside the case's transaction and see what has not been committed.
Json row(Db& db, long long id) { return db.one("SELECT * FROM cards WHERE id=?", {id}).value_or(Json()); }

//! Thrown to roll a case back.
struct Rollback {};

using Arrow = std::function<bool(Db&, long long id)>;

//! The card this one depends on, made first.
struct Dep {
  std::string status, folder;
};

// The expected result has two forms. With a target status, that status and the columns in `after`
// are checked; with an empty one, `after` plays no part and the whole row must be unchanged.
struct Case {
  std::string name;
  std::string from;
  Json cols;               //!< further columns of the card
  std::optional<Dep> dep;  //!< a card it waits on
  Arrow arrow;
  std::string to;          //!< "" when the arrow is refused
  Json after = Json::object();  //!< columns the arrow sets, when taken
};

//! A pick with room for every card; the arrow is taken when the case's card is claimed.
Arrow claim() {
  // The 9999 slots keep the limit from ever being the reason for a refusal, so a card that is not
  // claimed was stopped by its status, folder or dependency.
  return [](Db& db, long long id) {
    auto ids = cs::claim(db, HERE, 9999, NOW);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
}
// The arrow factories capture by value because the returned function runs long after their
// parameters are gone. An empty `sid` stands for a run that reported no session, in which case the
// card keeps the one it had.
Arrow finish(const std::string& status, const std::string& sid = "S2") {
  return [=](Db& db, long long id) { return cs::finish_run(db, id, {status, "결과", 0.5, sid, "질문?"}, NOW); };
}
// The cap is fixed here, so a case steers the guard through the bg_resumes column of its card.
Arrow bg_resume(const std::string& sid = "S2") {
  return [=](Db& db, long long id) { return cs::bg_resume(db, id, sid, "위임함", RESUME_PROMPT, CAP, NOW); };
}
Arrow requeue() {
  return [](Db& db, long long id) { return cs::requeue_message(db, id); };
}
// Ignores the id, because this arrow works on every card at once and answers with a count. A count
// above zero means the case's own card only because each case is rolled back before the next.
Arrow repair() {
  return [](Db& db, long long) { return cs::repair_interrupted(db, NOW) > 0; };
}
Arrow retire() {
  return [](Db& db, long long) { return cs::retire_backlog(db, NOW) > 0; };
}
Arrow stop(const std::string& folder = HERE) {
  return [=](Db& db, long long id) { return cs::stop(db, id, folder, QUESTION, NOW); };
}
// Folds three outcomes into taken or refused. ForceDoneTellsMissingFromAlreadyDone below checks
// which kind of refusal it was.
Arrow force_done(const std::string& folder = HERE) {
  return [=](Db& db, long long id) { return cs::force_done(db, id, folder, FORCED, NOW) == cs::ForceDone::done; };
}
Arrow park(const std::string& folder = HERE) {
  return [=](Db& db, long long id) { return cs::park(db, id, folder); };
}
Arrow unpark() {
  return [](Db& db, long long id) { return cs::unpark(db, id, HERE); };
}
// An empty answer is passed on as it is; whether CONTINUE replaces it depends on the status. A
// failed card with a session continues, while a card in review or done refuses. In the last
// argument the first entry ends up in the model column.
Arrow resume(const std::string& answer, const std::string& folder = HERE) {
  return [=](Db& db, long long id) { return cs::resume_session(db, id, folder, answer, CONTINUE, {"opus", "", ""}); };
}
// Takes no session and no answer, since it starts the card over. The second entry of the last
// argument ends up in permmode.
Arrow retry() {
  return [](Db& db, long long id) { return cs::retry_fresh(db, id, HERE, {"", "full", ""}); };
}
// The caller names the session it means to compact. When the card has moved on to S2 in the
// meantime, a request for S1 is refused.
Arrow compact(const std::string& sid = "S1") {
  return [=](Db& db, long long id) { return cs::queue_compact(db, id, HERE, sid, "/compact"); };
}
Arrow note_session() {
  return [](Db& db, long long id) { return cs::note_session(db, id, "S-new"); };
}
Arrow queue_message() {
  return [](Db& db, long long id) { return cs::queue_message(db, id, HERE, "또 하나"); };
}

// The least a card needs to be resumed. Cases that pass {} instead show the refusal when there is
// no session.
const Json SESSION{{"session_id", "S1"}};
// A session plus a waiting message: requeue needs both, and the cases that drop one of them are
// refused.
const Json QUEUED{{"session_id", "S1"}, {"pending_input", "이것도"}};
// Fills question, goal and the waiting message, so that an answer can be seen to clear all three.
const Json ASKED{{"session_id", "S1"}, {"question", "어느 쪽?"}, {"goal", "G"}, {"pending_input", "old"}};

}  // namespace

TEST(CardStates, EveryArrowWithItsGuard) {
  // What an answer leaves behind from review, done and error alike. The old question, goal and
  // waiting message are emptied. Contrast retry, which clears the question but keeps the goal and
  // the waiting message.
  const Json resumed{{"resume_sid", "S1"}, {"resume_input", "네"}, {"question", ""}, {"goal", ""},
                     {"pending_input", ""}, {"model", "opus"}};
  // A row reads: name, starting status, further columns, dependency, arrow, target status,
  // expected columns; members left out at the end keep their defaults. Cost is worth tracing:
  // "finish done" starts at 1.0 and the run adds 0.5, so 1.5 is expected, while bg_resume leaves
  // 1.0 alone. For a new arrow, add the statuses that must refuse it as well as those that allow
  // it, since a refusal also checks that nothing was written.
  const Case cases[] = {
      // claim: only todo cards of the folder whose dependency is done.
      {"claim", "todo", {}, {}, claim(), "running", {{"started_at", NOW}}},
      {"claim, dependency done", "todo", {}, Dep{"done", HERE}, claim(), "running"},
      {"claim, dependency failed", "todo", {}, Dep{"error", HERE}, claim(), ""},
      {"claim, dependency still running", "todo", {}, Dep{"running", HERE}, claim(), ""},
      {"claim, dependency waiting", "todo", {}, Dep{"todo", HERE}, claim(), ""},
      {"claim, dependency of another folder", "todo", {}, Dep{"todo", THERE}, claim(), "running"},
      {"claim, dependency gone", "todo", {{"depends_on", 9999}}, {}, claim(), "running"},
      {"claim, waits on itself", "todo", {{"depends_on", SELF}}, {}, claim(), ""},
      {"claim, another folder", "todo", {{"workdir", THERE}}, {}, claim(), ""},
      {"claim, running", "running", {}, {}, claim(), ""},
      {"claim, backlog", "backlog", {}, {}, claim(), ""},
      {"claim, review", "review", {}, {}, claim(), ""},
      {"claim, done", "done", {}, {}, claim(), ""},
      {"claim, error", "error", {}, {}, claim(), ""},

      // finish: only while running, so a stop or force-done that came first wins.
      {"finish done", "running", {{"session_id", "S1"}, {"resume_sid", "S1"}, {"resume_input", "x"}, {"cost", 1.0}},
       {}, finish("done"), "done",
       {{"result", "결과"}, {"cost", 1.5}, {"session_id", "S2"}, {"question", "질문?"}, {"resume_sid", ""},
        {"resume_input", ""}, {"finished_at", NOW}}},
      {"finish review, no session id keeps the card's", "running", SESSION, {}, finish("review", ""), "review",
       {{"session_id", "S1"}}},
      {"finish error", "running", {}, {}, finish("error"), "error"},
      {"finish after a stop", "review", {{"question", QUESTION}}, {}, finish("done"), ""},
      {"finish after force-done", "done", {}, {}, finish("error"), ""},
      {"finish after an answer", "todo", {}, {}, finish("done"), ""},
      {"finish with a status no run ends in", "running", {}, {}, finish("todo"), ""},

      // the automatic resume after a background delegation
      {"bg_resume", "running", {{"cost", 1.0}}, {}, bg_resume(), "todo",
       {{"result", "위임함"}, {"session_id", "S2"}, {"resume_sid", "S2"}, {"resume_input", RESUME_PROMPT},
        {"bg_resumes", 1}, {"finished_at", NOW}, {"cost", 1.0}}},
      {"bg_resume, second", "running", {{"bg_resumes", 1}}, {}, bg_resume(), "todo", {{"bg_resumes", 2}}},
      {"bg_resume, cap reached", "running", {{"bg_resumes", CAP}}, {}, bg_resume(), ""},
      {"bg_resume, no session id", "running", {}, {}, bg_resume(""), ""},
      {"bg_resume, stopped meanwhile", "review", {}, {}, bg_resume(), ""},

      // a message queued during the run continues the session, whatever the run recorded
      {"requeue after the outcome", "done", QUEUED, {}, requeue(), "todo",
       {{"resume_sid", "S1"}, {"resume_input", "이것도"}, {"pending_input", ""}}},
      {"requeue after a stop", "review", QUEUED, {}, requeue(), "todo", {{"resume_input", "이것도"}}},
      {"requeue after a failure", "error", QUEUED, {}, requeue(), "todo"},
      {"requeue while running", "running", QUEUED, {}, requeue(), ""},
      {"requeue without a session", "review", {{"pending_input", "이것도"}}, {}, requeue(), ""},
      {"requeue without a message", "review", SESSION, {}, requeue(), ""},

      // start-up: no run survives a restart; parked cards become tasks
      {"repair", "running", {}, {}, repair(), "error", {{"result", INTERRUPTED_TEXT}, {"finished_at", NOW}}},
      {"repair keeps a result", "running", {{"result", "partial"}}, {}, repair(), "error", {{"result", "partial"}}},
      {"repair, todo", "todo", {}, {}, repair(), ""},
      {"repair, review", "review", {}, {}, repair(), ""},
      {"retire", "backlog", {}, {}, retire(), "backlog", {{"archived", 1}}},
      {"retire, archived already", "backlog", {{"archived", 1}}, {}, retire(), ""},
      {"retire, todo", "todo", {}, {}, retire(), ""},

      // stop: a running card of the folder
      {"stop", "running", {}, {}, stop(), "review", {{"question", QUESTION}, {"finished_at", NOW}}},
      {"stop, another folder", "running", {}, {}, stop(THERE), ""},
      {"stop, todo", "todo", {}, {}, stop(), ""},
      {"stop, review", "review", {}, {}, stop(), ""},

      // force-done: whatever the status, once
      {"force_done, running", "running", {}, {}, force_done(), "done", {{"result", FORCED}, {"finished_at", NOW}}},
      {"force_done keeps a result", "error", {{"result", "boom"}}, {}, force_done(), "done", {{"result", "boom"}}},
      {"force_done, todo", "todo", {}, {}, force_done(), "done"},
      {"force_done, backlog", "backlog", {}, {}, force_done(), "done"},
      {"force_done, review", "review", {}, {}, force_done(), "done"},
      {"force_done, done", "done", {{"finished_at", 5.0}}, {}, force_done(), ""},
      {"force_done, another folder", "running", {}, {}, force_done(THERE), ""},

      // todo ↔ backlog only
      {"park", "todo", {}, {}, park(), "backlog"},
      {"park, backlog", "backlog", {}, {}, park(), ""},
      {"park, done", "done", {}, {}, park(), ""},
      {"park, another folder", "todo", {}, {}, park(THERE), ""},
      {"unpark", "backlog", {}, {}, unpark(), "todo"},
      {"unpark, todo", "todo", {}, {}, unpark(), ""},
      {"unpark, error", "error", {}, {}, unpark(), ""},

      // the review loop: resume the session, or retry a failure that had none
      {"answer a question", "review", ASKED, {}, resume("네"), "todo", resumed},
      {"answer a finished card", "done", ASKED, {}, resume("네"), "todo", resumed},
      {"answer a failure", "error", ASKED, {}, resume("네"), "todo", resumed},
      {"continue a failure", "error", SESSION, {}, resume(""), "todo", {{"resume_input", CONTINUE}}},
      {"empty answer to a question", "review", SESSION, {}, resume(""), ""},
      {"empty answer to a finished card", "done", SESSION, {}, resume(""), ""},
      {"answer without a session", "review", {}, {}, resume("네"), ""},
      {"answer a failure without a session", "error", {}, {}, resume("네"), ""},
      {"answer, running", "running", SESSION, {}, resume("네"), ""},
      {"answer, todo", "todo", SESSION, {}, resume("네"), ""},
      {"answer, backlog", "backlog", SESSION, {}, resume("네"), ""},
      {"answer, another folder", "review", SESSION, {}, resume("네", THERE), ""},
      {"retry", "error", {{"question", "Q"}, {"goal", "G"}, {"pending_input", "old"}}, {}, retry(), "todo",
       {{"resume_sid", ""}, {"resume_input", ""}, {"question", ""}, {"goal", "G"}, {"pending_input", "old"},
        {"permmode", "full"}}},
      {"retry with a session", "error", SESSION, {}, retry(), ""},
      {"retry, review", "review", {}, {}, retry(), ""},
      {"retry, done", "done", {}, {}, retry(), ""},

      // compaction of the session the card had when it was asked for
      {"compact", "review", {{"session_id", "S1"}, {"question", "Q"}}, {}, compact(), "todo",
       {{"resume_sid", "S1"}, {"resume_input", "/compact"}, {"question", "Q"}}},
      {"compact, error", "error", SESSION, {}, compact(), "todo"},
      {"compact, done", "done", SESSION, {}, compact(), "todo"},
      {"compact, session changed meanwhile", "review", {{"session_id", "S2"}}, {}, compact(), ""},
      {"compact, running", "running", SESSION, {}, compact(), ""},
      {"compact, todo", "todo", SESSION, {}, compact(), ""},

      // writes on a running card that keep its status
      {"session id of a running card", "running", {}, {}, note_session(), "running", {{"session_id", "S-new"}}},
      {"session id after a stop", "review", SESSION, {}, note_session(), ""},
      {"message for a running card", "running", {}, {}, queue_message(), "running", {{"pending_input", "또 하나"}}},
      {"message for a stopped card", "review", {}, {}, queue_message(), ""},
  };
  Board b;
  for (const auto& c : cases) {
    try {
      b.store.with([&](Db& db) {
        // The cases are const, so the dependency's id goes into a copy.
        Json cols = c.cols;
        // The dependency is inserted first because its id has to be known when the waiting card is
        // written.
        if (c.dep) cols["depends_on"] = add(db, c.dep->status, Json{{"workdir", c.dep->folder}});
        long long id = add(db, c.from, cols);
        // Taken after the inserts, so the comparison covers the arrow alone and not the set-up.
        const Json before = row(db, id);
        bool taken = c.arrow(db, id);
        const Json after = row(db, id);
        // The arrow's answer is checked apart from the row, so one that writes but reports a
        // refusal fails, and so does the reverse.
        EXPECT_EQ(taken, !c.to.empty()) << c.name;
        if (c.to.empty()) {
          EXPECT_EQ(after, before) << c.name << ": a refused arrow changes nothing";
        } else {
          EXPECT_EQ(after["status"], c.to) << c.name;
          // Only the listed columns are compared. A taken arrow that changes another column goes
          // unnoticed unless the case names it.
          for (const auto& [k, v] : c.after.items()) EXPECT_EQ(after[k], v) << c.name << ": " << k;
        }
        // Leaves the transaction by exception so that the store undoes it. Without this, later
        // repair, retire and claim cases would meet the cards of earlier ones. A failed EXPECT
        // does not return, so the throw is still reached.
        throw Rollback{};
      });
    } catch (const Rollback&) {
    }
  }
}

TEST(CardStates, ForceDoneTellsMissingFromAlreadyDone) {
  Board b;
  b.store.with([&](Db& db) {
    long long done = add(db, "done", {});
    long long there = add(db, "todo", {{"workdir", THERE}});
    EXPECT_EQ(cs::force_done(db, done, HERE, FORCED, NOW), cs::ForceDone::already_done);
    // A card of another folder is reported as missing, exactly like the id 9999 that does not
    // exist. The caller cannot tell the two apart.
    EXPECT_EQ(cs::force_done(db, there, HERE, FORCED, NOW), cs::ForceDone::missing);
    EXPECT_EQ(cs::force_done(db, 9999, HERE, FORCED, NOW), cs::ForceDone::missing);
  });
}

TEST(CardStates, RetiredBacklogBecomesOneTaskEachAndStartUpArrowsCountTheirCards) {
  Board b;
  b.store.with([&](Db& db) {
    long long named = add(db, "backlog", {{"title", "나중에"}, {"prompt", "할 일"}});
    add(db, "backlog", {{"title", ""}});
    add(db, "backlog", {{"archived", 1}});
    add(db, "running", {});
    add(db, "running", {{"workdir", THERE}});
    add(db, "todo", {});
    // Two and not three, because the card that was archived beforehand is passed over.
    EXPECT_EQ(cs::retire_backlog(db, NOW), 2);
    EXPECT_EQ(cs::repair_interrupted(db, NOW), 2) << "every folder's running cards";
    auto tasks = db.query("SELECT title, detail, status, created_at, updated_at, workdir FROM tasks ORDER BY id");
    ASSERT_EQ(tasks.size(), 2u);
    // The card's prompt becomes the task's detail, and both times are the moment of retiring, not
    // those of the card.
    EXPECT_EQ(tasks[0], (Json{{"title", "나중에"}, {"detail", "할 일"}, {"status", "active"}, {"created_at", NOW},
                              {"updated_at", NOW}, {"workdir", HERE}}));
    // An empty title is replaced by the shared placeholder text, so the task still has something
    // to show.
    EXPECT_EQ(tasks[1]["title"], std::string(UNTITLED_TASK));
    // Retiring archives the card, and archived cards are skipped; that is what makes repeated
    // starts harmless.
    EXPECT_EQ(cs::retire_backlog(db, NOW), 0) << "a second start makes no second task";
    EXPECT_EQ(db.query("SELECT id FROM tasks").size(), 2u);
    // The status stays backlog: a retired card is told apart by its archived flag alone.
    EXPECT_EQ(row(db, named)["status"], "backlog");
  });
}

// A restart from another folder (the fallback folder is where the server was launched)
// files a parked card's task in the card's own folder, where its user looks for it.
TEST(CardStates, RetiredBacklogTaskStaysInTheCardsOwnFolderWhenStartedElsewhere) {
  TempDir dir;
  ManualClock clock{1000};
  long long parked = 0;
  {
    // The inner scope closes the first store before the same database file is opened again, as in
    // a real restart. Only the id in `parked` is carried across.
    Store first{dir / "console.db", clock};
    first.init_db(HERE);
    first.with([&](Db& db) {
      parked = add(db, "backlog", {{"title", "저쪽 일"}, {"workdir", THERE}});
      add(db, "backlog", {{"title", "이쪽 일"}});
    });
  }
  Store again{dir / "console.db", clock};
  // The test never calls retire_backlog itself, so the tasks found below were made while init_db
  // ran, with a folder that neither card belongs to.
  again.init_db("/launched/from/here");
  again.with([&](Db& db) {
    auto tasks = db.query("SELECT title, workdir FROM tasks ORDER BY id");
    // Neither task carries the launch folder. Each has its card's, and the tasks come in the order
    // the cards were added.
    EXPECT_EQ(tasks, (std::vector<Json>{{{"title", "저쪽 일"}, {"workdir", THERE}}, {{"title", "이쪽 일"}, {"workdir", HERE}}}));
    EXPECT_EQ(row(db, parked)["archived"], 1);
  });
}

// Oldest first within the free slots; a waiting card takes no slot; a claimed card is
// not claimed again, so a tick and anything racing it never start a card twice.
TEST(CardStates, ClaimTakesTheOldestReadyCardsWithinTheSlots) {
  Board b;
  using Ids = std::vector<long long>;
  b.store.with([&](Db& db) {
    // A failed dependency never counts as done, so the card below stays blocked through all the
    // claims.
    long long blocker = add(db, "error", {});
    // Older than the three ready cards on purpose: if a blocked card used up a slot, the claim
    // with two slots would return a alone.
    long long waits = add(db, "todo", {{"depends_on", blocker}});
    long long a = add(db, "todo", {}), bb = add(db, "todo", {}), c = add(db, "todo", {});
    add(db, "todo", {{"workdir", THERE}});
    EXPECT_EQ(cs::claim(db, HERE, 0, NOW), Ids{});
    // A negative number of slots must behave like none; it must not be read as having no limit.
    EXPECT_EQ(cs::claim(db, HERE, -3, NOW), Ids{});
    EXPECT_EQ(cs::claim(db, HERE, 2, NOW), (Ids{a, bb}));
    // Room for everything, yet just c is left: a and bb are running, one card is blocked and one
    // belongs to THERE. The later time shows afterwards which call claimed which card.
    EXPECT_EQ(cs::claim(db, HERE, 9999, NOW + 1), Ids{c});
    EXPECT_EQ(cs::claim(db, HERE, 9999, NOW + 2), Ids{});
    EXPECT_TRUE(cs::is_running(db, a));
    EXPECT_FALSE(cs::is_running(db, waits));
    EXPECT_EQ(row(db, a)["started_at"], NOW);
    // Claiming c at NOW + 1 did not touch the start time of a, which still holds NOW.
    EXPECT_EQ(row(db, c)["started_at"], NOW + 1);
  });
}

// A stopped run can still be ending when the card, answered meanwhile, is claimed again:
// what the first run writes late must not land on the second run.
TEST(CardStates, ALateRunWritesNothingOverTheNextRunOfItsCard) {
  Board b;
  b.store.with([&](Db& db) {
    long long id = add(db, "todo", {{"session_id", "S1"}});
    // ASSERT rather than EXPECT, because the steps below mean nothing if the card is not running.
    ASSERT_EQ(cs::claim(db, HERE, 1, NOW), std::vector<long long>{id});
    // Read right after the claim, this number identifies the run. A caller keeps it and passes it
    // with its later writes.
    const long long first = cs::run_seq(db, id);
    // Stop, answer and claim bring the card back to running. From its status alone, the first run
    // could not see that it had been replaced.
    ASSERT_TRUE(cs::stop(db, id, HERE, QUESTION, NOW));
    ASSERT_TRUE(cs::resume_session(db, id, HERE, CONTINUE, CONTINUE, {}));
    ASSERT_EQ(cs::claim(db, HERE, 1, NOW + 1), std::vector<long long>{id});
    const long long second = cs::run_seq(db, id);
    EXPECT_GT(second, first);

    // The card is running, but not this run, so asking with the old number gives false.
    EXPECT_FALSE(cs::is_running(db, id, first));
    EXPECT_FALSE(cs::note_session(db, id, "S-late", first));
    // The card has not been resumed automatically before and a session id is given, so neither the
    // cap nor a missing session explains the refusal; the old run number does.
    EXPECT_FALSE(cs::bg_resume(db, id, "S-late", "위임함", RESUME_PROMPT, CAP, NOW + 2, first));
    // The last member of the outcome is the run number. The cases in the table leave it out and
    // are judged by status alone.
    EXPECT_FALSE(cs::finish_run(db, id, {"error", "늦은 결과", 0.5, "S-late", "", first}, NOW + 2));
    Json r = row(db, id);
    EXPECT_EQ(r["status"], "running");
    EXPECT_EQ(r["session_id"], "S1");
    // Still 0, so the 0.5 of the late run was not added either.
    EXPECT_EQ(r["cost"], 0);

    EXPECT_TRUE(cs::is_running(db, id, second));
    // The counterpart to the refusals above: the same call with the current number goes through,
    // so the guard turns away the old run and not the card.
    EXPECT_TRUE(cs::finish_run(db, id, {"done", "새 결과", 0.25, "S2", "", second}, NOW + 3));
    EXPECT_EQ(row(db, id)["result"], "새 결과");
  });
}
