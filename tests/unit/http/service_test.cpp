/*
 * Hand-built requests go through the service's handle() together with a stated Peer, and the
 * status, body and headers of the reply are compared with what access, routing and file rules
 * demand. The fixture lays out a home folder with static files and a route table whose API
 * handlers echo what they received, so a test can tell that a handler ran and with which
 * parameters. Each service test makes its own fixture, but settings such as the start secret, the
 * password and the IPv6 flag stay on the service within a test, so the order of steps there
 * matters. The router, the login page and the start-secret helpers are also called directly.
 */
#include "foundation/text.hpp"
#include "http/pages.hpp"
#include "http/server.hpp"
#include "http/start_secret.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service_home.hpp"

using namespace mossdeck;
using namespace mossdeck::http;
namespace fs = std::filesystem;

namespace {

// The static and main page routes capture `this`, so a fixture has to stay where it was built: a
// copy or a move would leave them reading the paths of the old object.
struct Fixture : testkit::ServiceHome {
  Fixture() {
    fs::create_directories(paths.uploads);
    testkit::write_file(paths.static_dir / "index.html", "<html><head></head><body>page</body></html>");
    testkit::write_file(paths.static_dir / "assets/app.JS", "js");
    testkit::write_file(paths.uploads / "shot.png", "png");
    // This lies above the static folder and is the target of the escape attempts, by `..` and by
    // link, in the static file test.
    testkit::write_file(dir / "secret.txt", "secret");
    // The link's own path is inside the static folder and only its target is outside, so a check
    // on the path text alone would let it through.
    fs::create_symlink(dir / "secret.txt", paths.static_dir / "link.txt");
    // "route" carries the requested path, not the pattern that matched it. The login page and the
    // error replies lack these members, which is how tests tell an answered route from a refusal
    // that has the same status.
    auto echo = [](const Request& rq) { return json_reply(Json{{"route", rq.path}, {"params", rq.params}, {"body", rq.body}}); };
    // The third member marks a route for local callers only; a remote one gets 403 there even when
    // logged in. In the patterns `{id}` takes one segment, `{id#}` one segment of digits, and a
    // trailing `*` takes the rest of the path with its slashes.
    serve({
        {"GET", "/static/{path*}", false, [this](const Request& rq) { return static_file(paths, rq.raw_param("path")); }},
        {"GET", "/", false, [this](const Request&) { return main_page(paths); }},
        {"GET", "/api/cards/{id}/conversation", false, echo},
        {"GET", "/api/cards/{id#}", false, echo},
        {"POST", "/api/cards/{id}/answer", false, echo},
        {"POST", "/api/access-password", true, echo},
        {"GET", "/api/x/{id}/{sub*}", false, echo},
    });
    service->set_loopback6(true);  // as after a start that holds [::1]:8787 too
  }
  Reply call(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& body = "", Peer owner = Peer::Owner,
             std::multimap<std::string, std::string> query = {}) {
    Request rq;
    rq.method = method;
    rq.path = path;
    rq.peer = "127.0.0.1";
    rq.query = std::move(query);
    rq.headers = std::move(headers);
    // A Host is added only when the caller gave none, so tests of foreign hosts are not spoiled by
    // a second one. The comparison is exact: a header spelled "host" would still get the default
    // beside it.
    bool host = false;
    for (auto& [k, v] : rq.headers) host |= k == "Host";
    if (!host) rq.headers.emplace_back("Host", "127.0.0.1:8787");
    rq.raw_body = body;
    return service->handle(rq, owner);
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Each row is one request against the same service. The status alone would not do, since the login
// page also answers 200: a remote GET of a card is told from a local one only by the text in the
// body.
TEST(Service, AccessRulesAsATable) {
  Fixture f;
  const Headers remote = {{"X-Forwarded-For", "1.2.3.4"}};
  const Headers cross = {{"Sec-Fetch-Site", "cross-site"}};
  // Differs from `cross` only in the mode. That difference turns GET / from 403 into 200, while
  // API paths and POSTs stay refused with either set of headers.
  const Headers cross_nav = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  const std::string forbidden = R"({"error":"forbidden origin"})";
  // `contains` is searched for as a substring of the body. `owner` comes last and has a default,
  // so that rows about the owner can leave it out.
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    std::string contains;
    Peer owner = Peer::Owner;
  } cases[] = {
      {"GET", "/api/cards/7", {}, 200, "\"id\":\"7\""},
      {"GET", "/api/cards/7", remote, 200, "<title>Mossdeck</title>"},  // login page, not the data
      {"POST", "/api/cards/7/answer", remote, 401, "auth required"},
      {"POST", "/api/access-password", {}, 200, "/api/access-password"},
      {"POST", "/api/access-password", remote, 403, "local only"},  // refused as such, before any login
      {"GET", "/api/nothing", {}, 404, "not found"},
      {"POST", "/api/nothing", {}, 404, "not found"},
      {"GET", "/api/cards/7", {{"Host", "attacker.example"}}, 403, forbidden},
      {"POST", "/api/cards/7/answer", {{"Origin", "https://attacker.example"}}, 403, forbidden},
      {"POST", "/api/cards/7/answer", {{"Origin", "http://localhost:8787"}}, 200, "answer"},
      // Another user of the machine, also when it claims to be the tunnel.
      {"GET", "/api/cards/7", {}, 403, forbidden, Peer::Other},
      {"GET", "/", {}, 403, forbidden, Peer::Other},
      {"POST", "/api/cards/7/answer", {}, 403, forbidden, Peer::Other},
      {"POST", "/api/cards/7/answer", remote, 403, forbidden, Peer::Other},
      {"POST", "/api/login", remote, 403, forbidden, Peer::Other},
      {"POST", "/api/access-password", {}, 403, forbidden, Peer::Other},
      // An owner that cannot be told, without the start-up secret: treated as remote.
      {"GET", "/api/cards/7", {}, 200, "<title>Mossdeck</title>", Peer::Unknown},
      {"POST", "/api/cards/7/answer", {}, 401, "auth required", Peer::Unknown},
      {"POST", "/api/access-password", {}, 403, "local only", Peer::Unknown},
      // Pages of other sites: only a navigation to one of our pages.
      {"GET", "/api/cards/7", cross, 403, forbidden},
      {"POST", "/api/cards/7/answer", cross, 403, forbidden},
      {"POST", "/api/cards/7/answer", cross_nav, 403, forbidden},  // a form sent from elsewhere
      {"GET", "/api/cards/7", cross_nav, 403, forbidden},
      {"GET", "/api/cards/7", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403, forbidden},
      {"POST", "/api/cards/7/answer", {{"X-Forwarded-For", "1.2.3.4"}, {"Sec-Fetch-Site", "cross-site"}}, 403, forbidden},
      {"GET", "/", cross_nav, 200, "page"},
      {"GET", "/", cross, 403, forbidden},
      {"GET", "/api/cards/7", {{"Sec-Fetch-Site", "same-origin"}}, 200, "\"id\":\"7\""},
      {"GET", "/api/cards/7", {{"Sec-Fetch-Site", "none"}}, 200, "\"id\":\"7\""},
      {"POST", "/api/cards/7/answer", {{"Sec-Fetch-Site", "same-site"}}, 200, "answer"},
  };
  for (const auto& c : cases) {
    Reply r = f.call(c.method, c.path, c.headers, "", c.owner);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << static_cast<int>(c.owner);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.method << " " << c.path << ": " << r.body;
  }
}

// The name localhost can resolve to ::1, so while another process might hold that port the name
// does not prove that a page came from this server. Both names are therefore accepted, as Host or
// as Origin, only while the flag is set.
TEST(Service, LocalhostAndIpv6NameUsOnlyWhileWeHoldIpv6) {
  Fixture f;
  // Going from true to false on one service also shows that the flag is consulted for each
  // request.
  for (bool held : {true, false}) {
    f.service->set_loopback6(held);
    for (const char* host : {"localhost:8787", "[::1]:8787"}) {
      Reply r = f.call("GET", "/api/cards/7", {{"Host", host}});
      EXPECT_EQ(r.status, held ? 200 : 403) << host << " held=" << held;
    }
    // The IPv4 address works in both states, because it does not depend on who holds the IPv6
    // port.
    EXPECT_EQ(f.call("GET", "/api/cards/7", {{"Host", "127.0.0.1:8787"}}).status, 200);
    Reply origin = f.call("POST", "/api/cards/7/answer", {{"Origin", "http://localhost:8787"}});
    EXPECT_EQ(origin.status, held ? 200 : 403) << "held=" << held;
  }
}

// Follows one launch: the secret arrives as `k` in the URL, comes back as a cookie, and from then
// on the cookie makes requests of an unknown owner count as local. Near misses follow, and at the
// end the secret is taken away.
TEST(Service, StartSecretStandsInForAnUnknownOwner) {
  Fixture f;
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // Stays in force for all calls below until it is replaced near the end of the test, so a check
  // moved past that point would test something else.
  f.service->set_start_secret(secret);
  const std::string data = "\"id\":\"7\"";
  auto key = [](const std::string& k) { return std::multimap<std::string, std::string>{{"k", k}}; };
  // The launch URL's secret answers the page and keeps the secret in a strict cookie.
  Reply launch = f.call("GET", "/", {}, "", Peer::Unknown, key(secret));
  // The page comes back unchanged: the secret travels in the cookie header and is not written into
  // the HTML.
  EXPECT_EQ(launch.body, "<html><head></head><body>page</body></html>");
  // An assertion rather than an expectation, because the next check reads the first header.
  ASSERT_EQ(launch.headers.size(), 1u);
  EXPECT_EQ(launch.headers[0], (std::pair<std::string, std::string>{
                                   "Set-Cookie", "mossdeck_local=" + secret + "; Path=/; HttpOnly; SameSite=Strict"}));
  // The other cookie in front shows that the header is split into its pairs and not compared as a
  // whole.
  const Headers cookie = {{"Cookie", "theme=dark; mossdeck_local=" + secret}};
  EXPECT_NE(f.call("GET", "/api/cards/7", cookie, "", Peer::Unknown).body.find(data), std::string::npos);
  EXPECT_EQ(f.call("POST", "/api/cards/7/answer", cookie, "{}", Peer::Unknown).status, 200);
  EXPECT_EQ(f.call("POST", "/api/access-password", cookie, "{}", Peer::Unknown).status, 200);  // local only: it is local
  EXPECT_TRUE(f.call("GET", "/api/cards/7", cookie, "", Peer::Unknown).headers.empty()) << "the cookie is set once";
  // Anything else is no secret.
  struct Case { Headers headers; std::multimap<std::string, std::string> query; } wrong[] = {
      {{}, key(secret.substr(1))},
      {{}, key(secret + "0")},
      {{}, key("")},
      {{{"Cookie", "mossdeck_local=" + secret.substr(0, 31)}}, {}},
      {{{"Cookie", "xmossdeck_local=" + secret}}, {}},
      {{{"Cookie", "mossdeck_local"}}, {}},
      {{{"Cookie", "k=" + secret}}, {}},
      {{{"Cookie", "mossdeck_local=" + secret}, {"X-Forwarded-For", "1.2.3.4"}}, {}},  // through the tunnel: remote
  };
  // The near misses cover a key of 31 and of 33 characters against the 32 of the secret, so the
  // whole length has to match. "xmossdeck_local" ends in the right name, so searching the header
  // for the name as plain text would wrongly find it.
  for (const auto& c : wrong) {
    Reply get = f.call("GET", "/api/cards/7", c.headers, "", Peer::Unknown, c.query);
    // A refused GET still has status 200, because it shows the login page; only the body gives the
    // refusal away. The same request as a POST answers 401.
    EXPECT_NE(get.body.find("<title>Mossdeck</title>"), std::string::npos) << get.body;
    // A wrong key must not be stored as a cookie either.
    EXPECT_TRUE(get.headers.empty());
    EXPECT_EQ(f.call("POST", "/api/cards/7/answer", c.headers, "{}", Peer::Unknown, c.query).status, 401);
  }
  // The secret in the query of a POST sets nothing and opens nothing.
  EXPECT_EQ(f.call("POST", "/api/cards/7/answer", {}, "{}", Peer::Unknown, key(secret)).status, 401);
  // Another user's connection is refused with the secret too.
  EXPECT_EQ(f.call("GET", "/api/cards/7", cookie, "", Peer::Other).status, 403);
  // Without a secret (a start whose lookup answers), an unknown owner is never local.
  f.service->set_start_secret("");
  // Checked on the body, since the login page an unknown owner gets here has status 200 like the
  // data.
  EXPECT_EQ(f.call("GET", "/api/cards/7", {{"Cookie", "mossdeck_local="}}, "", Peer::Unknown, key("")).body.find(data),
            std::string::npos);
}

// The limit is 4096 bytes and holds for both the body that arrived and the length that was
// announced: 4096 passes and 4097 gives 413, whichever of the two it is.
TEST(Service, LoginBodiesAreCappedBeforeTheyAreRead) {
  Fixture f;
  const Headers remote = {{"X-Forwarded-For", "1.2.3.4"}};
  // An empty `length` sends no Content-Length at all, so those rows measure the body itself. The
  // rows with a body of 0 are judged by the header alone.
  struct Case { std::string length; std::size_t body; int status; } cases[] = {
      {"", 4096, 200},
      {"", 4097, 413},
      {"4096", 0, 200},
      {"4097", 0, 413},
      {"99999999999", 0, 413},
  };
  for (const auto& c : cases) {
    Headers h = remote;
    if (!c.length.empty()) h.emplace_back("Content-Length", c.length);
    // The body is nothing but spaces and carries no password. A 200 therefore means only that the
    // size was accepted, not that a login succeeded.
    Reply r = f.call("POST", "/api/login", h, std::string(c.body, ' '));
    EXPECT_EQ(r.status, c.status) << c.length << " " << c.body;
    if (c.status == 413) {
      EXPECT_EQ(r.body, R"({"error":"payload too large"})");
    }
  }
  // What the server asks on the head alone, before any body: the same answers.
  Request head;
  // Built by hand because call() goes through handle(), while this part asks admit() directly.
  head.method = "POST";
  head.path = "/api/cards/7/answer";
  head.peer = "127.0.0.1";
  // The announced 1800000 bytes are far above the login limit, yet the answer is 401 and not 413:
  // a remote caller without a login is turned away here whatever the size.
  head.headers = {{"Host", "127.0.0.1:8787"}, {"X-Forwarded-For", "1.2.3.4"}, {"Content-Length", "1800000"}};
  auto early = f.service->admit(head, Peer::Owner);
  // Stops the test when there is no reply, since reading an empty optional is undefined.
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->status, 401);
  head.headers = {{"Host", "127.0.0.1:8787"}, {"Content-Length", "1800000"}};
  // An empty optional means no objection: the request may go on to its body and its handler.
  EXPECT_FALSE(f.service->admit(head, Peer::Owner).has_value()) << "a local POST goes on to its body";
  // admit() works on the request it is given, and afterwards the request has to be marked local.
  EXPECT_TRUE(head.local);
}

TEST(Service, LocalOnlyRoutesRefuseRemoteEvenWhenLoggedIn) {
  Fixture f;
  Request set;
  // set_password() is called without going through handle(), so the parsed body is filled in
  // directly instead of raw_body.
  set.body = {{"password", "remote-password"}};
  f.access->set_password(set);
  Reply login = f.call("POST", "/api/login", {{"X-Forwarded-For", "1.2.3.4"}}, R"({"password":"remote-password"})");
  // Has to hold before the cookie is taken from the first header below; a failed login could come
  // back without one.
  ASSERT_EQ(Json::parse(login.body)["ok"], true);
  // Keeps what stands before the first semicolon, the name=value pair that a browser sends back,
  // and drops attributes such as Path.
  std::string cookie = login.headers[0].second.substr(0, login.headers[0].second.find(';'));
  // Another forwarding header than at the login. It makes the request remote as well, as the
  // "local only" refusal below shows.
  std::vector<std::pair<std::string, std::string>> remote = {{"Cf-Connecting-Ip", "1.2.3.4"}, {"Cookie", cookie}};
  EXPECT_EQ(f.call("GET", "/api/cards/1", remote).status, 200);
  // Status 200 alone could be the login page, so the card's id has to be in the body.
  EXPECT_NE(f.call("GET", "/api/cards/1", remote).body.find("\"id\":\"1\""), std::string::npos);
  Reply refused = f.call("POST", "/api/access-password", remote, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"local only"})");
}

TEST(Service, MatchingOrderAndParameters) {
  Fixture f;
  // Works for refusals too, since the 404 body is JSON as well.
  auto route = [&](const std::string& path) { return Json::parse(f.call("GET", path).body); };
  EXPECT_EQ(route("/api/cards/3/conversation")["route"], "/api/cards/3/conversation");
  // value() gives "" when "error" is absent, so a wrongly matched route fails the comparison
  // instead of throwing.
  EXPECT_EQ(route("/api/cards/abc").value("error", ""), "not found");  // the plain form needs digits
  // `{id}` takes "feat" alone and `{sub*}` everything after it, slashes included.
  EXPECT_EQ(route("/api/x/feat/a/b/c")["params"]["sub"], "a/b/c");
}

// match() both picks the route and writes the parameters into the request. The handlers can be
// null because nothing here calls them.
TEST(Router, ParametersAreDecodedKeptAsReceivedAndReadAsNumbers) {
  Router router({{"GET", "/api/cards/{id#}", false, nullptr},
                 {"POST", "/api/cards/{id}/answer", false, nullptr},
                 {"GET", "/api/session/{project}/{sid}", false, nullptr},
                 {"GET", "/static/{path*}", false, nullptr}});
  // `decoded` has its percent escapes resolved, `raw` is the text as received. `number` is 0 for
  // whatever does not count as a number, so 0 cannot be told from a missing id.
  struct Case {
    std::string method, path, name;
    bool matches;
    std::string decoded, raw;
    long long number;
  };
  // Number rules by example: "007" gives 7, while "-3" gives 0 because of the sign. The 19 digits
  // 1234567890123456789 would fit a long long and still give 0, so the length limit is tighter
  // than the type. An invalid escape such as "%zz" is kept unchanged.
  const std::vector<Case> cases = {
      {"POST", "/api/cards/12/answer", "id", true, "12", "12", 12},
      {"POST", "/api/cards/x1/answer", "id", true, "x1", "x1", 0},
      {"POST", "/api/cards/-3/answer", "id", true, "-3", "-3", 0},
      // An id is read as received: an escaped digit is not a number.
      {"POST", "/api/cards/%31/answer", "id", true, "1", "%31", 0},
      {"GET", "/api/cards/007", "id", true, "007", "007", 7},
      {"GET", "/api/cards/1234567890123456789", "id", true, "1234567890123456789", "1234567890123456789", 0},
      {"GET", "/api/cards/abc", "id", false, "", "", 0},
      {"GET", "/api/cards/%31", "id", false, "", "", 0},
      // A decoded slash stays inside its segment.
      {"GET", "/api/session/-home-a%20b/s%2F1", "project", true, "-home-a b", "-home-a%20b", 0},
      {"GET", "/api/session/-home-a%20b/s%2F1", "sid", true, "s/1", "s%2F1", 0},
      {"GET", "/api/session/%ED%94%84/%zz", "project", true, "프", "%ED%94%84", 0},
      {"GET", "/api/session/%ED%94%84/%zz", "sid", true, "%zz", "%zz", 0},
      {"GET", "/static/a%2Fb/c%20d.png", "path", true, "a/b/c d.png", "a%2Fb/c%20d.png", 0},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, because match() stores parameters in it and those of an
    // earlier row could hide a miss.
    Request rq;
    rq.method = c.method;
    rq.path = c.path;
    const Route* route = router.match(rq);
    ASSERT_EQ(route != nullptr, c.matches) << c.path;
    // Also checked for rows that do not match: the parameter then reads as "" and its number as 0.
    EXPECT_EQ(rq.param(c.name), c.decoded) << c.path;
    EXPECT_EQ(rq.raw_param(c.name), c.raw) << c.path;
    EXPECT_EQ(rq.number(c.name), c.number) << c.path;
  }
}

TEST(Service, BodiesThatAreNotObjectsReadAsEmpty) {
  Fixture f;
  // Covers no text, broken JSON, valid JSON that is not an object, and bytes that are not UTF-8.
  // The status stays 200 and the handler sees an empty object, so a handler can look up members
  // without checking the type first.
  for (const std::string body : {"", "not json", "[1,2,3]", "42", "\"text\"", "{\"a\":1", "\xff\xfe"}) {
    Reply r = f.call("POST", "/api/cards/1/answer", {}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["body"], Json::object()) << body;
  }
  // The counterpart: a proper object reaches the handler with its non-ASCII text intact.
  Reply ok = f.call("POST", "/api/cards/1/answer", {}, R"({"answer":"네"})");
  EXPECT_EQ(Json::parse(ok.body)["body"]["answer"], "네");
}

TEST(Service, StaticFilesAreConfinedAfterResolvingLinks) {
  Fixture f;
  // The row with the embedded NUL passes its length, 18 characters of path plus the NUL and "x"
  // makes 20, because a plain literal would end at the NUL. File functions that stop there would
  // open index.html, so such a path has to be refused beforehand.
  struct Case { std::string path; int status; std::string body; } cases[] = {
      {"/static/index.html", 200, "<html><head></head><body>page</body></html>"},
      {"/static/assets/app.JS", 200, "js"},
      {"/static/uploads/shot.png", 200, "png"},
      {"/static/../secret.txt", 404, ""},
      {"/static/assets/../../secret.txt", 404, ""},
      {"/static/uploads/../../secret.txt", 404, ""},
      {"/static/link.txt", 404, ""},  // a link that leads out of the folder
      {"/static/assets", 404, ""},
      {"/static/missing.css", 404, ""},
      {std::string("/static/index.html\0x", 20), 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = f.call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The extension is in capitals on disk and in the URL, so the type has to be found without
  // regard to case.
  EXPECT_EQ(f.call("GET", "/static/assets/app.JS").content_type, "application/javascript");
  EXPECT_EQ(f.call("GET", "/static/uploads/shot.png").content_type, "image/png");
}

TEST(Service, MainPageInjectsTheUsersStyleAndScript) {
  Fixture f;
  // Asked once before the user's files exist, so the calls below also show that files written
  // later are picked up without a restart.
  EXPECT_EQ(f.call("GET", "/").body, "<html><head></head><body>page</body></html>");
  testkit::write_file(f.paths.data_dir / "custom.css", "body{color:red}");
  testkit::write_file(f.paths.data_dir / "custom.js", "console.log(1)");
  // The style goes right before </head> and the script right before </body>, so the script runs
  // after the page's own content is there.
  EXPECT_EQ(f.call("GET", "/").body,
            "<html><head><style>body{color:red}</style></head><body>page<script>console.log(1)</script></body></html>");
}

// The argument says whether a password is set. Without one nobody could log in, so the page tells
// the reader to set one on the Mac first and offers no input field.
TEST(Service, LoginPageShowsTheFormOnlyWithAPassword) {
  std::string without = login_page(false).body;
  EXPECT_NE(without.find("이 콘솔의 Mac에서 [설정 → 원격 접속]에 비밀번호를 먼저 설정하세요."), std::string::npos);
  EXPECT_EQ(without.find("<input"), std::string::npos);
  std::string with = login_page(true).body;
  EXPECT_NE(with.find("placeholder=\"비밀번호\""), std::string::npos);
  EXPECT_NE(with.find(">접속</button>"), std::string::npos);
  EXPECT_NE(with.find("원격 접속 — 비밀번호를 입력하세요"), std::string::npos);
  EXPECT_EQ(login_page(true).content_type, "text/html; charset=utf-8");
}

TEST(Service, StartSecretIsKeptForASecondStartOnly) {
  testkit::TempDir data;
  const std::string secret = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(launch_url(8787, ""), "http://127.0.0.1:8787");
  EXPECT_EQ(launch_url(8787, secret), "http://127.0.0.1:8787/?k=" + secret);
  // A missing file is an ordinary case and reads as no secret.
  EXPECT_EQ(kept_start_secret(data.path()), "");
  ASSERT_TRUE(keep_start_secret(data.path(), secret));
  EXPECT_EQ(kept_start_secret(data.path()), secret);
  struct stat st {};
  ASSERT_EQ(::stat((data / START_SECRET_FILE).c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves reading and writing to the owner alone, which
  // matters because whoever reads the file could pass as local.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A start that needs none removes what an earlier one kept.
  ASSERT_TRUE(keep_start_secret(data.path(), ""));
  EXPECT_FALSE(fs::exists(data / START_SECRET_FILE));
  EXPECT_EQ(kept_start_secret(data.path()), "");
  // What is not a secret of ours does not go into the URL.
  testkit::write_file(data / START_SECRET_FILE, "abc&x=1\n");
  // Appended to the launch URL, this text would add a second query parameter, x=1. It reads as no
  // secret instead.
  EXPECT_EQ(kept_start_secret(data.path()), "");
}
