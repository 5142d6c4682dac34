/*
 * Serves the level and the agent ranking from sums kept between requests. Both methods take a
 * snapshot first, then under `mu_` recompute their sum if the snapshot differs from the one it was
 * made from. The two sums are renewed independently, each when its own route is asked.
 */
#include "progression/office.hpp"

#include "agents/catalogue.hpp"
#include "progression/level.hpp"
#include "progression/ranking.hpp"
#include "usage/kst.hpp"

namespace mossdeck::progression {

Json Office::level() {
  const usage::Collection transcripts = usage_.snapshot();
  std::lock_guard<std::mutex> lock(mu_);
  if (transcripts != xp_of_) {
    xp_ = total_xp(*transcripts);
    xp_of_ = transcripts;
  }
  return xp_to_level(xp_);
}

Json Office::agent_stats() {
  const usage::Collection transcripts = usage_.snapshot();
  const std::string today = usage::kst_today(usage_.clock());
  const Json agents = agents::list_agents(settings_);
  std::vector<DelegationTally> tallies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The day matters too: the window moves at a day change even when the transcripts do not.
    if (transcripts != tallies_of_ || today != tallies_today_) {
      tallies_ = tally_delegations(*transcripts, today);
      tallies_of_ = transcripts;
      tallies_today_ = today;
    }
    // Copied out so that the ranking, which may probe files, runs without the lock.
    tallies = tallies_;
  }
  return rank_agents(tallies, agents);
}

http::Reply get_office_level(Office& office, const http::Request&) { return http::json_reply(office.level()); }

http::Reply get_agent_stats(Office& office, const http::Request&) { return http::json_reply(office.agent_stats()); }

}  // namespace mossdeck::progression
