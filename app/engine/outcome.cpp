/*
 * Sorts the end of a run into one Outcome through a chain of early returns, so the order of the
 * tests is the priority between them. The timeout comes first, then failures recognised by
 * keyword, then compaction, then results that need the user, and last the plain success and error
 * cases. The block and question tests come from the prompt code, while the caller supplies the
 * background check.
 */
#include "engine/outcome.hpp"

#include "engine/prompt.hpp"
#include "engine/texts.hpp"
#include "foundation/text.hpp"

namespace mossdeck::engine {

namespace {

// Matches substrings with exact case, so the words must be lower case like the text `classify`
// passes in. Word boundaries do not count: "5-hour" is also found in "15-hour".
bool any_in(const std::string& blob, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (blob.find(w) != std::string::npos) return true;
  return false;
}

Outcome make(int row, const char* status, std::string result, double cost, std::string question = "") {
  Outcome o;
  o.row = row;
  o.status = status;
  o.result = std::move(result);
  o.cost = cost;
  o.question = std::move(question);
  return o;
}

}  // namespace

const std::vector<std::string>& usage_limit_keywords() {
  static const std::vector<std::string> k = {"usage limit",       "rate limit",    "rate_limit",  "limit reached",
                                             "limit_reached",     "resets at",     "weekly limit", "5-hour",
                                             "five hour",         "too many requests", "quota exceeded"};
  return k;
}

const std::vector<std::string>& auth_failure_keywords() {
  static const std::vector<std::string> k = {"invalid authentication", "authentication credentials",
                                             "failed to authenticate", "not authenticated",
                                             "oauth token expired",    "oauth token revoked",
                                             "401 invalid",            "not logged in"};
  return k;
}

// Whole minutes only, the remainder is dropped: 150 seconds give 2, and a limit under 60 gives 0.
std::string timeout_text(long long timeout_seconds) {
  long long minutes = timeout_seconds / 60;
  return text::replace_all(TIMEOUT_TEMPLATE, "%d", std::to_string(minutes));
}

Outcome classify(const RunEnd& end, const std::function<bool(const std::string& result)>& bg_punt) {
  if (end.timed_out) return make(1, "error", timeout_text(end.timeout_seconds), 0);

  bool failed = end.failed || end.exit_code != 0;
  std::string blob = text::lower(end.result + " " + end.error_text);
  // Keywords count only for a failed run, so a good answer that talks about rate limits is not
  // filed as an error. A text with both kinds takes the auth row.
  if (failed && any_in(blob, auth_failure_keywords())) return make(2, "error", AUTH_EXPIRED_TEXT, end.cost);
  if (failed && any_in(blob, usage_limit_keywords())) return make(3, "error", USAGE_LIMIT_TEXT, end.cost);

  // Looks at the exit code alone and comes before the blank test, so a compaction that printed
  // nothing still ends here instead of in row 10.
  if (end.compact && end.exit_code == 0) {
    std::string q = end.prior_question.empty() ? std::string(COMPACT_DEFAULT_QUESTION) : end.prior_question;
    return make(4, "review", COMPACT_DONE_TEXT, end.cost, q);
  }

  bool ok = end.exit_code == 0 && !end.failed && !text::is_blank(end.result);
  if (ok) {
    if (has_vault_block(end.result)) return make(5, "review", end.result, end.cost, VAULT_QUESTION);
    if (has_apply_block(end.result)) return make(6, "review", end.result, end.cost, APPLY_QUESTION);
    if (auto q = parse_ask(end.result)) return make(7, "review", end.result, end.cost, *q);
    // An empty function would throw when called, hence the first test.
    if (bg_punt && bg_punt(end.result)) {
      Outcome o = make(8, "", end.result, end.cost);
      o.kind = Outcome::Kind::bg_resume;
      o.refused_status = "review";
      o.refused_question = BG_REPEAT_QUESTION;
      return o;
    }
    Outcome o = make(9, "done", end.result, end.cost);
    o.arm_schedule = true;
    return o;
  }

  if (end.exit_code == 0) {
    // A blank result is no result: the user would otherwise see an empty error card.
    return make(10, "error", text::is_blank(end.result) ? std::string(NO_RESULT_TEXT) : end.result, end.cost);
  }

  std::string quote = text::trim(end.error_text);
  if (quote.empty()) quote = text::trim(end.result);  // the CLI may complain on stdout only
  std::string tail = quote.empty() ? std::string(ABORTED_HINT) : text::head(quote, ABORT_QUOTE_CHARS);
  return make(11, "error", std::string(ABORTED_HEAD) + tail, end.cost);
}

}  // namespace mossdeck::engine
