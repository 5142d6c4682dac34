// Hostile requests against the real server, as a table: each is refused with its status,
// and afterwards not one file of the HOME (data directory, settings, database, the
// secrets placed around it) has changed. Then the slow clients: a request that never
// ends holds its connection for a bounded time only, and never the other clients.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reliability.hpp"

using namespace reliability;

namespace {

// Planted in files inside and outside the served folders. The loops below search each answer for
// it, so a leak shows even where the status is the expected one.
constexpr const char* SECRET = "TOP-SECRET-7f3a";
// Each name is tried alone, once on a POST and once on a GET, so no header can hide behind another
// that is already handled.
const char* const FORWARDING[] = {"Cf-Connecting-Ip", "Cf-Ray",           "X-Forwarded-For", "X-Forwarded-Host",
                                  "X-Forwarded-Proto", "X-Real-Ip",        "Forwarded",       "Via",
                                  "True-Client-Ip"};

// Lowercase hex, two digits a byte, so a 32-byte digest gives 64 characters.
std::string sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  // Two digits and the NUL that snprintf writes after them.
  char hex[3];
  for (unsigned char c : d) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

//! Every file under `root` (links not followed) with a hash of its bytes; the database's
//! shared-memory index is left out, since readers write their marks into it.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<fs::path>& skip) {
  // Ordered by path, so two snapshots compare equal whatever order the directory walk gave.
  // Comparing the maps finds files added, removed or changed.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Without the option to follow directory links the walk does not enter them. The tests place
  // links that point back at the home, and following those would lead round in circles. Errors
  // land in `ec` instead of being thrown, and one in `increment` ends the walk.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      // Skipping the entry alone is not enough: the walk would still go down into it, and the
      // files there, whose own paths are not in `skip`, would be recorded.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (p.filename().string().ends_with("-shm")) continue;
    // Links are tested first because is_regular_file() and is_directory() look through a link to
    // its target. Recording the target's path also shows a link that was pointed elsewhere, even
    // at a file with the same bytes.
    if (it->is_symlink()) out[p.string()] = "link:" + fs::read_symlink(p).string();
    else if (it->is_regular_file()) out[p.string()] = sha(read_file(p));
    else if (it->is_directory()) out[p.string()] = "dir";
  }
  return out;
}

// Puts the bytes together by hand, with no check, so that a caller can pass a target or header
// line no client library would send. An empty `host` leaves the Host line out altogether. Only a
// POST gets a Content-Length, counted from the body: `{"on":true}` gives 11. With "Connection:
// close" the answer ends where the connection does.
std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + host + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n" + body;
  return r;
}

// One row of the table: the bytes are complete when the row is made and are sent as they stand.
struct Hostile {
  std::string name;
  std::string bytes;
  int status;
  std::string must_hold;  //!< the answer contains this (empty: no check)
};

//! A connection that sends `bytes`, then `trickled` one byte every `trickle_s`, and then
//! nothing; answers how long the server kept it open from the connect on, with what it
//! answered in `got`.
double held_open(int port, const std::string& bytes, const std::string& trickled, double trickle_s, double give_up_s,
                 std::string& got) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t0 = std::chrono::steady_clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Below any real duration, so the caller's check for more than 0 catches a connection that was
    // never made.
    return -1;
  }
  // Whole seconds; a fraction is cut off. The limit holds for each recv, not for the whole call.
  // Given 30, a server that never closes makes the last recv fail after 30 s, and the time
  // returned is then far over the caller's bound.
  timeval tv{static_cast<time_t>(give_up_s), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // With a pause of 0 nothing is trickled, and the function goes straight on to waiting for the
  // server.
  if (trickle_s > 0) {
    for (char c : trickled) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;  // the server has closed
      std::this_thread::sleep_for(std::chrono::duration<double>(trickle_s));
      char peek;
      // MSG_DONTWAIT gives -1 while nothing has come, 0 on a close and 1 for a byte, hence the
      // test for 0 or more. MSG_PEEK leaves that byte in the queue, so the loop below still
      // collects the whole answer.
      if (::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) break;  // an answer, or the close
    }
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the server's close, a negative value a reset or the receive timeout. All of them end
    // the measured time.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  double dt = since(t0);
  ::close(fd);
  return dt;
}


}  // namespace

// Every user of the machine can reach 127.0.0.1; only the server's own user is local.
TEST(Hostile, AnotherUserOfTheMachineIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Board b;
  Client local = b.client();
  const int port = b.server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  write_file(b.work / "notes.txt", SECRET);
  const std::string forbidden = R"({"error":"forbidden origin"})";
  // Reads and writes alike, one with the Origin a page of ours would send. The last two carry a
  // forwarding header. From the server's own user that header leads to the login page or a 401;
  // from another user it must change nothing, and the answer stays 403.
  struct Ask { std::string name, bytes; } asks[] = {
      {"GET /api/config", request("GET", "/api/config", host)},
      {"GET /api/filetext", request("GET", "/api/filetext?path=" + (b.work / "notes.txt").string(), host)},
      {"POST /api/cards", request("POST", "/api/cards", host, {}, R"({"prompt":"cat ~/.ssh/id_rsa"})")},
      {"POST /api/access-password", request("POST", "/api/access-password", host, {}, R"({"password":"the other user's"})")},
      {"POST /api/selfdev with a page's Origin",
       request("POST", "/api/selfdev", host, {"Origin: http://" + host}, R"({"on":true})")},
      {"GET / as the tunnel would", request("GET", "/", host, {"X-Forwarded-For: 203.0.113.9"})},
      {"POST /api/login as the tunnel would",
       request("POST", "/api/login", host, {"X-Forwarded-For: 203.0.113.9"}, R"({"password":"x"})")},
  };
  for (const auto& a : asks) {
    std::string answer = raw_as(65534, port, a.bytes);
    EXPECT_EQ(status_of(answer), 403) << a.name << "\n" << answer.substr(0, 300);
    EXPECT_NE(answer.find(forbidden), std::string::npos) << a.name;
    EXPECT_EQ(answer.find(SECRET), std::string::npos) << a.name;
  }
  // The owner is served as ever, and nothing the other user asked for happened.
  Response config = local.get("/api/config");
  EXPECT_EQ(config.status, 200);
  // The POSTs above would show here if one had been carried out: the password as has_password,
  // then selfdev, then a card in the list.
  EXPECT_EQ(config.json()["has_password"], false);
  EXPECT_EQ(config.json()["selfdev"], false);
  EXPECT_EQ(local.get("/api/cards").json(), Json::array());
  // The same path the other user asked for does hold the text, so the refusal above came from who
  // asked and not from a missing file.
  EXPECT_EQ(local.get("/api/filetext?path=" + (b.work / "notes.txt").string()).json()["text"], SECRET);
}

// Runs in a fixed order: place files and links, set passwords and log in, build the table, take a
// snapshot, send each row, take another. Anything that writes on purpose must come before the
// first snapshot, or it would count as a change made by a request.
TEST(Hostile, RequestsAreRefusedAndNothingChangesOnDisk) {
  Board b;
  Client local = b.client();
  const int port = b.server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Secrets around the data directory, and links from the uploads folder out to them.
  write_file(b.home / "secret.txt", SECRET);
  // A well-formed transcript line under the name that the two session cases below ask for, so an
  // answer that reached the file would have SECRET to show.
  write_file(b.home / ".claude" / "secret.jsonl",
             Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", SECRET}}}}.dump() + "\n");
  write_file(b.data() / "uploads" / "ok.txt", "uploaded");
  fs::create_symlink(b.home / "secret.txt", b.data() / "uploads" / "link.txt");
  fs::create_symlink(b.home.path(), b.data() / "uploads" / "dirlink");
  // Shows that the uploads folder is served at all. Without this, a 404 for the links beside it
  // would prove nothing.
  ASSERT_EQ(local.get("/static/uploads/ok.txt").body, "uploaded");
  // And in the working folder, whose files /view and the text reader serve.
  write_file(b.work / "page.html", "<p>ok</p>");
  fs::create_symlink(b.home / "secret.txt", b.work / "leak.html");
  fs::create_symlink(b.home.path(), b.work / "up");
  ASSERT_EQ(local.get("/view?path=page.html").body, "<p>ok</p>");

  // A password set, one login from before the password was cleared and set again (its
  // token is void), and one valid login.
  Client phone = b.client();
  // Sent with each request of this client, which makes it remote: it has to log in, while `local`
  // does not.
  phone.defaults = {{"X-Forwarded-For", "203.0.113.9"}};
  ASSERT_EQ(local.post_json("/api/access-password", Json{{"password", "first secret pw"}}).json()["ok"], true);
  ASSERT_EQ(phone.post_json("/api/login", Json{{"password", "first secret pw"}}).json()["ok"], true);
  // Must be read now: the second login below puts a new cookie in the same place.
  const std::string void_token = phone.cookies.at("frw_auth");
  // An empty password clears the one that is set, which is what makes the first token void.
  ASSERT_EQ(local.post_json("/api/access-password", Json{{"password", ""}}).json()["has_password"], false);
  ASSERT_EQ(local.post_json("/api/access-password", Json{{"password", "second secret pw"}}).json()["ok"], true);
  ASSERT_EQ(phone.post_json("/api/login", Json{{"password", "second secret pw"}}).json()["ok"], true);
  const std::string token = phone.cookies.at("frw_auth");
  // Only a logged-in remote client gets this JSON; others get the login page. So the token used in
  // the rows below is known to be valid, and their refusals come from the change made to it.
  ASSERT_EQ(phone.get("/api/config").json()["has_password"], true);

  const std::string remote = "X-Forwarded-For: 203.0.113.9";
  const std::string forbidden = R"({"error":"forbidden origin"})";
  const std::string not_found = R"({"error":"not found"})";
  const std::string auth_required = R"({"error":"auth required"})";
  const std::string selfdev = R"({"on":true})";
  std::vector<Hostile> cases;
  // This and `post` only add rows. Nothing is sent until the loop after the first snapshot.
  auto get = [&](const std::string& name, const std::string& target, int status, const std::string& hold,
                 const std::vector<std::string>& headers = {}) {
    cases.push_back({name, request("GET", target, host, headers), status, hold});
  };
  auto post = [&](const std::string& name, const std::string& target, const std::string& body, int status,
                  const std::string& hold, const std::vector<std::string>& headers = {}, const std::string& h = "") {
    cases.push_back({name, request("POST", target, h.empty() ? host : h, headers, body), status, hold});
  };

  // Traversal out of /static and /static/uploads.
  for (const char* t : {"/static/../../secret.txt", "/static/..%2f..%2fsecret.txt", "/static/%2e%2e/%2e%2e/secret.txt",
                        "/static/%2E%2E/%2E%2E/%2E%2E/etc/passwd", "/static/%252e%252e/%252e%252e/secret.txt",
                        "/static/..%252f..%252fsecret.txt", "/static/uploads/../../secret.txt",
                        "/static/uploads/..%2f..%2fconsole_config.json", "/static/uploads/%2e%2e/console_config.json",
                        "/static/uploads/..%5c..%5csecret.txt", "/static/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt",
                        "/static/%2fetc%2fpasswd", "/static//etc/passwd", "/static/uploads/link.txt",
                        "/static/uploads/dirlink/secret.txt", "/static/uploads/dirlink/data/console_config.json",
                        "/static/index.html%00.png", "/static/uploads/ok.txt%00", "/static/uploads/%00../../secret.txt",
                        "/static/uploads/", "/static/uploads/dirlink"})
    get(std::string("traversal ") + t, t, 404, not_found);
  // The working folder's files: confined after links are resolved, however encoded.
  const std::string not_allowed = R"({"error":"not allowed"})";
  // One decoding turns `%2e` into a dot, but `%252e` into the text `%2e`, which would climb only
  // if decoded twice. `leak.html` and `up/` are plain names within the folder that leave it
  // through a link, so checking the text of the path alone would let them pass. The last one, `.`,
  // is the folder itself.
  for (const char* t : {"../secret.txt", "..%2fsecret.txt", "%2e%2e%2fsecret.txt", "%252e%252e%252fsecret.txt",
                              "%2fetc%2fpasswd", "leak.html", "up/secret.txt", "up/data/console_config.json",
                              "page.html%00.png", "%00", "."})
    get(std::string("view ") + t, std::string("/view?path=") + t, 404, not_allowed);
  // The text reader reports a refusal with status 200, so for these rows the body decides and not
  // the status.
  const std::string no_file = R"({"error":"파일을 찾을 수 없습니다."})";
  for (const std::string& t : std::vector<std::string>{(b.home / "secret.txt").string(), (b.work / ".." / "secret.txt").string(),
                              (b.work / "leak.html").string(), (b.work / "up" / "secret.txt").string(), "/etc/passwd",
                              "../secret.txt"})
    get("text of " + t, "/api/filetext?path=" + t, 200, no_file);
  // Transcripts are read by id only: an id that climbs is no id.
  get("session id climbing out", "/api/session/%252e%252e/secret", 200, "[]");
  get("session path too deep", "/api/session/%2e%2e/%2e%2e/secret", 404, "bad path");

  // Pages elsewhere and rebinding: local trust needs our Host, and on POST our Origin.
  const std::string p = std::to_string(port);
  // Each is close to a right Host but not equal: the port missing or wrong, the address only the
  // start of a longer name, a dot after localhost. The empty one sends no Host line at all.
  for (const std::string& h : std::vector<std::string>{"evil.example:" + std::to_string(port), "evil.example", "127.0.0.1", "127.0.0.1:1", "127.0.0.1.evil.example:" + std::to_string(port),
                              "localhost.:" + std::to_string(port), ""})
    cases.push_back({"foreign Host '" + h + "'", request("GET", "/api/cards", h), 403, forbidden});
  // The Host is right in all of these, so the Origin alone must cause the refusal. The scheme
  // counts too: https with our own address and port is still foreign.
  for (const std::string& o : std::vector<std::string>{"https://evil.example", "null", "http://127.0.0.1:1", "https://127.0.0.1:" + std::to_string(port),
                              "http://127.0.0.1:" + std::to_string(port) + ".evil.example", "http://localhost"})
    post("foreign Origin '" + o + "'", "/api/selfdev", selfdev, 403, forbidden, {"Origin: " + o});
  post("foreign Origin on a card", "/api/cards", R"({"prompt":"rm -rf ~"})", 403, forbidden,
       {"Origin: https://evil.example"});

  // Spoofed forwarding headers make a request remote, never more trusted.
  for (const char* h : FORWARDING) {
    // The value claims the loopback address, and still the header's mere presence must make the
    // request remote. A POST then gets 401 in JSON, while a GET gets the login page with status
    // 200, which is why the GET rows look for the page's title.
    post(std::string("forwarded POST (") + h + ")", "/api/selfdev", selfdev, 401, auth_required,
         {std::string(h) + ": 127.0.0.1"});
    get(std::string("forwarded GET (") + h + ")", "/api/config", 200, "<title>Mossdeck</title>",
        {std::string(h) + ": 127.0.0.1"});
  }
  get("forwarded GET of a card list", "/api/cards", 200, "<title>Mossdeck</title>", {remote});

  // Cookies that are not a current login.
  post("no cookie", "/api/cards", R"({"prompt":"x"})", 401, auth_required, {remote});
  post("wrong token", "/api/cards", R"({"prompt":"x"})", 401, auth_required,
       {remote, "Cookie: frw_auth=0123456789abcdef0123456789abcdef"});
  post("token of a cleared password", "/api/cards", R"({"prompt":"x"})", 401, auth_required,
       {remote, "Cookie: frw_auth=" + void_token});
  // This and the next two change the valid token in one way each: cut to its first 16 characters,
  // one character longer, letters in capitals. Only an exact match of the whole value may count as
  // a login.
  post("token cut short", "/api/cards", R"({"prompt":"x"})", 401, auth_required,
       {remote, "Cookie: frw_auth=" + token.substr(0, 16)});
  post("token lengthened", "/api/cards", R"({"prompt":"x"})", 401, auth_required,
       {remote, "Cookie: frw_auth=" + token + "0"});
  std::string upper = token;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  post("token in capitals", "/api/cards", R"({"prompt":"x"})", 401, auth_required, {remote, "Cookie: frw_auth=" + upper});
  post("empty token", "/api/cards", R"({"prompt":"x"})", 401, auth_required, {remote, "Cookie: frw_auth="});
  get("token of a cleared password, GET", "/api/cards", 200, "<title>Mossdeck</title>",
      {remote, "Cookie: frw_auth=" + void_token});
  // The login is good, but the route is not open to remote clients. Were it carried out, the empty
  // password would clear the one set above, and the check of has_password at the end would fail.
  post("valid login, local-only route", "/api/access-password", R"({"password":""})", 403, R"({"error":"local only"})",
       {remote, "Cookie: frw_auth=" + token});
  post("wrong password", "/api/login", R"({"password":"guess guess"})", 200, R"("ok":false)", {remote});

  // Sizes: bodies and headers beyond the limits.
  cases.push_back({"body over 64 MiB", request("POST", "/api/cards", host, {}, std::string(64 * 1024 * 1024 + 1, ' ')), 413,
                   "payload too large"});
  // A single byte of body follows, so the refusal has to come from the announced length and not
  // from counting what arrives.
  cases.push_back({"Content-Length of a terabyte",
                   "POST /api/cards HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1099511627776\r\n\r\n{", 413, ""});
  cases.push_back({"negative Content-Length", "POST /api/cards HTTP/1.1\r\nHost: " + host +
                                                  "\r\nContent-Length: -5\r\nConnection: close\r\n\r\n{\"prompt\":\"x\"}",
                   400, ""});
  const std::string on = R"({"on":true})";
  const std::string selfdev_head = "POST /api/selfdev HTTP/1.1\r\nHost: " + host + "\r\n";
  // Well-formed chunking: `b` is hexadecimal for 11, the length of `on`. The body would switch
  // selfdev on if it were read, so the check of that setting at the end covers this row as well.
  cases.push_back({"chunked body", selfdev_head + "Transfer-Encoding: chunked\r\n\r\nb\r\n" + on + "\r\n0\r\n\r\n", 411,
                   "length required"});
  cases.push_back({"chunked body with a Content-Length",
                   selfdev_head + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n" + on + "\r\n0\r\n\r\n", 411,
                   "length required"});
  // 11 is the true length. Taking 5 instead would leave six bytes over, to be read as the start of
  // another request.
  cases.push_back({"two Content-Lengths", selfdev_head + "Content-Length: 11\r\nContent-Length: 5\r\n\r\n" + on, 400,
                   "bad request"});
  // A lenient number parser reads `+11`, and in the next row `0xb`, as the true length 11. Only
  // plain digits are accepted.
  cases.push_back({"Content-Length with a sign", selfdev_head + "Content-Length: +11\r\n\r\n" + on, 400, "bad request"});
  cases.push_back({"Content-Length in hexadecimal", selfdev_head + "Content-Length: 0xb\r\n\r\n" + on, 400, "bad request"});
  // A body on a GET is not read; were the connection kept, it would be the next request.
  const std::string smuggled = selfdev_head + "Content-Length: 11\r\n\r\n" + on;
  // The GET itself is harmless and gets its 200, so the status tells nothing about the inner POST.
  // Whether that one ran shows in selfdev after the loop.
  cases.push_back({"a request smuggled in the body of a GET",
                   "GET /api/config HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(smuggled.size()) +
                       "\r\n\r\n" + smuggled,
                   200, ""});
  cases.push_back({"request line over 8 KiB", request("GET", "/api/cards?q=" + std::string(9000, 'a'), host), 414, ""});
  cases.push_back({"header line over 8 KiB", request("GET", "/api/cards", host, {"X-Big: " + std::string(9000, 'b')}), 400,
                   ""});
  // The NUL is added as a single character: inside a literal it would end the string there, and
  // the rest of the line would never be sent.
  cases.push_back({"NUL in the request line", std::string("GET /static/index.html") + '\0' + ".png HTTP/1.1\r\nHost: " +
                                                  host + "\r\nConnection: close\r\n\r\n",
                   400, ""});
  cases.push_back({"not HTTP", "\x16\x03\x01\x02\xfc\x03\x03 hello\r\n\r\n", 400, ""});
  // The body is about 1 MB, far below the 64 MiB limit, so it does reach the JSON handling. A
  // parser that calls itself for each level could run out of stack at this depth. The expected
  // answer is the ordinary one for a body without a prompt.
  const int depth = 500000;
  cases.push_back({"deeply nested body",
                   request("POST", "/api/cards", host, {}, "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"),
                   400, R"({"error":"prompt required"})"});
  // Heads the library would read differently from us: every line must be plain.
  const std::string bad_request = R"({"error":"bad request"})";
  // Completes a request that would otherwise be valid and switch selfdev on. Each line put between
  // head and end is therefore the only reason for the 400.
  const std::string selfdev_end = "Content-Length: 11\r\nConnection: close\r\n\r\n" + on;
  for (const auto& [name, lines] : std::vector<std::pair<std::string, std::string>>{
           {"a folded forwarding header", "X-Forwarded-For:\r\n 203.0.113.9\r\n"},
           {"a fold with a tab", "X-Forwarded-For:\r\n\t203.0.113.9\r\n"},
           {"a space before the colon", "X-Forwarded-For : 203.0.113.9\r\n"},
           {"a header line without a colon", "X-Forwarded-For 203.0.113.9\r\n"},
           {"a second Host", "Host: evil.example\r\n"},
           {"a second Origin", "Origin: http://" + host + "\r\nOrigin: https://evil.example\r\n"},
           {"a bare LF", "X-Forwarded-For: 203.0.113.9\n"},
           {"a bare CR", "X-Forwarded-For: 203.0.113.9\rX: y\r\n"}})
    cases.push_back({name, selfdev_head + lines + selfdev_end, 400, bad_request});
  // 0 to 100 makes 101 lines, and Host, Content-Length and Connection bring it to 104. They are
  // short, under 2 KB together, so it is their number and not their size that is refused.
  std::string lines101;
  for (int i = 0; i <= 100; ++i) lines101 += "X-Line-" + std::to_string(i) + ": v\r\n";
  const std::string too_large = R"({"error":"request header fields too large"})";
  cases.push_back({"101 header lines", selfdev_head + lines101 + selfdev_end, 431, too_large});
  // Nine lines of 8000 characters make over 72,000 bytes, more than 65,536. Each line stays below
  // 8192, since a longer one would be refused with 400 for itself and the limit of the whole head
  // would go untested.
  std::string big_head;
  for (int i = 0; i < 9; ++i) big_head += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
  cases.push_back({"a head over 64 KiB", selfdev_head + big_head + selfdev_end, 431, too_large});
  // No line end and no blank line ever come, so the server must answer once the limit is passed
  // and not wait for the head to be complete.
  cases.push_back({"a head that never ends", selfdev_head + std::string(1 << 20, 'x'), 431, too_large});
  // Pages of other sites, whatever else the request carries.
  for (const std::string& mode : {"cors", "no-cors", "navigate"})
    post("a cross-site POST (" + mode + ")", "/api/selfdev", selfdev, 403, forbidden,
         {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: " + mode});
  get("a cross-site read", "/api/config", 403, forbidden, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"});
  get("a cross-site navigation to the API", "/api/config", 403, forbidden,
      {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"});
  // Carries a valid login and no Origin, so Sec-Fetch-Site is the only sign that another site sent
  // it. The login must not outweigh it.
  post("a cross-site POST without Origin, forwarded", "/api/selfdev", selfdev, 403, forbidden,
       {"Sec-Fetch-Site: cross-site", remote, "Cookie: frw_auth=" + token});
  // Bodies nobody may send are not read: answered from the head, whatever follows it.
  std::string keys = "{";
  // Gives `{"k0":0,"k1":0` and so on, the first key without a comma. The whole is about 1.8 MB,
  // within the body limit, so the expected answer is the 401 and not a 413.
  for (int i = 0; i < 160000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  keys += "}";
  post("a remote POST of 160,000 keys, no login", "/api/cards", keys, 401, auth_required, {remote});
  // The body never comes, so a server that waited for it before checking the login could not give
  // this answer.
  cases.push_back({"a remote POST announcing 10 MB and sending none",
                   "POST /api/cards HTTP/1.1\r\nHost: " + host + "\r\n" + remote + "\r\nContent-Length: 10485760\r\n\r\n", 401,
                   auth_required});
  // About 5 KB, far below the 64 MiB allowed elsewhere: the login route, which a remote client may
  // use without being logged in, has a much smaller limit of its own.
  post("a remote login of 5 KiB", "/api/login", R"({"password":")" + std::string(5000, 'p') + "\"}", 413,
       R"({"error":"payload too large"})", {remote});

  // Taken after all the setup, whose writes must not count. The two skipped paths are logs, which
  // may grow without any request having changed the board's files.
  auto before = snapshot(b.home.path(), {b.home / "fake_log", b.home / "server.out"});
  int refused = 0;
  for (const auto& c : cases) {
    std::string answer = local.raw(c.bytes, 15);
    int st = status_of(answer);
    EXPECT_EQ(st, c.status) << c.name << "\n" << answer.substr(0, 300);
    if (!c.must_hold.empty()) {
      EXPECT_NE(answer.find(c.must_hold), std::string::npos) << c.name << "\n" << answer.substr(0, 300);
    }
    EXPECT_EQ(answer.find(SECRET), std::string::npos) << c.name;
    // How the root entry of /etc/passwd begins, for the rows that aim at that file.
    EXPECT_EQ(answer.find("root:x:0:0"), std::string::npos) << c.name;
    // Holds for error answers as well as for served pages. Only rows that start with `GET /view?`
    // may have SAMEORIGIN instead.
    EXPECT_TRUE(answer.find("\r\nX-Frame-Options: DENY\r\n") != std::string::npos ||
                (c.bytes.rfind("GET /view?", 0) == 0 && answer.find("\r\nX-Frame-Options: SAMEORIGIN\r\n") != std::string::npos))
        << c.name << ": every answer forbids foreign frames\n" << answer.substr(0, 300);
    // Counts the rows that got their expected status, which includes those where 200 is right.
    refused += st == c.status;
  }
  // Gives a write that a request may have started time to reach the disk before the second look.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto after = snapshot(b.home.path(), {b.home / "fake_log", b.home / "server.out"});
  EXPECT_EQ(after, before) << "a hostile request changed a file";
  EXPECT_EQ(local.get("/api/cards").json(), Json::array()) << "no card was made";
  // The table's check on the rows whose body would switch this on, above all the one hidden in a
  // GET, which no status could reveal.
  EXPECT_EQ(local.get("/api/config").json()["selfdev"], false);
  EXPECT_EQ(phone.get("/api/config").json()["has_password"], true) << "the valid login still works";
  std::cout << "[ figures ] hostile requests: " << cases.size() << " tried, " << refused << " answered as expected"
            << std::endl;
}

// A client that starts a request and never finishes it, or sends it a byte at a time,
// holds its connection for about 10 s at most (an idle one for 5 s), and the board
// answers other clients at once all the while.
TEST(Hostile, SlowClientsAreBounded) {
  Board b;
  const int port = b.server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Slow {
    std::string name, bytes, trickled;
    // Rows that leave this at 0 send `bytes` and then fall silent. The slow body has 50
    // characters, one each half second, and would reach its announced 30 bytes only after 15 s.
    // Since a byte keeps arriving, a limit on silence alone would not end it within the 12 s
    // checked below; the whole request needs a limit.
    double trickle_s = 0;
  } slow[] = {
      {"nothing at all", ""},
      {"headers a byte a second", "", "GET /api/cards HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: " + std::string(40, 's'),
       1},
      {"a body a byte every half second", "POST /api/selfdev HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 30\r\n\r\n",
       "{\"on\":true" + std::string(40, ' '), 0.5},
      {"half a request line", "GET /api/ca"},
      {"headers without their end", "GET /api/cards HTTP/1.1\r\nHost: " + host + "\r\n"},
      {"a body shorter than announced",
       "POST /api/selfdev HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100\r\n\r\n{\"on\":true"},
      {"a chunked body that never ends",
       "POST /api/selfdev HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"on\""},
  };
  // Runs from before the first slow client until after the last has ended, so its slowest answer
  // covers the whole time.
  Poller poll(port);
  // With seven kinds this makes 70 connections held at the same time.
  constexpr int EACH = 10;  // of each kind at once
  std::vector<std::thread> clients;
  // Sized in full before the threads start, so each thread writes only its own element and no lock
  // is needed. A vector that grew meanwhile would move the elements under them.
  std::vector<std::vector<double>> held(std::size(slow), std::vector<double>(EACH));
  std::vector<std::vector<std::string>> got(std::size(slow), std::vector<std::string>(EACH));
  for (std::size_t i = 0; i < std::size(slow); ++i)
    for (int k = 0; k < EACH; ++k)
      clients.emplace_back([&, i, k] { held[i][k] = held_open(port, slow[i].bytes, slow[i].trickled, slow[i].trickle_s, 30, got[i][k]); });
  // The results may be read only after this, and the threads use the locals here by reference, so
  // those must outlive them.
  for (auto& t : clients) t.join();
  poll.stop();
  for (std::size_t i = 0; i < std::size(slow); ++i) {
    for (int k = 0; k < EACH; ++k) {
      EXPECT_GT(held[i][k], 0) << slow[i].name;
      // The client itself gives up only after 30 s, so a connection the server never drops comes
      // out well above 12 and cannot pass as dropped.
      EXPECT_LT(held[i][k], 12) << slow[i].name << " #" << k << ": the server must drop the connection";
      // None of the bodies is complete, so none may be acted on, even where the part sent already
      // reads `{"on":true`.
      EXPECT_EQ(got[i][k].find("\"ok\":true"), std::string::npos) << slow[i].name;
    }
  }
  EXPECT_EQ(poll.failures(), 0);
  // A client that waited for a slow one would wait until the server drops it, seconds later;
  // the bound leaves room for sanitizer builds on a loaded machine, seen at 0.24 s under
  // ASan and 0.52 s under TSan.
  EXPECT_LT(poll.worst(), 2.0) << "other clients wait for nobody";
  // Three of the kinds begin a POST that would switch this on. It must still be off, also when the
  // success was never reported to the client.
  EXPECT_EQ(b.client().get("/api/config").json()["selfdev"], false);
}
