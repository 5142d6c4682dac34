/*
 * Turns delegations into a ranked list of agents. `tally_delegations` folds the transcripts into
 * one sorted tally per name, and `rank_agents` joins those tallies with the catalogue, then
 * appends the agents without a tally. The two steps are separate so that a caller can keep the
 * tallies and join them with a fresh catalogue. The file system is asked only about tallied names
 * the catalogue lacks, through `exists`.
 */
#include "progression/ranking.hpp"

#include "agents/catalogue.hpp"
#include "foundation/text.hpp"
#include "usage/kst.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <sys/stat.h>

namespace mossdeck::progression {

namespace {

std::string member(const Json& agent, const char* key) { return text::str(agent, key); }

}  // namespace

bool regular_file_exists(const fs::path& path) {
  struct stat st {};
  // A stat that fails for whatever reason, a forbidden folder included, counts as no file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string unlisted_origin(const std::string& name, const std::vector<std::string>& dirs, const FileExists& exists) {
  // Must come before the path is built, since the name comes from a transcript and becomes part of
  // a file name.
  if (!agents::safe_slug(name)) return ORIGIN_BUILTIN;
  const std::string file = name + ".md";
  for (const std::string& d : dirs) {
    const fs::path dir(d);
    if (!dir.is_absolute()) continue;  // relative to the server's folder would mean nothing
    if (exists(dir / ".claude" / "agents" / file)) return ORIGIN_EXTERNAL;
  }
  return ORIGIN_BUILTIN;
}

std::vector<DelegationTally> tally_delegations(const std::vector<usage::TranscriptPtr>& transcripts,
                                               const std::string& today) {
  const std::string start = usage::add_days(today, -kRankingWindowDays);
  std::vector<DelegationTally> tallies;
  std::unordered_map<std::string, std::size_t> index;
  for (const usage::TranscriptPtr& t : transcripts)
    for (const usage::Delegation& d : t->delegations) {
      // Days are compared as text, so they must be written in a form that sorts by date. A
      // delegation without a day is counted rather than dropped.
      if (!d.day.empty() && d.day < start) continue;
      // The index keeps positions, not pointers, because `push_back` may move the tallies.
      auto [it, fresh] = index.try_emplace(d.name, tallies.size());
      if (fresh) tallies.push_back(DelegationTally{d.name, 0, d.first, {}});
      DelegationTally& tally = tallies[it->second];
      tally.count += d.count;
      if (d.first < tally.first) tally.first = d.first;
      for (const std::string& dir : d.cwds)
        if (std::find(tally.dirs.begin(), tally.dirs.end(), dir) == tally.dirs.end()) tally.dirs.push_back(dir);
    }
  // The walk's order is arbitrary; this order is not.
  std::sort(tallies.begin(), tallies.end(), [](const DelegationTally& a, const DelegationTally& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.first != b.first) return a.first < b.first;
    // Names are distinct here, so this last key leaves no ties.
    return a.name < b.name;
  });
  return tallies;
}

Json rank_agents(const std::vector<DelegationTally>& tallies, const Json& agents, const FileExists& exists) {
  // The catalogue by name: a later agent of the same name wins, at the first one's place.
  std::vector<std::string> order;
  // The pointers refer into `agents`, which has to stay unchanged until the function returns.
  std::map<std::string, const Json*> by_name;
  if (agents.is_array())
    for (const Json& a : agents) {
      if (!a.is_object()) continue;
      const std::string name = member(a, "name");
      if (by_name.emplace(name, &a).second) order.push_back(name);
      else by_name[name] = &a;
    }

  Json out = Json::array();
  // An empty label falls back to the agent's name, then to the key. `rank` is the size before the
  // push plus one, so the first entry gets 1 and equal counts still get different ranks.
  auto add = [&](const std::string& key, const Json* agent, std::int64_t count, const std::string& origin) {
    std::string name, color, shape;
    if (agent) {
      name = member(*agent, "label");
      if (name.empty()) name = member(*agent, "name");
      color = member(*agent, "color");
      shape = member(*agent, "shape");
    }
    if (name.empty()) name = key;
    if (color.empty()) color = DEFAULT_AGENT_COLOR;
    if (shape.empty()) shape = DEFAULT_AGENT_SHAPE;
    out.push_back(Json{{"key", key},     {"name", name},     {"color", color},
                       {"shape", shape}, {"count", count},   {"origin", origin},
                       {"rank", static_cast<std::int64_t>(out.size()) + 1}});
  };
  std::unordered_map<std::string, bool> counted;
  for (const DelegationTally& t : tallies) {
    counted[t.name] = true;
    auto it = by_name.find(t.name);
    if (it != by_name.end()) add(t.name, it->second, t.count, ORIGIN_MANAGED);
    else add(t.name, nullptr, t.count, unlisted_origin(t.name, t.dirs, exists));
  }
  // Catalogue order is kept here. With tallies a: 3 and x: 1 and a catalogue of b and a, the
  // result is a (rank 1), x (rank 2), b (rank 3, count 0).
  for (const std::string& name : order)
    if (!name.empty() && !counted.count(name)) add(name, by_name[name], 0, ORIGIN_MANAGED);
  return out;
}

Json agent_ranking(const std::vector<usage::TranscriptPtr>& transcripts, const std::string& today,
                   const Json& agents, const FileExists& exists) {
  return rank_agents(tally_delegations(transcripts, today), agents, exists);
}

}  // namespace mossdeck::progression
