// The CLI's standard output as a card run reads it: lines of stream-json (or anything
// else) fed to the stream reader, in goal mode or not, the live activity they leave
// taken as /api/events would, then the outcome classified from what the stream said.
// The first byte picks the mode; the rest is the output, split at line feeds.
#include "engine/live.hpp"
#include "engine/outcome.hpp"
#include "engine/stream.hpp"
#include "foundation/text.hpp"

#include <cstdint>

using namespace mossdeck;
using namespace mossdeck::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool goal = data[0] & 1;
  std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  ManualClock clock(1000);
  Live live(clock);
  std::size_t sessions = 0;
  StreamReader reader(live, "7", "lead", goal ? std::optional<std::string>("tests pass") : std::nullopt,
                      [&](const std::string&) { ++sessions; });
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    reader.feed(out.substr(start, nl - start));
    if (data[0] & 2) reader.flush();  // one read of the pipe per line, or all in one
    start = nl + 1;
  }
  reader.flush();
  if (sessions > 1) __builtin_trap();  // the session id is taken once
  const StreamFacts& f = reader.facts();
  // Everything shown or stored must be text the page can read back.
  std::string events = text::dump(live.snapshot({}));
  if (!text::parse(events)) __builtin_trap();
  RunEnd end;
  end.exit_code = (data[0] & 4) ? 1 : 0;
  end.failed = f.failed;
  end.result = f.result;
  end.cost = f.cost;
  Outcome o = classify(end, [&](const std::string& result) { return live.is_bg_punt("7", result); });
  if (o.row < 1 || o.row > 11) __builtin_trap();
  live.clear_live("7", {});
  return 0;
}
