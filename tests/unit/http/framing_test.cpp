// One connection's bytes through the server in memory: what a request's framing gets, and
// whether the connection serves the bytes after it (it must not, after a refusal, since
// those bytes could be the rest of the refused request taken for a new one).
#include "foundation/settings.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>

#include "service_home.hpp"

using namespace mossdeck;
using namespace mossdeck::http;
namespace fs = std::filesystem;

namespace {

// Routes for the tests below, with a Server built on the service they are registered with. The /p
// handler captures `this`, so a Fixture has to stay where it was constructed. In the table tests a
// new one is made for each row, so no count or connection state carries over from the row before.
struct Fixture : testkit::ServiceHome {
  std::unique_ptr<Server> server;
  // Raised by the /p handler alone. A status code cannot show whether a refused request still
  // reached its route; this can.
  int posts = 0;
  Fixture() {
    serve({
        {"GET", "/a", false, [](const Request&) { return json_reply(Json{{"a", 1}}); }},
        {"POST", "/p", false,
         [this](const Request& rq) {
           ++posts;
           return json_reply(Json{{"body", rq.body}});
         }},
        {"GET", "/boom", false, [](const Request&) -> Reply { throw std::runtime_error("boom"); }},
        {"POST", "/boom", false, [](const Request&) -> Reply { throw std::runtime_error("the disk is full"); }},
        {"GET", "/empty", false, [](const Request&) { Reply r; r.close = true; return r; }},
        {"GET", "/view", false,
         [](const Request&) {
           // The handler sets a policy of its own, so the answer must end up with that policy and
           // the server's framing rule joined in one header, which the last table of header checks
           // looks for.
           Reply r = text_reply("<p>generated</p>", "text/html");
           r.headers.emplace_back("Content-Security-Policy", "sandbox");
           return r;
         }},
        {"GET", "/stream", false,
         [](const Request&) {
           // The body is produced by a callback instead of being held in the reply, so the framing
           // headers get checked on a streamed answer too.
           Reply r;
           r.stream = [](const StreamWrite& write) { write("{}\n"); };
           return r;
         }},
    });
    server = std::make_unique<Server>(*service);
  }
};

//! The header lines of each answer in `out`.
std::vector<std::string> heads(const std::string& out) {
  // Each head runs from its status line up to the blank line, without the CRLF of its last header.
  // A caller matching whole lines has to add that CRLF back. If the blank line is missing, substr
  // stops at the end of `out`.
  std::vector<std::string> h;
  for (std::size_t pos = out.find("HTTP/1.1 "); pos != std::string::npos; pos = out.find("HTTP/1.1 ", pos + 1))
    h.push_back(out.substr(pos, out.find("\r\n\r\n", pos) - pos));
  return h;
}

// Gives one code per status line, in order, so the length of the result is the number of requests
// that were answered. The 9 skips "HTTP/1.1 ", and atoi stops at the next space: "HTTP/1.1 413
// ..." gives 413. A reply body containing "HTTP/1.1 " would be counted as well, so route bodies
// must not hold it.
std::vector<int> statuses(const std::string& out) {
  std::vector<int> s;
  for (std::size_t pos = out.find("HTTP/1.1 "); pos != std::string::npos; pos = out.find("HTTP/1.1 ", pos + 1))
    s.push_back(std::atoi(out.c_str() + pos + 9));
  return s;
}

}  // namespace

// Where `get_a` follows a refused request, it is the probe: a second status in the output would
// mean the connection went on serving leftover bytes.
TEST(Framing, RefusedRequestsEndTheirConnection) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string get_a = "GET /a HTTP/1.1\r\n" + host + "\r\n";
  // The body {"on":true} is 11 bytes, which is the Content-Length here and the chunk size "b" in
  // the chunked row.
  const std::string post_on = "POST /p HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\n{\"on\":true}";
  // The two cap rows sit on either side of 64 MiB: 67108865 is refused from the number alone with
  // 413, while 67108864 is accepted as a length and then fails with 400 because the body never
  // comes. In the GET row the length covers a whole POST request, so that POST must be swallowed
  // as a body and leave `posts` at 0. The non-HTTP row gives its size, 14, since the NUL inside
  // would otherwise end the string.
  struct Case {
    std::string name, bytes;
    std::vector<int> answers;
    int posts;  //!< POST bodies the route saw
  } cases[] = {
      {"two requests on one connection", get_a + post_on, {200, 200}, 1},
      {"a chunked body", "POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nb\r\n{\"on\":true}\r\n0\r\n\r\n" + get_a,
       {411}, 0},
      {"a negative length", "POST /p HTTP/1.1\r\n" + host + "Content-Length: -11\r\n\r\n{\"on\":true}" + get_a, {400}, 0},
      {"two lengths that differ", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 11\r\nContent-Length: 3\r\n\r\n{\"on\":true}", {400}, 0},
      {"the same length twice", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 11\r\nContent-Length: 11\r\n\r\n{\"on\":true}", {200}, 1},
      {"a length over the cap, no body sent", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 67108865\r\n\r\n" + get_a, {413}, 0},
      {"a length at the cap, body missing", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 67108864\r\n\r\n{}", {400}, 0},
      {"a body on a GET", "GET /a HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(post_on.size()) + "\r\n\r\n" + post_on,
       {200}, 0},
      {"a broken request line", "GET /a HTTP/1.1 extra\r\n" + host + "\r\n" + get_a, {400}, 0},
      {"not HTTP at all", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14) + get_a, {400}, 0},
      {"a handler that fails", "GET /boom HTTP/1.1\r\n" + host + "\r\n" + get_a, {500}, 0},
      {"a POST without a length has no body", "POST /p HTTP/1.1\r\n" + host + "\r\n" + get_a, {200, 200}, 1},
      {"Connection: close", "GET /a HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n" + get_a, {200}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string out = f.server->serve_bytes(c.bytes);
    EXPECT_EQ(statuses(out), c.answers) << c.name << "\n" << out;
    EXPECT_EQ(f.posts, c.posts) << c.name;
    // Rows whose single answer is 200 are left out, as they end without a refusal and carry no
    // error object.
    if (c.answers.size() == 1 && c.answers[0] >= 400) {
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_NE(out.find("{\"error\":"), std::string::npos) << c.name;
    }
  }
}

// The head is checked before the library parses it: a line the library would drop (and so
// hide a forwarding header) refuses the request, and the connection ends with it.
TEST(Framing, HeadsWithLinesTheLibraryWouldDropAreRefused) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string get_a = "GET /a HTTP/1.1\r\n" + host + "\r\n";
  // `lines` goes between Host and Content-Length and must bring its own line ends. The GET behind
  // the body makes the outcome plain: an accepted head gives {200, 200} and one post, a refused
  // one gives a single status and none.
  auto post = [&](const std::string& lines) {
    return "POST /p HTTP/1.1\r\n" + host + lines + "Content-Length: 11\r\n\r\n{\"on\":true}" + get_a;
  };
  // The lines X-N98 and X-N99 take ten bytes each, so the row that cuts 20 bytes off keeps 98
  // lines. Host and Content-Length bring that head to 100, which must still pass.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
  // One such value is 61440 bytes, below 65536, and two make 122880. The refusal therefore comes
  // from the size of the whole head and not from one line.
  const std::string big(60 * 1024, 'b');
  // The NUL row is joined from pieces because "\0" written directly before "2" would be read as
  // the single octal escape \02. The two long request lines expect 414 even past 64 KiB, where an
  // oversized set of headers gets 431.
  struct Case {
    std::string name, bytes;
    std::vector<int> answers;
    int posts;
  } cases[] = {
      {"a folded forwarding header", post("X-Forwarded-For:\r\n 1.2.3.4\r\n"), {400}, 0},
      {"a fold with a tab", post("X-Forwarded-For:\r\n\t1.2.3.4\r\n"), {400}, 0},
      {"a space before the colon", post("X-Forwarded-For : 1.2.3.4\r\n"), {400}, 0},
      {"a tab before the colon", post("X-Forwarded-For\t: 1.2.3.4\r\n"), {400}, 0},
      {"a line without a colon", post("X-Forwarded-For 1.2.3.4\r\n"), {400}, 0},
      {"an empty name", post(": 1.2.3.4\r\n"), {400}, 0},
      {"two Hosts", post("Host: evil.example\r\n"), {400}, 0},
      {"two Hosts, other case", post("HOST: 127.0.0.1:8787\r\n"), {400}, 0},
      {"two Origins", post("Origin: http://127.0.0.1:8787\r\nOrigin: https://evil.example\r\n"), {400}, 0},
      {"a bare LF ending a line", post("X-Forwarded-For: 1.2.3.4\n"), {400}, 0},
      {"a bare CR in a line", post("X-Forwarded-For: 1\r2\r\n"), {400}, 0},
      {"a control character in a value", post(std::string("X-Forwarded-For: 1\x01 2\r\n")), {400}, 0},
      {"a NUL in a value", post(std::string("X-Forwarded-For: 1", 18) + std::string(1, '\0') + "2\r\n"), {400}, 0},
      {"LF-only lines", "POST /p HTTP/1.1\nHost: 127.0.0.1:8787\nContent-Length: 11\n\n{\"on\":true}", {400}, 0},
      {"101 header lines", post(many + "X-One-More: v\r\n"), {431}, 0},
      {"a head over 64 KiB", post("X-Big: " + big + "\r\nX-Big2: " + big + "\r\n"), {431}, 0},
      {"a head over 64 KiB without its end", "GET /a HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'b'), {431}, 0},
      // What plain heads may carry.
      {"98 more header lines", post(many.substr(0, many.size() - 20)), {200, 200}, 1},
      {"a tab and obs-text in a value", post("X-Note: a\tb \xc3\xa9\r\n"), {200, 200}, 1},
      {"a value with colons and spaces", post("X-Note:   a: b  \r\n"), {200, 200}, 1},
      {"a request line over 8 KiB stays the library's", "GET /a?q=" + std::string(9000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", {414}, 0},
      {"a request line over 64 KiB", "GET /a?q=" + std::string(70000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", {414}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string out = f.server->serve_bytes(c.bytes);
    EXPECT_EQ(statuses(out), c.answers) << c.name << "\n" << out.substr(0, 400);
    EXPECT_EQ(f.posts, c.posts) << c.name;
    if (c.answers.size() == 1 && c.answers[0] >= 400) {
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_NE(out.find("{\"error\":"), std::string::npos) << c.name;
    }
  }
  // The table compares codes only, so the wording of the 431 body is checked here once.
  Fixture f;
  EXPECT_NE(f.server->serve_bytes(post(many + "X-One-More: v\r\n")).find(R"({"error":"request header fields too large"})"),
            std::string::npos);
}

// The socket delivers a head in pieces of any size; the verdict must not depend on them.
TEST(Framing, HeadVerdictDoesNotDependOnHowTheBytesArrive) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  // Expected verdicts under the small limits below. Host with X-A and X-B is three lines and
  // passes; X-C makes four and is too large. 300 bytes with the request line still unfinished is
  // LongLine, while the same excess in a later header is TooLarge. The last row lacks its blank
  // line, so the scanner must keep asking for more.
  struct Case { std::string head; HeadVerdict verdict; } cases[] = {
      {"GET / HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Complete},
      {"GET / HTTP/1.1\r\n" + host + "X-A:\r\n b\r\n\r\n", HeadVerdict::Malformed},
      {"GET / HTTP/1.1\r\n" + host + "X-A: b\n\r\n", HeadVerdict::Malformed},
      {"GET / HTTP/1.1\r\n" + host + "Host: x\r\n\r\n", HeadVerdict::Malformed},
      {"GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(300, 'a') + "\r\n\r\n", HeadVerdict::TooLarge},
      {"GET / HTTP/1.1\r\n" + host + "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n", HeadVerdict::TooLarge},
      {"GET / HTTP/1.1\r\n" + host + "X-A: 1\r\nX-B: 2\r\n\r\n", HeadVerdict::Complete},
      {"GET /" + std::string(300, 'a'), HeadVerdict::LongLine},
      {"GET / HTTP/1.1\r\n" + host + "X-A: b\r\n", HeadVerdict::More},
  };
  const HeadLimits small{3, 256};
  for (const auto& c : cases) {
    EXPECT_EQ(check_head(c.head, small), c.verdict) << c.head;
    for (std::size_t piece : {1, 2, 7}) {
      HeadScanner scanner(small);
      HeadVerdict v = HeadVerdict::More;
      // The scanner is handed the whole prefix received so far, not just the new piece, and is
      // kept between calls. Letting n run up to size + piece makes the last pass cover the full
      // head: with 10 bytes in pieces of 7 it sees 7, then 14 cut to 10, then stops. A refusal may
      // come before all bytes are in, but must be the same one.
      for (std::size_t n = piece; v == HeadVerdict::More && n < c.head.size() + piece; n += piece)
        v = scanner.scan(std::string_view(c.head).substr(0, std::min(n, c.head.size())));
      EXPECT_EQ(v, c.verdict) << "in pieces of " << piece << ": " << c.head;
      // end() has to point just past the blank line, where a body would begin, however the bytes
      // were cut.
      if (v == HeadVerdict::Complete) EXPECT_EQ(scanner.end(), c.head.size());
    }
  }
}

// A request that may not go on is answered from its head: its body is never read, and the
// connection ends, since what follows is that body.
TEST(Framing, RefusedBodiesAreNotRead) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string get_a = "GET /a HTTP/1.1\r\n" + host + "\r\n";
  const std::string body = "{\"on\":true}";
  const std::string cl = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // `owner` is the peer the connection is said to come from, and rows that leave it out are the
  // owner. The login row declares 4097 bytes, one more than 4 KiB. Rows with a body expect a
  // single answer despite the GET behind it; with no body there is nothing unread, so the next
  // request is answered as well.
  struct Case {
    std::string name, bytes;
    std::vector<int> answers;
    Peer owner = Peer::Owner;
  } cases[] = {
      {"remote, no login", "POST /p HTTP/1.1\r\n" + host + "X-Forwarded-For: 1.2.3.4\r\n" + cl + "\r\n" + body + get_a, {401}},
      {"foreign Origin", "POST /p HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" + cl + "\r\n" + body + get_a, {403}},
      {"another user", "POST /p HTTP/1.1\r\n" + host + cl + "\r\n" + body + get_a, {403}, Peer::Other},
      {"an unknown owner without the secret", "POST /p HTTP/1.1\r\n" + host + cl + "\r\n" + body + get_a, {401}, Peer::Unknown},
      {"a login body over 4 KiB", "POST /api/login HTTP/1.1\r\n" + host + "X-Forwarded-For: 1.2.3.4\r\nContent-Length: 4097\r\n\r\n" +
                                      std::string(4097, ' ') + get_a, {413}},
      {"a method we do not serve", "PUT /p HTTP/1.1\r\n" + host + cl + "\r\n" + body + get_a, {404}},
      // Without a body the connection serves on.
      {"remote, no login, no body", "POST /p HTTP/1.1\r\n" + host + "X-Forwarded-For: 1.2.3.4\r\n\r\n" + get_a, {401, 200}},
      {"another user, twice", get_a + get_a, {403, 403}, Peer::Other},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string out = f.server->serve_bytes(c.bytes, c.owner);
    EXPECT_EQ(statuses(out), c.answers) << c.name << "\n" << out.substr(0, 400);
    // Holds for the rows that keep their connection too: none of these requests may reach the
    // route.
    EXPECT_EQ(f.posts, 0) << c.name;
  }
}

// The rows take different ways to an answer (route, stream, missing route, exception, login,
// refusals before routing), because a header added on one of them could be absent on another.
TEST(Framing, EveryAnswerForbidsFramingButTheViewersOwn) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string deny = "X-Frame-Options: DENY\r\n", none = "Content-Security-Policy: frame-ancestors 'none'";
  struct Case { std::string name, bytes, frame, csp; } cases[] = {
      {"a JSON answer", "GET /a HTTP/1.1\r\n" + host + "\r\n", deny, none},
      {"a stream", "GET /stream HTTP/1.1\r\n" + host + "\r\n", deny, none},
      {"no route", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", deny, none},
      {"a failed route", "GET /boom HTTP/1.1\r\n" + host + "\r\n", deny, none},
      {"the login page", "GET /a HTTP/1.1\r\n" + host + "X-Real-Ip: 1.2.3.4\r\n\r\n", deny, none},
      {"a foreign Host", "GET /a HTTP/1.1\r\nHost: evil.example\r\n\r\n", deny, none},
      {"a framing refusal", "POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", deny, none},
      {"the library's refusal", "GET /a HTTP/1.1 extra\r\n" + host + "\r\n", deny, none},
      {"a head refusal", "GET /a HTTP/1.1\r\n" + host + "X-A:\r\n b\r\n\r\n", deny, none},
      {"the viewer", "GET /view?path=x.html HTTP/1.1\r\n" + host + "\r\n", "X-Frame-Options: SAMEORIGIN\r\n",
       "Content-Security-Policy: sandbox; frame-ancestors 'self'"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto h = heads(f.server->serve_bytes(c.bytes));
    // An ASSERT, since h[0] is read below; a failure here ends the test and skips the remaining
    // rows.
    ASSERT_EQ(h.size(), 1u) << c.name;
    EXPECT_NE((h[0] + "\r\n").find(c.frame), std::string::npos) << c.name << "\n" << h[0];
    // The added CRLF restores the one heads() cut off. Searching for it right after the policy
    // also proves that nothing follows the expected value on that line.
    EXPECT_NE((h[0] + "\r\n").find(c.csp + "\r\n"), std::string::npos) << c.name << "\n" << h[0];
    // Looks for a second copy after the first. Browsers enforce every Content-Security-Policy
    // header they get, so a handler's own policy has to be merged and not sent beside the
    // server's.
    EXPECT_EQ(h[0].find("X-Frame-Options", h[0].find("X-Frame-Options") + 1), std::string::npos) << c.name;
    EXPECT_EQ(h[0].find("Content-Security-Policy", h[0].find("Content-Security-Policy") + 1), std::string::npos) << c.name;
  }
}

// The client gets a fixed text while the reason goes to stderr. Capturing must begin before the
// first request and end before the log is compared.
TEST(Framing, FailuresAreLoggedWithoutTheBody) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  Fixture f;
  testing::internal::CaptureStderr();
  std::string out = f.server->serve_bytes("POST /boom HTTP/1.1\r\n" + host + "Content-Length: 17\r\n\r\n{\"pw\":\"hunter22\"}");
  out += f.server->serve_bytes("GET /empty?token=abc HTTP/1.1\r\n" + host + "\r\n");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses(out), (std::vector<int>{500, 500}));
  // One brace per answer: each holds its error object and no echo of the posted JSON.
  EXPECT_EQ(std::count(out.begin(), out.end(), '{'), 2) << out;
  EXPECT_NE(out.find(R"({"error":"internal error"})"), std::string::npos);
  // Compared whole, so that anything extra fails: neither the password in the body nor the query
  // "?token=abc" may appear. A handler that returns an empty reply is logged as a 500 as well.
  EXPECT_EQ(log, "500 POST /boom: the disk is full\n500 GET /empty: no answer\n");
}
