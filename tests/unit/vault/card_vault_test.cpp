// Approving a card's vault blocks: keys stored, blocks redacted, the session continued,
// and nothing of that when a key was refused.
#include "vault/card_vault.hpp"
#include "vault/credential_store.hpp"
#include "vault/texts.hpp"
#include "vault/vault.hpp"

#include "board/cards.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace mossdeck::vault {
namespace {

const std::string BLOCKS =
    "키를 받았습니다.\n@@FRW_VAULT@@\nGEMINI_API_KEY | Google | gem-secret-123456\n@@END_VAULT@@\n끝."
    "\n@@FRW_VAULT@@\nSLACK_TOKEN | xoxb-secret-7890\n@@END_VAULT@@";
const std::string REDACTED = std::string("키를 받았습니다.\n") + REDACTED_BLOCK + "\n끝.\n" + REDACTED_BLOCK;

struct CardVaultFixture : ::testing::Test, testkit::TempHome {
  ManualClock clock{1.7e9};
  Settings settings{paths, env};
  Store store{paths.db, clock};
  MemoryStore keys;
  Vault vault{paths.data_dir / "vault.json", keys, clock};
  std::vector<std::pair<long long, std::string>> resumed;
  Continue record = [this](long long id, const std::string& t) {
    resumed.emplace_back(id, t);
    return true;
  };

  CardVaultFixture() {
    settings.set_workdir(work);
    store.init_db(work.string());
  }
  long long card(const std::string& status, const std::string& result, const std::string& sid) {
    return store.with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, result, session_id, workdir) VALUES ('t','p',?,?,?,?)",
             {status, result, sid, work.string()});
      return db.last_id();
    });
  }
  Json row(long long id) {
    return *store.with([&](Db& db) { return db.one("SELECT * FROM cards WHERE id=?", {id}); });
  }
};

TEST_F(CardVaultFixture, ApprovalStoresRedactsAndContinues) {
  long long id = card("review", BLOCKS, "sid-1");
  Json r = apply_card_vault(store, vault, record, id);
  EXPECT_EQ(r, (Json{{"ok", true}, {"results", {"저장 ✓ GEMINI_API_KEY", "저장 ✓ SLACK_TOKEN"}}}));
  EXPECT_EQ(row(id)["result"], REDACTED);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].first, id);
  EXPECT_EQ(resumed[0].second,
            "방금 보고한 API 키를 콘솔 금고에 저장했습니다 (저장 ✓ GEMINI_API_KEY; 저장 ✓ SLACK_TOKEN). 그 저장은 완료된 "
            "것으로 간주하고, 키 값을 다시 출력하지 말고 남은 마무리만 진행해줘.");
  std::set<std::string> values;
  for (const auto& [k, v] : keys.items()) values.insert(v);
  EXPECT_EQ(values, (std::set<std::string>{"gem-secret-123456", "xoxb-secret-7890"}));
  Json entries = vault.load();
  EXPECT_EQ(entries[0]["src"], "chat");
  EXPECT_EQ(entries[1]["provider"], "");
  // The block is gone, so a second approval finds nothing to store.
  EXPECT_EQ(apply_card_vault(store, vault, record, id), (Json{{"ok", false}, {"results", {MSG_NO_VAULT_BLOCK}}}));
  EXPECT_EQ(resumed.size(), 1u);
}

TEST_F(CardVaultFixture, ARefusedKeyKeepsTheBlocksAndTheCardWaits) {
  long long id = card("review", BLOCKS, "sid-1");
  keys.refuse_value("xoxb-secret-7890");
  Json r = apply_card_vault(store, vault, record, id);
  EXPECT_EQ(r, (Json{{"ok", false},
                     {"error", MSG_STORE_UNREACHABLE},
                     {"results", {"저장 ✓ GEMINI_API_KEY", "실패: SLACK_TOKEN"}}}));
  EXPECT_EQ(row(id)["result"], BLOCKS);
  EXPECT_EQ(row(id)["status"], "review");
  EXPECT_TRUE(resumed.empty());
}

TEST_F(CardVaultFixture, ContinuesOnlyASessionThatIsNotRunning) {
  struct Case {
    std::string status, sid;
    bool continued;
  } cases[] = {{"review", "s", true}, {"error", "s", true}, {"done", "s", true},
               {"review", "", false}, {"todo", "s", false}, {"running", "s", false}};
  for (const auto& c : cases) {
    resumed.clear();
    long long id = card(c.status, BLOCKS, c.sid);
    EXPECT_EQ(apply_card_vault(store, vault, record, id)["ok"], true);
    EXPECT_EQ(resumed.size(), c.continued ? 1u : 0u) << c.status << " " << c.sid;
    EXPECT_EQ(row(id)["result"], REDACTED);
  }
}

TEST_F(CardVaultFixture, NothingToApproveLeavesTheCardUntouched) {
  long long id = card("review", "그냥 답입니다.", "s");
  const Json before = row(id);
  EXPECT_EQ(apply_card_vault(store, vault, record, id), (Json{{"ok", false}, {"results", {MSG_NO_VAULT_BLOCK}}}));
  EXPECT_EQ(row(id), before);
  EXPECT_EQ(apply_card_vault(store, vault, record, 0), (Json{{"ok", false}, {"results", {MSG_CARD_NOT_FOUND}}}));
  EXPECT_FALSE(fs::exists(paths.data_dir / "vault.json"));
}

TEST_F(CardVaultFixture, TheBoardsAnswerQueuesTheSessionWithTheText) {
  board::Cards cards(settings, store, clock, board::CardHooks{});
  Continue answer = [&cards](long long id, const std::string& t) {
    board::AnswerArgs a;
    a.text = t;
    return cards.answer(id, a);
  };
  long long id = card("review", BLOCKS, "sid-7");
  ASSERT_EQ(apply_card_vault(store, vault, answer, id)["ok"], true);
  Json r = row(id);
  EXPECT_EQ(r["status"], "todo");
  EXPECT_EQ(r["resume_sid"], "sid-7");
  EXPECT_TRUE(text::starts_with(r["resume_input"].get<std::string>(), CONTINUE_HEAD));
}

}  // namespace
}  // namespace mossdeck::vault
