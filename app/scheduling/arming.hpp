// What a finished set-up card does to its schedule.
#pragma once

#include <string>

namespace mossdeck {
class Store;
}

namespace mossdeck::scheduling {

//! After a done run of card `card_id` of schedule `sched_id`: when the result holds a
//! ready block, store its final prompt on the schedule and mark the schedule ready.
void arm_schedule_if_ready(Store& store, long long card_id, long long sched_id, const std::string& result);

}  // namespace mossdeck::scheduling
