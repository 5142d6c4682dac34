#include "transcripts/names.hpp"

#include "foundation/text.hpp"

namespace mossdeck::transcripts {

namespace {

//! No character is shorter than a byte nor longer than this.
constexpr std::size_t MAX_CHAR_BYTES = 4;

}  // namespace

bool safe_component(const std::string& s) {
  return !s.empty() && s != "." && s.find("..") == std::string::npos && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

bool safe_session_id(const std::string& s) {
  if (s.size() > SESSION_ID_CHARS * MAX_CHAR_BYTES) return false;
  return safe_component(s) && s.front() != '-' && text::length(s) <= SESSION_ID_CHARS;
}

}  // namespace mossdeck::transcripts
