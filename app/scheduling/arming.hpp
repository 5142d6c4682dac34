// What a finished set-up card does to its schedule.
//
// A set-up run ends by printing its final prompt between READY_OPEN and READY_CLOSE.
// When such a run finishes as done, the schedule takes that prompt in place of the
// user's text and becomes ready, once: the write is conditioned on the schedule still
// being in set-up, so a ready block in a later run of a ready schedule changes nothing.
#pragma once

#include <optional>
#include <string>

namespace mossdeck {
class Store;
}

namespace mossdeck::scheduling {

//! The final prompt of the first ready block of a result, white space around it dropped;
//! nothing when the result holds no complete block. The first closing marker after the
//! opening one ends the block.
std::optional<std::string> ready_prompt(const std::string& result);

//! The result with every complete ready block removed and white space trimmed.
std::string without_ready_blocks(const std::string& result);

//! The card's result once its run armed the schedule: the result without its blocks, the
//! notice and the stored final prompt.
std::string armed_result(const std::string& result, const std::string& final_prompt);

//! After a done run of card `card_id` of schedule `sched_id`: when the result holds a
//! ready block with a final prompt that is not blank, store that prompt on the schedule
//! and mark the schedule ready, then replace the card's result by `armed_result`. Nothing
//! happens without a schedule id, without a block, with a blank final prompt, or when the
//! schedule is ready already or gone. Takes the database lock.
void arm_schedule_if_ready(Store& store, long long card_id, long long sched_id, const std::string& result);

}  // namespace mossdeck::scheduling
