/*
 * Builds the JSON for the usage report and the heat map by folding the per-day slots of parsed
 * transcripts into sums. The service-facing functions settle the dates, collect the transcripts
 * and pass both to the report functions, which work on their arguments alone. A single pass over
 * the transcripts fills hash maps and arrays, and each result list is sorted afterwards, so hash
 * order never reaches the output.
 */
#include "usage/report.hpp"

#include "usage/kst.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <unordered_map>

namespace mossdeck::usage {

namespace {

struct ProjectSum {
  std::int64_t tokens = 0;
  std::int64_t sessions = 0;
};

struct SessionSum {
  // Borrowed from the caller's transcript vector, so a SessionSum must not outlive it.
  const ParsedTranscript* t;
  std::int64_t tokens;
  std::int64_t msgs;
  ModelKey model;
};

// The transcript's days within [from, to].
template <class F>
void each_day_in(const ParsedTranscript& t, const std::string& from, const std::string& to, F&& f) {
  // The binary search needs `days` in ascending date order; "YYYY-MM-DD" texts sort like the dates
  // they name. Both bounds are inclusive, and a `from` later than `to` visits nothing.
  auto it = std::lower_bound(t.days.begin(), t.days.end(), from,
                             [](const auto& d, const std::string& v) { return d.first < v; });
  for (; it != t.days.end() && it->first <= to; ++it) f(it->first, it->second);
}

Json model_entry(ModelKey k, const Tokens& q) {
  Json e = Json::object();
  e["model"] = key_name(k);
  e["input"] = q.in;
  e["output"] = q.out;
  // Cache reads and writes are merged for display only, as their prices differ: a million of each
  // for opus shows 2,000,000 here but costs 1.5 + 18.75 = 20.25 dollars.
  e["cache"] = q.cr + q.cw;
  e["tokens"] = q.total();
  e["cost"] = cost(k, q);
  return e;
}

}  // namespace

Json usage_report(const std::vector<TranscriptPtr>& transcripts, const std::string& from, const std::string& to) {
  Tokens sum;
  std::int64_t messages = 0, tool_calls = 0, main_tokens = 0, side_tokens = 0;
  std::array<Tokens, kModelKeys> models{};
  unsigned models_seen = 0;
  // The keys are views of text held by the transcripts, which must stay alive until the lists
  // below have been copied into JSON.
  std::unordered_map<std::string_view, std::int64_t> days;
  std::unordered_map<std::string_view, ProjectSum> projects;
  std::vector<SessionSum> sessions;

  for (const TranscriptPtr& tp : transcripts) {
    const ParsedTranscript& t = *tp;
    std::int64_t t_tokens = 0, t_msgs = 0;
    std::array<std::int64_t, kModelKeys> t_models{};
    std::array<ModelKey, kModelKeys> met{};  // keys in the order first met
    std::size_t n_met = 0;
    unsigned t_seen = 0;
    each_day_in(t, from, to, [&](const std::string& day, const DaySlot& s) {
      sum += s.tokens;
      messages += s.msgs;
      tool_calls += s.tools;
      main_tokens += s.main;
      side_tokens += s.side;
      for (ModelKey k : kAllModelKeys) {
        if (!s.has_model(k)) continue;
        const auto i = static_cast<std::size_t>(k);
        models[i] += s.models[i];
        // The bit records that the key occurred, not how much it used, so a key with zero tokens
        // still gets its by_model row.
        models_seen |= 1u << i;
        t_models[i] += s.models[i].total();
        if (!(t_seen & (1u << i))) met[n_met++] = k;
        t_seen |= 1u << i;
      }
      days[day] += s.tokens.total();
      t_tokens += s.tokens.total();
      t_msgs += s.msgs;
    });
    // The sums above have already been made by now: a transcript with three messages and no tokens
    // adds 3 to `messages` and puts its days into by_day with 0, but creates no session or
    // project.
    if (t_tokens == 0) continue;  // messages without tokens count in the totals only
    ProjectSum& p = projects[t.project];
    p.tokens += t_tokens;
    p.sessions += 1;
    ModelKey top = ModelKey::other;
    std::int64_t best = 0;
    for (std::size_t m = 0; m < n_met; ++m) {
      const std::int64_t v = t_models[static_cast<std::size_t>(met[m])];
      // The strict comparison leaves a tie with the key met first: haiku with 500 tokens on the
      // first day beats opus with 500 on the second. Keys first met on the same day follow key
      // order.
      if (m == 0 || v > best) {
        best = v;
        top = met[m];
      }
    }
    sessions.push_back({&t, t_tokens, t_msgs, top});
  }

  // by_model: tokens descending, equal totals in key order.
  std::vector<ModelKey> keys;
  for (ModelKey k : kAllModelKeys)
    if (models_seen & (1u << static_cast<unsigned>(k))) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(), [&](ModelKey a, ModelKey b) {
    return models[static_cast<std::size_t>(a)].total() > models[static_cast<std::size_t>(b)].total();
  });
  Json by_model = Json::array();
  double total_cost = 0;
  for (ModelKey k : keys) {
    Json e = model_entry(k, models[static_cast<std::size_t>(k)]);
    // The total is added up from the rows because each key has its own prices; the combined token
    // sum could not be priced.
    total_cost += e["cost"].get<double>();
    by_model.push_back(std::move(e));
  }

  // by_project: tokens descending, then name.
  std::vector<std::pair<std::string_view, ProjectSum>> proj(projects.begin(), projects.end());
  // Names are unique map keys, so the tie-break gives one fixed order whatever order the hash map
  // yields.
  std::sort(proj.begin(), proj.end(), [](const auto& a, const auto& b) {
    return a.second.tokens != b.second.tokens ? a.second.tokens > b.second.tokens : a.first < b.first;
  });
  Json by_project = Json::array();
  for (std::size_t i = 0; i < proj.size() && i < kTopProjects; ++i)
    by_project.push_back({{"name", proj[i].first}, {"tokens", proj[i].second.tokens}, {"sessions", proj[i].second.sessions}});

  std::vector<std::pair<std::string_view, std::int64_t>> day_list(days.begin(), days.end());
  std::sort(day_list.begin(), day_list.end());
  Json by_day = Json::array();
  for (const auto& [day, tokens] : day_list) by_day.push_back({{"date", day}, {"tokens", tokens}});

  // top_sessions: tokens descending, then project and id.
  auto by_tokens = [](const SessionSum& a, const SessionSum& b) {
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    if (a.t->project != b.t->project) return a.t->project < b.t->project;
    return a.t->id < b.t->id;
  };
  // Only the leading n_top elements get sorted; the rest stay in the vector in no particular
  // order, and totals still counts them through sessions.size().
  const std::size_t n_top = std::min(kTopSessions, sessions.size());
  std::partial_sort(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(n_top), sessions.end(), by_tokens);
  Json top_sessions = Json::array();
  for (std::size_t i = 0; i < n_top; ++i) {
    const SessionSum& s = sessions[i];
    top_sessions.push_back(
        {{"project", s.t->project}, {"id", s.t->id}, {"tokens", s.tokens}, {"msgs", s.msgs}, {"model", key_name(s.model)}});
  }

  Json totals = Json::object();
  totals["input"] = sum.in;
  totals["output"] = sum.out;
  totals["cache"] = sum.cr + sum.cw;
  totals["tokens"] = sum.total();
  totals["cost"] = total_cost;
  totals["sessions"] = static_cast<std::int64_t>(sessions.size());
  totals["projects"] = static_cast<std::int64_t>(projects.size());
  totals["messages"] = messages;
  totals["tool_calls"] = tool_calls;

  Json report = Json::object();
  report["range"] = {{"from", from}, {"to", to}};
  report["totals"] = std::move(totals);
  report["main_tokens"] = main_tokens;
  report["side_tokens"] = side_tokens;
  report["by_model"] = std::move(by_model);
  report["by_project"] = std::move(by_project);
  report["by_day"] = std::move(by_day);
  report["top_sessions"] = std::move(top_sessions);
  return report;
}

Json heatmap_report(const std::vector<TranscriptPtr>& transcripts, const std::string& today, long long days) {
  // Today counts as one of the days, so 371 days start 370 days back; zero or a negative count is
  // treated as 1 and starts today.
  const std::string first = add_days(today, -(std::max(days, 1LL) - 1));
  std::unordered_map<std::string_view, std::int64_t> sums;
  for (const TranscriptPtr& t : transcripts) {
    auto it = std::lower_bound(t->days.begin(), t->days.end(), first,
                               [](const auto& d, const std::string& v) { return d.first < v; });
    for (; it != t->days.end(); ++it) sums[it->first] += it->second.tokens.total();
  }
  std::vector<std::pair<std::string_view, std::int64_t>> list(sums.begin(), sums.end());
  std::sort(list.begin(), list.end());
  Json out_days = Json::array();
  for (const auto& [day, tokens] : list) out_days.push_back({{"date", day}, {"tokens", tokens}});
  Json map = Json::object();
  map["from"] = first;
  map["to"] = today;
  map["days"] = std::move(out_days);
  return map;
}

Json aggregate_usage(UsageService& usage, std::string from, std::string to) {
  // The clock is read once, so two empty bounds get the same date even when midnight passes during
  // the call.
  const std::string today = kst_today(usage.clock());
  if (from.empty()) from = today;
  if (to.empty()) to = today;
  // Reversed bounds are accepted: from 2024-03-10 to 2024-03-01 reports the same range as the
  // other way round, and `range` shows the swapped order.
  if (from > to) std::swap(from, to);
  return usage_report(usage.collect(), from, to);
}

Json usage_heatmap(UsageService& usage, long long days) {
  return heatmap_report(usage.collect(), kst_today(usage.clock()), days);
}

void warm_usage_cache(UsageService& usage) {
  try {
    // The report itself is discarded; the call matters for its collect(), which takes no date
    // range, so asking for today alone gathers the same transcripts as a wider request.
    aggregate_usage(usage);
  } catch (const std::exception&) {
    // Best effort: the first request parses whatever is still missing.
  }
}

}  // namespace mossdeck::usage
