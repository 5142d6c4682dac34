// Approving the keys a run reported in vault blocks on its card.
//
// The keys go to the vault (kind "key", src "chat"). Only when every one of them was
// stored are the blocks on the card replaced by one redaction line and the card's session
// continued, telling the CLI that the keys are saved. When any key was refused, the
// answer says why, the blocks stay on the card (the only copy of the key the user gave)
// and the card waits: the user can approve again once the store is back.
//
// The database lock (for reading and redacting the card) and the vault lock (for each
// key) are taken one after the other, never together; the continuation takes the
// database lock itself.
#pragma once

#include "foundation/json.hpp"

#include <functional>
#include <string>

namespace mossdeck {
class Store;
}

namespace mossdeck::vault {

class Vault;

//! Queue a card's answer (the board's answer operation): false when it was not queued.
using Continue = std::function<bool(long long card_id, const std::string& text)>;

//! `apply_card_vault`: `{"ok", "results": [texts]}`, with `error` when a key was refused.
Json apply_card_vault(Store& store, Vault& vault, const Continue& resume, long long card_id);

//! The text that continues a card after its keys were stored.
std::string continuation_text(const Json& results);

}  // namespace mossdeck::vault
