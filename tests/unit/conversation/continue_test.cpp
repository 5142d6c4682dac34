// Continuing a stored session as a card, the owner of a session, and the routes' paths.
#include <gtest/gtest.h>

#include "conversation/api.hpp"
#include "conversation/continue.hpp"
#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::conversation;
using mossdeck::conversationtest::Fixture;

namespace {

//! Account profiles switched on, with accounts a1 and a2; the session belongs to a1.
struct FakeAccounts {
  // Each copy asked for, as session id and target account, in call order.
  std::vector<std::pair<std::string, std::string>> migrated;
  // What migrate answers. The request is recorded either way, so a failed copy still shows in
  // migrated.
  bool copy_ok = true;
  // The migrate lambda captures this, so the FakeAccounts object must outlive every seam made from
  // it.
  board::AccountSeam seam() {
    board::AccountSeam s;
    s.enabled = [] { return true; };
    // "main" is not listed here, yet a request for it must still be honoured, so the code under
    // test has to treat it apart.
    s.exists = [](const std::string& a) { return a == "a1" || a == "a2"; };
    // Answers a1 for any id, even an unsafe one. An empty owner in a test therefore comes from the
    // code under test and not from this fake.
    s.owner_of_session = [](const std::string&) { return std::string("a1"); };
    s.migrate = [this](const std::string& sid, const std::string& a) {
      migrated.emplace_back(sid, a);
      return copy_ok;
    };
    s.active = [] { return std::string("main"); };
    return s;
  }
};

// The card must exist, as the result is dereferenced directly; callers pass an id a reply has just
// given.
Json card_row(Fixture& f, long long id) {
  return *f.store->with([&](Db& db) { return db.one("SELECT * FROM cards WHERE id=?", {id}); });
}

long long card_count(Fixture& f) {
  return f.store->with([](Db& db) { return db.one("SELECT COUNT(*) AS n FROM cards")->at("n").get<long long>(); });
}

}  // namespace

TEST(ContinueCard, CardResumesTheSession) {
  Fixture f;
  // The blank model falls back to sonnet and the unknown "bogus" permission mode to an empty one,
  // while the valid effort "max" is kept.
  ContinueRequest rq{"  다음 단계를\n\n  진행해줘  ", "", "bogus", "max", "a2"};
  Json r = session_continue_card(*f.store, *f.settings, board::AccountSeam{}, "sess-1", rq);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  // The title folds each run of whitespace into one space; the prompt below is trimmed only at its
  // ends and keeps its inner line breaks.
  EXPECT_EQ(r["title"], "다음 단계를 진행해줘");
  Json c = card_row(f, r["card_id"].get<long long>());
  EXPECT_EQ(c["prompt"], "다음 단계를\n\n  진행해줘");
  EXPECT_EQ(c["resume_input"], c["prompt"]);
  EXPECT_EQ(c["session_id"], "sess-1");
  EXPECT_EQ(c["resume_sid"], "sess-1");
  EXPECT_EQ(c["status"], "todo");
  EXPECT_EQ(c["model"], "sonnet");
  EXPECT_EQ(c["permmode"], "");
  EXPECT_EQ(c["effort"], "max");
  EXPECT_EQ(c["agent"], "");
  EXPECT_EQ(c["depends_on"], 0);
  EXPECT_EQ(c["workdir"], f.work.string());
  // Profiles off: no owner, nothing copied, the requested account ignored.
  EXPECT_EQ(c["account"], "");
  EXPECT_DOUBLE_EQ(c["created_at"].get<double>(), 1.7e9);

  // The title is the first 60 characters.
  r = session_continue_card(*f.store, *f.settings, {}, "sess-1", {std::string(70, 'x'), "opus", "full", "", ""});
  EXPECT_EQ(r["title"], std::string(60, 'x'));
  EXPECT_EQ(card_row(f, r["card_id"].get<long long>())["permmode"], "full");
  EXPECT_EQ(card_row(f, r["card_id"].get<long long>())["model"], "opus");
}

TEST(ContinueCard, RefusalsCreateNoCard) {
  Fixture f;
  FakeAccounts acc;
  struct Refusal {
    std::string sid, text, error;
  };
  // The first text mixes a space, a newline and the ideographic space U+3000, and all of them must
  // count as blank. The other rows have good text, so only the id can be refused.
  const std::vector<Refusal> cases = {{"sess-1", " \n\u3000 ", "이어서 진행할 내용을 입력하세요."},
                                      {"-x", "go", "bad session id"},
                                      {"../etc", "go", "bad session id"},
                                      {"a/b", "go", "bad session id"},
                                      {"", "go", "bad session id"}};
  for (const auto& c : cases) {
    // Account a2 exists and differs from the owner, so a copy made before the checks would show up
    // in migrated.
    ContinueRequest rq{c.text, "", "", "", "a2"};
    EXPECT_EQ(session_continue_card(*f.store, *f.settings, acc.seam(), c.sid, rq), (Json{{"error", c.error}})) << c.sid;
  }
  EXPECT_EQ(card_count(f), 0);
  // Refusal has to come before any side effect, not only before the card is inserted.
  EXPECT_TRUE(acc.migrated.empty());
}

TEST(ContinueCard, AccountsThroughTheSeam) {
  struct AccountCase {
    const char* name;
    std::string requested;
    bool copy_ok;
    std::string want_account;
    // Kept apart from want_account because a failed copy is attempted but leaves the card with the
    // owner.
    bool copies;
  };
  const std::vector<AccountCase> cases = {
      {"no request keeps the owner", "", true, "a1", false},
      {"the owner itself copies nothing", "a1", true, "a1", false},
      {"another account after a copy", "a2", true, "a2", true},
      {"the main account after a copy", "main", true, "main", true},
      {"a failed copy keeps the owner", "a2", false, "a1", true},
      {"an unknown account keeps the owner", "nobody", true, "a1", false},
  };
  for (const auto& c : cases) {
    // A new store and a new fake for each row, so migrated holds only that row's copies.
    Fixture f;
    FakeAccounts acc;
    acc.copy_ok = c.copy_ok;
    Json r = session_continue_card(*f.store, *f.settings, acc.seam(), "sess-9", {"go", "", "", "", c.requested});
    ASSERT_TRUE(r.value("ok", false)) << c.name;
    EXPECT_EQ(card_row(f, r["card_id"].get<long long>())["account"], c.want_account) << c.name;
    using Copies = std::vector<std::pair<std::string, std::string>>;
    // Either exactly one copy of sess-9 to the requested account, or none at all.
    const Copies want = c.copies ? Copies{{"sess-9", c.requested}} : Copies{};
    EXPECT_EQ(acc.migrated, want) << c.name;
  }
}

TEST(SessionOwner, OffEmptyOrUnsafeIsNobody) {
  FakeAccounts acc;
  EXPECT_EQ(account_of_session(acc.seam(), "sess-1"), "a1");
  // A default seam means profiles are off, so even a good id has no owner.
  EXPECT_EQ(account_of_session(board::AccountSeam{}, "sess-1"), "");
  // The explicit length keeps the NUL inside the last id; without it the string would end after
  // "a".
  for (const std::string& bad : std::vector<std::string>{"", "-r", "..", "x/y", std::string("a\0b", 3)})
    EXPECT_EQ(account_of_session(acc.seam(), bad), "") << bad;
}

TEST(ContinueRoute, SixPartsOrBadPath) {
  Fixture f;
  FakeAccounts acc;
  Service svc{*f.store, *f.settings, *f.index, acc.seam()};
  // Sends a valid body every time, so the outcome depends on the path alone.
  auto post = [&](const std::string& path) {
    http::Request rq;
    rq.method = "POST";
    rq.path = path;
    rq.body = Json{{"text", "이어서"}};
    return api::session_continue(svc, rq);
  };
  // In turn: no final word, one part too many, a wrong final word, a missing part, and a trailing
  // slash that adds an empty seventh part.
  for (const std::string bad : {"/api/session/p/s", "/api/session/p/s/x/continue", "/api/session/p/s/resume",
                                "/api/session/p/continue", "/api/session/p/s/continue/"}) {
    http::Reply r = post(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", "bad path"}})) << bad;
  }
  EXPECT_EQ(card_count(f), 0);
  // Both parts are decoded; the session id is the decoded one.
  http::Reply r = post("/api/session/-home-u/%73ess-7/continue");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Json::parse(r.body);
  // %73 decodes to "s", so the stored id is sess-7.
  EXPECT_EQ(card_row(f, j["card_id"].get<long long>())["session_id"], "sess-7");
  // A decoded id that is not one file name continues nothing.
  r = post("/api/session/p/..%2Fx/continue");
  // %2F decodes to a slash, giving "../x". The error is about the id and not the path, so the path
  // is split before its parts are decoded and the id is checked afterwards.
  EXPECT_EQ(Json::parse(r.body), (Json{{"error", "bad session id"}}));
  // Still the one card from the successful post.
  EXPECT_EQ(card_count(f), 1);

  http::Request q;
  q.method = "GET";
  q.path = "/api/session-account/%73ess-7";
  EXPECT_EQ(Json::parse(api::session_account(svc, q).body), (Json{{"account", "a1"}}));
  q.path = "/api/session-account/-flag";
  // An unsafe id is answered with an empty account, not with an error.
  EXPECT_EQ(Json::parse(api::session_account(svc, q).body), (Json{{"account", ""}}));
  // The same store behind a default seam: with profiles off, a session that has an owner above now
  // has none.
  Service off{*f.store, *f.settings, *f.index, board::AccountSeam{}};
  q.path = "/api/session-account/sess-7";
  EXPECT_EQ(Json::parse(api::session_account(off, q).body), (Json{{"account", ""}}));
}
