// The version document and the release notes: what a check learns, as pure functions.
//
// This system's release is the document's `linux` entry, `{url, sha256}`: a .tar.gz of an
// install tree. The document's `dmg_url` is a macOS disk image and is never fetched here.
#pragma once

#include "foundation/json.hpp"

#include <string>

namespace mossdeck::update {

//! The document's entry for this system.
inline constexpr const char* PLATFORM_ENTRY = "linux";

//! The update information after a check of `doc` while running `running`, built on the
//! previous information `prev` (null before the first check). Newer: `available` true
//! with `latest`, `url`, `sha256` (lower case), `dmg_url`, `notes`, `date`. Otherwise
//! `available` false, `latest`, `notes` [] and `date` "", the other members kept.
Json apply_document(const Json& doc, const Json& prev, const std::string& running);

//! The release-notes payload for `lang` from the release-notes file's content `file`
//! (null when missing or unreadable), the running version and the update information.
Json release_notes(const Json& file, const std::string& lang, const std::string& running, const Json& info);

}  // namespace mossdeck::update
