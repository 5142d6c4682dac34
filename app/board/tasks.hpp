// Tasks, their categories, and the timeline of which cards served which task.
//
// Tasks and categories belong to a working folder; every operation here sees only the
// current folder's, except where the count deliberately spans folders: `card_count` and
// the delete refusal of a category look at cards and tasks of every folder. Refusals are
// JSON error objects answered with status 200; edits and deletions of an id that does not
// exist change nothing and answer `{"ok": true}`.
//
//   task: active ──complete──▶ archived ──reopen──▶ active      (delete from either)
#pragma once

#include "foundation/json.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/clock.hpp"

namespace mossdeck {
class Db;
class Settings;
class Store;
}  // namespace mossdeck

namespace mossdeck::board {

//! True for "#" followed by exactly six hexadecimal digits.
bool valid_color(const std::string& c);
//! An id from the text of a path segment; nothing when it is not a whole number.
std::optional<long long> path_number(const std::string& segment);
//! Today's local midnight for the time `t` (seconds since the epoch).
double local_midnight(double t);

class Tasks {
 public:
  Tasks(Settings& settings, Store& store, const Clock& clock);

  Json cat_list() const;
  //! `{"id", "name", "color"}`, the existing category of that name, or "name required".
  Json cat_create(const Json& name, const Json& color);
  Json cat_edit(const std::string& id, const Json& name, const Json& color);
  Json cat_delete(const std::string& id);

  //! The folder's tasks with `card_count`, newest change first.
  Json task_list(bool include_archived) const;
  //! `{"id", "category_id"}` or "title required".
  Json task_create(const Json& form);
  //! Only the fields present in `form` change.
  Json task_edit(const std::string& id, const Json& form);
  Json task_set_status(const std::string& id, const std::string& status);
  //! Deletes the task and detaches its cards, which stay on the board.
  Json task_delete(const std::string& id);

  //! Categories, tasks and attached cards of the last `days` (text or number) local days.
  Json timeline(const Json& days) const;

 private:
  std::string folder() const;
  //! `_cat_resolve` inside an open transaction: a name is found or created, digits are an id.
  long long cat_resolve(Db& db, const std::string& wd, const Json& v);
  Json cat_create_in(Db& db, const std::string& wd, const std::string& name, const std::string& color);

  Settings& settings_;
  Store& store_;
  const Clock& clock_;
};

}  // namespace mossdeck::board
