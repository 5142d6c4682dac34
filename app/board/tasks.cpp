/*
 * Keeps tasks and their categories as database rows tied to the current working folder, and
 * answers with JSON made from those rows. A public method first turns its raw text or JSON
 * arguments into plain values and refuses unusable ones, then does its SQL inside a single
 * `store_.with` call, so its checks and writes share one hold of the store's lock. The private
 * helpers that take a `Db&` work inside a hold their caller already has. No rows are cached
 * between calls, and the folder is read from the settings anew by each operation.
 */
#include "board/tasks.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "board/texts.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

namespace mossdeck::board {

namespace {

//! Names are unique per folder ignoring the case of ASCII letters only.
std::string ascii_lower(std::string s) {
  // The bytes of multi-byte UTF-8 characters lie outside A-Z and pass through unchanged: "Work"
  // and "WORK" become equal, "É" and "é" stay different.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Empty text is not a number here, and neither is "-5" or "1.5", so cat_resolve takes those last
// two as category names.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has(const Json& form, const char* key) { return form.is_object() && form.contains(key); }

// Wraps a bare value in a one-field object so that it gets the same text conversion as a form
// field read with text::str.
std::string as_text(const Json& v) { return text::str(Json{{"v", v}}, "v"); }

Json bad_id() { return Json{{"error", ERR_BAD_ID}}; }
Json ok() { return Json{{"ok", true}}; }

}  // namespace

bool valid_color(const std::string& c) {
  // The length is tested first, which makes c[0] and the range after it valid. The cast is needed
  // because isxdigit is undefined for negative char values.
  return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), [](char ch) {
           return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
         });
}

// The segment goes in as a JSON string, so ids from paths and ids from forms pass through the same
// to_int conversion.
std::optional<long long> path_number(const std::string& segment) { return text::to_int(Json(segment)); }

double local_midnight(double t) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm lt{};
  localtime_r(&secs, &lt);
  // Only the time of day is cleared; the date fields stay, and mktime turns them back into seconds
  // in the same local zone.
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;  // let the zone say whether midnight was in summer time
  return static_cast<double>(std::mktime(&lt));
}

Tasks::Tasks(Settings& settings, Store& store, const Clock& clock)
    : settings_(settings), store_(store), clock_(clock) {}

std::string Tasks::folder() const { return settings_.runtime().workdir.string(); }

Json Tasks::cat_list() const {
  const std::string wd = folder();
  return Json(
      store_.with([&](Db& db) { return db.query("SELECT * FROM categories WHERE workdir=? ORDER BY id", {wd}); }));
}

// Must run inside the caller's hold of the store. A match returns the stored row with all its
// columns, a new category only three fields; both carry the `id` that cat_resolve reads.
Json Tasks::cat_create_in(Db& db, const std::string& wd, const std::string& name, const std::string& color) {
  auto existing = db.query("SELECT * FROM categories WHERE workdir=? ORDER BY id", {wd});
  const std::string key = ascii_lower(name);
  for (const auto& c : existing)
    if (ascii_lower(text::str(c, "name")) == key) return c;
  // The folder's category count picks the colour and wraps round: with 9 categories present, 9 % 8
  // = 1 gives "#5b8def".
  std::string col = valid_color(color) ? color : CAT_PALETTE[existing.size() % CAT_PALETTE.size()];
  db.run("INSERT INTO categories (name, color, created_at, workdir) VALUES (?, ?, ?, ?)",
         {name, col, clock_.now(), wd});
  return Json{{"id", db.last_id()}, {"name", name}, {"color", col}};
}

Json Tasks::cat_create(const Json& name, const Json& color) {
  const std::string n = text::trim(as_text(name));
  if (n.empty()) return Json{{"error", ERR_NAME_REQUIRED}};
  const std::string wd = folder();
  const std::string c = as_text(color);
  // The duplicate check and the insert in one hold of the lock: two quick creates of the
  // same name make one category.
  return store_.with([&](Db& db) { return cat_create_in(db, wd, n, c); });
}

// Name and colour are applied independently. An invalid colour is ignored when a name comes with
// it and refused as nothing to update when it comes alone.
Json Tasks::cat_edit(const std::string& id_text, const Json& name, const Json& color) {
  auto id = path_number(id_text);
  if (!id) return bad_id();
  const std::string n = text::trim(as_text(name));
  const std::string c = as_text(color);
  const bool set_color = valid_color(c);
  if (n.empty() && !set_color) return Json{{"error", ERR_NOTHING_TO_UPDATE}};
  const std::string wd = folder();
  store_.with([&](Db& db) {
    if (!n.empty()) db.run("UPDATE categories SET name=? WHERE id=? AND workdir=?", {n, *id, wd});
    if (set_color) db.run("UPDATE categories SET color=? WHERE id=? AND workdir=?", {c, *id, wd});
  });
  return ok();
}

Json Tasks::cat_delete(const std::string& id_text) {
  auto id = path_number(id_text);
  if (!id) return bad_id();
  const std::string wd = folder();
  // Counting and deleting share one hold, so no task can take the category in between. Two active
  // tasks give `{"error": "not empty", "count": 2}` and the row stays.
  long long holding = store_.with([&](Db& db) {
    // Active tasks of any folder hold the category; archived ones keep its id but not it.
    auto row = db.one("SELECT COUNT(*) AS n FROM tasks WHERE category_id=? AND status='active'", {*id});
    long long n = row ? text::to_int((*row)["n"]).value_or(0) : 0;
    if (n == 0) db.run("DELETE FROM categories WHERE id=? AND workdir=?", {*id, wd});
    return n;
  });
  if (holding > 0) return Json{{"error", ERR_NOT_EMPTY}, {"count", holding}};
  return ok();
}

Json Tasks::task_list(bool include_archived) const {
  const std::string wd = folder();
  std::string sql =
      "SELECT t.*, (SELECT COUNT(*) FROM cards c WHERE c.task_id=t.id AND COALESCE(c.archived,0)=0) AS card_count "
      "FROM tasks t WHERE t.workdir=?";
  if (!include_archived) sql += " AND t.status='active'";
  // The id settles the order of tasks changed at the same instant, so the list does not shuffle
  // between calls.
  sql += " ORDER BY t.updated_at DESC, t.id DESC";
  return Json(store_.with([&](Db& db) { return db.query(sql, {wd}); }));
}

// Returns a category id, or 0 for none. " Work " is trimmed and found or created, while "12" and
// 12 both mean id 12. May insert a row, so callers should first make sure that the result will be
// used.
long long Tasks::cat_resolve(Db& db, const std::string& wd, const Json& v) {
  if (v.is_string()) {
    std::string t = text::trim(v.get<std::string>());
    if (!t.empty() && !all_digits(t))
      return text::to_int(cat_create_in(db, wd, t, "").value("id", Json(0))).value_or(0);
  }
  long long id = text::to_int(v).value_or(0);
  if (id <= 0) return 0;
  // An id names a category of this folder or none: a stale or foreign id attaches nothing.
  return db.one("SELECT id FROM categories WHERE id=? AND workdir=?", {id, wd}) ? id : 0;
}

Json Tasks::task_create(const Json& form) {
  const std::string title = text::trim(text::str(form, "title"));
  if (title.empty()) return Json{{"error", ERR_TITLE_REQUIRED}};
  const std::string detail = text::str(form, "detail");
  const Json cat = has(form, "category_id") ? form["category_id"] : Json();
  const std::string wd = folder();
  return store_.with([&](Db& db) {
    // Resolved in the same hold as the insert; the reply returns the id, so the page learns of a
    // category created from a name.
    long long cid = cat_resolve(db, wd, cat);
    double now = clock_.now();
    db.run(
        "INSERT INTO tasks (title, detail, category_id, status, created_at, updated_at, workdir) "
        "VALUES (?, ?, ?, 'active', ?, ?, ?)",
        {title, detail, cid, now, now, wd});
    return Json{{"id", db.last_id()}, {"category_id", cid}};
  });
}

Json Tasks::task_edit(const std::string& id_text, const Json& form) {
  auto id = path_number(id_text);
  if (!id) return bad_id();
  const std::string title = text::trim(text::str(form, "title"));
  const bool set_title = !title.empty();  // a blank title is ignored, never stored
  const bool set_detail = has(form, "detail");
  const bool set_cat = has(form, "category_id");
  if (!set_title && !set_detail && !set_cat) return Json{{"error", ERR_NOTHING_TO_UPDATE}};
  const std::string wd = folder();
  store_.with([&](Db& db) {
    // This check has to come first: cat_resolve may create a category, which an edit of a missing
    // task would otherwise leave behind. The updates below rely on it too, as they match by id
    // alone.
    if (!db.one("SELECT id FROM tasks WHERE id=? AND workdir=?", {*id, wd})) return;
    if (set_title) db.run("UPDATE tasks SET title=? WHERE id=?", {title, *id});
    if (set_detail) db.run("UPDATE tasks SET detail=? WHERE id=?", {text::str(form, "detail"), *id});
    if (set_cat) db.run("UPDATE tasks SET category_id=? WHERE id=?", {cat_resolve(db, wd, form["category_id"]), *id});
    // Moves even when the new values equal the old ones, which brings the task to the top of
    // task_list.
    db.run("UPDATE tasks SET updated_at=? WHERE id=?", {clock_.now(), *id});
  });
  return ok();
}

// A status other than 'active' hides the task from the default task_list and stops it from holding
// its category in cat_delete.
Json Tasks::task_set_status(const std::string& id_text, const std::string& status) {
  auto id = path_number(id_text);
  if (!id) return bad_id();
  const std::string wd = folder();
  store_.with([&](Db& db) {
    db.run("UPDATE tasks SET status=?, updated_at=? WHERE id=? AND workdir=?", {status, clock_.now(), *id, wd});
  });
  return ok();
}

// The number of deleted rows decides whether cards are detached, so an id from another folder
// leaves its cards attached.
Json Tasks::task_delete(const std::string& id_text) {
  auto id = path_number(id_text);
  if (!id) return bad_id();
  const std::string wd = folder();
  store_.with([&](Db& db) {
    // Cards of every folder that served the task stay, detached.
    if (db.run("DELETE FROM tasks WHERE id=? AND workdir=?", {*id, wd}) > 0)
      db.run("UPDATE cards SET task_id=0 WHERE task_id=?", {*id});
  });
  return ok();
}

Json Tasks::timeline(const Json& days_value) const {
  long long days = text::to_int(days_value).value_or(TIMELINE_DEFAULT_DAYS);
  // 0 becomes 1 and 500 becomes 120; a value that is no number has already become 7.
  days = std::clamp(days, 1LL, TIMELINE_MAX_DAYS);
  const double now = clock_.now();
  // The window ends one day after today's midnight, so today is one of the days counted: for 7
  // days it starts 604800 seconds before that end.
  const double end = local_midnight(now) + DAY_SECONDS;
  const double start = end - static_cast<double>(days) * DAY_SECONDS;
  const std::string wd = folder();
  Json out = Json::object();
  // One hold for the three queries keeps cards, tasks and categories consistent with each other. A
  // card is dated by its start, or by its creation if it has not started.
  store_.with([&](Db& db) {
    out["categories"] = db.query("SELECT * FROM categories WHERE workdir=? ORDER BY id", {wd});
    out["tasks"] = db.query("SELECT * FROM tasks WHERE workdir=? ORDER BY id", {wd});
    // Archived cards count too: clearing the done column keeps a task's history here.
    out["cards"] = db.query(
        "SELECT id, title, task_id, status, started_at, finished_at, created_at, workdir FROM cards "
        "WHERE workdir=? AND COALESCE(task_id,0)>0 AND COALESCE(started_at, created_at)>=? ORDER BY id",
        {wd, start});
  });
  out["start"] = start;
  out["end"] = end;
  out["since"] = start;
  out["now"] = now;
  out["days"] = days;
  return out;
}

}  // namespace mossdeck::board
