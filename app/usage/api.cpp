/*
 * Answers the usage requests with JSON built from the usage service's transcripts, taking today
 * for a missing date.
 */
#include "usage/api.hpp"

#include "usage/kst.hpp"
#include "usage/report.hpp"

namespace mossdeck::usage {

http::Reply get_usage(UsageService& usage, const http::Request& req) {
  const std::string today = kst_today(usage.clock());
  std::string from = req.q("from"), to = req.q("to");
  if (from.empty()) from = today;
  if (to.empty()) to = today;
  // A reversed range is swapped, not refused.
  if (from > to) std::swap(from, to);
  // One collection serves the report and the pace figure alike.
  const std::vector<TranscriptPtr> transcripts = usage.collect();
  Json report = usage_report(transcripts, from, to);
  // The pace is reckoned for today whatever range was asked, and left out when there is none.
  if (auto pace = usage.pace(transcripts, today)) report["pace"] = std::move(*pace);
  return http::json_reply(report);
}

http::Reply get_usage_heatmap(UsageService& usage, const http::Request&) {
  return http::json_reply(usage_heatmap(usage, kHeatmapDays));
}

}  // namespace mossdeck::usage
