// Files far larger than memory should allow, against the real server process: a
// working-folder file of 1 GiB served by /view, and a transcript with one line of 1 GiB.
// Each costs what a chunk or one bounded record costs, never what the file does; the
// server's peak resident memory (VmHWM) is the witness. The files are sparse, so they
// take no disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;

namespace {

#if defined(__SANITIZE_THREAD__)
#define MOSSDECK_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define MOSSDECK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOSSDECK_TSAN 1
#elif __has_feature(address_sanitizer)
#define MOSSDECK_ASAN 1
#endif
#endif

constexpr std::uint64_t GIB = 1ull << 30;
// A sanitizer keeps freed memory aside for a while and shadows what is used: ASan about
// doubles what the server touches, TSan's shadow makes it about five times. Holding a
// record of 1 GiB would still cost several times these bounds under either.
#if defined(MOSSDECK_TSAN)
constexpr long long SANITIZER_SLACK = 5;
#elif defined(MOSSDECK_ASAN)
constexpr long long SANITIZER_SLACK = 2;
#else
constexpr long long SANITIZER_SLACK = 1;
#endif
//! Peak memory the server may reach while serving a file of 1 GiB: far below its size,
//! and well above the server's own (about 30 MB here).
constexpr long long PEAK_BOUND_KB = 200 * 1024 * SANITIZER_SLACK;

//! Peak resident memory of a process in kB (VmHWM), or -1.
long long peak_kb(int pid) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = s.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(s.c_str() + at + 6);
}

//! A file of `size` bytes that holds `head` at its start and `tail` at its end and
//! nothing (a hole) between them.
void sparse_file(const fs::path& p, std::uint64_t size, const std::string& head, const std::string& tail) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  const off_t at = static_cast<off_t>(size - tail.size());
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

//! One GET whose body is counted, not kept.
struct Download {
  int status = 0;
  std::string headers;            //!< the header block, lower-cased
  std::uint64_t length = 0;       //!< Content-Length
  std::uint64_t received = 0;     //!< body bytes that came
  std::string head, tail;         //!< the body's first and last bytes
  std::uint64_t nonzero = 0;      //!< body bytes that are not NUL
};

Download download(int port, const std::string& path, std::size_t keep) {
  Download d;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return d;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return d;
  }
  std::string buf(1 << 20, '\0');
  std::string pending;
  bool in_body = false;
  auto take = [&](const char* p, std::size_t n) {
    if (d.head.size() < keep) d.head.append(p, std::min(n, keep - d.head.size()));
    d.tail.append(p, n);
    if (d.tail.size() > keep) d.tail.erase(0, d.tail.size() - keep);
    d.nonzero += static_cast<std::uint64_t>(std::count_if(p, p + n, [](char c) { return c != 0; }));
    d.received += n;
  };
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      take(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    auto end = pending.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    d.headers = pending.substr(0, end);
    std::transform(d.headers.begin(), d.headers.end(), d.headers.begin(), [](unsigned char c) { return std::tolower(c); });
    d.status = std::atoi(d.headers.c_str() + 9);
    auto cl = d.headers.find("\r\ncontent-length:");
    if (cl != std::string::npos) d.length = std::strtoull(d.headers.c_str() + cl + 17, nullptr, 10);
    in_body = true;
    take(pending.data() + end + 4, pending.size() - end - 4);
    pending.clear();
  }
  ::close(fd);
  return d;
}

using BigServer = ServedHome;

}  // namespace

TEST(BigFiles, ViewSendsAGibibyteFileWholeInBoundedMemory) {
  BigServer s;
  const std::string head = "a,b,c\n1,2,3\n", tail = "\nend,of,file\n";
  sparse_file(s.work / "data" / "big.csv", GIB, head, tail);
  s.start();
  const int port = s.server->port();

  Download one = download(port, "/view?path=data%252Fbig.csv", 16);
  ASSERT_EQ(one.status, 200) << one.headers;
  EXPECT_EQ(one.length, GIB);
  EXPECT_EQ(one.received, GIB);
  EXPECT_EQ(one.head, head + std::string(16 - head.size(), '\0'));
  EXPECT_EQ(one.tail, std::string(16 - tail.size(), '\0') + tail);
  EXPECT_EQ(one.nonzero, static_cast<std::uint64_t>(std::count_if(head.begin(), head.end(), [](char c) { return c != 0; }) +
                                                    std::count_if(tail.begin(), tail.end(), [](char c) { return c != 0; })));
  // The view's own headers are kept.
  for (const char* h : {"content-type: text/plain; charset=utf-8", "content-security-policy: sandbox",
                        "x-content-type-options: nosniff"})
    EXPECT_NE(one.headers.find(h), std::string::npos) << h << "\n" << one.headers;

  // Three at once: each whole, and the server no larger for it.
  std::vector<Download> three(3);
  std::vector<std::thread> clients;
  for (auto& d : three) clients.emplace_back([&d, port] { d = download(port, "/view?path=data%252Fbig.csv", 16); });
  for (auto& t : clients) t.join();
  for (const auto& d : three) {
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.received, GIB);
    EXPECT_EQ(d.tail, one.tail);
  }
  const long long peak = peak_kb(s.server->pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, PEAK_BOUND_KB) << "the server held the file: peak " << peak << " kB";

  // An empty file is an empty answer, not a hang.
  write_file(s.work / "empty.txt", "");
  Download none = download(port, "/view?path=empty.txt", 16);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.received, 0u);
}

TEST(BigFiles, ATranscriptWithAGibibyteLineIsListedAndReadInBoundedMemory) {
  // A pasted image or a giant tool output as one line between ordinary records. The
  // listing, the reading and the usage scan at start-up each read past it.
  BigServer s;
  const std::string first = Json{{"type", "user"}, {"cwd", s.work.string()}, {"timestamp", "2025-03-01T10:00:00Z"},
                                 {"message", {{"role", "user"}, {"content", "첫 작업"}}}}.dump() + "\n";
  const std::string last = "\n" + Json{{"type", "assistant"}, {"timestamp", "2025-03-01T10:01:00Z"},
                                       {"message", {{"role", "assistant"}, {"model", "m"}, {"content", "끝"}}}}.dump() + "\n";
  const std::uint64_t size = first.size() + GIB + last.size();
  sparse_file(s.paths.projects / "-wd" / "s1.jsonl", size, first, last);
  s.start();
  Client c = s.server->client();

  Response list = c.get("/api/sessions");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().size(), 1u) << list.body;
  EXPECT_EQ(list.json()[0]["preview"], "첫 작업");
  EXPECT_EQ(list.json()[0]["size"], size);
  EXPECT_EQ(list.json()[0]["messages"], 2);  // the peek ends at the long line

  Response read = c.get("/api/session/-wd/s1");
  ASSERT_EQ(read.status, 200);
  const Json msgs = read.json();
  ASSERT_EQ(msgs.size(), 3u) << read.body.substr(0, 300);
  EXPECT_EQ(msgs[0]["text"], "첫 작업");
  EXPECT_EQ(msgs[1], (Json{{"role", "assistant"}, {"text", "[기록 생략] 한 줄이 너무 길어 읽지 않았습니다: 1073741824 바이트"},
                           {"side", false}, {"sub", ""}}));
  EXPECT_EQ(msgs[2]["text"], "끝");

  EXPECT_EQ(c.get("/api/usage").status, 200);
  // The usage scan at start-up and a reader may each hold one record of up to 64 MiB
  // at the same time.
  const long long peak = peak_kb(s.server->pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 2 * PEAK_BOUND_KB) << "the server held the line: peak " << peak << " kB";
}
