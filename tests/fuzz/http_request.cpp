// Raw bytes of one connection through the whole request pipeline in memory: our checks of
// the raw head, the HTTP library's parser, our framing checks, access control (for a
// connection of the owner, and for one whose owner is unknown and needs the start-up
// secret), the login, routing with path parameters, query and body parsing, and the
// answer (plain or streamed) with its frame rules. The routes touch nothing outside; the
// one with a password makes remote logins reachable.
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/server.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "service_home.hpp"

using namespace mossdeck;
using namespace mossdeck::http;

namespace {

struct World : testkit::ServiceHome {
  std::unique_ptr<Server> server;

  World() {
    std::filesystem::create_directories(paths.static_dir);
    // A known login token, so that a remote request can pass with the right cookie.
    settings->update([](Json& cfg) {
      cfg["access_password"] = "pbkdf2$1$00112233445566778899aabbccddeeff$" + std::string(64, '0');
      cfg["auth_tokens"] = Json::array({"0123456789abcdef0123456789abcdef"});
      return Json();
    });
    auto echo = [](const Request& rq) {
      Json q = Json::object();
      for (const auto& [k, v] : rq.query) q[k] = v;
      return json_reply(Json{{"path", rq.path}, {"params", rq.params}, {"query", q}, {"body", rq.body},
                             {"text", text::str(rq.body, "text")}, {"n", text::to_int(rq.body.value("n", Json())).value_or(0)},
                             {"on", text::truthy(rq.body.value("on", Json()))}, {"card", rq.number("id")},
                             {"first", rq.q("q", "none")}, {"local", rq.local}});
    };
    serve({
        {"GET", "/api/cards/{id}/conversation", false, echo},
        {"GET", "/api/cards/{id#}", false, echo},
        {"POST", "/api/cards/{id}/answer", false, echo},
        {"POST", "/api/access-password", true, echo},
        {"GET", "/api/x/{id}/{sub*}", false, echo},
        {"POST", "/api/x/{id}/{sub*}", false, echo},
        {"GET", "/api/stream", false,
         [](const Request& rq) {
           Reply r;
           r.content_type = "application/x-ndjson; charset=utf-8";
           r.headers.emplace_back("Connection", "close");
           std::string q = rq.q("q");
           r.stream = [q](const StreamWrite& write) {
             write(text::dump(Json{{"q", q}}) + "\n");
             write("\n");
           };
           return r;
         }},
        {"GET", "/", false, [](const Request&) { return text_reply("<html></html>", "text/html"); }},
        {"GET", "/view", false,
         [](const Request&) {
           Reply r = text_reply("<p></p>", "text/html");
           r.headers.emplace_back("Content-Security-Policy", "sandbox");
           return r;
         }},
    });
    service->set_loopback6(true);
    // The secret a connection of unknown owner must bring (seeds carry it as ?k= and in
    // the mossdeck_local cookie).
    service->set_start_secret("00112233445566778899aabbccddeeff");
    server = std::make_unique<Server>(*service);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  world->server->serve_bytes(input, Peer::Owner);
  world->server->serve_bytes(input, Peer::Unknown);
  return 0;
}
