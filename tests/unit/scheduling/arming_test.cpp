/*
 * Checks how the result text of a set-up run turns a schedule ready. The first two tests take the
 * text functions alone: one reads the final prompt out of a marked block, the other cuts the
 * blocks away and appends a notice with the prompt. The other two run arm_schedule_if_ready on a
 * real store and look at both rows it may change, the schedule and the card. The expected card
 * text there comes from armed_result, so its exact wording is fixed in one place.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "scheduling/arming.hpp"
#include "scheduling/texts.hpp"

using namespace mossdeck;
using namespace mossdeck::schedtest;
namespace sc = mossdeck::scheduling;

// No complete block gives nullopt, while a complete block holding just blanks, the wide U+3000
// included, gives an empty text. Arming treats both as nothing to do.
TEST(ReadyBlock, TheFirstCompleteBlockGivesTheFinalPromptTrimmed) {
  struct {
    std::string result;
    std::optional<std::string> want;
  } cases[] = {
      {"준비되었습니다!\n@@READY_PROMPT@@\n  매일 out/에 보고서를 쓴다  \n@@END_READY@@\n", "매일 out/에 보고서를 쓴다"},
      {"@@READY_PROMPT@@한 줄@@END_READY@@", "한 줄"},
      {"@@READY_PROMPT@@\n첫째\n둘째\n@@END_READY@@", "첫째\n둘째"},
      // The first closing marker after the opening one ends the block.
      {"@@READY_PROMPT@@ a @@END_READY@@ b @@END_READY@@", "a"},
      {"@@READY_PROMPT@@ a @@END_READY@@ @@READY_PROMPT@@ b @@END_READY@@", "a"},
      {"@@READY_PROMPT@@\u3000\n@@END_READY@@", ""},
      {"@@READY_PROMPT@@ 닫히지 않음", std::nullopt},
      {"@@END_READY@@ 앞에 닫힘 @@READY_PROMPT@@", std::nullopt},
      {"준비되었습니다!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::ready_prompt(c.result), c.want) << c.result;
}

TEST(ReadyBlock, ArmedResultDropsEveryBlockAndEndsWithTheNoticeAndPrompt) {
  std::string r = "  준비되었습니다!\n@@READY_PROMPT@@\nA\n@@END_READY@@\n중간\n@@READY_PROMPT@@B@@END_READY@@\n";
  // The line breaks around the first block stay, which leaves the empty line; the blanks at both
  // ends go.
  EXPECT_EQ(sc::without_ready_blocks(r), "준비되었습니다!\n\n중간");
  EXPECT_EQ(sc::armed_result(r, "A"),
            "준비되었습니다!\n\n중간\n\n✅ 이 예약이 '준비됨'으로 전환됐습니다. 다음 발동부터 질문 없이 자동 "
            "실행됩니다.\n\n[저장된 최종 프롬프트]\nA");
}

TEST(Arming, ADoneSetUpRunMakesItsScheduleReadyOnce) {
  SchedFixture f;
  long long s = f.schedule({{"prompt", "원래 할 일"}});
  long long c = f.card({{"sched_id", s}, {"result", "x"}});
  const std::string result = "준비되었습니다!\n@@READY_PROMPT@@\n 최종 지시 \n@@END_READY@@";
  sc::arm_schedule_if_ready(*f.store, c, s, result);
  EXPECT_EQ(f.row(s)["ready"], 1);
  EXPECT_EQ(f.row(s)["prompt"], "최종 지시");
  EXPECT_EQ(f.row(c, "cards")["result"], sc::armed_result(result, "최종 지시"));

  // A ready block in a later run of the ready schedule changes nothing.
  long long c2 = f.card({{"sched_id", s}, {"result", "y"}});
  // The card result stays "y" as well, so a ready schedule's runs keep their blocks and get no
  // notice.
  sc::arm_schedule_if_ready(*f.store, c2, s, "@@READY_PROMPT@@다른 것@@END_READY@@");
  EXPECT_EQ(f.row(s)["prompt"], "최종 지시");
  EXPECT_EQ(f.row(c2, "cards")["result"], "y");
}

TEST(Arming, NothingChangesWithoutAScheduleABlockOrAFinalPrompt) {
  struct {
    std::string result;
    bool with_schedule;
  } cases[] = {
      {"@@READY_PROMPT@@ \n @@END_READY@@", true},
      {"준비되었습니다! 그런데 블록이 없습니다", true},
      {"@@READY_PROMPT@@ 닫히지 않은 블록", true},
      {"@@READY_PROMPT@@최종@@END_READY@@", false},
  };
  // The fourth row has a proper block but passes schedule id 0, as for a card that belongs to no
  // schedule.
  for (const auto& k : cases) {
    SchedFixture f;
    long long s = f.schedule({{"prompt", "원래"}});
    long long c = f.card({{"sched_id", k.with_schedule ? s : 0}, {"result", "r"}});
    sc::arm_schedule_if_ready(*f.store, c, k.with_schedule ? s : 0, k.result);
    EXPECT_EQ(f.row(s)["ready"], 0) << k.result;
    EXPECT_EQ(f.row(s)["prompt"], "원래") << k.result;
    EXPECT_EQ(f.row(c, "cards")["result"], "r") << k.result;
  }
  // A schedule that is gone: nothing to arm, and the card keeps its result.
  SchedFixture f;
  long long c = f.card({{"sched_id", 99}, {"result", "r"}});
  sc::arm_schedule_if_ready(*f.store, c, 99, "@@READY_PROMPT@@최종@@END_READY@@");
  EXPECT_EQ(f.row(c, "cards")["result"], "r");
}
