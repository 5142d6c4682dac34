/*
 * Replies whose body is produced while it is sent are run against a callback in place of a client,
 * and the collected text is compared line by line. heartbeat_stream() sends blank lines while an
 * operation works and then its result as one JSON line; ndjson_stream() lets the handler write its
 * own lines.
 */
#include "http/streams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace mossdeck;
using namespace mossdeck::http;

namespace {

// Plays the client: returning false from the callback means the connection is gone. With 0 the
// very first write fails; the default of -1 accepts every write.
std::string run_stream(const Reply& r, int stop_after_writes = -1) {
  std::string out;
  int writes = 0;
  r.stream([&](const std::string& chunk) {
    if (stop_after_writes >= 0 && writes >= stop_after_writes) return false;
    ++writes;
    out += chunk;
    return true;
  });
  return out;
}

}  // namespace

TEST(Streams, HeartbeatWritesBlankLinesThenTheResult) {
  Reply r = heartbeat_stream([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return Json{{"ok", true}};
  }, 0.05);
  EXPECT_EQ(r.content_type, NDJSON_TYPE);
  std::string out = run_stream(r);
  auto last_nl = out.rfind("{");
  ASSERT_NE(last_nl, std::string::npos);
  EXPECT_EQ(out.substr(last_nl), "{\"ok\":true}\n");
  std::string blanks = out.substr(0, last_nl);
  // A 250 ms operation with a beat every 50 ms leaves room for about four blank lines; asking for
  // two tolerates a slow machine.
  EXPECT_GE(blanks.size(), 2u);
  EXPECT_EQ(blanks.find_first_not_of('\n'), std::string::npos);
}

TEST(Streams, HeartbeatResultShapes) {
  struct Case { std::function<Json()> op; std::string line; } cases[] = {
      {[] { return Json(); }, "{\"error\":\"no result\"}\n"},
      {[] { return Json::object(); }, "{\"error\":\"no result\"}\n"},
      {[]() -> Json { throw std::runtime_error("boom"); }, "{\"error\":\"boom\"}\n"},
  };
  for (auto& c : cases) EXPECT_EQ(run_stream(heartbeat_stream(c.op, 5)), c.line);
}

TEST(Streams, OperationRunsToItsEndWhenTheClientLeaves) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Reply r = heartbeat_stream([finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *finished = true;
    return Json{{"ok", true}};
  }, 0.02);
  run_stream(r, 0);  // the first write fails: the client is gone
  // The operation may outlive the stream call, so this waits up to about one second for it. The
  // flag is shared by pointer for the same reason.
  for (int i = 0; i < 100 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*finished);
}

TEST(Streams, NdjsonLines) {
  Reply r = ndjson_stream([](NdjsonWriter& w) {
    w.line(Json{{"type", "log"}, {"line", "설치"}});
    w.keepalive();
    w.line(Json{{"type", "done"}});
  });
  EXPECT_EQ(run_stream(r), "{\"type\":\"log\",\"line\":\"설치\"}\n\n{\"type\":\"done\"}\n");
  bool has_close = false;
  for (auto& [k, v] : r.headers) has_close |= k == "Connection" && v == "close";
  EXPECT_TRUE(has_close);
}
