// The start-up secret. Where the owner of a connection cannot be looked up (peer.hpp),
// local trust needs a secret the server makes at each start: the launch URL carries it
// once, and the page that URL answers keeps it in a cookie. A second start that finds the
// port taken opens the same URL, so the secret waits in a file of the data directory that
// only the user can read.
#pragma once

#include "foundation/paths.hpp"

#include <string>

namespace mossdeck::http {

inline constexpr const char* START_SECRET_FILE = "start_secret";

//! The page's address, with the secret when there is one.
std::string launch_url(int port, const std::string& secret);
//! Keeps `secret` (0600, written whole) in `data_dir`, or removes the file when it is "".
bool keep_start_secret(const fs::path& data_dir, const std::string& secret);
//! The kept secret, or "" when there is none (or it is not one of ours).
std::string kept_start_secret(const fs::path& data_dir);

}  // namespace mossdeck::http
