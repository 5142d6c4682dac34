// The service the routes call: the free operations over the current working folder.
#include "assets/assets.hpp"

#include "assets/texts.hpp"
#include "foundation/clock.hpp"
#include "foundation/crypto.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"

#include <cmath>

namespace mossdeck::assets {

// An empty `random` is replaced by crypto::random_hex here, so save_upload and clipboard_image can
// pass random_ on without testing it first. Handing in a function fixes the random part of stored
// names.
Assets::Assets(const Paths& paths, Settings& settings, Store& store, Platform& platform, const Clock& clock,
               RandomHex random)
    : paths_(paths), settings_(settings), store_(store), platform_(platform), clock_(clock),
      random_(random ? std::move(random) : RandomHex([](std::size_t n) { return crypto::random_hex(n); })) {}

// Asked of the settings on each call and not kept in the object, so the listings and searches
// below all follow the folder the settings name at that moment.
fs::path Assets::workdir() const { return settings_.runtime().workdir; }

Json Assets::list_assets(const std::string& tier) const { return assets::list_assets(paths_.home, workdir(), tier); }

std::optional<std::string> Assets::asset_content(const std::string& path) const {
  return assets::asset_content(paths_.home, workdir(), path);
}

Upload Assets::save_upload(const std::string& data_url, const std::string& name) const {
  return assets::save_upload(paths_.uploads, data_url, name, random_);
}

Json Assets::clipboard_image() const {
  std::string error;
  std::string png = platform_.clipboard_png(error);
  Json none = {{"path", nullptr}};
  // No image and an oversized image both answer a null path; `error` is added only when the
  // platform gave a message.
  if (png.empty() || png.size() > PASTE_MAX_BYTES) {
    if (!error.empty()) none["error"] = error;
    return none;
  }
  // Whole milliseconds, rounded down: a now() of 12.3456 gives "12345".
  const std::string ms = std::to_string(static_cast<long long>(std::floor(clock_.now() * 1000)));
  // The random part separates pastes made in the same millisecond; the lambda runs again with a
  // fresh one when a name is taken.
  auto path = store_exclusive(
      paths_.uploads, [&](const std::string& rnd) { return PASTE_PREFIX + ms + "_" + rnd + ".png"; }, png, random_);
  if (!path) {
    none["error"] = CLIPBOARD_STORE_FAILED;
    return none;
  }
  return {{"path", path->string()}, {"dataUrl", "data:image/png;base64," + encode_base64(png)}};
}

Json Assets::list_files(const std::string& query) const {
  return assets::list_files(workdir(), query, FILE_PICKER_LIMIT);
}

Json Assets::list_commands() const { return assets::list_commands(paths_.home, workdir(), paths_.uploads); }

Json Assets::card_search(const std::string& query) const {
  return assets::card_search(store_, workdir().string(), query, CARD_PICKER_LIMIT);
}

}  // namespace mossdeck::assets
