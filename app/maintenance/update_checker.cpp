/*
 * Returns at once: no thread is started and nothing is checked.
 */
#include "maintenance/update_checker.hpp"

namespace mossdeck::maintenance {

void start_update_checker(const Paths&) {}

}  // namespace mossdeck::maintenance
