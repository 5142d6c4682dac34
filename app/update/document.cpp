/*
 * Turns a parsed version document and a parsed release-notes file into the JSON objects the
 * updater keeps and hands out. What apply_document returns comes back as `prev` at the next check
 * and as `info` in release_notes. Neither function keeps state of its own, so locking is left to
 * the caller. A list that is missing or of another type becomes [].
 */
#include "update/document.hpp"

#include "cliadmin/admin.hpp"
#include "foundation/text.hpp"

namespace mossdeck::update {

namespace {

Json list_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : Json::array();
}

//! One entry's notes for `lang`: its own list, else the English one, else the first
//! non-empty list of the object, else [].
Json notes_for(const Json& notes, const std::string& lang) {
  if (notes.is_array()) return notes;
  if (!notes.is_object()) return Json::array();
  // The language's own list wins even when it is empty; only the last fallback below skips empty
  // lists. For "ko" and {"ko": [], "en": ["x"]} the result is [].
  for (const std::string& key : {lang, std::string("en")}) {
    auto it = notes.find(key);
    if (it != notes.end() && it->is_array()) return *it;
  }
  for (const auto& [k, v] : notes.items())
    if (v.is_array() && !v.empty()) return v;
  return Json::array();
}

}  // namespace

Json apply_document(const Json& doc, const Json& prev, const std::string& running) {
  Json info = prev.is_object() ? prev : Json::object();
  const std::string latest = text::str(doc, "version");
  // A document without a version counts as no update.
  if (latest.empty() || cliadmin::compare_versions(latest, running) <= 0) {
    info["available"] = false;
    info["latest"] = latest;
    info["notes"] = Json::array();
    info["date"] = "";
    return info;
  }
  const Json entry = doc.is_object() && doc.contains(PLATFORM_ENTRY) && doc[PLATFORM_ENTRY].is_object()
                         ? doc[PLATFORM_ENTRY]
                         : Json::object();
  // Starts from an empty object, so that no address or digest of an earlier release is mixed with
  // this one.
  info = Json::object();
  info["available"] = true;
  info["latest"] = latest;
  // Only this system's entry gives the address: the disk image is no archive of ours.
  info["url"] = text::str(entry, "url");
  // The updater compares digests as plain strings, and file_sha256 gives lower-case digits.
  info["sha256"] = text::lower(text::str(entry, "sha256"));
  info["dmg_url"] = text::str(doc, "dmg_url");
  info["notes"] = list_or_empty(doc, "notes");
  info["date"] = text::str(doc, "date");
  return info;
}

Json release_notes(const Json& file, const std::string& lang, const std::string& running, const Json& info) {
  Json versions = Json::array();
  if (file.is_array()) {
    for (const auto& e : file) {
      if (!e.is_object()) continue;
      // A null `tags` is treated like a missing one.
      Json tags = e.contains("tags") && !e["tags"].is_null() ? e["tags"] : Json::array();
      versions.push_back(Json{{"v", text::str(e, "v")},
                              {"tags", tags},
                              {"notes", notes_for(e.value("notes", Json()), lang)}});
    }
  }
  const Json in = info.is_object() ? info : Json::object();
  return Json{{"current", running},
              {"versions", versions},
              {"update",
               {{"available", in.value("available", false)},
                {"latest", text::str(in, "latest")},
                {"notes", list_or_empty(in, "notes")},
                {"date", text::str(in, "date")}}}};
}

}  // namespace mossdeck::update
