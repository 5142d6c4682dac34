#include "foundation/card_states.hpp"

#include "foundation/text.hpp"

#include <algorithm>

namespace mossdeck::card_states {

namespace {

//! The statuses a run's outcome may record.
bool is_outcome_status(const std::string& s) { return s == "done" || s == "review" || s == "error"; }

}  // namespace

// One statement for the whole pick: the guard is evaluated by SQLite for every waiting
// card at once, instead of one statement per card, which on a board with many waiting
// cards costs a multiple under the database lock on every tick. The dependency counts
// only when it names a card of the same folder; such a card must be done (a card that
// waits on itself therefore never starts).
std::vector<long long> claim(Db& db, const std::string& folder, long long slots, double now) {
  std::vector<long long> ids;
  if (slots <= 0) return ids;
  for (const auto& r : db.query(
           "UPDATE cards SET status='running', started_at=?, run_seq=COALESCE(run_seq,0)+1 WHERE id IN ("
           "SELECT id FROM cards WHERE workdir=? AND status='todo' "
           "AND NOT EXISTS (SELECT 1 FROM cards AS dep WHERE COALESCE(cards.depends_on,0)<>0 "
           "AND dep.id=cards.depends_on AND dep.workdir=cards.workdir AND dep.status IS NOT 'done') "
           "ORDER BY id LIMIT ?) RETURNING id",
           {now, folder, slots}))
    ids.push_back(text::to_int(r["id"]).value_or(0));
  // RETURNING names no order; ids grow with age, so ascending is oldest first.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A stop or force-done changes the status first; this one, conditioned on `running`, then
// finds nothing to overwrite.
bool finish_run(Db& db, long long id, const RunOutcome& o, double now) {
  if (!is_outcome_status(o.status)) return false;
  return db.run(
             "UPDATE cards SET status=?, result=?, cost=COALESCE(cost,0)+?, "
             "session_id=CASE WHEN ?<>'' THEN ? ELSE session_id END, question=?, resume_sid='', "
             "resume_input='', finished_at=? WHERE id=? AND status='running' AND (?=0 OR COALESCE(run_seq,0)=?)",
             {o.status, o.result, o.cost, o.session_id, o.session_id, o.question, now, id, o.run_seq, o.run_seq}) > 0;
}

bool bg_resume(Db& db, long long id, const std::string& session_id, const std::string& result,
               const std::string& prompt, long long cap, double now, long long run_seq) {
  return db.run(
             "UPDATE cards SET status='todo', result=?, session_id=?, resume_sid=?, resume_input=?, "
             "bg_resumes=COALESCE(bg_resumes,0)+1, finished_at=? "
             "WHERE id=? AND ?<>'' AND status='running' AND COALESCE(bg_resumes,0)<? "
             "AND (?=0 OR COALESCE(run_seq,0)=?)",
             {result, session_id, session_id, prompt, now, id, session_id, cap, run_seq, run_seq}) > 0;
}

// Whatever the ending run recorded, or did not record because the user came first: the
// message typed meanwhile continues the session.
bool requeue_message(Db& db, long long id) {
  return db.run(
             "UPDATE cards SET status='todo', resume_sid=session_id, resume_input=pending_input, "
             "pending_input='' WHERE id=? AND status IS NOT 'running' AND pending_input IS NOT NULL "
             "AND pending_input<>'' AND session_id IS NOT NULL AND session_id<>''",
             {id}) > 0;
}

long long repair_interrupted(Db& db, double now) {
  return db.run(
      "UPDATE cards SET status='error', finished_at=?, "
      "result=CASE WHEN result IS NULL OR result='' THEN ? ELSE result END WHERE status='running'",
      {now, INTERRUPTED_TEXT});
}

long long retire_backlog(Db& db, double now) {
  long long n = 0;
  for (const auto& c : db.query(
           "SELECT id, title, prompt, workdir FROM cards WHERE status='backlog' AND (archived IS NULL OR archived=0) "
           "ORDER BY id")) {
    std::string title = text::str(c, "title");
    // The task belongs to the card's own folder, where the user parked it; the start-up's
    // fallback folder may be wherever the server happened to be launched.
    db.run(
        "INSERT INTO tasks (title, detail, category_id, status, created_at, updated_at, workdir) "
        "VALUES (?, ?, 0, 'active', ?, ?, ?)",
        {title.empty() ? std::string(UNTITLED_TASK) : title, text::str(c, "prompt"), now, now, text::str(c, "workdir")});
    n += db.run("UPDATE cards SET archived=1 WHERE id=? AND status='backlog'", {c["id"]});
  }
  return n;
}

bool is_running(Db& db, long long id, long long run_seq) {
  return db.one("SELECT id FROM cards WHERE id=? AND status='running' AND (?=0 OR COALESCE(run_seq,0)=?)",
                {id, run_seq, run_seq})
      .has_value();
}

long long run_seq(Db& db, long long id) {
  auto r = db.one("SELECT COALESCE(run_seq,0) AS s FROM cards WHERE id=?", {id});
  return r ? text::to_int((*r)["s"]).value_or(0) : 0;
}

bool note_session(Db& db, long long id, const std::string& session_id, long long run_seq) {
  return db.run("UPDATE cards SET session_id=? WHERE id=? AND status='running' AND (?=0 OR COALESCE(run_seq,0)=?)",
                {session_id, id, run_seq, run_seq}) > 0;
}

bool stop(Db& db, long long id, const std::string& folder, const std::string& question, double now) {
  return db.run(
             "UPDATE cards SET status='review', finished_at=?, question=? WHERE id=? AND workdir=? "
             "AND status='running'",
             {now, question, id, folder}) > 0;
}

bool queue_message(Db& db, long long id, const std::string& folder, const std::string& text) {
  return db.run("UPDATE cards SET pending_input=? WHERE id=? AND workdir=? AND status='running'",
                {text, id, folder}) > 0;
}

ForceDone force_done(Db& db, long long id, const std::string& folder, const std::string& result_if_empty,
                     double now) {
  long long changed = db.run(
      "UPDATE cards SET status='done', finished_at=?, "
      "result=CASE WHEN result IS NULL OR result='' THEN ? ELSE result END "
      "WHERE id=? AND workdir=? AND status IS NOT 'done'",
      {now, result_if_empty, id, folder});
  if (changed > 0) return ForceDone::done;
  return db.one("SELECT id FROM cards WHERE id=? AND workdir=?", {id, folder}) ? ForceDone::already_done
                                                                                : ForceDone::missing;
}

bool park(Db& db, long long id, const std::string& folder) {
  return db.run("UPDATE cards SET status='backlog' WHERE id=? AND workdir=? AND status='todo'", {id, folder}) > 0;
}

bool unpark(Db& db, long long id, const std::string& folder) {
  return db.run("UPDATE cards SET status='todo' WHERE id=? AND workdir=? AND status='backlog'", {id, folder}) > 0;
}

// An empty answer to a failed card means "continue"; to a question or a finished card it
// says nothing and is refused.
bool resume_session(Db& db, long long id, const std::string& folder, const std::string& answer,
                    const std::string& continue_input, const RunChoices& choices) {
  return db.run(
             "UPDATE cards SET status='todo', resume_sid=session_id, "
             "resume_input=CASE WHEN ?<>'' THEN ? ELSE ? END, question='', goal='', pending_input='', "
             "model=CASE WHEN ?<>'' THEN ? ELSE model END, permmode=CASE WHEN ?<>'' THEN ? ELSE permmode END, "
             "effort=CASE WHEN ?<>'' THEN ? ELSE effort END "
             "WHERE id=? AND workdir=? AND session_id IS NOT NULL AND session_id<>'' "
             "AND (status='error' OR (status IN ('review','done') AND ?<>''))",
             {answer, answer, continue_input, choices.model, choices.model, choices.permmode, choices.permmode,
              choices.effort, choices.effort, id, folder, answer}) > 0;
}

// A run that failed before the CLI named a session has nothing to resume: it runs again
// from its first prompt, its goal and any queued message included.
bool retry_fresh(Db& db, long long id, const std::string& folder, const RunChoices& choices) {
  return db.run(
             "UPDATE cards SET status='todo', resume_sid='', resume_input='', question='', "
             "model=CASE WHEN ?<>'' THEN ? ELSE model END, permmode=CASE WHEN ?<>'' THEN ? ELSE permmode END, "
             "effort=CASE WHEN ?<>'' THEN ? ELSE effort END "
             "WHERE id=? AND workdir=? AND status='error' AND (session_id IS NULL OR session_id='')",
             {choices.model, choices.model, choices.permmode, choices.permmode, choices.effort, choices.effort, id,
              folder}) > 0;
}

bool queue_compact(Db& db, long long id, const std::string& folder, const std::string& session_id,
                   const std::string& input) {
  return db.run(
             "UPDATE cards SET status='todo', resume_sid=?, resume_input=? WHERE id=? AND workdir=? "
             "AND status IN ('review','error','done') AND session_id=?",
             {session_id, input, id, folder, session_id}) > 0;
}

}  // namespace mossdeck::card_states
