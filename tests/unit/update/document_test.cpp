// What a check of the version document learns, and the release notes the page shows.
#include <gtest/gtest.h>

#include "update/document.hpp"

using mossdeck::Json;
using namespace mossdeck::update;

namespace {

// Feeds version documents to apply_document and a notes file to release_notes, and checks the JSON
// that comes back. The first takes the new document, what an earlier check learned and the running
// version; the second takes a notes file, a language, the running version and that learned state.
// A null state stands for no earlier check. The version below is the one the samples are compared
// with.
const char* RUNNING = "2.11.0";

// The digest is in capitals so that tests can see it come back in lower case.
Json doc_with_version(const std::string& v) {
  return Json{{"version", v}, {"linux", {{"url", "https://r.example/a.tar.gz"}, {"sha256", "AB12"}}}};
}

}  // namespace

// The parts compare as numbers: 2.9.9 is older than 2.11.0, though as text it would sort after it.
// Short, empty or unreadable versions are not offered, yet "latest" still repeats them as given.
TEST(VersionDocument, OnlyANewerVersionIsAvailable) {
  struct Case {
    std::string version;
    bool available;
  } cases[] = {{"2.11.0", false}, {"2.12.0", true}, {"2.11.1", true}, {"2.9.9", false},
               {"10.0.0", true},  {"2.11", false},  {"", false},       {"abc", false}};
  for (const auto& c : cases) {
    Json info = apply_document(doc_with_version(c.version), Json(), RUNNING);
    EXPECT_EQ(info["available"], c.available) << c.version;
    EXPECT_EQ(info["latest"], c.version) << c.version;
  }
}

TEST(VersionDocument, TakesTheLinuxEntryAndNeverTheDiskImage) {
  Json doc = {{"version", "2.12.0"},
              {"linux", {{"url", "https://r.example/m.tar.gz"}, {"sha256", "ABCDEF"}}},
              {"mac", {{"url", "https://r.example/m.dmg"}, {"sha256", "1111"}}},
              {"dmg_url", "https://r.example/old.dmg"},
              {"notes", {"faster"}},
              {"date", "2026-12-01"}};
  Json info = apply_document(doc, Json(), RUNNING);
  EXPECT_EQ(info["url"], "https://r.example/m.tar.gz");
  EXPECT_EQ(info["sha256"], "abcdef");
  EXPECT_EQ(info["notes"], Json({"faster"}));
  EXPECT_EQ(info["date"], "2026-12-01");

  // A document for macOS only gives this system no address and no digest.
  Json mac_only = {{"version", "2.12.0"}, {"mac", {{"url", "https://r.example/m.dmg"}, {"sha256", "11"}}},
                   {"dmg_url", "https://r.example/old.dmg"}};
  Json none = apply_document(mac_only, Json(), RUNNING);
  // A newer version is still reported as available, so a caller has to check for an empty url
  // before downloading.
  EXPECT_EQ(none["available"], true);
  EXPECT_EQ(none["url"], "");
  EXPECT_EQ(none["sha256"], "");
}

TEST(VersionDocument, NothingNewerClearsNotesAndKeepsTheRest) {
  Json first = apply_document(doc_with_version("2.12.0"), Json(), RUNNING);
  // The first document carries no notes, so some are put in by hand to show that the next call
  // clears them.
  first["notes"] = Json({"n"});
  // This document has no "linux" entry, so url and sha256 come from the earlier state. Its own
  // notes and date are ignored because 2.11.0 is not newer than the running version.
  Json later = apply_document(Json{{"version", "2.11.0"}, {"notes", {"x"}}, {"date", "d"}}, first, RUNNING);
  EXPECT_EQ(later["available"], false);
  EXPECT_EQ(later["latest"], "2.11.0");
  EXPECT_EQ(later["notes"], Json::array());
  EXPECT_EQ(later["date"], "");
  EXPECT_EQ(later["url"], "https://r.example/a.tar.gz");
  EXPECT_EQ(later["sha256"], "ab12");
}

TEST(ReleaseNotes, PicksTheListForTheLanguage) {
  Json file = Json::parse(R"([
    {"v": "2.11.0", "tags": ["new"], "notes": {"ko": ["가"], "en": ["a"]}},
    {"v": "2.10.0", "notes": {"fr": [], "de": ["d"]}},
    {"v": "2.9.0", "notes": ["plain"]},
    {"notes": {}},
    {"v": "2.8.0"}
  ])");
  struct Case {
    std::string lang;
    // The lists expected for the first and second version in the file, 2.11.0 and 2.10.0. In the
    // second, "fr" is empty and is passed over for "de".
    Json first, second;
  } cases[] = {
      {"ja", Json({"a"}), Json({"d"})},  // no Japanese: English, else the first non-empty list
      {"ko", Json({"가"}), Json({"d"})},
  };
  for (const auto& c : cases) {
    Json p = release_notes(file, c.lang, RUNNING, Json());
    EXPECT_EQ(p["current"], RUNNING);
    // All five entries are kept, even those without a version or notes, and the indexes below rely
    // on that.
    ASSERT_EQ(p["versions"].size(), 5u);
    EXPECT_EQ(p["versions"][0]["notes"], c.first) << c.lang;
    EXPECT_EQ(p["versions"][1]["notes"], c.second) << c.lang;
    // Notes given as a plain list are used for either language.
    EXPECT_EQ(p["versions"][2]["notes"], Json({"plain"}));
    // Missing fields are filled with empty values, so the page can read "v", "tags" and "notes"
    // without checking for them.
    EXPECT_EQ(p["versions"][3], Json::parse(R"({"v":"","tags":[],"notes":[]})"));
    EXPECT_EQ(p["versions"][4]["notes"], Json::array());
    EXPECT_EQ(p["versions"][0]["tags"], Json({"new"}));
    // Without a learned state the page still gets a complete "update" object.
    EXPECT_EQ(p["update"], Json::parse(R"({"available":false,"latest":"","notes":[],"date":""})"));
  }
  EXPECT_EQ(release_notes(Json(), "en", RUNNING, Json())["versions"], Json::array());
  // The learned state also has url and sha256, but the object for the page holds just the four
  // fields compared here.
  Json info = apply_document(Json{{"version", "3.0.0"}, {"notes", {"n"}}, {"date", "d"}}, Json(), RUNNING);
  EXPECT_EQ(release_notes(file, "en", RUNNING, info)["update"],
            Json::parse(R"({"available":true,"latest":"3.0.0","notes":["n"],"date":"d"})"));
}
