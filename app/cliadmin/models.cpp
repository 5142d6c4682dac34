/*
 * Groups a model list by family in one pass, then lays the result out for display and for the
 * argument map. models_from_list asks model_family for the family of each id and keeps one newest
 * entry per family; new_ids separately compares two id lists. Entries of the wrong JSON type are
 * skipped rather than treated as errors.
 */
#include "cliadmin/models.hpp"

#include "foundation/text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace mossdeck::cliadmin {

std::string model_family(const std::string& id) {
  static const std::string prefix = "claude-";
  if (id.rfind(prefix, 0) != 0) return "";
  // The scan stops at the first character outside a-z: "claude-opus-4" gives "opus", while
  // "claude-3-opus" gives "" because a digit follows the prefix.
  std::size_t end = prefix.size();
  while (end < id.size() && id[end] >= 'a' && id[end] <= 'z') ++end;
  return id.substr(prefix.size(), end - prefix.size());
}

Json models_from_list(const Json& data) {
  struct Kept {
    std::string id, created;
  };
  std::map<std::string, Kept> best;
  Json ids = Json::array();
  if (data.is_array())
    for (const auto& e : data) {
      if (!e.is_object()) continue;
      std::string id = text::str(e, "id");
      if (id.empty()) continue;
      // Recorded before the family check, so an id without a family is still listed, and a
      // repeated id stays repeated.
      ids.push_back(id);
      std::string fam = model_family(id);
      if (fam.empty()) continue;
      std::string created = text::str(e, "created_at");
      auto it = best.find(fam);
      if (it == best.end() || created > it->second.created) best[fam] = Kept{id, created};
    }
  Json families = Json::array();
  std::set<std::string> placed;
  for (const char* f : FAMILY_ORDER)
    if (best.count(f)) {
      families.push_back(f);
      placed.insert(f);
    }
  for (const auto& [fam, kept] : best)  // the map's order is alphabetical
    if (!placed.count(fam)) families.push_back(fam);
  Json arg = Json::object();
  for (const auto& fam : families) {
    std::string f = fam.get<std::string>();
    bool aliased = std::any_of(std::begin(ALIASED), std::end(ALIASED), [&](const char* a) { return f == a; });
    // The lookup inserts nothing, because families was filled only from keys of best.
    if (!aliased) arg[f] = best[f].id;
  }
  return Json{{"families", families}, {"arg", arg}, {"ids", ids}};
}

std::vector<std::string> new_ids(const Json& discovered_ids, const Json& previous_ids) {
  std::set<std::string> before;
  if (previous_ids.is_array())
    for (const auto& p : previous_ids)
      if (p.is_string()) before.insert(p.get<std::string>());
  std::vector<std::string> out;
  if (discovered_ids.is_array())
    for (const auto& d : discovered_ids)
      if (d.is_string() && !before.count(d.get<std::string>())) out.push_back(d.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mossdeck::cliadmin
