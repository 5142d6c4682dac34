/*
 * Stores schedules and turns them into cards, both on request and when their time comes. A pass
 * selects the due schedules, then handles them one by one: it inserts a card unless one still
 * waits, and moves next_run forward. The listing, calendar and upcoming views read the same tables
 * for the current folder. The map of waiting cards is shared between passes and user actions and
 * is touched only inside store_.with, whose lock guards it. Work on files or processes goes
 * through hooks called after that lock is released.
 */
#include "scheduling/schedules.hpp"

#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "scheduling/next_run.hpp"
#include "scheduling/texts.hpp"
#include "sessions/artifacts.hpp"
#include "usage/kst.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>

namespace mossdeck::scheduling {

namespace {

constexpr long long KST_OFFSET = usage::kKstOffsetSeconds;

std::optional<long long> id_of(const std::string& id) { return text::to_int(Json(id)); }

std::string member(const Json& row, const char* key) { return text::str(row, key); }

double real_of(const Json& v, double fallback = 0) { return v.is_number() ? v.get<double>() : fallback; }

// The card a run of `s` becomes: a run (RUN_TITLE_PREFIX) or a set-up restarted by the
// user (RESETUP_TITLE_PREFIX, always with the set-up rules and the default permission).
long long insert_card(Db& db, const Json& s, double now, bool resetup) {
  // The flag must override the row: action reads the row before it sets ready to 0, so a schedule
  // being set up again may still carry ready 1 here.
  const bool ready = !resetup && text::to_int(s.value("ready", Json(0))).value_or(0) == 1;
  const std::string title =
      std::string(resetup ? RESETUP_TITLE_PREFIX : RUN_TITLE_PREFIX) + member(s, "title");
  const std::string prompt = std::string(ready ? SCHED_READY_NOTE : SCHED_SETUP_RULES) + member(s, "prompt");
  db.run(
      "INSERT INTO cards (title, prompt, model, status, workdir, created_at, sched_id, permmode, effort) "
      "VALUES (?, ?, ?, 'todo', ?, ?, ?, ?, ?)",
      {title, prompt, member(s, "model"), member(s, "workdir"), now, s["id"], ready ? READY_PERMMODE : "",
       member(s, "effort")});
  return db.last_id();
}

// The fields of a create or edit form, normalised.
struct Fields {
  std::string title, prompt, model, effort, kind, value;
};

// A string is kept as typed even if it cannot be read as a time, because the next_run functions
// apply their fallbacks whenever they compute from it.
std::string value_text(const Json& v, const std::string& kind) {
  if (!text::truthy(v)) return default_value(kind);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return text::str(Json{{"v", v}}, "v");
  return text::dump(v);
}

// Shared by add and update, so both store the same shapes. An absent field does not mean
// "unchanged": it becomes its default, and an effort outside efforts() becomes empty. An empty
// prompt is left for the callers to refuse.
Fields normalise(const Json& form, const Runtime& rt) {
  Fields f;
  f.prompt = text::trim(text::str(form, "prompt"));
  f.title = text::trim(text::str(form, "title"));
  if (f.title.empty()) f.title = UNTITLED;
  f.model = text::str(form, "model");
  if (f.model.empty()) f.model = rt.default_model;
  f.effort = text::str(form, "effort");
  const auto& levels = efforts();
  if (std::find(levels.begin(), levels.end(), f.effort) == levels.end()) f.effort.clear();
  f.kind = normal_kind(text::str(form, "kind"));
  // A form that is not an object yields end() on both sides of the later comparison, so it counts
  // as having no value.
  auto it = form.is_object() ? form.find("value") : form.end();
  f.value = value_text(it == form.end() ? Json() : *it, f.kind);
  return f;
}

void print_failure(const std::string& what) { std::cout << SCHEDULER_ERROR << " " << what << std::endl; }

// Seconds since the epoch of 00:00 in UTC+9 on a "YYYY-MM-DD" date; nothing for another text.
std::optional<double> kst_midnight(const std::string& date) {
  if (!usage::is_date(date)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(date.substr(8, 2));
  // timegm reads the date as UTC whatever the machine's zone, and midnight in UTC+9 comes nine
  // hours earlier: 2024-03-02 gives 15:00 UTC on 2024-03-01.
  return static_cast<double>(timegm(&t) - KST_OFFSET);
}

}  // namespace

Schedules::Schedules(Settings& settings, Store& store, const Clock& clock, ScheduleHooks hooks)
    : settings_(settings), store_(store), clock_(clock), hooks_(std::move(hooks)) {}

long long Schedules::add_card(Db& db, const Json& schedule, double now, bool resetup) {
  long long card = insert_card(db, schedule, now, resetup);
  // Must run inside store_.with, like the insert. If that transaction does not commit, the id
  // stays in the map until has_waiting_card rereads the card and finds no matching row.
  waiting_[text::to_int(schedule["id"]).value_or(0)].insert(card);
  return card;
}

bool Schedules::has_waiting_card(Db& db, long long sched_id) {
  // The cards table is scanned once, on the first call, to pick up cards from before this object
  // existed; after that add_card keeps the map current. The flag is set last, so a failed scan is
  // tried again.
  if (!waiting_known_) {
    for (const auto& c : db.query(
             "SELECT id, sched_id FROM cards WHERE sched_id>0 AND status IN ('todo','backlog') AND started_at IS NULL"))
      waiting_[c["sched_id"].get<long long>()].insert(c["id"].get<long long>());
    waiting_known_ = true;
  }
  auto it = waiting_.find(sched_id);
  if (it == waiting_.end()) return false;
  bool waits = false;
  // Each remembered card is read again, since its status may have changed elsewhere. Matching
  // sched_id too keeps a card of another schedule from counting.
  for (auto c = it->second.begin(); c != it->second.end();) {
    auto row = db.one("SELECT status, started_at FROM cards WHERE id=? AND sched_id=?", {*c, sched_id});
    const std::string status = row ? text::str(*row, "status") : "";
    // A parked card may wait again once it is moved back; one that started, ended or is
    // gone never waits unstarted again.
    if (row && (*row)["started_at"].is_null() && (status == "todo" || status == "backlog")) {
      waits = waits || status == "todo";
      ++c;
    } else {
      c = it->second.erase(c);
    }
  }
  if (it->second.empty()) waiting_.erase(it);
  return waits;
}

std::string Schedules::folder() const { return settings_.runtime().workdir.string(); }

Json Schedules::list() const {
  const std::string wd = folder();
  return store_.with([&](Db& db) {
    // The newest run card of every schedule, found by its schedule id, so that two
    // schedules of one title keep their runs apart and an edited title keeps its history.
    std::map<long long, Json> last;
    // Titles that begin with the restart prefix are left out, so a repeated set-up does not hide
    // the last run. The greatest id stands for the newest card. This covers schedules of every
    // folder; the second query narrows the result to the current one.
    for (auto& c : db.query(
             "SELECT c.sched_id AS sched_id, c.id AS id, c.status AS status, c.result AS result, "
             "c.created_at AS at FROM cards c JOIN (SELECT sched_id, MAX(id) AS mid FROM cards "
             "WHERE sched_id>0 AND instr(title, ?)<>1 GROUP BY sched_id) m ON c.id=m.mid",
             {std::string(RESETUP_TITLE_PREFIX)})) {
      std::string result = c["result"].is_string() ? text::trim(c["result"].get<std::string>()) : "";
      last[c["sched_id"].get<long long>()] = Json{
          {"id", c["id"]}, {"status", c["status"]}, {"snippet", text::head(result, SNIPPET_CHARS)}, {"at", c["at"]}};
    }
    Json out = Json::array();
    for (auto& s : db.query("SELECT * FROM schedules WHERE workdir=? ORDER BY id DESC", {wd})) {
      auto it = last.find(text::to_int(s["id"]).value_or(0));
      s["last_card"] = it == last.end() ? Json() : it->second;
      out.push_back(std::move(s));
    }
    return out;
  });
}

Json Schedules::calendar(const std::string& from, const std::string& to) const {
  const std::string wd = folder();
  auto cards = store_.with([&](Db& db) {
    return db.query(
        "SELECT id, title, status, started_at, finished_at, created_at, cost, model, session_id FROM cards "
        "WHERE workdir=? AND sched_id>0 AND instr(title, ?)=1 ORDER BY id",
        {wd, std::string(RUN_TITLE_PREFIX)});
  });
  // Artifacts are read from files, after the database lock is released.
  Json days = Json::object();
  long long count = 0;
  for (auto& c : cards) {
    // A card that has not started yet is placed on the day it was created.
    const Json& when = text::truthy(c["started_at"]) ? c["started_at"] : c["created_at"];
    std::string day = usage::epoch_kst_day_value(when);
    // Dates written as YYYY-MM-DD sort as text in calendar order, so plain string comparison
    // works. An empty bound leaves that side open, and a card without a usable day is skipped.
    if (day.empty() || (!from.empty() && day < from) || (!to.empty() && day > to)) continue;
    const std::string title = member(c, "title");
    Json e;
    e["card_id"] = c["id"];
    // The query admits only titles that start with this prefix; on a shorter title substr would
    // throw.
    e["name"] = text::trim(std::string_view(title).substr(RUN_TITLE_PREFIX.size()));
    e["status"] = c["status"];
    e["started_at"] = c["started_at"].is_number() ? c["started_at"] : Json();
    e["finished_at"] = c["finished_at"].is_number() ? c["finished_at"] : Json();
    // Whole seconds, fractions cut: a start at 1000 and an end at 1090.7 give 90. An end before
    // the start, as after a clock change, gives 0, and a card still running gives null.
    if (text::truthy(e["started_at"]) && text::truthy(e["finished_at"]))
      e["duration"] = std::max(0LL, static_cast<long long>(real_of(e["finished_at"]) - real_of(e["started_at"])));
    else
      e["duration"] = Json();
    e["cost"] = real_of(c["cost"]);
    e["model"] = member(c, "model");
    e["session_id"] = member(c, "session_id");
    Json arts = Json::array();
    const std::string sid = member(c, "session_id");
    // The hook may be unset, and is asked only for done cards that have a session; other cards
    // show no artifacts.
    if (member(c, "status") == "done" && !sid.empty() && hooks_.artifacts) arts = hooks_.artifacts(sid);
    if (!arts.is_array()) arts = Json::array();
    Json link = sessions::pick_artifact(arts);
    e["has_artifact"] = !link.is_null();
    e["artifact_count"] = arts.size();
    e["link"] = link.is_null() ? Json()
                               : Json{{"path", link.value("path", "")}, {"name", link.value("name", "")},
                                      {"type", link.value("type", "")}};
    days[day].push_back(std::move(e));
    ++count;
  }
  return Json{{"days", days}, {"count", count}};
}

Json Schedules::upcoming(const std::string& from, const std::string& to) const {
  const double now = clock_.now();
  // A bound that is not a date is replaced, not refused: the start becomes today in UTC+9, and the
  // end the last day of the longest window allowed.
  std::string first_day = usage::is_date(from) ? from : usage::epoch_kst_day(now);
  std::string last_day = usage::is_date(to) ? to : usage::add_days(first_day, UPCOMING_MAX_DAYS - 1);
  if (last_day < first_day) return Json{{"days", Json::object()}, {"count", 0}};
  // Both ends are included, hence the minus one; a longer range is shortened at its end.
  if (usage::add_days(first_day, UPCOMING_MAX_DAYS - 1) < last_day)
    last_day = usage::add_days(first_day, UPCOMING_MAX_DAYS - 1);
  auto start = kst_midnight(first_day);
  // The midnight after the last day is an exclusive end, so runs late on that day still count.
  auto end = kst_midnight(usage::add_days(last_day, 1));
  if (!start || !end) return Json{{"days", Json::object()}, {"count", 0}};
  const std::string wd = folder();
  auto rows = store_.with([&](Db& db) {
    return db.query(
        "SELECT id, title, kind, value, next_run FROM schedules WHERE workdir=? AND enabled=1 AND next_run IS NOT NULL "
        "ORDER BY id",
        {wd});
  });
  Json days = Json::object();
  long long count = 0;
  for (const auto& s : rows) {
    const std::string kind = normal_kind(member(s, "kind"));
    const std::string value = member(s, "value");
    double first = real_of(s["next_run"]);
    if (first < *start) {
      // Daily and weekly times follow the clock; an interval keeps its pace from next_run.
      if (kind == KIND_INTERVAL) {
        double period = static_cast<double>(interval_minutes(value, first)) * 60;
        // Jumps over whole periods instead of stepping through them. With first 1000, start 10000
        // and a period of 3600, 2.5 periods round up to 3 and first becomes 11800, the first run
        // not before the start.
        first += std::ceil((*start - first) / period) * period;
      } else {
        // calc_next answers strictly after its base, so one second is taken off to keep a run that
        // falls exactly on the start.
        first = calc_next(kind, value, *start - 1);
      }
    }
    std::map<std::string, Json> per_day;
    for (double t : firing_times(kind, value, first, *end, UPCOMING_MAX_RUNS)) {
      std::string day = usage::epoch_kst_day(t);
      // The first run of a day creates the entry and fixes "at"; later ones only raise "runs". An
      // hourly schedule thus gives one entry with 24 runs for a full day.
      auto [it, fresh] = per_day.try_emplace(day, Json{{"id", s["id"]}, {"title", s["title"]}, {"kind", kind},
                                                       {"at", t}, {"runs", 0}});
      it->second["runs"] = it->second["runs"].get<long long>() + 1;
    }
    for (auto& [day, e] : per_day) {
      days[day].push_back(std::move(e));
      // Counts entries, one per schedule and day, not single runs.
      ++count;
    }
  }
  return Json{{"days", days}, {"count", count}};
}

Json Schedules::add(const Json& form) {
  Fields f = normalise(form, settings_.runtime());
  if (f.prompt.empty()) return Json{{"error", ERR_PROMPT_REQUIRED}};
  // A form may declare its prompt final; the first run then skips the set-up rules.
  const int ready = text::truthy(form.is_object() ? form.value("ready", Json()) : Json()) ? 1 : 0;
  const double now = clock_.now();
  const double next = calc_next(f.kind, f.value, now);
  const std::string wd = folder();
  long long id = store_.with([&](Db& db) {
    db.run(
        "INSERT INTO schedules (title, prompt, model, kind, value, enabled, last_run, next_run, created_at, workdir, "
        "ready, effort) VALUES (?, ?, ?, ?, ?, 1, NULL, ?, ?, ?, ?, ?)",
        {f.title, f.prompt, f.model, f.kind, f.value, next, now, wd, ready, f.effort});
    // Read within the same locked call as the insert, so that no other insert can come between and
    // change the id.
    return db.last_id();
  });
  return Json{{"id", id}, {"next_run", next}, {"ready", ready}};
}

bool Schedules::update(const std::string& id_text, const Json& form) {
  auto id = id_of(id_text);
  if (!id) return false;
  Fields f = normalise(form, settings_.runtime());
  if (f.prompt.empty()) return false;
  // An edit restarts the timing from now: a 60-minute interval next fires an hour after the edit,
  // whatever was planned before. The enabled and ready columns are not written, so a ready
  // schedule stays ready with its new prompt.
  const double next = calc_next(f.kind, f.value, clock_.now());
  return store_.with([&](Db& db) {
    return db.run("UPDATE schedules SET title=?, prompt=?, model=?, effort=?, kind=?, value=?, next_run=? WHERE id=?",
                  {f.title, f.prompt, f.model, f.effort, f.kind, f.value, next, *id}) > 0;
  });
}

bool Schedules::toggle(long long id) {
  struct Ended {
    long long id;
    std::string folder;
  };
  std::vector<Ended> to_end = store_.with([&](Db& db) {
    std::vector<Ended> out;
    auto row = db.one("SELECT enabled FROM schedules WHERE id=?", {id});
    // A missing schedule counts as disabled; the update below then changes nothing.
    const bool was_enabled = row && text::to_int((*row)["enabled"]).value_or(0) != 0;
    // next_run is not written here. A schedule enabled again after its time has passed is
    // therefore due at the next pass.
    db.run("UPDATE schedules SET enabled=? WHERE id=?", {was_enabled ? 0 : 1, id});
    if (!was_enabled) return out;
    // Backlog cards are not collected, so disabling leaves parked work alone.
    for (auto& c : db.query("SELECT id, workdir FROM cards WHERE sched_id=? AND status IN ('running','todo')", {id}))
      out.push_back({c["id"].get<long long>(), member(c, "workdir")});
    return out;
  });
  // After the commit: ending a card stops its CLI, which is never done under the lock.
  if (hooks_.force_done)
    for (const auto& e : to_end) hooks_.force_done(e.id, e.folder);
  return true;
}

bool Schedules::action(const std::string& id_text, const std::string& what) {
  auto id = id_of(id_text);
  if (!id) return false;
  if (what == "toggle") return toggle(*id);
  if (what == "delete") {
    store_.with([&](Db& db) {
      db.run("DELETE FROM schedules WHERE id=?", {*id});
      // Erased under the lock, as passes use the same map. Cards of the schedule are not ended
      // here, unlike when it is disabled.
      waiting_.erase(*id);
    });
    return true;
  }
  if (what == "run" || what == "resetup") {
    const bool resetup = what == "resetup";
    const double now = clock_.now();
    return store_.with([&](Db& db) {
      auto s = db.one("SELECT * FROM schedules WHERE id=?", {*id});
      if (!s) return false;
      if (resetup) db.run("UPDATE schedules SET ready=0 WHERE id=?", {*id});
      add_card(db, *s, now, resetup);
      return true;
    });
  }
  // An unknown action, the empty one included, reports failure just like an unreadable id.
  return false;
}

PassReport Schedules::pass() {
  PassReport report;
  const double now = clock_.now();
  std::vector<Json> due;
  try {
    // Only ids are taken here; the full row is read again in each schedule's own transaction,
    // because a user may edit, disable or delete it in between.
    due = store_.with([&](Db& db) {
      return db.query("SELECT id FROM schedules WHERE enabled=1 AND next_run<=? ORDER BY id", {now});
    });
  } catch (const std::exception& e) {
    print_failure(e.what());
    ++report.failed;
    return report;
  }
  for (const auto& d : due) {
    const long long id = text::to_int(d["id"]).value_or(0);
    try {
      // One transaction per schedule: its card and its next time commit together or not at
      // all, and a failure here leaves every other schedule of the pass alone.
      int fired = store_.with([&](Db& db) {
        auto s = db.one("SELECT * FROM schedules WHERE id=? AND enabled=1 AND next_run<=?", {id, now});
        if (!s) return -1;  // changed since the selection: nothing is due any more
        const bool waiting = has_waiting_card(db, id);
        if (!waiting) add_card(db, *s, now, false);
        // Counted from now, not from the missed time, so a long stop leads to one run and not a
        // burst: an hourly schedule three hours late fires once and is next due an hour from now.
        const double next = calc_next(normal_kind(member(*s, "kind")), member(*s, "value"), now);
        // While a card waits, the time still moves on but last_run stays, as nothing ran.
        // Otherwise the schedule would come up as due in each pass.
        if (waiting)
          db.run("UPDATE schedules SET next_run=? WHERE id=?", {next, id});
        else
          db.run("UPDATE schedules SET last_run=?, next_run=? WHERE id=?", {now, next, id});
        return waiting ? 0 : 1;
      });
      if (fired == 1) ++report.fired;
      if (fired == 0) ++report.waiting;
    } catch (const std::exception& e) {
      print_failure("schedule " + std::to_string(id) + ": " + e.what());
      // The stored next_run has not moved, so a failed schedule is due again and is retried in the
      // next pass.
      ++report.failed;
    }
  }
  return report;
}

}  // namespace mossdeck::scheduling
