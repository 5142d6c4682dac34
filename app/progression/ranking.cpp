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

//! What the window holds for one delegated name.
struct Tally {
  std::string name;
  std::int64_t count = 0;
  std::string first;              //!< earliest timestamp text ("" sorts first: no timestamp)
  std::vector<std::string> dirs;  //!< distinct working folders of the delegating records
};

std::string member(const Json& agent, const char* key) { return text::str(agent, key); }

}  // namespace

bool regular_file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string unlisted_origin(const std::string& name, const std::vector<std::string>& dirs, const FileExists& exists) {
  if (!agents::safe_slug(name)) return ORIGIN_BUILTIN;
  const std::string file = name + ".md";
  for (const std::string& d : dirs) {
    const fs::path dir(d);
    if (!dir.is_absolute()) continue;  // relative to the server's folder would mean nothing
    if (exists(dir / ".claude" / "agents" / file)) return ORIGIN_EXTERNAL;
  }
  return ORIGIN_BUILTIN;
}

Json agent_ranking(const std::vector<usage::TranscriptPtr>& transcripts, const std::string& today,
                   const Json& agents, const FileExists& exists) {
  const std::string start = usage::add_days(today, -kRankingWindowDays);
  std::vector<Tally> tallies;
  std::unordered_map<std::string, std::size_t> index;
  for (const usage::TranscriptPtr& t : transcripts)
    for (const usage::Delegation& d : t->delegations) {
      if (!d.day.empty() && d.day < start) continue;
      auto [it, fresh] = index.try_emplace(d.name, tallies.size());
      if (fresh) tallies.push_back(Tally{d.name, 0, d.first, {}});
      Tally& tally = tallies[it->second];
      tally.count += d.count;
      if (d.first < tally.first) tally.first = d.first;
      for (const std::string& dir : d.cwds)
        if (std::find(tally.dirs.begin(), tally.dirs.end(), dir) == tally.dirs.end()) tally.dirs.push_back(dir);
    }
  // The walk's order is arbitrary; this order is not.
  std::sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.first != b.first) return a.first < b.first;
    return a.name < b.name;
  });

  // The catalogue by name: a later agent of the same name wins, at the first one's place.
  std::vector<std::string> order;
  std::map<std::string, const Json*> by_name;
  if (agents.is_array())
    for (const Json& a : agents) {
      if (!a.is_object()) continue;
      const std::string name = member(a, "name");
      if (by_name.emplace(name, &a).second) order.push_back(name);
      else by_name[name] = &a;
    }

  Json out = Json::array();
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
  for (const Tally& t : tallies) {
    auto it = by_name.find(t.name);
    if (it != by_name.end()) add(t.name, it->second, t.count, ORIGIN_MANAGED);
    else add(t.name, nullptr, t.count, unlisted_origin(t.name, t.dirs, exists));
  }
  for (const std::string& name : order)
    if (!name.empty() && !index.count(name)) add(name, by_name[name], 0, ORIGIN_MANAGED);
  return out;
}

}  // namespace mossdeck::progression
