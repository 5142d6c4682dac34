// A run's result as the file-operation approval reads it: the operations of its apply
// blocks, and the shell-style split of each line. Nothing is carried out.
#include "board/approvals.hpp"
#include "engine/prompt.hpp"
#include "foundation/text.hpp"

#include <cstdint>

using namespace mossdeck;

namespace {

//! A word in single quotes, a quote inside it closed, escaped and reopened.
std::string quoted(const std::string& w) { return "'" + text::replace_all(w, "'", "'\\''") + "'"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Results reach the board as valid UTF-8, from the card store.
  const std::string result = text::valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto ops = board::parse_apply_ops(result);
  // An operation comes only from a block the outcome also sees, so such a card is in review.
  if (!ops.empty() && !engine::has_apply_block(result)) __builtin_trap();
  for (const auto& op : ops) {
    if (op.op != "rm" && op.op != "cp" && op.op != "mv") __builtin_trap();
    if (op.op == "rm" && !op.src.empty()) __builtin_trap();
  }
  // Whatever a line splits into, quoting those words again splits back into the same words.
  for (const std::string& line : text::split(result, '\n')) {
    auto words = board::split_words(line);
    if (!words) continue;
    std::string again;
    for (const auto& w : *words) again += (again.empty() ? "" : " ") + quoted(w);
    auto back = board::split_words(again);
    if (!back || *back != *words) __builtin_trap();
  }
  return 0;
}
