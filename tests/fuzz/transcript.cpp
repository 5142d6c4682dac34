// A transcript file of the CLI as the usage report and the session reader take it: the
// usage parser over the bytes, every line as a session record (its message text, a
// first prompt cleaned into a title), the path parts the session routes decode, and the
// line reader with a small limit against a plain split of the same bytes.
#include "sessions/scan.hpp"
#include "http/message.hpp"
#include "sessions/transcript.hpp"
#include "usage/transcript.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

using namespace mossdeck;
using mossdeck::Json;

namespace {

//! Lines longer than this are too long for the reader under test, so that inputs of a
//! fuzzer's size meet the limit.
constexpr std::size_t LINE_LIMIT = 64;

//! The reader over `bytes` gives each line of `lines` in turn: a line over the limit as
//! too long, with its length when read past, and as the last one otherwise.
void check_reader(std::string_view bytes, const std::vector<std::string_view>& lines, bool read_past) {
  int fd = ::memfd_create("transcript", MFD_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    at += static_cast<std::size_t>(n);
  }
  sessions::scan::LineReader r("/proc/self/fd/" + std::to_string(fd), LINE_LIMIT, read_past);
  std::string_view got;
  for (std::string_view want : lines) {
    if (!r.next(got)) __builtin_trap();
    if (want.size() > LINE_LIMIT) {
      if (!r.too_long() || !got.empty()) __builtin_trap();
      if (!read_past) break;
      if (r.long_line_bytes() != want.size()) __builtin_trap();
    } else if (r.too_long() || got != want) {
      __builtin_trap();
    }
  }
  if (r.next(got)) __builtin_trap();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static usage::TranscriptParser* parser = new usage::TranscriptParser();
  usage::ParsedTranscript t = parser->parse_bytes(bytes);
  for (std::size_t i = 1; i < t.days.size(); ++i)
    if (!(t.days[i - 1].first < t.days[i].first)) __builtin_trap();  // one slot per day, ascending
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = bytes.substr(start, nl - start);
    lines.push_back(line);
    Json rec = sessions::parse_record(line);
    if (!rec.is_discarded()) {
      const Json& msg = sessions::message_of(rec);
      std::string said = sessions::extract_text(msg.value("content", Json()));
      sessions::clean_title_text(said);
    }
    std::string part = http::percent_decode(line.substr(0, 200));
    // A session id is a safe component that is no option.
    if (sessions::safe_session_id(part) && (!sessions::safe_component(part) || part.front() == '-')) __builtin_trap();
    start = nl + 1;
  }
  check_reader(bytes, lines, true);
  check_reader(bytes, lines, false);
  return 0;
}
