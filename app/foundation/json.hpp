//! The one JSON type of the system: nlohmann's, with member order kept as read and written.
#pragma once

#include <nlohmann/json.hpp>

namespace mossdeck {

using Json = nlohmann::ordered_json;

}  // namespace mossdeck
