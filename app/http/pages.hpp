// The pages the server answers itself: the main page with the user's style and script,
// the UI's files (and uploads) under /static, and the inline login page.
#pragma once

#include "foundation/paths.hpp"
#include "http/message.hpp"

#include <optional>

namespace mossdeck::http {

//! Content type by lower-cased extension (application/octet-stream otherwise).
std::string content_type_for(const fs::path& file);
//! `rel` under `root` when, with symbolic links resolved, it names an existing regular
//! file strictly inside `root`; nothing otherwise (climbing out, NUL bytes, folders).
std::optional<fs::path> confined_file(const fs::path& root, const std::string& rel);

//! GET / and /index.html: static/index.html with custom.css and custom.js injected.
Reply main_page(const Paths& paths);
//! GET /static/{path}: a UI file, or an uploaded file under `uploads/`.
Reply static_file(const Paths& paths, const std::string& rest);
//! The login page; `has_password` chooses between the form and the set-up notice.
Reply login_page(bool has_password);

}  // namespace mossdeck::http
