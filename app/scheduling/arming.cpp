#include "scheduling/arming.hpp"

#include "foundation/store.hpp"

namespace mossdeck::scheduling {

// Will arm the schedule from the result's ready block; schedules do not exist yet.
void arm_schedule_if_ready(Store&, long long, long long, const std::string&) {}

}  // namespace mossdeck::scheduling
