/*
 * Stores the keys found in a card's result text, then replaces their blocks and may continue the
 * card's session. The parsed operations go to the vault one by one, and the texts gathered on the
 * way serve both as the answer and as the message that resumes the session. An error text from one
 * of them ends the flow before the redaction, but only after all were tried, so the others may
 * already be stored.
 */
#include "card_vault.hpp"

#include "engine/prompt.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "texts.hpp"
#include "vault.hpp"

namespace mossdeck::vault {

namespace {

//! Statuses from which a card's session is continued after approval.
bool continues_from(const std::string& status) { return status == "review" || status == "error" || status == "done"; }

Json refusal(const char* text) { return Json{{"ok", false}, {"results", Json::array({text})}}; }

}  // namespace

std::string continuation_text(const Json& results) {
  std::string joined;
  for (const auto& r : results) joined += (joined.empty() ? "" : "; ") + r.get<std::string>();
  return CONTINUE_HEAD + joined + CONTINUE_TAIL;
}

Json apply_card_vault(Store& store, Vault& vault, const Continue& resume, long long card_id) {
  auto card = store.with([&](Db& db) { return db.one("SELECT result, session_id, status FROM cards WHERE id=?", {card_id}); });
  if (!card) return refusal(MSG_CARD_NOT_FOUND);
  const std::string result = text::str(*card, "result");
  if (!engine::has_vault_block(text::valid_utf8(result))) return refusal(MSG_NO_VAULT_BLOCK);

  Json results = Json::array();
  std::string error;
  for (const auto& op : parse_vault_ops(result)) {
    Json r = vault.add(op.name, op.provider, op.value, "key", "chat");
    if (text::truthy(r.value("ok", Json(false)))) {
      results.push_back(RESULT_SAVED + op.name);
    } else {
      results.push_back(RESULT_FAILED + op.name);
      if (error.empty()) error = text::str(r, "error");
    }
  }
  // A key that was not stored keeps its block: it is the only copy the user has.
  if (!error.empty()) return Json{{"ok", false}, {"error", error}, {"results", results}};

  // Reads the result again, since the card may have changed while the vault was working; redacting
  // the earlier copy would overwrite newer text. A card deleted meanwhile is left alone.
  store.with([&](Db& db) {
    auto now = db.one("SELECT result FROM cards WHERE id=?", {card_id});
    if (!now) return;
    std::string redacted = engine::vault_re().replace_all(text::valid_utf8(text::str(*now, "result")), REDACTED_BLOCK);
    db.run("UPDATE cards SET result=? WHERE id=?", {redacted, card_id});
  });
  // Session and status are those of the first read. This runs outside store.with because the
  // continuation takes the database lock itself.
  if (!text::str(*card, "session_id").empty() && continues_from(text::str(*card, "status")) && resume)
    resume(card_id, continuation_text(results));
  return Json{{"ok", true}, {"results", results}};
}

}  // namespace mossdeck::vault
