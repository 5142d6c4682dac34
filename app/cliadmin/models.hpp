// Which model families the logged-in account can use, from the vendor's model list, and
// the `--model` argument map built from it.
#pragma once

#include "foundation/json.hpp"

#include <string>
#include <vector>

namespace mossdeck::cliadmin {

//! Families the CLI accepts by their short name; they never get an argument map entry.
inline constexpr const char* ALIASED[] = {"opus", "haiku", "sonnet"};
//! Families shown first, in this order, when present.
inline constexpr const char* FAMILY_ORDER[] = {"haiku", "sonnet", "opus", "fable"};

//! The discovery of a model list's `data`: `families` (in display order), `arg` (every
//! family not aliased → the id of its newest entry by `created_at` as text, the first of
//! equals winning) and `ids` (every id, in the order received).
Json models_from_list(const Json& data);
//! The family of a model id: the lower-case letters after a leading "claude-"; "" when none.
std::string model_family(const std::string& id);
//! The ids of `discovered` missing from `previous_ids`, sorted as text.
std::vector<std::string> new_ids(const Json& discovered_ids, const Json& previous_ids);

}  // namespace mossdeck::cliadmin
