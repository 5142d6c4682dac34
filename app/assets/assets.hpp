// Assets and input helpers around the card form: the catalogue of the working folder's
// know-how files and their confined reader, uploads and pasted images, and the pickers for
// the three references prompt expansion understands (`@path`, `/command`, `#card`).
//
// Nothing is cached: every call looks at the folders again. Paths from the page are
// confined after symbolic links are resolved; walks never descend into a linked folder;
// a NUL byte in a path or name is refused before anything touches the disk. Uploads are
// created exclusively, so a stored name that happens to exist is never overwritten, and a
// refusal or a failed write leaves no file behind.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck {
class Clock;
class Platform;
class Settings;
class Store;
}  // namespace mossdeck

namespace mossdeck::assets {

namespace fs = std::filesystem;

// ---- catalogue

//! The short description of a file: its `description:` line, else its first non-empty
//! line that is not a front-matter fence, without heading marks and quotes; at most 90
//! characters. Empty for an unreadable path or a folder.
std::string first_desc(const fs::path& file);

//! One tier of the catalogue: the working folder, or a project folder inside it.
struct Tier {
  std::string id;
  std::string label;
  fs::path base;
};
//! The global tier, then each `projects/<name>` folder holding a `CLAUDE.md`, by name.
std::vector<Tier> list_tiers(const fs::path& workdir);
//! `{tier, tiers, cats}` for the tier named `tier_id` (the global tier when none matches).
Json list_assets(const fs::path& home, const fs::path& workdir, const std::string& tier_id);
//! The text of a file (or of a folder's `SKILL.md`) that lies, with links resolved, in the
//! working folder or in `~/.claude/skills`; nothing otherwise or when it cannot be read.
std::optional<std::string> asset_content(const fs::path& home, const fs::path& workdir, const std::string& path);

// ---- uploads

//! A data URL split into its media type and base64 text; nothing when it is not one.
struct DataUrl {
  std::string mime;
  std::string base64;
};
std::optional<DataUrl> parse_data_url(const std::string& data);
//! Bytes of base64 text (line breaks allowed); nothing when it does not decode.
std::optional<std::string> decode_base64(const std::string& text);
//! Base64 of bytes, padded.
std::string encode_base64(const std::string& bytes);
//! The base of a stored upload name: the file name without its extension, every run of
//! characters other than letters, digits, `_`, `.` and `-` made one `_`, at most 60
//! characters, "upload" when empty.
std::string upload_base(const std::string& name);
//! The lower-cased extension of `name`, else the one of the media type; "" when neither.
std::string upload_ext(const std::string& name, const std::string& mime);
//! True for an extension uploads accept.
bool accepted_ext(const std::string& ext);

//! Random hexadecimal digits for `n` bytes (a seam: tests force collisions).
using RandomHex = std::function<std::string(std::size_t n)>;
//! Write `bytes` to a new file `dir/<make_name(random)>`, created exclusively (0600);
//! another random part is tried while the name is taken. The path, or nothing (with no
//! file left behind) when no name could be created or the write failed.
std::optional<fs::path> store_exclusive(const fs::path& dir, const std::function<std::string(const std::string&)>& make_name,
                                        const std::string& bytes, const RandomHex& random);

//! What an upload came to: `path`, or a refusal `error`, or neither (unreadable data).
struct Upload {
  std::optional<fs::path> path;
  std::string error;
};
//! Store an uploaded data URL under the uploads folder.
Upload save_upload(const fs::path& uploads, const std::string& data_url, const std::string& name, const RandomHex& random);

// ---- pickers

//! Relative paths of the working folder (folders end in `/`) whose path contains the
//! query (NFC, case-insensitive), best first: name matches, then shorter paths.
Json list_files(const fs::path& workdir, const std::string& query, std::size_t limit);
//! Skills and commands of the command index with short descriptions, plus the built-in
//! commands the index does not name; by name.
Json list_commands(const fs::path& home, const fs::path& workdir, const fs::path& uploads);
//! Up to `limit` of the 200 newest unarchived cards of `workdir` whose id begins with the
//! query or whose title contains it.
Json card_search(Store& store, const std::string& workdir, const std::string& query, std::size_t limit);

// ---- the service the routes call

//! The catalogue, uploads and pickers over the current working folder.
class Assets {
 public:
  Assets(const Paths& paths, Settings& settings, Store& store, Platform& platform, const Clock& clock,
         RandomHex random = {});

  Json list_assets(const std::string& tier) const;
  std::optional<std::string> asset_content(const std::string& path) const;
  Upload save_upload(const std::string& data_url, const std::string& name) const;
  //! `{path, dataUrl}` of the clipboard's image stored under uploads, or `{path: null}`
  //! with `error` when the platform gave a reason.
  Json clipboard_image() const;
  Json list_files(const std::string& query) const;
  Json list_commands() const;
  Json card_search(const std::string& query) const;

 private:
  fs::path workdir() const;

  const Paths& paths_;
  Settings& settings_;
  Store& store_;
  Platform& platform_;
  const Clock& clock_;
  RandomHex random_;
};

}  // namespace mossdeck::assets
