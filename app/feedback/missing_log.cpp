/*
 * Merges a batch of texts into a sorted, duplicate-free JSON array on disk. The file is read
 * afresh on each call and nothing is cached, so the mutex must cover the whole read, merge and
 * write.
 */
#include "feedback/missing_log.hpp"

#include "foundation/filemode.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <set>
#include <string>
#include <system_error>

namespace mossdeck::feedback {

namespace {

Json fail(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

bool recordable(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return !text::is_blank(s) && text::length(s) <= kMaxTextChars;
}

}  // namespace

Json MissingLog::record(const Json& strings) {
  std::lock_guard<std::mutex> lock(mu_);
  // Texts as UTF-8 bytes: their byte order is their code-point order.
  std::set<std::string> texts;
  std::error_code ec;
  const bool existed = fs::exists(file_, ec);
  if (existed) {
    const std::optional<std::string> raw = read_whole_file(file_);
    if (!raw) return fail("cannot read " + file_.string());
    const std::optional<Json> log = text::parse(*raw);
    // Refusing here keeps an unparsable log from being overwritten by the new batch alone.
    if (!log || !log->is_array()) return fail(ERR_BAD_LOG);
    for (const Json& v : *log) {
      if (!v.is_string()) return fail(ERR_BAD_LOG);
      texts.insert(v.get<std::string>());
    }
  }
  // The set can only grow from here, so an equal size later means that nothing new arrived.
  const std::size_t before = texts.size();
  if (strings.is_array())
    for (const Json& v : strings) {
      // Tested before each insert: at 4999 texts one more still fits, then the loop ends.
      if (texts.size() >= kMaxTexts) break;
      if (recordable(v)) texts.insert(v.get<std::string>());
    }
  // A missing file is created even when no text was added, as an empty array.
  if (texts.size() != before || !existed) {
    const Json out(texts);
    std::string error;
    if (!write_file_atomic(file_, text::dump(out, 1), 0600, &error)) return fail(error);
  }
  return Json{{"ok", true}, {"total", texts.size()}};
}

}  // namespace mossdeck::feedback
