// The vault end to end: keys into the Secret Service and never into the data directory or
// the server's output, the refusal without a store, local-only adding, a run's vault block
// approved and its session continued, and the connectors' token and removal routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "keyring.hpp"
#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// Each test builds its own Served, which is a temporary home plus a real server process, talks to
// it over HTTP and then compares the replies with what is on disk. The bus address given to Served
// decides whether keys can be stored: a KeyringSession address makes the store reachable, while an
// empty string leads to the UNREACHABLE refusal. Card tests put a marker into the prompt, poll
// with wait_card until the run reaches a status, and read starts() to see what was launched and
// with which arguments.
const std::vector<std::pair<std::string, std::string>> REMOTE = {{"X-Forwarded-For", "198.51.100.7"}};
constexpr const char* UNREACHABLE = "키 저장소에 연결할 수 없어 키를 저장하지 않았습니다.";

// The server is declared after home, so it is destroyed first and its folder outlives it. The
// constructor writes the configuration before creating ServerProcess, because the process needs it
// from its start.
struct Served {
  TempHome home;
  std::unique_ptr<ServerProcess> server;
  explicit Served(const std::string& bus) {
    home.write_config();
    ServerProcess::Options o;
    o.home = home.path();
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
    server = std::make_unique<ServerProcess>(o);
  }
  Client client() const { return server->client(); }
  fs::path vault() const { return server->data() / "vault.json"; }
  //! Every byte the server wrote into its data directory and its output.
  std::string everything_written() const {
    // Joins output and files into one string, so a single find() covers both. Database files are
    // left out, by the extension .db or a name containing ".db-", such as x.db-wal. The walk uses
    // an error code because the live server may change the folder meanwhile; an error ends the
    // walk and what was gathered so far is returned.
    std::string out = server->output();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(server->data(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() != ".db" && it->path().filename().string().find(".db-") == std::string::npos)
        out += read_file(it->path());
    return out;
  }
  // Polls the card every 50 ms until pred accepts it. A timeout records a non-fatal failure and
  // returns the last JSON seen, so the test runs on with a card in the wrong state. The predicate
  // gets whatever the route answered, which is why callers read fields through value() with a
  // default.
  Json wait_card(long long id, const std::function<bool(const Json&)>& pred, double timeout_s = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    Json c;
    while (std::chrono::steady_clock::now() < deadline) {
      c = client().get("/api/cards/" + std::to_string(id)).json();
      if (pred(c)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "card " << id << " never reached the state; last: " << c.dump();
    return c;
  }
  // Directory order is unspecified, so the paths are sorted; taking back() as the latest start
  // relies on the names sorting in start order. A missing log folder gives an empty list, not an
  // exception.
  std::vector<Json> starts() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->fake_log(), ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) out.push_back(Json::parse(read_file(f)));
    return out;
  }
};

TEST(VaultServer, KeysLiveInTheKeyringAndAreShownOnlyLocally) {
  KeyringSession keyring;
  if (!keyring.available()) GTEST_SKIP() << keyring.why();
  Served s(keyring.address());
  Client local = s.client();
  Json r = local.post_json("/api/connected/key", {{"name", "GEMINI_API_KEY"}, {"provider", "Google"}, {"value", "AIza-served-secret-42"}}).json();
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string id = r["id"];
  Json shown = local.get("/api/connected").json();
  EXPECT_EQ(shown["reveal"], true);
  EXPECT_EQ(shown["keys"][0]["value"], "AIza-served-secret-42");
  // The mask keeps the first four and the last two characters: "AIza-served-secret-42" becomes
  // "AIza", four dots and "42".
  EXPECT_EQ(shown["keys"][0]["masked"], "AIza••••42");

  // A remote, logged-in phone sees the masks only, and may not add a key.
  ASSERT_EQ(local.post("/api/access-password", R"({"password":"a long secret"})").json()["ok"], true);
  Client phone = s.client();
  // Set before the login, so that the login request already counts as remote.
  phone.defaults = REMOTE;
  ASSERT_EQ(phone.post("/api/login", R"({"password":"a long secret"})").json()["ok"], true);
  Json masked = phone.get("/api/connected").json();
  EXPECT_EQ(masked["reveal"], false);
  EXPECT_EQ(masked["keys"][0]["value"], "");
  EXPECT_EQ(masked["keys"][0]["masked"], "AIza••••42");
  // The whole file is compared before and after, so a refused key may not leave even its name
  // behind.
  const std::string before = read_file(s.vault());
  Response refused = phone.post_json("/api/connected/key", {{"name", "PHONE_KEY"}, {"value", "from-the-phone-123"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), Json::parse(R"({"error":"local only"})"));
  EXPECT_EQ(read_file(s.vault()), before);

  // Searched while the key is still stored; after the deletion below, its absence would prove
  // little.
  EXPECT_EQ(s.everything_written().find("AIza-served-secret-42"), std::string::npos);
  EXPECT_EQ(s.everything_written().find("from-the-phone-123"), std::string::npos);
  EXPECT_EQ(local.post("/api/connected/key/" + id + "/delete", "{}").json(), Json::parse(R"({"ok":true})"));
  // Deleting the same id twice is an error the second time, not a silent success.
  EXPECT_EQ(local.post("/api/connected/key/" + id + "/delete", "{}").json()["error"], "해당 키가 없습니다.");
}

TEST(VaultServer, WithoutAStoreNothingIsWritten) {
  Served s("");
  Client c = s.client();
  EXPECT_EQ(c.post_json("/api/connected/key", {{"name", "K"}, {"value", "value-without-store"}}).json(),
            (Json{{"ok", false}, {"error", UNREACHABLE}}));
  EXPECT_FALSE(fs::exists(s.vault()));
  // The message differs from UNREACHABLE although the store is missing here too, so the input is
  // checked before the store is tried.
  EXPECT_EQ(c.post_json("/api/connected/key", {{"name", ""}, {"value", "v"}}).json()["error"], "이름과 키 값이 필요합니다.");
  EXPECT_FALSE(fs::exists(s.vault()));
  EXPECT_EQ(s.everything_written().find("value-without-store"), std::string::npos);
}

TEST(VaultServer, AnApprovedVaultBlockIsStoredRedactedAndTheRunGoesOn) {
  KeyringSession keyring;
  if (!keyring.available()) GTEST_SKIP() << keyring.why();
  Served s(keyring.address());
  Client c = s.client();
  // A refused creation has no id and falls back to 0, which the next assertion catches.
  long long id = c.post_json("/api/cards", {{"title", "키"}, {"prompt", "키 저장 @@FAKE:vault@@"}}).json().value("id", 0LL);
  ASSERT_GT(id, 0);
  Json card = s.wait_card(id, [](const Json& j) { return j.value("status", "") == "review"; });
  EXPECT_EQ(card["question"], "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.");

  Json r = c.post("/api/cards/" + std::to_string(id) + "/apply-vault", "{}").json();
  EXPECT_EQ(r, (Json{{"ok", true}, {"results", {"저장 ✓ GEMINI_API_KEY"}}}));
  // The card was in review, so done means that the continued run has ended and its start is in the
  // log.
  Json done = s.wait_card(id, [](const Json& j) { return j.value("status", "") == "done"; });
  auto st = s.starts();
  ASSERT_GE(st.size(), 2u);
  const std::string resumed = st.back()["prompt"];
  EXPECT_NE(resumed.find("방금 보고한 API 키를 콘솔 금고에 저장했습니다 (저장 ✓ GEMINI_API_KEY)."), std::string::npos) << resumed;
  Json listed = c.get("/api/connected").json();
  ASSERT_EQ(listed["keys"].size(), 1u);
  EXPECT_EQ(listed["keys"][0]["value"], "test-key-123");
  EXPECT_EQ(listed["keys"][0]["src"], "chat");
  EXPECT_EQ(read_file(s.vault()).find("test-key-123"), std::string::npos);
  // The first approval used up the block, so a repeat finds nothing to store. The braces around a
  // single string build a one-element array.
  EXPECT_EQ(c.post("/api/cards/" + std::to_string(id) + "/apply-vault", "{}").json()["results"],
            (Json{"저장할 API 키(@@FRW_VAULT@@)가 없습니다."}));
  EXPECT_EQ(c.post("/api/cards/abc/apply-vault", "{}").json()["results"], (Json{"카드를 찾을 수 없습니다."}));
}

TEST(VaultServer, WithoutAStoreTheBlockStaysAndTheCardWaits) {
  Served s("");
  Client c = s.client();
  long long id = c.post_json("/api/cards", {{"title", "키"}, {"prompt", "키 저장 @@FAKE:vault@@"}}).json().value("id", 0LL);
  Json card = s.wait_card(id, [](const Json& j) { return j.value("status", "") == "review"; });
  Json r = c.post("/api/cards/" + std::to_string(id) + "/apply-vault", "{}").json();
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", UNREACHABLE}, {"results", {"실패: GEMINI_API_KEY"}}}));
  Json after = c.get("/api/cards/" + std::to_string(id)).json();
  EXPECT_EQ(after["status"], "review");
  // The result text still holds the block unchanged, so the approval can be tried again.
  EXPECT_EQ(after["result"], card["result"]);
  std::size_t runs = 0;  // no continuation was started
  // Only starts with "-p" among their arguments count as runs. The comparison adds 0 or 1 per
  // start, however often the flag occurs.
  for (const auto& start : s.starts())
    runs += std::count(start["argv"].begin(), start["argv"].end(), Json("-p")) > 0;
  EXPECT_EQ(runs, 1u);
}

TEST(VaultServer, ConnectorsGetATokenAndAreRemovedThroughTheCli) {
  Served s("");
  Client c = s.client();
  write_file(s.home.path() / ".claude.json", R"({"mcpServers":{"figma":{"url":"https://figma.example/mcp"}},"other":1})");
  // The entry names only a url and no transport, yet the reply reports http.
  EXPECT_EQ(c.post_json("/api/connected/mcp/auth", {{"name", "figma"}, {"scope", "user"}, {"token", "fig-token-99"}}).json(),
            (Json{{"ok", true}, {"transport", "http"}}));
  Json listed = c.get("/api/connected").json();
  EXPECT_EQ(listed["mcp"][0]["value"], "Bearer fig-token-99");
  EXPECT_EQ(s.server->output().find("fig-token-99"), std::string::npos);
  // A name such as "-rf" would reach the CLI as an option instead of a name, so it is refused
  // before any removal.
  EXPECT_EQ(c.post_json("/api/connected/mcp/-rf/delete", {{"scope", "user"}}).json()["error"],
            "'-'로 시작하는 이름은 CLI에 넘길 수 없습니다.");
  EXPECT_EQ(c.post_json("/api/connected/mcp/figma/delete", {{"scope", "user"}}).json(), (Json{{"ok", true}}));
  EXPECT_TRUE(c.get("/api/connected").json()["mcp"].empty());
  // Arguments can be read from the process list, so the token must not travel in them. Searching
  // for "fig-token" without its ending also catches a shortened copy.
  for (const auto& start : s.starts())
    for (const auto& a : start["argv"]) EXPECT_EQ(a.get<std::string>().find("fig-token"), std::string::npos);
}

}  // namespace
