/*
 * Compares each look at the board with the statuses kept from the previous call, then keeps the
 * new ones for the next.
 */
#include "notices.hpp"

namespace mossdeck::shell {

bool announced_status(const std::string& status) { return status == "review" || status == "error"; }

std::vector<Notice> NoticeTracker::update(const std::vector<CardState>& board) {
  std::vector<Notice> out;
  std::map<long long, std::string> now;
  for (const CardState& c : board) {
    now[c.id] = c.status;
    if (!seen_board_ || !announced_status(c.status)) continue;
    auto was = last_.find(c.id);
    if (was != last_.end() && was->second == c.status) continue;
    out.push_back({c.id, "#" + std::to_string(c.id) + " " + c.title,
                   c.status == "review" ? NOTICE_REVIEW_BODY : NOTICE_ERROR_BODY});
  }
  // Replacing the whole map forgets cards missing from this board, so one that returns in error is
  // announced again.
  last_ = std::move(now);
  seen_board_ = true;
  return out;
}

}  // namespace mossdeck::shell
