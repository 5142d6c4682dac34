// Continuing any stored session as a new card, and who owns a session.
//
// The owner and the transcript copy come through the board's account seam alone. While
// account profiles are off the owner is empty and nothing is copied. A session id that is
// not one safe file name (or that would read as an option of the CLI) owns nothing and
// continues nothing: it would become a path and a `--resume` argument.
#pragma once

#include "board/cards.hpp"
#include "foundation/json.hpp"

#include <string>

namespace mossdeck {
class Settings;
class Store;
}  // namespace mossdeck

namespace mossdeck::conversation {

//! The account whose folder holds the session ("main", a profile id), or "" when the id
//! is empty or not one file name, or account profiles are off.
std::string account_of_session(const board::AccountSeam& accounts, const std::string& sid);

//! What the page sends to continue a session.
struct ContinueRequest {
  std::string text, model, perm, effort, account;
};

//! Insert a `todo` card that resumes `sid` with the text. `{"ok": true, "card_id",
//! "title"}`; `{"error": …}` for an empty text or an unsafe session id (no card then).
//! A requested account other than the owner is used only once the session was copied to
//! it; a failed copy keeps the owner and still creates the card.
Json session_continue_card(Store& store, const Settings& settings, const board::AccountSeam& accounts,
                           const std::string& sid, const ContinueRequest& rq);

}  // namespace mossdeck::conversation
