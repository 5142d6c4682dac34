/*
 * Finds marker pairs in a card's result text and moves the prompt between them onto the schedule.
 * Arming first extracts the prompt, then writes the schedule, and rebuilds the card's text only if
 * the schedule row changed.
 */
#include "scheduling/arming.hpp"

#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "scheduling/texts.hpp"

namespace mossdeck::scheduling {

namespace {

// Where the first complete block starts and ends (one past its closing marker), and
// where its inner text lies.
struct Block {
  std::size_t begin, end, inner_begin, inner_end;
};

std::optional<Block> first_block(const std::string& s, std::size_t from) {
  std::size_t open = s.find(READY_OPEN, from);
  if (open == std::string::npos) return std::nullopt;
  std::size_t inner = open + READY_OPEN.size();
  // Searching from the end of the opening marker ignores a closing marker that stands before it.
  std::size_t close = s.find(READY_CLOSE, inner);
  if (close == std::string::npos) return std::nullopt;
  return Block{open, close + READY_CLOSE.size(), inner, close};
}

}  // namespace

std::optional<std::string> ready_prompt(const std::string& result) {
  auto b = first_block(result, 0);
  if (!b) return std::nullopt;
  return text::trim(std::string_view(result).substr(b->inner_begin, b->inner_end - b->inner_begin));
}

std::string without_ready_blocks(const std::string& result) {
  std::string out;
  std::size_t at = 0;
  while (auto b = first_block(result, at)) {
    out.append(result, at, b->begin - at);
    at = b->end;
  }
  // Keeps the tail after the last complete block, including an opening marker that is never
  // closed.
  out.append(result, at, std::string::npos);
  return text::trim(out);
}

std::string armed_result(const std::string& result, const std::string& final_prompt) {
  return without_ready_blocks(result) + "\n\n" + ARMED_NOTICE + "\n\n" + SAVED_PROMPT_HEAD + "\n" + final_prompt;
}

void arm_schedule_if_ready(Store& store, long long card_id, long long sched_id, const std::string& result) {
  if (sched_id <= 0) return;
  auto final_prompt = ready_prompt(result);
  if (!final_prompt || final_prompt->empty()) return;
  store.with([&](Db& db) {
    // A NULL ready counts as still in set-up. The row count tells whether this call armed the
    // schedule; with 0 the card keeps its result, so notice and stored prompt cannot disagree.
    long long armed =
        db.run("UPDATE schedules SET prompt=?, ready=1 WHERE id=? AND COALESCE(ready,0)=0", {*final_prompt, sched_id});
    if (armed > 0) db.run("UPDATE cards SET result=? WHERE id=?", {armed_result(result, *final_prompt), card_id});
  });
}

}  // namespace mossdeck::scheduling
