/*
 * Builds the text that ties a card's first prompt to its task: optional category, title, then
 * optional detail. The runner places it between the prompt head and the card's own expanded
 * prompt.
 */
#include "engine/task_context.hpp"

#include "foundation/store.hpp"
#include "foundation/text.hpp"

namespace mossdeck::engine {

namespace {

constexpr const char* TASK_CTX_HEAD = "[업무 맥락] 이 작업은 일감 「";
constexpr const char* TASK_CTX_TAIL = "」의 일부입니다.\n";
constexpr const char* TASK_CTX_DETAIL = "일감 상세:\n";
constexpr const char* TASK_CTX_END = "---\n";

}  // namespace

std::string task_context(const PromptEnv& env, const nlohmann::ordered_json& task_id) {
  auto id = text::to_int(task_id);
  // An id that is not a number, a zero id and a missing store all mean no block.
  if (!id || *id == 0 || !env.store) return "";
  // The row under the lock; the expansion after it, since `#` references take the lock.
  auto row = env.store->with([&](Db& db) {
    // The left join keeps a task without a category; its cat_id is then null and the bracketed
    // name is dropped.
    return db.one(
        "SELECT t.title, t.detail, c.id AS cat_id, c.name AS cat_name FROM tasks t "
        "LEFT JOIN categories c ON c.id = t.category_id WHERE t.id=?",
        {*id});
  });
  if (!row) return "";
  std::string out = TASK_CTX_HEAD;
  if (!(*row)["cat_id"].is_null()) out += "[" + text::str(*row, "cat_name") + "] ";
  out += text::str(*row, "title") + TASK_CTX_TAIL;
  const std::string detail = text::trim(text::str(*row, "detail"));
  // Only the detail has its references expanded; the title goes in as stored.
  if (!detail.empty()) out += TASK_CTX_DETAIL + expand(env, detail) + "\n";
  return out + TASK_CTX_END;
}

}  // namespace mossdeck::engine
