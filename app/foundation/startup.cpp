#include "foundation/startup.hpp"

#include "foundation/text.hpp"

#include <system_error>

namespace mossdeck {

std::optional<int> parse_port(const std::string& value) {
  if (value.empty()) return 8787;
  auto n = text::to_int(value);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

void seed_custom_features(const fs::path& seed, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(seed, ec)) return;
  for (const auto& entry : fs::directory_iterator(seed, ec)) {
    if (!entry.is_directory(ec)) continue;
    fs::path dest = target / entry.path().filename();
    if (!fs::exists(dest, ec)) {
      fs::copy(entry.path(), dest, fs::copy_options::recursive, ec);
      continue;
    }
    // Shipped code is refreshed; the user's meta.json (its enabled flag) and added files stay.
    for (const auto& f : fs::directory_iterator(entry.path(), ec)) {
      if (!f.is_regular_file(ec) || f.path().filename() == "meta.json") continue;
      fs::path to = dest / f.path().filename();
      std::error_code e2;
      if (fs::exists(to, e2))
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read, e2);
      fs::copy_file(f.path(), to, fs::copy_options::overwrite_existing, e2);
    }
  }
}

void prepare_data_dir(const Environment& env, const Paths& p) {
  std::error_code ec;
  // 4. Legacy data directory: only when the default location is used and is still new.
  fs::path legacy = p.home / LEGACY_DATA_DIR_NAME;
  if (!env.mossdeck_data && !fs::exists(p.data_dir, ec) && fs::is_directory(legacy, ec))
    fs::copy(legacy, p.data_dir, fs::copy_options::recursive, ec);
  // 5. Custom features.
  fs::create_directories(p.custom, ec);
  if (p.packaged) seed_custom_features(p.seed_custom, p.custom);
  // 6. Retired built-in features.
  for (const char* name : RETIRED_FEATURES) fs::remove_all(p.custom / name, ec);
  // 7. Uploads (creates the data directory too).
  fs::create_directories(p.uploads, ec);
  // 8. Files older versions kept in the install folder.
  for (const char* name : {"console.db", "console_config.json"}) {
    fs::path old = p.base / name, now = p.data_dir / name;
    std::error_code e2;
    if (fs::is_regular_file(old, e2) && !fs::exists(now, e2)) {
      fs::rename(old, now, e2);
      if (e2) {  // another file system: copy, then remove
        std::error_code e3;
        if (fs::copy_file(old, now, e3)) fs::remove(old, e3);
      }
    }
  }
}

}  // namespace mossdeck
