// Which changes of the board a shell announces as desktop notifications.
//
// A card that comes to `review` (it asks the user something) or to `error` is announced
// once; a card seen for the first time already in one of them counts as having come
// there, except in the first look at the board (a start or restart announces nothing old).
// Looking again while nothing changed announces nothing: each card and status is told
// once until the card leaves that status.
//
// Only one side announces a card: while a shell announces, the server's `/api/config`
// says `shell_notifies` and the page keeps its own card notifications quiet.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace mossdeck::shell {

//! The bodies of the two announcements (the page's own texts for the same moments).
inline constexpr const char* NOTICE_REVIEW_BODY = "답변이나 확인이 필요합니다";
inline constexpr const char* NOTICE_ERROR_BODY = "오류로 멈췄습니다";

//! One card as the board lists it.
struct CardState {
  long long id = 0;
  std::string status;
  std::string title;
};

//! One announcement.
struct Notice {
  long long card = 0;
  std::string title;  //!< "#<id> <title>"
  std::string body;
  bool operator==(const Notice&) const = default;
};

//! Whether a status is one the user hears of.
bool announced_status(const std::string& status);

class NoticeTracker {
 public:
  //! The announcements between the last look at the board and `board`.
  std::vector<Notice> update(const std::vector<CardState>& board);

 private:
  bool seen_board_ = false;
  std::map<long long, std::string> last_;  //!< card → status at the last look
};

}  // namespace mossdeck::shell
