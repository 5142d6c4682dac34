// The vault file and the credential store behind it: what is stored where, what a refusal
// leaves behind, and the texts of the page's parsers.
#include "vault/credential_store.hpp"
#include "vault/texts.hpp"
#include "vault/vault.hpp"

#include "foundation/text.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace mossdeck::vault {
namespace {

using testkit::read_file;
using testkit::write_file;

// The order of the members matters: they are initialised from top to bottom, and `vault` is built
// from `file`, `keys` and `clock`, which must exist by then. `keys` is an in-memory store, so a
// test can look into it, make it unreachable or let it refuse a single value.
struct VaultFixture : ::testing::Test, testkit::TempHome {
  ManualClock clock{1.7e9};
  MemoryStore keys;
  fs::path file = paths.data_dir / "vault.json";
  Vault vault{file, keys, clock};

  // Reads and parses the file anew at each call, so checks made through it see what was really
  // written and not what the vault object remembers.
  Json on_disk() const { return Json::parse(read_file(file)); }
};

// The limit lies between eight and nine characters: "12345678" is hidden whole, while "123456789"
// shows its first four and last two. The number of dots is the same for every length, so the mask
// does not tell how long the value is.
TEST(Mask, ShortValuesShowNothingLongOnesTheirEnds) {
  struct Case {
    Json value;
    std::string masked;
  } cases[] = {
      {"", "••••"},
      {"12345678", "••••"},
      {"123456789", "1234••••89"},
      {"sk-abcdefghijklmnop", "sk-a••••op"},
      {"키값키값키값키값키", "키값키값••••값키"},  // characters, not bytes
      {12345678901234, "••••"},                  // not a text: empty
      {nullptr, "••••"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.value), c.masked) << c.value.dump();
}

// A name that matches no row, such as STRIPE_KEY, gives an empty provider and no error.
TEST(Provider, FirstRowWithAFragmentWins) {
  struct Case {
    std::string name, provider;
  } cases[] = {
      {"GEMINI_API_KEY", "Google"},   {"gcp-service.json", "Google"}, {"SHEETS_TOKEN", "Google"},
      {"OPENAI_API_KEY", "OpenAI"},   {"my_gpt_key", "OpenAI"},       {"SLACK_BOT_TOKEN", "Slack"},
      {"NOTION_SECRET", "Notion"},    {"FIGMA_TOKEN", "Figma"},       {"GH_TOKEN", "GitHub"},
      {"GITHUB_PAT", "GitHub"},       {"ANTHROPIC_API_KEY", "Anthropic"},
      {"CLAUDE_KEY", "Anthropic"},
      {"GOOGLE_CLAUDE_KEY", "Google"},  // Google's row comes first
      {"STRIPE_KEY", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_provider(c.name), c.provider) << c.name;
}

// The first bar ends the name and the second the provider; the rest is the value. Blanks around
// the bars inside the value go as well, so " a|b | c" becomes "a|b|c".
TEST(VaultBlock, LinesBecomeKeys) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> keys;  // name, provider, value
  } cases[] = {
      {"@@FRW_VAULT@@\nGEMINI_API_KEY | Google | abc123\n@@END_VAULT@@", {{"GEMINI_API_KEY", "Google", "abc123"}}},
      {"@@FRW_VAULT@@\nTOKEN|xyz\n@@END_VAULT@@", {{"TOKEN", "", "xyz"}}},        // two fields: no provider
      {"@@FRW_VAULT@@\nlonely\nA|p|v\n@@END_VAULT@@", {{"A", "p", "v"}}},           // one field: ignored
      {"@@FRW_VAULT@@\nK | p | a|b | c\n@@END_VAULT@@", {{"K", "p", "a|b|c"}}},    // bars kept in the value
      {"@@FRW_VAULT@@\n | p | v\nK | p | \n@@END_VAULT@@", {}},                     // name and value both needed
      {"@@FRW_VAULT@@A|p|1@@END_VAULT@@ text @@FRW_VAULT@@\n  B | q | 2  \n@@END_VAULT@@",
       {{"A", "p", "1"}, {"B", "q", "2"}}},                                         // several blocks, one line each
      {"@@FRW_VAULT@@\nA|p|1\n", {}},                                                // not closed: no block
      {"no block at all", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> got;
    // The fields are copied into plain lists so that the number of keys, their order and their
    // content are compared in one step.
    for (const auto& op : parse_vault_ops(c.text)) got.push_back({op.name, op.provider, op.value});
    EXPECT_EQ(got, c.keys) << c.text;
  }
}

TEST(EnvFile, LinesAsTheFormatSays) {
  testkit::TempDir d;
  // Each line stands for one rule: blanks around key and value go, both kinds of quotes are peeled
  // off even when nested, and only the first equals sign splits, so "EQ=a=b" gives "a=b". A line
  // without a key or without an equals sign is dropped.
  write_file(d / ".env",
             "# comment\n"
             "  PLAIN = value one  \n"
             "QUOTED=\"double\"\n"
             "SINGLE='single'\n"
             "BOTH=\"'both'\"\n"
             "EQ=a=b\n"
             "=no key\n"
             "no equals sign\n"
             "export EXPORTED=kept as it is\n"
             "DUP=first\r\n"
             "DUP=second\r\n"
             "EMPTY=\n");
  // DUP shows that the later line wins and that the carriage return is not part of the value.
  // "export" is not treated as a keyword but stays in the key, and an empty value is still an
  // entry here.
  std::map<std::string, std::string> want = {{"PLAIN", "value one"}, {"QUOTED", "double"}, {"SINGLE", "single"},
                                             {"BOTH", "both"},        {"EQ", "a=b"},          {"export EXPORTED", "kept as it is"},
                                             {"DUP", "second"},       {"EMPTY", ""}};
  EXPECT_EQ(parse_env_kv(d / ".env"), want);
  // A missing file reads as an empty one, so callers need no check of their own.
  EXPECT_TRUE(parse_env_kv(d / "missing.env").empty());
}

TEST_F(VaultFixture, KeyValuesLiveInTheStoreAndNeverInTheFile) {
  // The blanks around name and value are there on purpose: the checks below expect both without
  // them, in the store and in the file.
  Json r = vault.add(" GEMINI_API_KEY ", "Google", "  AIzaSyD-very-secret-value ");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string id = r["id"];
  EXPECT_EQ(id.size(), 12u);
  // The id is twelve lower-case hex digits; find_first_not_of gives npos when no other character
  // occurs.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(keys.items().at(id), "AIzaSyD-very-secret-value");
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  Json e = on_disk().at(0);
  // Comparing the whole list of members pins their order and also proves that no "value" member
  // was written for a key.
  std::vector<std::string> members;
  for (const auto& [k, v] : e.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "provider", "kind", "src", "added_at"}));
  EXPECT_EQ(e["name"], "GEMINI_API_KEY");
  EXPECT_EQ(e["src"], "manual");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(vault.entries().size(), 1u);
  EXPECT_EQ(vault.entries()[0].value, "AIzaSyD-very-secret-value");
}

TEST_F(VaultFixture, SameNameReplacesTheValueKeepsIdAndProviderAFileIsAnotherEntry) {
  const std::string id = vault.add("K", "Google", "first-value-1234")["id"];
  // Moving the clock between the two adds lets the test tell the time of creation, 1.7e9, from the
  // time of the update, 1.8e9.
  clock.set(1.8e9);
  // The empty provider means "not given" here and does not clear the one already stored, which is
  // why "Google" is expected below.
  Json again = vault.add("K", "", "second-value-5678");
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(keys.items().at(id), "second-value-5678");
  Json e = on_disk().at(0);
  EXPECT_EQ(e["provider"], "Google");
  EXPECT_EQ(e["updated_at"], 1.8e9);
  EXPECT_EQ(e["added_at"], 1.7e9);

  // The name is the same but the kind is "file", so this is a second entry with its own id, and
  // the key K stays as it was.
  Json f = vault.add("K", "", "/home/u/creds.json", "file", "file");
  EXPECT_NE(f["id"], id);
  ASSERT_EQ(on_disk().size(), 2u);
  EXPECT_EQ(on_disk()[1]["value"], "/home/u/creds.json");  // a file's path is not a secret
  // Nothing is filed in the store for a file entry, so its path in the vault file is the only
  // record of it.
  EXPECT_FALSE(keys.items().count(f["id"]));
}

TEST_F(VaultFixture, RefusalsLeaveTheFileByteForByte) {
  // The file is laid out by hand, so comparing bytes also catches a rewrite that keeps the content
  // but changes the spacing.
  write_file(file, "[\n  {\"id\": \"aaaaaaaaaaaa\", \"name\": \"OLD\", \"kind\": \"key\"}\n]");
  ::chmod(file.c_str(), 0600);
  const std::string before = read_file(file);
  // The first two rows fail on their input while the store works; the last two have good input and
  // no store. "N" would be a new entry and "OLD" an update of the one in the file, and neither may
  // touch the file.
  struct Case {
    std::string name, value, error;
    bool unreachable;
  } cases[] = {
      {"", "v-123456789", MSG_NAME_VALUE_REQUIRED, false},
      {"N", "   ", MSG_NAME_VALUE_REQUIRED, false},
      {"N", "v-123456789", MSG_STORE_UNREACHABLE, true},
      {"OLD", "v-123456789", MSG_STORE_UNREACHABLE, true},
  };
  for (const auto& c : cases) {
    keys.set_unreachable(c.unreachable);
    // The whole answer is compared, so a refusal carries no id or other member beside the error
    // text.
    EXPECT_EQ(vault.add(c.name, "", c.value), (Json{{"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(read_file(file), before) << c.name;
  }
  keys.set_unreachable(false);
  // The store is reachable again, so the refusal comes from the unknown id alone.
  EXPECT_EQ(vault.remove("bbbbbbbbbbbb"), (Json{{"ok", false}, {"error", MSG_NO_SUCH_KEY}}));
  EXPECT_EQ(read_file(file), before);
  EXPECT_TRUE(keys.items().empty());
}

TEST_F(VaultFixture, NoStoreWritesNoFileAtAll) {
  keys.set_unreachable(true);
  // Unlike the test before, there is no file to begin with, so a refused add must not create one.
  EXPECT_EQ(vault.add("K", "", "value-of-the-key")["error"], MSG_STORE_UNREACHABLE);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(VaultFixture, AnOldValueInTheFileMovesOnlyOnceTheStoreTookIt) {
  write_file(file, R"([{"id":"aaaaaaaaaaaa","name":"OLD","provider":"","value":"old-secret-in-file","kind":"key","src":"env","added_at":1}])");
  // A value still lying in the file is readable before any move: entries() returns it although the
  // store has no item for that id.
  EXPECT_EQ(vault.entries().at(0).value, "old-secret-in-file");
  // Only this one value is refused. The store takes the new key, so the add succeeds while the old
  // entry has to keep its value in the file; dropping it there would lose it for good.
  keys.refuse_value("old-secret-in-file");
  ASSERT_EQ(vault.add("NEW", "", "new-value-12345")["ok"], true);
  EXPECT_EQ(on_disk()[0]["value"], "old-secret-in-file");  // the store refused it: kept
  EXPECT_EQ(vault.entries().at(0).value, "old-secret-in-file");

  // A second vault over the same file, with a store that refuses nothing. Adding an unrelated key
  // is enough to move the old value: it leaves the file, appears in the store under its old id and
  // reads back the same.
  MemoryStore fresh;
  Vault v2(file, fresh, clock);
  ASSERT_EQ(v2.add("OTHER", "", "other-value-123")["ok"], true);
  EXPECT_FALSE(on_disk()[0].contains("value"));
  EXPECT_EQ(fresh.items().at("aaaaaaaaaaaa"), "old-secret-in-file");
  EXPECT_EQ(v2.entries().at(0).value, "old-secret-in-file");
}

TEST_F(VaultFixture, AFileThatCannotBeWrittenUndoesTheStore) {
  // With a regular file in the place of the parent folder, neither the folder nor vault.json can
  // be created. This fails for root as well, which a mere change of permissions would not.
  write_file(dir / "blocker", "a file where a folder should be");
  Vault blocked(dir / "blocker" / "vault.json", keys, clock);
  Json r = blocked.add("K", "", "value-of-the-key");
  EXPECT_EQ(r["ok"], false);
  // Only the beginning is compared, since the text may go on with details of the failure.
  EXPECT_TRUE(text::starts_with(r["error"].get<std::string>(), MSG_VAULT_NOT_SAVED));
  // No item may stay in the store without an entry naming its id, because nothing would lead back
  // to it.
  EXPECT_TRUE(keys.items().empty());
}

TEST_F(VaultFixture, AnUnparsableFileIsSetAsideNotOverwritten) {
  write_file(file, "[{ not json");
  // Reading an unparsable file gives an empty list rather than an exception; the broken text must
  // still be there for the add to set aside.
  EXPECT_TRUE(vault.load().empty());
  ASSERT_EQ(vault.add("K", "", "value-of-the-key")["ok"], true);
  std::vector<fs::path> aside;
  // The rest of the name after this prefix is not fixed, so the test looks for the prefix in the
  // folder and expects exactly one match.
  for (const auto& e : fs::directory_iterator(paths.data_dir))
    if (e.path().filename().string().rfind("vault.json.broken-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "[{ not json");
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(VaultFixture, DeleteTakesTheStoreItemAndRefusesWithoutTheStore) {
  const std::string id = vault.add("K", "", "value-of-the-key")["id"];
  vault.add("L", "", "value-of-l-key");
  keys.set_unreachable(true);
  const std::string before = read_file(file);
  // The entry has to stay when its item cannot be removed: it holds the id under which the item is
  // filed, and without it the value would be left in the store with no way to find it.
  EXPECT_EQ(vault.remove(id)["error"], MSG_STORE_UNREACHABLE);
  EXPECT_EQ(read_file(file), before);
  keys.set_unreachable(false);
  EXPECT_EQ(vault.remove(id), (Json{{"ok", true}}));
  EXPECT_FALSE(keys.items().count(id));
  // The second entry, L, shows that the deletion took one entry and not the list.
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0]["name"], "L");
}

TEST_F(VaultFixture, AnOldEntryHoldingItsValueIsDeletedEvenWithoutTheStore) {
  // The value lies in the file itself, so deleting the entry removes it there and the unreachable
  // store need not stop the call.
  write_file(file, R"([{"id":"aaaaaaaaaaaa","name":"OLD","value":"old-secret-in-file","kind":"key"}])");
  keys.set_unreachable(true);
  EXPECT_EQ(vault.remove("aaaaaaaaaaaa"), (Json{{"ok", true}}));
  EXPECT_EQ(on_disk(), Json::array());
}

TEST_F(VaultFixture, SimultaneousAddsLoseNothing) {
  // 8 threads with 15 adds each make 120 entries. No name occurs twice, since each is built from
  // the thread and the loop index, so no add may replace another.
  constexpr int THREADS = 8, EACH = 15;
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t)
    ts.emplace_back([&, t] {
      // All threads share one Vault, and each add has to read, extend and write the same file.
      // Without a lock around these steps, two adds could start from the same list and one of the
      // entries would be lost.
      for (int i = 0; i < EACH; ++i) vault.add("K" + std::to_string(t) + "_" + std::to_string(i), "", "value-" + std::to_string(t * 100 + i) + "-xxxx");
    });
  for (auto& th : ts) th.join();
  Json all = on_disk();
  std::set<std::string> names;
  for (const auto& e : all) names.insert(e["name"].get<std::string>());
  // The three counts catch different losses: 120 different names mean no entry is missing, an
  // equal list size means none is doubled, and the same number of store items means each key kept
  // its value.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(THREADS * EACH));
  EXPECT_EQ(all.size(), names.size());
  EXPECT_EQ(keys.items().size(), names.size());
}

// Name and value must both qualify. "abcdefghijkl" has exactly 12 characters and is just long
// enough, while VSCODE_GIT_ASKPASS_TOKEN is left out although its name and its 16 characters would
// pass.
TEST(SecretEnv, WhichVariablesTheScanOffers) {
  struct Case {
    std::string name, value;
    bool offered;
  } cases[] = {
      {"OPENAI_API_KEY", "sk-123456789012", true},
      {"my_token", "abcdefghijkl", true},           // any letter case
      {"DB_PASSWORD", "short", false},               // under 12 characters
      {"SERVICE_SECRET", "has a blank inside", false},
      {"VSCODE_GIT_ASKPASS_TOKEN", "abcdefghijklmnop", false},
      {"MOSSDECK_PORT", "878787878787", false},      // the program's own
      {"PATH", "/usr/local/bin:/usr/bin", false},    // no secret-like name
      {"GCP_CREDENTIALS", "키키키키키키키키키키키키", true},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(secret_env_candidate(c.name, c.value), c.offered) << c.name;
}

TEST_F(VaultFixture, ImportTakesEnvironmentAndSecretsFoldersOnce) {
  write_file(work / ".secrets" / "gcp-sa.json", "{}");
  write_file(work / ".secrets" / ".hidden", "x");
  write_file(work / "projects" / "b" / ".secrets" / "slack.txt", "x");
  // Folder b was written before a, yet notion.key is expected ahead of slack.txt below: the result
  // must not depend on the order of creation.
  write_file(work / "projects" / "a" / ".secrets" / "notion.key", "x");
  // Only the first variable is offered: HOME has no secret-like name and the value of SHORT_KEY
  // has three characters. With the three visible files that makes four candidates.
  EnvList env = {{"OPENAI_API_KEY", "sk-abcdefghijklmn"}, {"HOME", "/home/u"}, {"SHORT_KEY", "abc"}};
  Json preview = vault.import_preview(work, env);
  // The preview only looks: it must not create the vault file.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(preview["candidates"].size(), 4u);
  EXPECT_EQ(preview["candidates"][0], (Json{{"name", "OPENAI_API_KEY"}, {"provider", "OpenAI"}, {"kind", "key"}, {"src", "env"}}));
  EXPECT_EQ(text::dump(preview).find("sk-abcdefghijklmn"), std::string::npos);
  Json first = vault.import_secrets(work, env);
  EXPECT_EQ(first["added"], (Json{"OPENAI_API_KEY", "gcp-sa.json", "notion.key", "slack.txt"}));
  EXPECT_EQ(first["count"], 4);
  Json all = on_disk();
  EXPECT_EQ(all[0]["provider"], "OpenAI");
  EXPECT_EQ(all[0]["src"], "env");
  // A file entry stores the resolved absolute path, so it does not depend on the current folder.
  EXPECT_EQ(all[1]["value"], fs::canonical(work / ".secrets" / "gcp-sa.json").string());
  EXPECT_EQ(all[1]["provider"], "Google");
  EXPECT_EQ(all[1]["kind"], "file");
  EXPECT_EQ(read_file(file).find("sk-abcdefghijklmn"), std::string::npos);
  const std::string before = read_file(file);
  // What was imported before is recognised and skipped, so a repeated import adds nothing and
  // leaves the file as it is, byte for byte.
  EXPECT_EQ(vault.import_secrets(work, env), (Json{{"ok", true}, {"added", Json::array()}, {"count", 0}}));
  EXPECT_TRUE(vault.import_preview(work, env)["candidates"].empty());
  EXPECT_EQ(read_file(file), before);
}

TEST_F(VaultFixture, ImportSkipsKeysTheStoreRefused) {
  write_file(work / ".secrets" / "creds.json", "{}");
  keys.set_unreachable(true);
  // A key the store refused is left out of "added" and does not stop the rest of the import.
  Json r = vault.import_secrets(work, {{"OPENAI_API_KEY", "sk-abcdefghijklmn"}});
  EXPECT_EQ(r["added"], (Json{"creds.json"}));  // a file entry needs no store
  EXPECT_EQ(read_file(file).find("sk-abcdefghijklmn"), std::string::npos);
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(VaultFixture, EnvFileImportAddsOnlyNamedKeysWithValues) {
  // OTHER has a value but is not asked for below, so it must not be imported along with the rest.
  write_file(work / ".env", "GEMINI_API_KEY=gem-value-123\nEMPTY_KEY=\nOTHER=other-value\n");
  vault.add("GEMINI_API_KEY", "Google", "older-value-000");
  // Of the three names asked for, only the first has a value in the file: EMPTY_KEY is empty and
  // NOT_THERE does not occur. Both are passed over without an error.
  Json r = vault.import_env(work, {"GEMINI_API_KEY", "EMPTY_KEY", "NOT_THERE"});
  EXPECT_EQ(r, (Json{{"added", {"GEMINI_API_KEY"}}}));
  // The key existed already, so its entry is updated in place: still one entry, the provider kept,
  // the value replaced.
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0]["provider"], "Google");
  EXPECT_EQ(vault.entries()[0].value, "gem-value-123");
  keys.set_unreachable(true);
  // Without the store the answer has the same shape with an empty list, so a caller learns of the
  // failure only by what is missing from "added".
  EXPECT_EQ(vault.import_env(work, {"OTHER"}), (Json{{"added", Json::array()}}));
}

}  // namespace
}  // namespace mossdeck::vault
