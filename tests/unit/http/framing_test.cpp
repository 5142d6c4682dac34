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

struct Fixture : testkit::ServiceHome {
  std::unique_ptr<Server> server;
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
    });
    server = std::make_unique<Server>(*service);
  }
};

std::vector<int> statuses(const std::string& out) {
  std::vector<int> s;
  for (std::size_t pos = out.find("HTTP/1.1 "); pos != std::string::npos; pos = out.find("HTTP/1.1 ", pos + 1))
    s.push_back(std::atoi(out.c_str() + pos + 9));
  return s;
}

}  // namespace

TEST(Framing, RefusedRequestsEndTheirConnection) {
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string get_a = "GET /a HTTP/1.1\r\n" + host + "\r\n";
  const std::string post_on = "POST /p HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\n{\"on\":true}";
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
    if (c.answers.size() == 1 && c.answers[0] >= 400) {
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_NE(out.find("{\"error\":"), std::string::npos) << c.name;
    }
  }
}
