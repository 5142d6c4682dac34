#include "conversation/continue.hpp"

#include "conversation/texts.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "transcripts/names.hpp"

#include <algorithm>

namespace mossdeck::conversation {

namespace {

// An unset callback counts as switched off, so a seam without hooks works.
bool profiles_on(const board::AccountSeam& a) { return a.enabled && a.enabled(); }

bool known_account(const board::AccountSeam& a, const std::string& account) {
  return account == MAIN_ACCOUNT || (a.exists && a.exists(account));
}

std::string title_of(const std::string& text) {
  std::string t = text::head(text::collapse_space(text), TITLE_CHARS);
  return text::is_blank(t) ? UNTITLED : t;
}

}  // namespace

std::string account_of_session(const board::AccountSeam& accounts, const std::string& sid) {
  // The id is checked first, so an unsafe one never reaches the owner callback.
  if (!transcripts::safe_session_id(sid) || !profiles_on(accounts) || !accounts.owner_of_session) return "";
  return accounts.owner_of_session(sid);
}

Json session_continue_card(Store& store, const Settings& settings, const board::AccountSeam& accounts,
                           const std::string& sid, const ContinueRequest& rq) {
  const std::string text = text::trim(rq.text);
  if (text.empty()) return Json{{"error", ERR_CONTINUE_EMPTY}};
  if (!transcripts::safe_session_id(sid)) return Json{{"error", ERR_BAD_SESSION_ID}};
  const std::string model = text::trim(rq.model).empty() ? CONTINUE_MODEL : text::trim(rq.model);
  // An unknown permission mode or effort is not an error: it is stored as empty.
  const std::string perm = (rq.perm == "edits" || rq.perm == "std" || rq.perm == "full") ? rq.perm : "";
  const auto& levels = efforts();
  const std::string effort = std::find(levels.begin(), levels.end(), rq.effort) != levels.end() ? rq.effort : "";

  // The copy runs before the database lock is taken: it reads and writes files.
  std::string account = account_of_session(accounts, sid);
  const std::string wanted = text::trim(rq.account);
  // The copy stands last in the chain: it runs only for a known account that differs from the
  // owner, and its success alone changes the stored account.
  if (profiles_on(accounts) && !wanted.empty() && wanted != account && known_account(accounts, wanted) &&
      accounts.migrate && accounts.migrate(sid, wanted))
    account = wanted;

  const std::string title = title_of(text);
  const std::string workdir = settings.runtime().workdir.string();
  long long id = store.with([&](Db& db) {
    // Both id columns get `sid`, so card_conversation can find the transcript before the card has
    // run.
    db.run(
        "INSERT INTO cards (title, prompt, resume_input, model, agent, status, workdir, permmode, depends_on, "
        "session_id, resume_sid, effort, account, created_at) "
        "VALUES (?, ?, ?, ?, '', 'todo', ?, ?, 0, ?, ?, ?, ?, ?)",
        {title, text, text, model, workdir, perm, sid, sid, effort, account, store.now()});
    return db.last_id();
  });
  return Json{{"ok", true}, {"card_id", id}, {"title", title}};
}

}  // namespace mossdeck::conversation
