/*
 * Runs the schedules against a real store with a clock moved by hand, from the form that creates
 * one to the cards it adds and the views that list them. Most tests write rows straight into the
 * store through the fixture, make one call, and read the rows back. A pass adds a card for a due
 * schedule and moves next_run on; a card that is still waiting holds its schedule back. Ending
 * cards and finding artifacts go through the fixture's hooks, which just record or answer. Tests
 * that expect a daily or weekly moment pin the time zone first, because those values are read in
 * local time.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "scheduling/next_run.hpp"
#include "scheduling/scheduler.hpp"
#include "scheduling/texts.hpp"

#include <chrono>
#include <thread>

using namespace mossdeck;
using namespace mossdeck::schedtest;
namespace sc = mossdeck::scheduling;

namespace {

std::string s(const Json& row, const char* k) { return text::str(row, k); }

}  // namespace

// ---- creating and editing

TEST(ScheduleCreate, FieldsAreNormalisedAndDefaulted) {
  ScopedTz tz("UTC");
  // A form as the caller sends it, then the columns expected in the stored row. The time of the
  // next run is not listed, as it is computed from kind and value below.
  struct Case {
    Json form;
    std::string title, model, effort, kind, value;
    long long ready;
  } cases[] = {
      {{{"prompt", " 할 일 "}}, "(제목 없음)", "sonnet", "", "interval", "60", 0},
      {{{"prompt", "p"}, {"title", "  아침 보고 "}, {"model", "opus"}, {"effort", "max"}, {"kind", "daily"},
        {"value", "07:30"}, {"ready", true}},
       "아침 보고", "opus", "max", "daily", "07:30", 1},
      {{{"prompt", "p"}, {"title", "\u3000"}, {"model", ""}, {"effort", "huge"}, {"kind", "monthly"}, {"value", 15}},
       "(제목 없음)", "sonnet", "", "interval", "15", 0},
      // A value that is missing, empty, zero or false takes the kind's default; the text
      // "0" is kept as it is.
      {{{"prompt", "p"}, {"kind", "weekly"}, {"value", 0}}, "(제목 없음)", "sonnet", "", "weekly", "0:09:00", 0},
      {{{"prompt", "p"}, {"kind", "daily"}, {"value", false}}, "(제목 없음)", "sonnet", "", "daily", "09:00", 0},
      {{{"prompt", "p"}, {"kind", "daily"}, {"value", ""}}, "(제목 없음)", "sonnet", "", "daily", "09:00", 0},
      {{{"prompt", "p"}, {"value", "0"}, {"ready", 0}}, "(제목 없음)", "sonnet", "", "interval", "0", 0},
      // Stored unchanged, whatever it says; every computation reads it afresh.
      {{{"prompt", "p"}, {"kind", "daily"}, {"value", "25:00"}, {"ready", "yes"}}, "(제목 없음)", "sonnet", "",
       "daily", "25:00", 1},
  };
  for (const auto& c : cases) {
    SchedFixture f;
    Json r = f.sched->add(c.form);
    // A refused form answers with an error and no id, and without the id there is no row to read.
    ASSERT_TRUE(r.contains("id")) << r.dump();
    Json row = f.row(r["id"]);
    EXPECT_EQ(s(row, "title"), c.title) << c.form.dump();
    EXPECT_EQ(s(row, "model"), c.model) << c.form.dump();
    EXPECT_EQ(s(row, "effort"), c.effort) << c.form.dump();
    EXPECT_EQ(s(row, "kind"), c.kind) << c.form.dump();
    EXPECT_EQ(s(row, "value"), c.value) << c.form.dump();
    // The form's ready is taken by its truth: true and the text "yes" store 1, while 0 or a
    // missing field stores 0.
    EXPECT_EQ(row["ready"], c.ready) << c.form.dump();
    EXPECT_EQ(r["ready"], c.ready);
    EXPECT_EQ(row["enabled"], 1);
    EXPECT_TRUE(row["last_run"].is_null());
    EXPECT_EQ(s(row, "workdir"), f.wd.string());
    EXPECT_EQ(row["created_at"], f.clock.now());
    EXPECT_EQ(r["next_run"], row["next_run"]);
    // Computed from the value as stored, after defaulting. The form with weekly and 0, for
    // example, must get the time that "0:09:00" gives.
    EXPECT_EQ(row["next_run"], sc::calc_next(c.kind, c.value, f.clock.now())) << c.form.dump();
  }
}

TEST(ScheduleCreate, AnOutOfRangeTimeTakesTheFallbackAtCreation) {
  ScopedTz tz("UTC");
  SchedFixture f;  // the clock stands at Wednesday 10:00 UTC
  Json daily = f.sched->add({{"prompt", "p"}, {"kind", "daily"}, {"value", "25:00"}});
  // 25:00 falls back to 09:00, which has passed at 10:00, so the run lands on Thursday.
  EXPECT_EQ(daily["next_run"], utc(2026, 12, 17, 9, 0));
  Json weekly = f.sched->add({{"prompt", "p"}, {"kind", "weekly"}, {"value", "2:9:60"}});
  // One bad part spoils the whole value: the chosen weekday 2, a Wednesday, is dropped with the
  // minute 60, and Monday 09:00 is taken.
  EXPECT_EQ(weekly["next_run"], utc(2026, 12, 21, 9, 0));
}

TEST(ScheduleCreate, ABlankPromptIsRefusedAndStoresNothing) {
  SchedFixture f;
  // Empty, blanks with a wide space, null, and a list instead of a text: each counts as no prompt.
  for (Json prompt : {Json(""), Json(" \n\u3000"), Json(), Json::array({"x"})}) {
    EXPECT_EQ(f.sched->add({{"title", "t"}, {"prompt", prompt}}), (Json{{"error", "prompt required"}}))
        << prompt.dump();
  }
  EXPECT_EQ(f.count("schedules"), 0);
}

TEST(ScheduleUpdate, ChangesTheFieldsAndNextRunButKeepsStateAndHistory) {
  ScopedTz tz("UTC");
  SchedFixture f;
  // These four values differ from what creating a schedule would store, so a reset of any of them
  // by the update would show.
  long long id = f.schedule({{"ready", 1}, {"enabled", 0}, {"last_run", 123.0}, {"next_run", 5.0}});
  ASSERT_TRUE(f.sched->update(std::to_string(id), {{"prompt", " 새 최종 프롬프트 "},
                                                   {"title", ""},
                                                   {"kind", "daily"},
                                                   {"value", "9:60"},
                                                   {"effort", "bogus"},
                                                   {"model", "haiku"}}));
  Json row = f.row(id);
  EXPECT_EQ(s(row, "prompt"), "새 최종 프롬프트");
  EXPECT_EQ(s(row, "title"), "(제목 없음)");
  EXPECT_EQ(s(row, "kind"), "daily");
  EXPECT_EQ(s(row, "value"), "9:60");
  EXPECT_EQ(s(row, "effort"), "");
  EXPECT_EQ(s(row, "model"), "haiku");
  // 9:60 is stored as typed but computed as 09:00, and the clock stands at 10:00, so it is
  // tomorrow's.
  EXPECT_EQ(row["next_run"], utc(2026, 12, 17, 9, 0));
  EXPECT_EQ(row["ready"], 1);
  EXPECT_EQ(row["enabled"], 0);
  EXPECT_EQ(row["last_run"], 123.0);
}

TEST(ScheduleUpdate, RefusesBadIdsBlankPromptsAndMissingSchedules) {
  SchedFixture f;
  long long id = f.schedule({});
  Json before = f.row(id);
  // An id must be a whole number in full; "1.5" is not cut down to 1.
  EXPECT_FALSE(f.sched->update("abc", {{"prompt", "p"}}));
  EXPECT_FALSE(f.sched->update("1.5", {{"prompt", "p"}}));
  EXPECT_FALSE(f.sched->update("", {{"prompt", "p"}}));
  EXPECT_FALSE(f.sched->update(std::to_string(id), {{"prompt", "  "}}));
  EXPECT_FALSE(f.sched->update(std::to_string(id + 1), {{"prompt", "p"}}));
  EXPECT_EQ(f.row(id), before);
  // Blanks around the id are allowed. This comes after the comparison because it does change the
  // row.
  EXPECT_TRUE(f.sched->update(" " + std::to_string(id) + " ", {{"prompt", "p"}}));
}

// ---- actions

TEST(ScheduleAction, DisablingEndsTheWaitingAndRunningCardsOfTheSchedule) {
  SchedFixture f;
  long long id = f.schedule({{"next_run", 42.0}});
  long long running = f.card({{"sched_id", id}, {"status", "running"}});
  long long waiting = f.card({{"sched_id", id}, {"status", "todo"}, {"workdir", f.other_wd.string()}});
  // These three must be left alone: a finished card, one in review, and a waiting card of another
  // schedule.
  f.card({{"sched_id", id}, {"status", "done"}});
  f.card({{"sched_id", id}, {"status", "review"}});
  f.card({{"sched_id", id + 1}, {"status", "todo"}});
  ASSERT_TRUE(f.sched->action(std::to_string(id), "toggle"));
  EXPECT_EQ(f.row(id)["enabled"], 0);
  // Each card is ended with its own folder, not the schedule's; the waiting one lives elsewhere.
  EXPECT_EQ(f.ended_cards, (std::vector<ended>{{running, f.wd.string()}, {waiting, f.other_wd.string()}}));
  // Enabled again: nothing is ended, and next_run stays, so a missed time fires next pass.
  f.ended_cards.clear();
  // The hook just records, so both cards are still running and waiting in the store here. Enabling
  // could find them and must not end them.
  ASSERT_TRUE(f.sched->action(std::to_string(id), "toggle"));
  EXPECT_EQ(f.row(id)["enabled"], 1);
  EXPECT_TRUE(f.ended_cards.empty());
  EXPECT_EQ(f.row(id)["next_run"], 42.0);
}

TEST(ScheduleAction, RunAndResetupAddCardsAsTheirStateSays) {
  SchedFixture f;
  long long ready = f.schedule({{"title", "보고"}, {"prompt", "최종"}, {"ready", 1}, {"effort", "low"},
                                {"model", "opus"}, {"next_run", 77.0}, {"workdir", f.other_wd.string()}});
  // A ready schedule's card gets the ready note before the prompt and the full permission mode. It
  // goes to the schedule's own folder, which here is not the current one.
  ASSERT_TRUE(f.sched->action(std::to_string(ready), "run"));
  auto cards = f.cards_of(ready);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(s(cards[0], "title"), "[예약] 보고");
  EXPECT_EQ(s(cards[0], "prompt"), std::string(sc::SCHED_READY_NOTE) + "최종");
  EXPECT_EQ(s(cards[0], "permmode"), "full");
  EXPECT_EQ(s(cards[0], "status"), "todo");
  EXPECT_EQ(s(cards[0], "model"), "opus");
  EXPECT_EQ(s(cards[0], "effort"), "low");
  EXPECT_EQ(s(cards[0], "workdir"), f.other_wd.string());
  EXPECT_EQ(cards[0]["created_at"], f.clock.now());
  // "run" leaves the schedule's times alone.
  EXPECT_EQ(f.row(ready)["next_run"], 77.0);
  EXPECT_TRUE(f.row(ready)["last_run"].is_null());

  // Setting up again clears ready and adds a card at once. Its title differs from that of a normal
  // run, and list and calendar leave such cards out.
  ASSERT_TRUE(f.sched->action(std::to_string(ready), "resetup"));
  EXPECT_EQ(f.row(ready)["ready"], 0);
  cards = f.cards_of(ready);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(s(cards[1], "title"), "[예약 재설정] 보고");
  EXPECT_EQ(s(cards[1], "prompt"), std::string(sc::SCHED_SETUP_RULES) + "최종");
  EXPECT_EQ(s(cards[1], "permmode"), "");

  // In set-up, a run carries the set-up rules and the default permission mode.
  ASSERT_TRUE(f.sched->action(std::to_string(ready), "run"));
  // The schedule is no longer ready after the step above, so the same action now gives a different
  // card.
  cards = f.cards_of(ready);
  EXPECT_EQ(s(cards[2], "prompt"), std::string(sc::SCHED_SETUP_RULES) + "최종");
  EXPECT_EQ(s(cards[2], "permmode"), "");
}

TEST(ScheduleAction, AnswersForBadIdsMissingSchedulesAndUnknownActions) {
  SchedFixture f;
  long long id = f.schedule({});
  const std::string missing = std::to_string(id + 10);
  struct {
    std::string id, action;
    bool want;
  } cases[] = {
      {"abc", "run", false},   {"", "toggle", false},     {"1x", "delete", false},
      {missing, "run", false}, {missing, "resetup", false}, {std::to_string(id), "pause", false},
      {std::to_string(id), "", false}, {std::to_string(id), "RUN", false},
      // A missing schedule counts as disabled for a toggle, and a delete of it is no error.
      {missing, "toggle", true}, {missing, "delete", true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.sched->action(c.id, c.action), c.want) << c.id << "/" << c.action;
  // A refused action must leave no trace. Reading "1x" as 1 would have deleted the first schedule
  // of this new store, which the next count would show.
  EXPECT_EQ(f.count("cards"), 0);
  EXPECT_EQ(f.count("schedules"), 1);
}

TEST(ScheduleAction, DeleteRemovesTheScheduleAndKeepsItsCards) {
  SchedFixture f;
  long long id = f.schedule({});
  f.card({{"sched_id", id}});
  ASSERT_TRUE(f.sched->action(std::to_string(id), "delete"));
  EXPECT_TRUE(f.row(id).is_null());
  // The card still carries the id of the deleted schedule, which is how it is found here.
  EXPECT_EQ(f.cards_of(id).size(), 1u);
}

// ---- the pass

TEST(SchedulerPass, ADueScheduleFiresOnceAndNotOncePerPass) {
  SchedFixture f;
  const double now = f.clock.now();
  // Three days of missed hours: one card, then hourly from this pass.
  long long id = f.schedule({{"next_run", now - 3 * 86400}, {"value", "60"}});
  sc::PassReport r = f.sched->pass();
  EXPECT_EQ(r.fired, 1);
  EXPECT_EQ(f.cards_of(id).size(), 1u);
  EXPECT_EQ(f.row(id)["last_run"], now);
  // Counted from the time of the pass, not from the missed time; otherwise the next 72 passes
  // would each find it due.
  EXPECT_EQ(f.row(id)["next_run"], now + 3600);
  // Passes before the next time add nothing, even after the card started.
  f.store->with([&](Db& db) { db.run("UPDATE cards SET status='running', started_at=?", {now}); });
  // One second before the next run nothing fires; the step of one more second lands exactly on it,
  // and equal counts as due.
  f.clock.advance(3599);
  EXPECT_EQ(f.sched->pass().fired, 0);
  EXPECT_EQ(f.cards_of(id).size(), 1u);
  f.clock.advance(1);
  EXPECT_EQ(f.sched->pass().fired, 1);
  // The first card has been started, so it no longer holds the schedule back.
  EXPECT_EQ(f.cards_of(id).size(), 2u);
  EXPECT_EQ(f.row(id)["next_run"], now + 7200);
}

TEST(SchedulerPass, OnlyEnabledDueSchedulesOfAnyFolderFire) {
  SchedFixture f;
  const double now = f.clock.now();
  long long due = f.schedule({});
  long long exactly = f.schedule({{"next_run", now}});
  long long later = f.schedule({{"next_run", now + 1}});
  long long paused = f.schedule({{"enabled", 0}});
  long long elsewhere = f.schedule({{"workdir", f.other_wd.string()}});
  long long never = f.schedule({{"next_run", nullptr}});
  // The first was due a second ago, the second is due right now, and the third belongs to another
  // folder. One second ahead, disabled, or without a next time does not fire.
  EXPECT_EQ(f.sched->pass().fired, 3);
  EXPECT_EQ(f.cards_of(due).size(), 1u);
  EXPECT_EQ(f.cards_of(exactly).size(), 1u);
  EXPECT_EQ(f.cards_of(later).size(), 0u);
  EXPECT_EQ(f.cards_of(paused).size(), 0u);
  EXPECT_EQ(f.cards_of(never).size(), 0u);
  auto other = f.cards_of(elsewhere);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(s(other[0], "workdir"), f.other_wd.string());
  EXPECT_EQ(s(other[0], "status"), "todo");
}

TEST(SchedulerPass, OneWaitingCardPerScheduleAtMost) {
  SchedFixture f;
  const double now = f.clock.now();
  // A schedule of a folder that is not current: its cards are never started meanwhile.
  long long id = f.schedule({{"workdir", f.other_wd.string()}, {"value", "1"}});
  // The interval is one minute, so each of the five passes, at 0, 60, 120, 180 and 240 seconds,
  // finds the schedule due. The first adds the card and the others find it waiting.
  for (int i = 0; i < 5; ++i) {
    f.sched->pass();
    f.clock.advance(60);
  }
  auto cards = f.cards_of(id);
  ASSERT_EQ(cards.size(), 1u);
  // Later due times only move next_run on; last_run is the one real firing.
  EXPECT_EQ(f.row(id)["last_run"], now);
  // The last pass ran at 240 seconds and set the next time to 300, which is where the clock stands
  // after the loop. The schedule is thus due again without moving the clock.
  EXPECT_EQ(f.row(id)["next_run"], now + 4 * 60 + 60);
  // Once the card was started, even if it waits again (answered, resumed), the next due
  // time adds a card.
  f.store->with([&](Db& db) { db.run("UPDATE cards SET started_at=? WHERE id=?", {now + 1, cards[0]["id"]}); });
  EXPECT_EQ(f.sched->pass().fired, 1);
  EXPECT_EQ(f.cards_of(id).size(), 2u);
}

TEST(SchedulerPass, AWaitingCardFromBeforeARestartHoldsTheScheduleBackUntilItGoes) {
  SchedFixture f;
  long long id = f.schedule({});
  // Left waiting by an earlier process: the store is the only memory of it.
  long long old = f.card({{"sched_id", id}, {"status", "todo"}, {"started_at", nullptr}});
  // Counts a schedule that was due but held back by its waiting card.
  EXPECT_EQ(f.sched->pass().waiting, 1);
  EXPECT_EQ(f.cards_of(id).size(), 1u);
  // Purged from the board: the next due time adds a card again.
  f.store->with([&](Db& db) { db.run("DELETE FROM cards WHERE id=?", {old}); });
  // The held-back pass has already moved next_run an hour on, so it is set back to now to make the
  // schedule due again.
  f.store->with([&](Db& db) { db.run("UPDATE schedules SET next_run=? WHERE id=?", {f.clock.now(), id}); });
  EXPECT_EQ(f.sched->pass().fired, 1);
  // The old card is gone, so this one is the new card.
  EXPECT_EQ(f.cards_of(id).size(), 1u);
}

TEST(SchedulerPass, AParkedCardMovedBackHoldsTheScheduleBackAgain) {
  SchedFixture f;
  long long id = f.schedule({{"workdir", f.other_wd.string()}, {"value", "1"}});
  EXPECT_EQ(f.sched->pass().fired, 1);
  const Json first = f.cards_of(id).at(0);
  auto move = [&](const char* status) {
    f.store->with([&](Db& db) { db.run("UPDATE cards SET status=? WHERE id=?", {status, first["id"]}); });
  };
  move("backlog");
  f.clock.advance(60);
  EXPECT_EQ(f.sched->pass().fired, 1);  // a parked card does not wait
  move("todo");
  // Finishes the second card, so that the first is the only one that can hold the schedule back.
  f.store->with([&](Db& db) { db.run("UPDATE cards SET status='done' WHERE id<>?", {first["id"]}); });
  f.clock.advance(60);
  EXPECT_EQ(f.sched->pass().waiting, 1);  // moved back, it waits again
  EXPECT_EQ(f.cards_of(id).size(), 2u);
}

TEST(SchedulerPass, ACardThatWaitsInBacklogOrIsDoneDoesNotHoldTheScheduleBack) {
  for (const char* status : {"done", "backlog", "review", "error"}) {
    SchedFixture f;
    long long id = f.schedule({});
    // The card has no start time in any of the four cases, so it is the status that decides.
    f.card({{"sched_id", id}, {"status", status}});
    EXPECT_EQ(f.sched->pass().fired, 1) << status;
    EXPECT_EQ(f.cards_of(id).size(), 2u) << status;
  }
}

TEST(SchedulerPass, OneScheduleThatFailsDoesNotStopTheOthers) {
  ScopedTz tz("UTC");
  SchedFixture f;
  const double now = f.clock.now();
  // Placed before and after the broken one, so that schedules on both sides of the failure are
  // seen to fire.
  long long before = f.schedule({{"title", "앞"}});
  // Out-of-range times in stored rows fire and take the fallback for their next time.
  long long bad_daily = f.schedule({{"kind", "daily"}, {"value", "25:00"}});
  long long bad_weekly = f.schedule({{"kind", "weekly"}, {"value", "-1:9:60"}});
  long long huge = f.schedule({{"value", "99999999999999999999"}});
  long long broken = f.schedule({{"title", "고장"}});
  long long after = f.schedule({{"title", "뒤"}});
  // This schedule's card cannot be written (as if its row were damaged).
  f.store->with([&](Db& db) {
    // The store itself refuses the insert for this one schedule, so the error arises in the middle
    // of its firing.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON cards WHEN NEW.sched_id=" + std::to_string(broken) +
            " BEGIN SELECT RAISE(ABORT, 'damaged'); END");
  });
  // The error is reported on standard output, which is caught to check that the cause is named.
  testing::internal::CaptureStdout();
  sc::PassReport r = f.sched->pass();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.fired, 5);
  EXPECT_EQ(r.failed, 1);
  EXPECT_NE(out.find("scheduler error: "), std::string::npos) << out;
  EXPECT_NE(out.find("damaged"), std::string::npos) << out;
  for (long long id : {before, bad_daily, bad_weekly, huge, after}) EXPECT_EQ(f.cards_of(id).size(), 1u) << id;
  EXPECT_EQ(f.row(bad_daily)["next_run"], utc(2026, 12, 17, 9, 0));
  // The minute 60 makes the value unreadable, so weekday -1 is dropped as well and Monday 09:00 is
  // taken.
  EXPECT_EQ(f.row(bad_weekly)["next_run"], utc(2026, 12, 21, 9, 0));
  // The number is too large to read, and an hour stands in for it.
  EXPECT_EQ(f.row(huge)["next_run"], now + 3600);
  // Nothing of the failed schedule was committed: no card, and it is still due.
  EXPECT_TRUE(f.cards_of(broken).empty());
  // One second ago, as the fixture set it, so the next pass would try this schedule again.
  EXPECT_EQ(f.row(broken)["next_run"], now - 1);
  EXPECT_TRUE(f.row(broken)["last_run"].is_null());
}

TEST(SchedulerPass, CardsCarryTheScheduleAsItsStateSays) {
  SchedFixture f;
  long long setup = f.schedule({{"title", "설정중"}, {"prompt", "할 일"}, {"effort", "high"}, {"model", "haiku"}});
  long long ready = f.schedule({{"title", "준비됨"}, {"prompt", "최종"}, {"ready", 1}});
  // One pass handles both schedules, one in set-up and one ready, so the cards below differ by the
  // state of their schedule.
  f.sched->pass();
  Json a = f.cards_of(setup).at(0);
  EXPECT_EQ(s(a, "title"), "[예약] 설정중");
  EXPECT_EQ(s(a, "prompt"), std::string(sc::SCHED_SETUP_RULES) + "할 일");
  EXPECT_EQ(s(a, "permmode"), "");
  EXPECT_EQ(s(a, "effort"), "high");
  EXPECT_EQ(s(a, "model"), "haiku");
  EXPECT_EQ(a["created_at"], f.clock.now());
  EXPECT_EQ(a["archived"], 0);
  EXPECT_EQ(s(a, "agent"), "");
  Json b = f.cards_of(ready).at(0);
  EXPECT_EQ(s(b, "prompt"), std::string(sc::SCHED_READY_NOTE) + "최종");
  EXPECT_EQ(s(b, "permmode"), "full");
}

TEST(SchedulerLoop, PassesRepeatAndStopIsPrompt) {
  SchedFixture f;
  // An interval of 0 counts as one minute, so the schedule is not due again while the clock stands
  // still.
  long long id = f.schedule({{"value", "0"}});
  {
    sc::Scheduler loop(*f.sched, 0.01);
    loop.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop runs in its own thread, so the test waits for three passes, but gives up after ten
    // seconds instead of hanging.
    while (loop.passes() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(loop.passes(), 3);
    loop.stop();
  }
  EXPECT_EQ(f.cards_of(id).size(), 1u);  // the clock stood still: one due time, one card
  // A long tick does not hold up the stop: it wakes the pause.
  sc::Scheduler slow(*f.sched, sc::DEFAULT_TICK);
  // The first pass comes without waiting for the tick. Once it has been counted, the loop is in
  // its long pause or about to enter it, which is the moment the stop has to cut short.
  slow.start();
  while (slow.passes() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  slow.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// ---- listing

TEST(ScheduleList, TheCurrentFoldersSchedulesNewestFirstWithTheirLastCardById) {
  SchedFixture f;
  // The first two share a title, so a card can be matched to its schedule by id but not by name.
  long long a = f.schedule({{"title", "같은 이름"}});
  long long b = f.schedule({{"title", "같은 이름"}});
  long long elsewhere = f.schedule({{"workdir", f.other_wd.string()}});
  long long quiet = f.schedule({{"title", "조용"}});
  // The snippet is trimmed first and then cut to 60 characters; cutting first would leave two
  // blanks and 58 letters.
  const std::string long_result = "  " + std::string(70, 'x') + "  ";
  f.card({{"sched_id", a}, {"title", "[예약] 같은 이름"}, {"result", "a의 결과"}});
  // The last card is the one with the highest id. This one has an older creation time than the
  // card before it, an outdated title and another folder, and is still taken.
  long long a_last = f.card({{"sched_id", a}, {"title", "[예약] 옛 이름"}, {"result", long_result},
                             {"status", "running"}, {"created_at", 55.5}, {"workdir", f.other_wd.string()}});
  // A card without a result gives an empty snippet, not null.
  long long b_last = f.card({{"sched_id", b}, {"title", "[예약] 같은 이름"}, {"result", nullptr}});
  // A restarted set-up is never a schedule's last card.
  f.card({{"sched_id", b}, {"title", "[예약 재설정] 같은 이름"}});
  // A card of no schedule with the same title belongs to nobody.
  f.card({{"title", "[예약] 같은 이름"}});
  Json list = f.sched->list();
  ASSERT_EQ(list.size(), 3u);
  // The fixture gives the schedules the same creation time, so newest first shows here as the
  // highest id first.
  EXPECT_EQ(list[0]["id"], quiet);
  EXPECT_EQ(list[1]["id"], b);
  EXPECT_EQ(list[2]["id"], a);
  EXPECT_TRUE(list[0]["last_card"].is_null());
  EXPECT_EQ(list[1]["last_card"], (Json{{"id", b_last}, {"status", "done"}, {"snippet", ""}, {"at", f.clock.now()}}));
  EXPECT_EQ(list[2]["last_card"],
            (Json{{"id", a_last}, {"status", "running"}, {"snippet", std::string(60, 'x')}, {"at", 55.5}}));
  for (const auto& e : list) EXPECT_NE(e["id"], elsewhere);
  // Every column of the row is there.
  for (const char* k : {"title", "prompt", "model", "kind", "value", "enabled", "last_run", "next_run", "created_at",
                        "workdir", "ready", "effort"})
    EXPECT_TRUE(list[0].contains(k)) << k;
}

// ---- the calendar

TEST(ScheduleCalendar, RunCardsOfTheCurrentFolderByTheirDayInUtcPlusNine) {
  SchedFixture f;
  long long id = f.schedule({});
  const double d1_late = utc(2026, 12, 14, 15, 30);  // 2026-12-15 00:30 in UTC+9
  // The day comes from the start time, not from the creation two days earlier. The title loses its
  // mark and its blanks to give the name.
  long long started = f.card({{"sched_id", id}, {"title", "[예약]  보고  "}, {"status", "done"},
                              {"started_at", d1_late}, {"finished_at", d1_late + 90.7}, {"cost", 0.25},
                              {"model", "opus"}, {"session_id", "s-1"}, {"created_at", utc(2026, 12, 13)}});
  // Not started, so its creation time decides: 14:59 UTC is 23:59 in UTC+9, the last minute of the
  // 15th.
  long long waiting = f.card({{"sched_id", id}, {"title", "[예약] 보고"}, {"status", "todo"},
                              {"created_at", utc(2026, 12, 15, 14, 59)}});
  // Finished an hour before it started, as a changed system clock may leave it. Cost and model are
  // null to check what replaces them.
  long long clock_skew = f.card({{"sched_id", id}, {"title", "[예약] 보고"}, {"status", "error"},
                                 {"started_at", utc(2026, 12, 16)}, {"finished_at", utc(2026, 12, 15, 23)},
                                 {"cost", nullptr}, {"model", nullptr}});
  // This card and the three after it must not appear: a restarted set-up, a card of no schedule,
  // one of another folder, and one with neither start nor creation time.
  f.card({{"sched_id", id}, {"title", "[예약 재설정] 보고"}, {"started_at", d1_late}});
  f.card({{"sched_id", 0}, {"title", "[예약] 보고"}, {"started_at", d1_late}});
  f.card({{"sched_id", id}, {"title", "[예약] 보고"}, {"started_at", d1_late}, {"workdir", f.other_wd.string()}});
  f.card({{"sched_id", id}, {"title", "[예약] 보고"}, {"started_at", nullptr}, {"created_at", nullptr}});
  // The html file comes second and is still the one linked, while both are counted.
  f.artifacts["s-1"] = Json::array({Json{{"path", "a.md"}, {"name", "a.md"}, {"type", "md"}, {"ext", ".md"}},
                                    Json{{"path", "r.html"}, {"name", "r.html"}, {"type", "html"}, {"ext", ".html"}}});

  Json cal = f.sched->calendar("", "");
  EXPECT_EQ(cal["count"], 3);
  ASSERT_EQ(cal["days"].size(), 2u);
  ASSERT_EQ(cal["days"]["2026-12-15"].size(), 2u);
  Json e = cal["days"]["2026-12-15"][0];
  // The whole entry is compared, so an extra or missing field fails too. The duration of 90.7
  // seconds is cut to 90, and the link leaves out ext.
  EXPECT_EQ(e, (Json{{"card_id", started},
                     {"name", "보고"},
                     {"status", "done"},
                     {"started_at", d1_late},
                     {"finished_at", d1_late + 90.7},
                     {"duration", 90},
                     {"cost", 0.25},
                     {"model", "opus"},
                     {"session_id", "s-1"},
                     {"has_artifact", true},
                     {"artifact_count", 2},
                     {"link", Json{{"path", "r.html"}, {"name", "r.html"}, {"type", "html"}}}}));
  Json w = cal["days"]["2026-12-15"][1];
  EXPECT_EQ(w["card_id"], waiting);
  EXPECT_TRUE(w["duration"].is_null());
  EXPECT_EQ(w["has_artifact"], false);
  EXPECT_EQ(w["artifact_count"], 0);
  EXPECT_TRUE(w["link"].is_null());
  Json k = cal["days"]["2026-12-16"][0];
  EXPECT_EQ(k["card_id"], clock_skew);
  EXPECT_EQ(k["duration"], 0);  // never negative
  EXPECT_EQ(k["cost"], 0.0);
  EXPECT_EQ(k["model"], "");

  // Bounds are dates compared as text, both included.
  EXPECT_EQ(f.sched->calendar("2026-12-16", "")["count"], 1);
  // Without a lower bound both cards of the 15th are counted, and the one of the 16th falls out.
  EXPECT_EQ(f.sched->calendar("", "2026-12-15")["count"], 2);
  EXPECT_EQ(f.sched->calendar("2026-12-16", "2026-12-16")["count"], 1);
  EXPECT_EQ(f.sched->calendar("2027-01-01", "")["count"], 0);
}

TEST(ScheduleUpcoming, FutureRunsByDayOnceASchedulePerDay) {
  // Two zones meet here: the value 09:00 is read in local time, UTC, while the days of the answer
  // are those of UTC+9.
  ScopedTz tz("UTC");
  SchedFixture f;  // Wednesday 2026-12-16 10:00 UTC = 19:00 in UTC+9
  long long hourly = f.schedule({{"title", "매시"}, {"value", "60"}, {"next_run", utc(2026, 12, 16, 11, 0)}});
  long long daily = f.schedule({{"title", "매일"}, {"kind", "daily"}, {"value", "09:00"},
                                {"next_run", utc(2026, 12, 17, 9, 0)}});
  // Neither a disabled schedule nor one of another folder may show up among the future runs.
  f.schedule({{"title", "멈춤"}, {"enabled", 0}});
  f.schedule({{"title", "남의 것"}, {"workdir", f.other_wd.string()}});
  Json up = f.sched->upcoming("2026-12-17", "2026-12-18");
  // 2026-12-17 in UTC+9 is 2026-12-16 15:00 UTC to 2026-12-17 15:00 UTC.
  ASSERT_EQ(up["days"]["2026-12-17"].size(), 2u);
  Json h = up["days"]["2026-12-17"][0];
  EXPECT_EQ(h["id"], hourly);
  // The time given is the first run within the day. The runs from 11:00 to 14:00 UTC still belong
  // to the 16th, so the 17th starts with 15:00.
  EXPECT_EQ(h["at"], utc(2026, 12, 16, 15, 0));
  // Hourly from 15:00 UTC to 14:00 UTC the next day; the run at 15:00 after that opens the 18th.
  EXPECT_EQ(h["runs"], 24);
  Json d = up["days"]["2026-12-17"][1];
  EXPECT_EQ(d["id"], daily);
  // 09:00 UTC is 18:00 in UTC+9, so the day is the same in both zones.
  EXPECT_EQ(d["at"], utc(2026, 12, 17, 9, 0));
  EXPECT_EQ(d["runs"], 1);
  EXPECT_EQ(up["days"]["2026-12-18"].size(), 2u);
  // Counts entries, not runs: two schedules on two days make 4, although the hourly one alone runs
  // 24 times on the 17th.
  EXPECT_EQ(up["count"], 4);
  // Bounds in the wrong order give an empty answer and are not swapped.
  EXPECT_EQ(f.sched->upcoming("2026-12-18", "2026-12-17")["count"], 0);
}
