// The office: the level record and the agent ranking over the usage cache, and their
// routes GET /api/office/level and GET /api/agent/stats.
//
// Both only read. A request collects the transcripts through the usage service, which
// parses only what changed since the last collection. The folds over the collection (the
// experience, the window's delegations) are kept for as long as the service answers the
// same collection, so an answer over an unchanged tree costs one look at the tree; the
// agent catalogue is read afresh every time, since agent files change without a trace in
// the transcripts.
#pragma once

#include "foundation/settings.hpp"
#include "http/message.hpp"
#include "progression/ranking.hpp"
#include "usage/service.hpp"

#include <mutex>

namespace mossdeck::progression {

//! Experience, level and agent ranking for the page.
class Office {
 public:
  Office(usage::UsageService& usage, const Settings& settings) : usage_(usage), settings_(settings) {}

  //! The level record of the total experience.
  Json level();
  //! The agent ranking of the last days against the working folder's agents.
  Json agent_stats();

 private:
  usage::UsageService& usage_;
  const Settings& settings_;
  std::mutex mu_;  //!< guards what follows
  usage::Collection xp_of_;  //!< the collection `xp_` was summed over
  std::int64_t xp_ = 0;
  usage::Collection tallies_of_;  //!< the collection `tallies_` were counted over
  std::string tallies_today_;     //!< and the day their window ends
  std::vector<DelegationTally> tallies_;
};

//! GET /api/office/level.
http::Reply get_office_level(Office& office, const http::Request& req);
//! GET /api/agent/stats.
http::Reply get_agent_stats(Office& office, const http::Request& req);

}  // namespace mossdeck::progression
