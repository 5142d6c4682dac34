#include "board/cards.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include "board/texts.hpp"
#include "foundation/card_states.hpp"
#include "foundation/filemode.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

namespace mossdeck::board {

namespace {

//! Thrown inside a store transaction to roll it back and answer a refusal.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool valid_perm(const std::string& p) { return p == "edits" || p == "std" || p == "full"; }

bool valid_effort(const std::string& e) {
  const auto& all = efforts();
  return std::find(all.begin(), all.end(), e) != all.end();
}

//! An id from a loosely typed value: integers as they are, anything else (and anything
//! negative, which names no card or task) 0.
long long id_of(const Json& v) {
  long long n = text::to_int(v).value_or(0);
  return n > 0 ? n : 0;
}

Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

std::string fill(std::string tpl, long long id, const std::string& s = "") {
  // The number first, so a title that happens to hold "%lld" is left as it is.
  tpl = text::replace_all(std::move(tpl), "%lld", std::to_string(id));
  return text::replace_all(std::move(tpl), "%s", s);
}

Json not_found() { return Json{{"ok", false}, {"reason", REASON_NOT_FOUND}}; }

bool is_settled(const std::string& status) { return status == "review" || status == "error" || status == "done"; }

//! The chain "#card → #dep → … → #card" when making `card` wait on `dep` would close a
//! cycle among the folder's cards (the dispatcher only waits on cards of the folder).
std::optional<std::string> cycle_through(Db& db, const std::string& folder, long long card, long long dep) {
  if (dep <= 0) return std::nullopt;
  std::vector<long long> chain{card, dep};
  std::set<long long> seen{dep};
  long long cur = dep;
  while (cur != card) {
    auto row = db.one("SELECT depends_on FROM cards WHERE id=? AND workdir=?", {cur, folder});
    if (!row) return std::nullopt;
    long long next = text::to_int((*row)["depends_on"]).value_or(0);
    if (next <= 0) return std::nullopt;
    // A loop that does not pass through `card` is old data; this link adds nothing to it.
    if (next != card && !seen.insert(next).second) return std::nullopt;
    chain.push_back(next);
    cur = next;
  }
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) out += (i ? " → #" : "#") + std::to_string(chain[i]);
  return out;
}

bool task_in_folder(Db& db, long long task_id, const std::string& folder) {
  return db.one("SELECT id FROM tasks WHERE id=? AND workdir=?", {task_id, folder}).has_value();
}

}  // namespace

Cards::Cards(Settings& settings, Store& store, const Clock& clock, CardHooks hooks)
    : settings_(settings), store_(store), clock_(clock), hooks_(std::move(hooks)) {}

std::string Cards::folder() const { return settings_.runtime().workdir.string(); }

void Cards::kill(long long id) const {
  if (hooks_.kill_card) hooks_.kill_card(id);  // a process that has already ended is ignored
}

std::size_t Cards::hide(const std::vector<std::string>& sids) const {
  // Not written: the sessions stay listed (answer 0), and nothing is lost.
  return settings_.hide_sessions(sids).answer.get<std::size_t>();
}

namespace {
constexpr const char* LIST_SQL = "SELECT * FROM cards WHERE workdir=? AND COALESCE(archived,0)=0 ORDER BY id DESC";
}  // namespace

Json Cards::list() const {
  std::string wd = folder();
  auto rows = store_.with([&](Db& db) { return db.query(LIST_SQL, {wd}); });
  return Json(std::move(rows));
}

std::shared_ptr<const std::string> Cards::list_text() const {
  std::string wd = folder();
  std::pair<long long, long long> stamp;
  std::shared_ptr<const std::string> hit;
  auto rows = store_.with([&](Db& db) {
    stamp = db.stamp();
    {
      std::lock_guard<std::mutex> hold(list_mu_);
      if (list_cache_.text && list_cache_.folder == wd && list_cache_.stamp == stamp) hit = list_cache_.text;
    }
    return hit ? std::vector<Json>() : db.query(LIST_SQL, {wd});
  });
  if (hit) return hit;
  // Made outside the database lock; a text made from an older stamp never matches again.
  auto body = std::make_shared<const std::string>(text::dump(Json(std::move(rows))));
  std::lock_guard<std::mutex> hold(list_mu_);
  list_cache_ = {wd, stamp, body};
  return body;
}

Json Cards::get(long long id) const {
  std::string wd = folder();
  auto row = store_.with([&](Db& db) { return db.one("SELECT * FROM cards WHERE id=? AND workdir=?", {id, wd}); });
  return row ? *row : Json::object();
}

Json Cards::create(const Json& form) {
  const std::string prompt = text::trim(text::str(form, "prompt"));
  if (prompt.empty()) return Json{{"error", ERR_PROMPT_REQUIRED}};
  const Runtime rt = settings_.runtime();
  const std::string wd = rt.workdir.string();

  std::string title = text::trim(text::str(form, "title"));
  if (title.empty()) title = text::head(text::trim(text::split(prompt, '\n').front()), TITLE_FROM_PROMPT_CHARS);
  if (title.empty()) title = UNTITLED;
  // The board and the rename route show at most this much; keep a pasted essay out of it.
  title = text::head(title, TITLE_MAX_CHARS);
  std::string model = text::trim(text::str(form, "model"));
  if (model.empty()) model = rt.default_model;
  const std::string agent = text::trim(text::str(form, "agent"));
  const long long task_id = id_of(member(form, "task_id"));
  long long depends_on = id_of(member(form, "depends_on"));
  std::string perm = text::str(form, "perm");
  if (!valid_perm(perm)) perm.clear();
  std::string effort = text::str(form, "effort");
  if (!valid_effort(effort)) effort.clear();
  const std::string goal = text::head(text::trim(text::str(form, "goal")), GOAL_MAX_CHARS);

  std::string account;
  const AccountSeam& acc = hooks_.accounts;
  if (acc.enabled && acc.enabled()) {
    account = text::trim(text::str(form, "account"));
    std::string active = acc.active ? acc.active() : std::string("main");
    if (account == active || (account != "main" && !(acc.exists && acc.exists(account)))) account.clear();
  }

  try {
    long long id = store_.with([&](Db& db) {
      if (task_id && !task_in_folder(db, task_id, wd)) throw Refused(ERR_TASK_NOT_FOUND);
      double now = clock_.now();
      db.run(
          "INSERT INTO cards (title, prompt, model, agent, status, workdir, permmode, depends_on, effort, "
          "account, task_id, goal, created_at) VALUES (?, ?, ?, ?, 'todo', ?, ?, ?, ?, ?, ?, ?, ?)",
          {title, prompt, model, agent, wd, perm, depends_on, effort, account, task_id, goal, now});
      long long nid = db.last_id();
      // The id is only known now: a card asked to wait on its own future number waits on
      // nothing, and one an older card already waits on would close a cycle.
      if (depends_on == nid)
        db.run("UPDATE cards SET depends_on=0 WHERE id=?", {nid});
      else if (auto chain = cycle_through(db, wd, nid, depends_on))
        throw Refused(fill(CYCLE_TEMPLATE, nid, *chain));
      if (task_id) db.run("UPDATE tasks SET updated_at=? WHERE id=?", {now, task_id});
      return nid;
    });
    return Json{{"id", id}};
  } catch (const Refused& r) {
    return Json{{"error", r.what()}};
  }
}

bool Cards::answer(long long id, const AnswerArgs& a) {
  const std::string text = text::trim(a.text);
  const card_states::RunChoices choices{text::trim(a.model), valid_perm(a.perm) ? a.perm : "",
                                        valid_effort(a.effort) ? a.effort : ""};
  const std::string account = text::trim(a.account);
  const std::string wd = folder();
  const AccountSeam& acc = hooks_.accounts;
  const bool profiles = acc.enabled && acc.enabled();
  const bool account_ok = profiles && !account.empty() && (account == "main" || (acc.exists && acc.exists(account)));

  return store_.with([&](Db& db) {
    // A card has a session or not; exactly one of the two arrows can apply.
    bool queued = card_states::resume_session(db, id, wd, text, CONTINUE_INPUT, choices) ||
                  card_states::retry_fresh(db, id, wd, choices);
    if (!queued || !account_ok) return queued;
    auto card = db.one("SELECT session_id, account FROM cards WHERE id=?", {id});
    const std::string sid = card ? text::str(*card, "session_id") : "";
    const std::string current = card ? text::str(*card, "account") : "";
    std::string new_account = current;
    if (sid.empty()) {
      new_account = account;  // no transcript to move
    } else {
      std::string owner = current.empty() && acc.owner_of_session ? acc.owner_of_session(sid) : current;
      // The transcript moves with the answer; a failed move keeps the old account.
      if (account != owner && acc.migrate && acc.migrate(sid, account)) new_account = account;
    }
    if (new_account != current) db.run("UPDATE cards SET account=? WHERE id=?", {new_account, id});
    return true;
  });
}

Json Cards::stop(long long id) {
  const std::string wd = folder();
  bool stopped =
      store_.with([&](Db& db) { return card_states::stop(db, id, wd, STOPPED_QUESTION, clock_.now()); });
  if (!stopped) return Json{{"ok", false}, {"reason", REASON_NOT_RUNNING}};
  kill(id);
  return Json{{"ok", true}};
}

Json Cards::chat(long long id, const std::string& raw) {
  const std::string msg = text::trim(raw);
  if (msg.empty()) return Json{{"ok", false}, {"reason", REASON_EMPTY}};
  const std::string wd = folder();
  bool queued = store_.with([&](Db& db) { return card_states::queue_message(db, id, wd, msg); });
  if (!queued) return Json{{"ok", false}, {"reason", REASON_NOT_RUNNING}};
  return Json{{"ok", true}};
}

bool Cards::force_done(long long id) {
  const std::string wd = folder();
  using card_states::ForceDone;
  ForceDone o =
      store_.with([&](Db& db) { return card_states::force_done(db, id, wd, FORCE_DONE_RESULT, clock_.now()); });
  if (o == ForceDone::done) kill(id);
  return o != ForceDone::missing;
}

bool Cards::move(long long id, const std::string& status) {
  const std::string wd = folder();
  if (status == "backlog") return store_.with([&](Db& db) { return card_states::park(db, id, wd); });
  if (status == "todo") return store_.with([&](Db& db) { return card_states::unpark(db, id, wd); });
  return false;
}

Json Cards::set_depends(long long id, const Json& dep_value) {
  long long dep = id_of(dep_value);
  if (dep == id) dep = 0;  // a card cannot wait on itself
  const std::string wd = folder();
  try {
    bool found = store_.with([&](Db& db) {
      if (!db.one("SELECT id FROM cards WHERE id=? AND workdir=?", {id, wd})) return false;
      if (auto chain = cycle_through(db, wd, id, dep)) throw Refused(fill(CYCLE_TEMPLATE, id, *chain));
      db.run("UPDATE cards SET depends_on=? WHERE id=?", {dep, id});
      return true;
    });
    if (!found) return not_found();
    return Json{{"ok", true}, {"depends_on", dep}};
  } catch (const Refused& r) {
    return Json{{"ok", false}, {"reason", r.what()}};
  }
}

Json Cards::set_task(long long id, const Json& task_value) {
  const long long task_id = id_of(task_value);
  const std::string wd = folder();
  try {
    bool found = store_.with([&](Db& db) {
      if (!db.one("SELECT id FROM cards WHERE id=? AND workdir=?", {id, wd})) return false;
      if (task_id && !task_in_folder(db, task_id, wd)) throw Refused(ERR_TASK_NOT_FOUND);
      db.run("UPDATE cards SET task_id=? WHERE id=?", {task_id, id});
      if (task_id) db.run("UPDATE tasks SET updated_at=? WHERE id=?", {clock_.now(), task_id});
      return true;
    });
    if (!found) return not_found();
    return Json{{"ok", true}};
  } catch (const Refused& r) {
    return Json{{"ok", false}, {"reason", r.what()}};
  }
}

Json Cards::rename(long long id, const std::string& raw) {
  const std::string title = text::head(text::trim(raw), TITLE_MAX_CHARS);
  const std::string wd = folder();
  bool found = store_.with([&](Db& db) {
    if (!db.one("SELECT id FROM cards WHERE id=? AND workdir=?", {id, wd})) return false;
    if (!title.empty()) db.run("UPDATE cards SET title=? WHERE id=?", {title, id});
    return true;
  });
  if (!found) return not_found();
  return Json{{"ok", !title.empty()}, {"title", title}};
}

Json Cards::remove(long long id) {
  const std::string wd = folder();
  auto sid = store_.with([&](Db& db) -> std::optional<std::string> {
    auto card = db.one("SELECT status, sched_id, task_id, session_id FROM cards WHERE id=? AND workdir=?", {id, wd});
    if (!card || text::str(*card, "status") != "done") return std::nullopt;
    bool keep = text::to_int((*card)["sched_id"]).value_or(0) > 0 || text::to_int((*card)["task_id"]).value_or(0) > 0;
    // A schedule's calendar and a task keep their history: such cards are only archived.
    if (keep)
      db.run("UPDATE cards SET archived=1 WHERE id=?", {id});
    else
      db.run("DELETE FROM cards WHERE id=?", {id});
    return text::str(*card, "session_id");
  });
  if (!sid) return Json{{"ok", false}};
  // A done card's CLI may still be winding down; nothing must keep running for it.
  kill(id);
  hide({*sid});
  return Json{{"ok", true}};
}

Json Cards::purge(long long id) {
  const std::string wd = folder();
  auto sid = store_.with([&](Db& db) -> std::optional<std::string> {
    auto card = db.one("SELECT session_id FROM cards WHERE id=? AND workdir=?", {id, wd});
    if (!card) return std::nullopt;
    db.run("DELETE FROM cards WHERE id=?", {id});
    return text::str(*card, "session_id");
  });
  if (!sid) return Json{{"ok", false}};
  // The card is gone first, so the ending run records nothing; then its CLI is stopped,
  // or it would go on spending usage with no card left to stop it.
  kill(id);
  hide({*sid});
  return Json{{"ok", true}};
}

Json Cards::clear_done() {
  const std::string wd = folder();
  std::vector<std::string> sids;
  long long deleted = store_.with([&](Db& db) {
    for (const auto& row : db.query("SELECT session_id FROM cards WHERE workdir=? AND status='done' AND "
                                    "COALESCE(archived,0)=0",
                                    {wd}))
      sids.push_back(text::str(row, "session_id"));
    db.run(
        "UPDATE cards SET archived=1 WHERE workdir=? AND status='done' AND COALESCE(archived,0)=0 AND "
        "(COALESCE(sched_id,0)>0 OR COALESCE(task_id,0)>0)",
        {wd});
    return db.run(
        "DELETE FROM cards WHERE workdir=? AND status='done' AND COALESCE(sched_id,0)<=0 AND "
        "COALESCE(task_id,0)<=0",
        {wd});
  });
  // The board's finished-session list empties together with the column: what it shows
  // now, and the sessions of the cards just cleared.
  if (hooks_.listed_sessions)
    for (auto& s : hooks_.listed_sessions()) sids.push_back(std::move(s));
  std::size_t hidden = hide(sids);
  return Json{{"ok", true}, {"deleted", deleted}, {"hidden", hidden}};
}

Json Cards::compact(long long id) {
  const std::string wd = folder();
  auto sid = store_.with([&](Db& db) -> std::optional<std::string> {
    auto card = db.one("SELECT status, session_id FROM cards WHERE id=? AND workdir=?", {id, wd});
    if (!card || !is_settled(text::str(*card, "status"))) return std::nullopt;
    std::string s = text::str(*card, "session_id");
    if (s.empty()) return std::nullopt;
    return s;
  });
  if (!sid) return Json{{"ok", false}};
  // The snapshot reads the transcript and the card itself: outside the lock.
  std::string saved = save_progress_snapshot(id);
  // The question stays, so the card returns to review with it after the compact run.
  bool queued = store_.with([&](Db& db) { return card_states::queue_compact(db, id, wd, *sid, COMPACT_INPUT); });
  if (!queued) return Json{{"ok", false}};  // answered or continued meanwhile
  return Json{{"ok", true}, {"saved", saved}};
}

std::string Cards::save_progress_snapshot(long long id) {
  const fs::path wd = settings_.runtime().workdir;
  auto title = store_.with([&](Db& db) -> std::optional<std::string> {
    auto card = db.one("SELECT title FROM cards WHERE id=? AND workdir=?", {id, wd.string()});
    if (!card) return std::nullopt;
    return text::str(*card, "title");
  });
  if (!title) return "";
  Json msgs = Json::array();
  try {
    if (hooks_.conversation) msgs = hooks_.conversation(id);
  } catch (const std::exception&) {
    msgs = Json::array();  // an unreadable conversation still leaves the header
  }
  const std::string rel = std::string(SNAPSHOT_DIR) + "/" + fill(SNAPSHOT_FILE, id);
  std::error_code ec;
  create_user_dirs(wd / SNAPSHOT_DIR, ec);
  if (!write_file_atomic(wd / SNAPSHOT_DIR / fill(SNAPSHOT_FILE, id), snapshot_text(*title, id, msgs), 0644)) return "";
  return rel;
}

std::string snapshot_text(const std::string& title, long long id, const Json& msgs) {
  std::vector<std::string> lines;
  lines.push_back(fill(SNAPSHOT_TITLE, id, title.empty() ? fill(SNAPSHOT_UNTITLED, id) : title));
  lines.emplace_back();
  lines.push_back(fill(SNAPSHOT_NOTE, id));
  lines.emplace_back();
  if (msgs.is_array())
    for (const auto& m : msgs) {
      std::string body = text::trim(text::str(m, "text"));
      if (body.empty()) continue;
      std::string name = text::str(m, "name");
      if (name.empty()) name = text::str(m, "role") == "user" ? SPEAKER_USER : SPEAKER_MAIN;
      lines.push_back("## " + name);
      lines.push_back(body);
      lines.emplace_back();
    }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace mossdeck::board
