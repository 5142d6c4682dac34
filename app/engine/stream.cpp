/*
 * Turns each output line of the CLI into run facts and live activity. Feeding a line parses it,
 * settles the session id first, then branches on the event type. Tool calls and delegations pile
 * up in the shared Impl until a flush hands them to Live, while goal progress goes to Live at
 * once. The runner flushes after each chunk and once more after the pump, then reads the facts.
 */
#include "engine/stream.hpp"

#include "engine/live.hpp"
#include "foundation/text.hpp"

#include <simdjson.h>

namespace mossdeck::engine {

namespace dom = simdjson::dom;

namespace {

// A missing key and a value of another type both give an empty view. The view points into the
// parser's memory, so it must be copied before the next parse.
std::string_view str_member(dom::element obj, const char* key) {
  std::string_view v;
  if (obj[key].get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

// Accepts a number as a flag too: 1 counts as true, 0 as false. A string such as "true" is false,
// as is a missing key.
bool true_member(dom::element obj, const char* key) {
  auto e = obj[key];
  bool b = false;
  if (e.get_bool().get(b) == simdjson::SUCCESS) return b;
  double d = 0;
  if (e.get_double().get(d) == simdjson::SUCCESS) return d != 0;
  int64_t i = 0;
  if (e.get_int64().get(i) == simdjson::SUCCESS) return i != 0;
  return false;
}

double number_member(dom::element obj, const char* key) {
  double d = 0;
  if (obj[key].get_double().get(d) == simdjson::SUCCESS) return d;
  int64_t i = 0;
  if (obj[key].get_int64().get(i) == simdjson::SUCCESS) return static_cast<double>(i);
  uint64_t u = 0;
  if (obj[key].get_uint64().get(u) == simdjson::SUCCESS) return static_cast<double>(u);
  return 0;
}

}  // namespace

// The parser is kept across lines so its buffers are reused; each parse invalidates the elements
// of the previous one. Live is held by reference and must outlive the reader.
struct StreamReader::Impl {
  dom::parser parser;
  Live& live;
  std::string key, agent;
  std::optional<std::string> goal;
  std::function<void(const std::string&)> on_session;
  std::vector<Live::ToolCall> calls;
  std::vector<Live::Delegation> delegations;
  Impl(Live& l, std::string k, std::string a, std::optional<std::string> g, std::function<void(const std::string&)> s)
      : live(l), key(std::move(k)), agent(std::move(a)), goal(std::move(g)), on_session(std::move(s)) {}
};

StreamReader::StreamReader(Live& live, std::string key, std::string agent, std::optional<std::string> goal,
                           std::function<void(const std::string&)> on_session)
    : impl_(std::make_unique<Impl>(live, std::move(key), std::move(agent), std::move(goal), std::move(on_session))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
StreamReader::~StreamReader() = default;

void StreamReader::flush() { impl_->live.record(impl_->key, impl_->agent, impl_->calls, impl_->delegations); }

void StreamReader::feed(std::string_view line) {
  dom::element doc;
  // The true lets simdjson copy the line into a padded buffer, since the caller's view promises no
  // readable bytes past its end.
  if (impl_->parser.parse(line.data(), line.size(), true).get(doc) != simdjson::SUCCESS || !doc.is_object()) {
    ++facts_.skipped;
    return;
  }
  ++facts_.events;
  Impl& im = *impl_;

  // Runs before the type is looked at, so any event can supply the id. It is stored before the
  // callback, which therefore cannot fire a second time.
  if (facts_.first_sid.empty()) {
    std::string_view sid = str_member(doc, "session_id");
    if (!sid.empty()) {
      facts_.first_sid = std::string(sid);
      if (im.on_session) im.on_session(facts_.first_sid);
    }
  }

  std::string_view type = str_member(doc, "type");
  if (type == "assistant") {
    dom::array content;
    if (doc["message"]["content"].get_array().get(content) != simdjson::SUCCESS) return;
    if (im.goal) {
      // Stops at the first non-blank text block: a message with three of them still counts as one
      // turn.
      for (dom::element block : content) {
        if (!block.is_object() || str_member(block, "type") != "text") continue;
        if (!text::is_blank(str_member(block, "text"))) {
          ++facts_.goal_turns;
          im.live.set_goal_live(im.key, *im.goal, facts_.goal_turns);
          break;
        }
      }
    }
    for (dom::element block : content) {
      if (!block.is_object() || str_member(block, "type") != "tool_use") continue;
      std::string name(str_member(block, "name"));
      dom::element input;
      bool has_input = block["input"].get(input) == simdjson::SUCCESS && input.is_object();
      auto get = [&](const char* member) -> std::string {
        return has_input ? std::string(str_member(input, member)) : std::string();
      };
      // Must come before the push below, which moves the name away.
      std::string target = tool_target(name, get);
      if (name == "Task" || name == "Agent") {
        // A call without a subagent_type is still listed as a tool call, just not as a delegation.
        std::string sub = get("subagent_type");
        if (!sub.empty()) im.delegations.push_back({sub, has_input && true_member(input, "run_in_background")});
      }
      im.calls.push_back({std::move(name), std::move(target)});
    }
    return;
  }
  if (type == "user") {
    if (!im.goal) return;
    auto feedback = [&](std::string_view t) {
      if (t.substr(0, GOAL_FEEDBACK_PREFIX.size()) != GOAL_FEEDBACK_PREFIX) return;
      // "Stop hook feedback: [check]: tests fail" gives "tests fail"; without "]:" the whole text
      // is kept, prefix included.
      std::size_t mark = t.find("]:");
      std::string reason = mark == std::string_view::npos ? std::string(t) : text::trim(t.substr(mark + 2));
      im.live.set_goal_live(im.key, *im.goal, std::nullopt, text::head(reason, GOAL_REASON_CHARS));
    };
    // The content may be a plain string or an array of blocks; both forms are checked.
    dom::element content;
    if (doc["message"]["content"].get(content) != simdjson::SUCCESS) return;
    std::string_view s;
    if (content.get_string().get(s) == simdjson::SUCCESS) {
      feedback(s);
      return;
    }
    dom::array blocks;
    if (content.get_array().get(blocks) != simdjson::SUCCESS) return;
    for (dom::element block : blocks) {
      if (block.is_object() && str_member(block, "type") == "text") feedback(str_member(block, "text"));
    }
    return;
  }
  if (type == "result") {
    facts_.saw_result = true;
    facts_.result = std::string(str_member(doc, "result"));
    facts_.cost = number_member(doc, "total_cost_usd");
    facts_.result_sid = std::string(str_member(doc, "session_id"));
    std::string_view subtype = str_member(doc, "subtype");
    // An absent subtype is no failure by itself, but any other than "success" is one even when
    // is_error is false.
    facts_.failed = true_member(doc, "is_error") || (!subtype.empty() && subtype != "success");
  }
}

}  // namespace mossdeck::engine
