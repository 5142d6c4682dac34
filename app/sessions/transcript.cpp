#include "sessions/transcript.hpp"

#include "foundation/text.hpp"
#include "sessions/records.hpp"
#include "sessions/scan.hpp"

#include <array>
#include <cmath>
#include <map>

namespace mossdeck::sessions {

namespace {

//! Share of the context window one token is: every model is taken to have 200,000.
constexpr double CONTEXT_TOKENS_PER_PERCENT = 2000.0;

const Json& empty_object() {
  static const Json e = Json::object();
  return e;
}

long long count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

//! Text between the first `<tool-use-id>` and its closing tag, trimmed.
std::string notification_tool_use_id(const std::string& text) {
  static const std::string open = "<tool-use-id>", close = "</tool-use-id>";
  auto a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  auto b = text.find(close, a);
  if (b == std::string::npos) return "";
  return text::trim(std::string_view(text).substr(a, b - a));
}

}  // namespace

Json parse_record(std::string_view line) {
  if (scan::blank_line(line)) return Json(Json::value_t::discarded);
  std::string scratch;
  const std::string_view clean = scan::valid_view(line, scratch);
  Json v = Json::parse(clean.begin(), clean.end(), nullptr, false);
  if (!v.is_object()) return Json(Json::value_t::discarded);
  return v;
}

const Json& message_of(const Json& record) {
  auto it = record.find("message");
  if (it == record.end() || !it->is_object()) return empty_object();
  return *it;
}

std::string extract_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& b : content) {
    const std::string* piece = nullptr;
    if (b.is_string()) {
      piece = b.get_ptr<const std::string*>();
    } else if (b.is_object() && b.value("type", Json()) == "text") {
      auto t = b.find("text");
      if (t != b.end() && t->is_string()) piece = t->get_ptr<const std::string*>();
    }
    if (!piece) continue;
    if (!first) out += ' ';
    out += *piece;
    first = false;
  }
  return out;
}

std::string clean_title_text(const std::string& t) {
  std::string s = t;
  auto r = s.find(RULES_END);
  if (r != std::string::npos) s = s.substr(r + std::string(RULES_END).size());
  auto a = s.find(ATTACH_START);
  if (a != std::string::npos) s = s.substr(0, a);
  return text::collapse_space(s);
}

Peek peek_session(const fs::path& file, std::size_t max_line) {
  Peek p;
  scan::LineReader in(file, max_line, false);
  bool have_preview = false;
  std::string_view line;
  while (in.next(line)) {
    ++p.lines;
    if (p.lines > PEEK_LINES || in.too_long()) break;
    // Once the title, model and folder are known only the side flag is open; the CLI
    // writes compact JSON, so a line that says `"isSidechain":false` needs no parse.
    if (have_preview && !p.model.empty() && !p.cwd.empty() &&
        (p.side || scan::contains(line, "\"isSidechain\":false")))
      continue;
    Json rec = parse_record(line);
    if (rec.is_discarded()) continue;
    if (rec.value("isSidechain", Json(false)) == Json(true)) p.side = true;
    if (p.cwd.empty()) {
      auto c = rec.find("cwd");
      if (c != rec.end() && c->is_string()) p.cwd = c->get<std::string>();
    }
    const Json& msg = message_of(rec);
    if (p.model.empty()) {
      auto m = msg.find("model");
      if (m != msg.end() && m->is_string()) p.model = m->get<std::string>();
    }
    if (!have_preview && rec.value("type", Json()) == "user") {
      std::string t = extract_text(msg.value("content", Json()));
      std::string title = text::head(clean_title_text(text::head(t, PEEK_TEXT_CHARS)), TITLE_CHARS);
      if (!title.empty()) {
        p.preview = title;
        have_preview = true;
      }
    }
  }
  return p;
}

Message skipped_line_message(std::uint64_t bytes) {
  return {"assistant", SKIPPED_LINE_TEXT + std::to_string(bytes) + SKIPPED_LINE_UNIT, false, ""};
}

namespace {

//! What a conversation read so far knows: the messages, and the sub-agent attribution
//! that later lines depend on.
struct Conversation {
  std::vector<Message> out;
  std::string current;                         //!< the sub-agent delegated to last
  std::map<std::string, std::string> by_call;  //!< delegating call id → sub-agent

  //! A delegation to `agent` by the call `id` ("" when it has none).
  void delegate(const std::string& id, const std::string& agent) {
    current = agent;
    if (!id.empty()) by_call[id] = agent;
  }
  //! The message of a record, once its delegations are taken.
  void add(const std::string& type, std::string t, bool side) {
    if (text::is_blank(t)) return;
    std::string sub;
    if (side) {
      sub = current;
    } else if (t.find(TASK_NOTIFICATION) != std::string::npos) {
      auto it = by_call.find(notification_tool_use_id(t));
      if (it != by_call.end()) sub = it->second;
    }
    out.push_back({type, std::move(t), side, std::move(sub)});
  }
};

//! One parsed record of a conversation.
void read_record(const Json& rec, Conversation& c) {
  std::string type = text::str(rec, "type");
  if (type != "user" && type != "assistant") return;
  bool side = rec.value("isSidechain", Json(false)) == Json(true);
  const Json& msg = message_of(rec);
  auto content_it = msg.find("content");
  const Json& content = content_it != msg.end() ? *content_it : empty_object();
  if (!side && type == "assistant" && content.is_array()) {
    for (const auto& b : content) {
      if (!b.is_object() || b.value("type", Json()) != "tool_use") continue;
      std::string name = text::str(b, "name");
      if (name != "Task" && name != "Agent") continue;
      auto input = b.find("input");
      if (input == b.end() || !input->is_object()) continue;
      std::string agent = text::str(*input, "subagent_type");
      if (agent.empty()) continue;
      c.delegate(text::str(b, "id"), agent);
    }
  }
  c.add(type, content_it != msg.end() ? extract_text(content) : std::string(), side);
}

//! read_record over a simdjson tree; false (and nothing changed) when the plain reading
//! must decide.
bool read_tree(const records::dom::element& root, Conversation& c) {
  using records::Element;
  using records::is_text;
  using records::members;
  std::array<Element, 3> rec;  // type, isSidechain, message
  if (!members(root, std::array<std::string_view, 3>{"type", "isSidechain", "message"}, rec)) return true;
  const bool assistant = is_text(rec[0], "assistant");
  if (!assistant && !is_text(rec[0], "user")) return true;
  bool side = false;
  if (rec[1] && rec[1]->get_bool().get(side)) side = false;
  std::array<Element, 1> msg;  // content
  if (rec[2]) members(*rec[2], std::array<std::string_view, 1>{"content"}, msg);
  const Element& content = msg[0];
  records::dom::array blocks;
  const bool listed = content && !content->get_array().get(blocks);
  std::vector<std::pair<std::string, std::string>> calls;  // (id, sub-agent), taken only once all are read
  if (!side && assistant && listed) {
    for (records::dom::element b : blocks) {
      std::array<Element, 4> m;  // type, name, input, id
      if (!members(b, std::array<std::string_view, 4>{"type", "name", "input", "id"}, m) || !is_text(m[0], "tool_use"))
        continue;
      if (!is_text(m[1], "Task") && !is_text(m[1], "Agent")) continue;
      std::array<Element, 1> in;  // subagent_type
      if (!m[2] || !members(*m[2], std::array<std::string_view, 1>{"subagent_type"}, in)) continue;
      std::string agent, id;
      if (!records::text_of(in[0], agent)) return false;
      if (agent.empty()) continue;
      if (!records::text_of(m[3], id)) return false;
      calls.emplace_back(std::move(id), std::move(agent));
    }
  }
  // The text as extract_text gives it.
  std::string t;
  std::string_view piece;
  if (content && !content->get_string().get(piece)) {
    t.assign(piece);
  } else if (listed) {
    bool first = true;
    for (records::dom::element b : blocks) {
      if (b.get_string().get(piece)) {
        std::array<Element, 2> m;  // type, text
        if (!members(b, std::array<std::string_view, 2>{"type", "text"}, m) || !is_text(m[0], "text") || !m[1] ||
            m[1]->get_string().get(piece))
          continue;
      }
      if (!first) t += ' ';
      t.append(piece);
      first = false;
    }
  }
  for (const auto& [id, agent] : calls) c.delegate(id, agent);
  c.add(assistant ? "assistant" : "user", std::move(t), side);
  return true;
}

}  // namespace

std::vector<Message> read_session_file(const fs::path& file, std::size_t max_line) {
  Conversation c;
  scan::LineReader in(file, max_line);
  // Reused for every line: it keeps one padded copy of the longest line read so far.
  records::dom::parser parser;
  std::string_view line;
  while (in.next(line)) {
    if (in.too_long()) {
      c.out.push_back(skipped_line_message(in.long_line_bytes()));
      continue;
    }
    records::dom::element root;
    // simdjson refuses a few lines that Json reads (undecodable bytes, which are dropped
    // first, very large numbers, deep nesting, a byte-order mark): those take the plain way.
    if (!parser.parse(line.data(), line.size()).get(root) && read_tree(root, c)) continue;
    Json rec = parse_record(line);
    if (!rec.is_discarded()) read_record(rec, c);
  }
  return std::move(c.out);
}

int session_ctx_pct(const fs::path& file, std::size_t max_line) {
  scan::LineReader in(file, max_line);
  long long last = 0;
  std::string_view line;
  while (in.next(line)) {
    if (in.too_long() || !scan::contains(line, "\"usage\"")) continue;
    Json rec = parse_record(line);
    if (rec.is_discarded() || rec.value("type", Json()) != "assistant") continue;
    const Json& msg = message_of(rec);
    auto u = msg.find("usage");
    if (u == msg.end() || !u->is_object()) continue;
    long long sum = count(*u, "input_tokens") + count(*u, "cache_read_input_tokens") +
                    count(*u, "cache_creation_input_tokens");
    if (sum != 0) last = sum;
  }
  // nearbyint rounds halves to the even integer in the default rounding mode.
  return static_cast<int>(std::nearbyint(static_cast<double>(last) / CONTEXT_TOKENS_PER_PERCENT));
}

}  // namespace mossdeck::sessions
