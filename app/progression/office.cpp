#include "progression/office.hpp"

#include "agents/catalogue.hpp"
#include "progression/level.hpp"
#include "progression/ranking.hpp"
#include "usage/kst.hpp"

namespace mossdeck::progression {

Json Office::level() { return xp_to_level(total_xp(usage_.collect())); }

Json Office::agent_stats() {
  const std::vector<usage::TranscriptPtr> transcripts = usage_.collect();
  return agent_ranking(transcripts, usage::kst_today(usage_.clock()), agents::list_agents(settings_));
}

http::Reply get_office_level(Office& office, const http::Request&) { return http::json_reply(office.level()); }

http::Reply get_agent_stats(Office& office, const http::Request&) { return http::json_reply(office.agent_stats()); }

}  // namespace mossdeck::progression
