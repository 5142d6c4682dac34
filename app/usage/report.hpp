// The usage report and the heat map, built from parsed transcripts.
//
// Both are plain folds over the day slots of every transcript. Every list is ordered
// fully (equal totals by name), so the same transcripts always give the same answer,
// whatever order the directory walk found them in.
#pragma once

#include "usage/service.hpp"

#include <string>
#include <vector>

namespace mossdeck::usage {

//! Projects listed in `by_project`, at most.
inline constexpr std::size_t kTopProjects = 8;
//! Sessions listed in `top_sessions`, at most.
inline constexpr std::size_t kTopSessions = 10;
//! Days of the heat map: 53 weeks that end today.
inline constexpr long long kHeatmapDays = 371;

//! The report over the days from `from` to `to` (both included, compared as texts;
//! the caller has defaulted and ordered them). Members, in order: range, totals,
//! main_tokens, side_tokens, by_model, by_project, by_day, top_sessions.
Json usage_report(const std::vector<TranscriptPtr>& transcripts, const std::string& from, const std::string& to);

//! The heat map of the `days` days that end `today`, plus any later day.
Json heatmap_report(const std::vector<TranscriptPtr>& transcripts, const std::string& today, long long days);

//! The usage report over a range: an empty bound is today in UTC+9, and the two are
//! swapped when `from` is later than `to`.
Json aggregate_usage(UsageService& usage, std::string from = "", std::string to = "");

//! The heat map of the `days` days that end today in UTC+9.
Json usage_heatmap(UsageService& usage, long long days = kHeatmapDays);

//! Fills the cache with one report for today; meant for a background thread at start.
//! Never throws.
void warm_usage_cache(UsageService& usage);

}  // namespace mossdeck::usage
