// Names that become path components below the projects folder: project folders,
// session ids and the files named after them.
#pragma once

#include <cstddef>
#include <string>

namespace mossdeck::transcripts {

//! Longest session id, in characters.
inline constexpr std::size_t SESSION_ID_CHARS = 128;

//! True when `s` can be used as one path component: non-empty, no separator (`/` or
//! `\`), no `..` anywhere, not `.`, no NUL. A leading `-` is allowed: the CLI's project
//! folders are named after absolute paths and start with one.
bool safe_component(const std::string& s);

//! True when `s` can be a session id: one safe path component that does not start with
//! `-` (it becomes an argument of the CLI of its own) and has at most SESSION_ID_CHARS
//! characters.
bool safe_session_id(const std::string& s);

}  // namespace mossdeck::transcripts
