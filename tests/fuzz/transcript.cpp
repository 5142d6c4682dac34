// A transcript file of the CLI as the usage report and the session reader take it: the
// usage parser over the bytes, and every line as a session record (its message text, a
// first prompt cleaned into a title), plus the path parts the session routes decode.
#include "sessions/transcript.hpp"
#include "usage/transcript.hpp"

#include <cstdint>

using namespace mossdeck;
using sessions::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static usage::TranscriptParser* parser = new usage::TranscriptParser();
  usage::ParsedTranscript t = parser->parse_bytes(bytes);
  for (std::size_t i = 1; i < t.days.size(); ++i)
    if (!(t.days[i - 1].first < t.days[i].first)) __builtin_trap();  // one slot per day, ascending
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = bytes.substr(start, nl - start);
    Json rec = sessions::parse_record(line);
    if (!rec.is_discarded()) {
      const Json& msg = sessions::message_of(rec);
      std::string said = sessions::extract_text(msg.value("content", Json()));
      sessions::clean_title_text(said);
    }
    std::string part = sessions::percent_decode(line.substr(0, 200));
    sessions::safe_component(part);
    start = nl + 1;
  }
  return 0;
}
