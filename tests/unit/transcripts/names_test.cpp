// The one rule for names that become path components below the projects folder.
#include "transcripts/names.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mossdeck::transcripts;

// Runs tables of sample names through two checks and compares each answer with the expected one.
// Both refuse empty names, "..", slashes, backslashes and a NUL byte; a session id must also not
// start with a dash or exceed 128 characters.
TEST(Names, SessionIdsAreShortSafeComponentsThatAreNoOption) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"3f1c2d9e-0b1a-4c55-9d7e-2a6f0c1b8e77", true}, {"agent-a1b2", true}, {std::string(128, 'a'), true},
      {std::string(126, 'a') + "세션", true},  // 128 characters, 132 bytes
      {std::string(129, 'a'), false}, {std::string(300000, 'a'), false}, {std::string(127, 'a') + "세션", false},
      {"-rf", false}, {"--resume", false}, {"", false}, {".", false}, {"..", false}, {"a..b", false},
      {"a/b", false}, {"a\\b", false}, {std::string("a\0b", 3), false},
  };
  // The message is cut to 40 bytes because one case is 300000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(safe_session_id(c.s), c.ok) << c.s.substr(0, 40);
}

// A leading dash passes here, as in "-home-user-proj", though a session id may not have one. The
// explicit length 3 keeps the NUL byte in the string; without it the case would be just "a".
TEST(Names, SafeComponentRefusesAnythingThatLeavesItsFolder) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"-home-user-proj", true}, {"3f1c2d9e-0b1a-4c55-9d7e-2a6f0c1b8e77", true}, {"프로젝트", true},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
      {"..hidden", false}, {"a..b", false}, {"a\\", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_component(c.s), c.ok) << c.s;
}
