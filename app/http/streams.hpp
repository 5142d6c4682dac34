// Streamed answers: the heartbeat stream for long synchronous CLI calls, and line-by-line
// JSON streams (chat, installers). Both are `application/x-ndjson`, unsized, and close the
// connection at the end.
#pragma once

#include "http/message.hpp"

#include <functional>

namespace mossdeck::http {

inline constexpr const char* NDJSON_TYPE = "application/x-ndjson; charset=utf-8";

//! Writes one JSON object per line; `line` returns false once the client is gone.
class NdjsonWriter {
 public:
  explicit NdjsonWriter(const StreamWrite& write) : write_(write) {}
  bool line(const Json& obj);
  //! The keep-alive signal: one empty line.
  bool keepalive();
  bool gone() const { return gone_; }

 private:
  const StreamWrite& write_;
  bool gone_ = false;
};

//! Run `op` on a background thread; while it runs write an empty line every `interval`
//! seconds; then write its result as one JSON line (`{"error": "no result"}` for an empty
//! or null result, `{"error": <message>}` when it threw). The operation always runs to its
//! end, even when the client went away.
Reply heartbeat_stream(std::function<Json()> op, double interval);

//! A line-by-line JSON stream produced by `body` on the connection's own thread.
Reply ndjson_stream(std::function<void(NdjsonWriter&)> body);

//! The same for a body that writes whole lines of its own (another program's JSON lines
//! passed on unchanged).
Reply ndjson_lines(std::function<void(const StreamWrite&)> body);

}  // namespace mossdeck::http
