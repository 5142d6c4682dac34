#include "usage/transcript.hpp"

#include "foundation/text.hpp"
#include "usage/kst.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace mossdeck::usage {

namespace {

namespace dom = simdjson::dom;

//! Bytes read from a file at a time; lines up to this length need no other memory.
constexpr std::size_t kChunk = 256 * 1024;
//! Lines longer than this are read one at a time across all threads, so that a few
//! huge records (pasted images, giant tool output) cannot multiply the peak memory.
constexpr std::size_t kBigLine = 8 * 1024 * 1024;
//! A line longer than this is not held: it is read past and counts nothing, like an
//! unparsable one (the session readers keep the same bound).
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
//! Buffers beyond this size are given back after the file that needed them.
constexpr std::size_t kKeepParserCapacity = 4 * 1024 * 1024;

// Held while one thread reads a line longer than kBigLine.
std::mutex& big_line_gate() {
  static std::mutex gate;
  return gate;
}

//! One assistant record's usage waiting for the end of the file, where duplicates of a
//! response have been settled.
struct Contribution {
  std::uint32_t day;  //!< index into the day list
  ModelKey key;
  bool side;
  Tokens tokens;
};

std::int64_t count_of(dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64: return e.get_int64().value_unsafe();
    case dom::element_type::UINT64: {
      std::uint64_t v = e.get_uint64().value_unsafe();
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(v);
    }
    case dom::element_type::DOUBLE: {
      double d = e.get_double().value_unsafe();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    case dom::element_type::BOOL: return e.get_bool().value_unsafe() ? 1 : 0;
    case dom::element_type::ARRAY:
    case dom::element_type::OBJECT:
    case dom::element_type::STRING:
    case dom::element_type::NULL_VALUE: return 0;
  }
  return 0;
}

Tokens tokens_of(dom::object usage) {
  Tokens t;
  // Iterated rather than looked up, so that a repeated member counts with its last value.
  for (dom::key_value_pair kv : usage) {
    if (kv.key == "input_tokens") t.in = count_of(kv.value);
    else if (kv.key == "output_tokens") t.out = count_of(kv.value);
    else if (kv.key == "cache_read_input_tokens") t.cr = count_of(kv.value);
    else if (kv.key == "cache_creation_input_tokens") t.cw = count_of(kv.value);
  }
  return t;
}

std::string_view string_or_empty(std::optional<dom::element> e) {
  if (!e) return {};
  std::string_view s;
  return e->get_string().get(s) ? std::string_view() : s;
}

}  // namespace

struct TranscriptParser::Impl {
  dom::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;  //!< usable bytes of `buf`; SIMDJSON_PADDING more are allocated
  std::unique_lock<std::mutex> big;  //!< held while `buf` is larger than kBigLine

  // State of the pass over one transcript.
  std::vector<std::pair<std::string, DaySlot>> days;
  std::size_t last_day = 0;
  std::vector<Contribution> contributions;
  std::unordered_map<std::string, std::size_t> by_response;  //!< (message.id, requestId) -> contribution
  std::string key;
  std::vector<Delegation> delegations;

  Impl() { reserve(kChunk); }

  void reserve(std::size_t n) {
    std::unique_ptr<char[]> b(new char[n + simdjson::SIMDJSON_PADDING]);
    if (buf) std::memcpy(b.get(), buf.get(), std::min(cap, n));
    buf = std::move(b);
    cap = n;
  }

  void begin() {
    days.clear();
    delegations.clear();
    last_day = 0;
    contributions.clear();
    by_response.clear();
  }

  std::uint32_t day_index(std::string_view day) {
    if (last_day < days.size() && days[last_day].first == day) return static_cast<std::uint32_t>(last_day);
    for (std::size_t i = 0; i < days.size(); ++i)
      if (days[i].first == day) return static_cast<std::uint32_t>(last_day = i);
    days.emplace_back(std::string(day), DaySlot{});
    return static_cast<std::uint32_t>(last_day = days.size() - 1);
  }

  // One line; `p[len + SIMDJSON_PADDING]` must be readable.
  void line(const char* p, std::size_t len) {
    dom::element root;
    auto err = parser.parse(p, len, false).get(root);
    if (err) {
      // Undecodable bytes are dropped and the rest is read; anything else is skipped.
      if (simdjson::validate_utf8(p, len)) return;
      simdjson::padded_string cleaned(text::valid_utf8(std::string_view(p, len)));
      if (parser.parse(cleaned).get(root)) return;
      record(root);
      return;
    }
    record(root);
  }

  void record(dom::element root) {
    dom::object obj;
    if (root.get_object().get(obj)) return;
    std::optional<dom::element> type, timestamp, message, request_id, cwd;
    bool sidechain = false;
    for (dom::key_value_pair kv : obj) {
      const std::string_view k = kv.key;
      if (k == "type") type = kv.value;
      else if (k == "timestamp") timestamp = kv.value;
      else if (k == "message") message = kv.value;
      else if (k == "requestId") request_id = kv.value;
      else if (k == "cwd") cwd = kv.value;
      else if (k == "isSidechain") sidechain = kv.value.is_bool() && kv.value.get_bool().value_unsafe();
    }
    const std::string_view kind = string_or_empty(type);
    const bool assistant = kind == "assistant";
    if (!assistant && kind != "user") return;

    // A record without a day counts nowhere in usage, but its delegations still count.
    const std::string_view ts = string_or_empty(timestamp);
    DaySlot* slot = nullptr;
    std::uint32_t day = 0;
    if (!ts.empty()) {
      day = day_index(kst_day(ts));
      slot = &days[day].second;
      ++slot->msgs;
    }
    if (!assistant) return;

    std::optional<dom::element> content, usage, model, id;
    dom::object msg;
    if (message && !message->get_object().get(msg)) {
      for (dom::key_value_pair kv : msg) {
        const std::string_view k = kv.key;
        if (k == "content") content = kv.value;
        else if (k == "usage") usage = kv.value;
        else if (k == "model") model = kv.value;
        else if (k == "id") id = kv.value;
      }
    }
    dom::array blocks;
    if (content && !content->get_array().get(blocks)) {
      for (dom::element b : blocks) {
        dom::object block;
        if (b.get_object().get(block)) continue;
        std::optional<dom::element> block_type, tool_name, input;
        for (dom::key_value_pair kv : block) {
          const std::string_view k = kv.key;
          if (k == "type") block_type = kv.value;
          else if (k == "name") tool_name = kv.value;
          else if (k == "input") input = kv.value;
        }
        if (string_or_empty(block_type) != "tool_use") continue;
        if (slot) ++slot->tools;
        if (string_or_empty(tool_name) == kDelegationTool) delegation(input, ts, string_or_empty(cwd));
      }
    }
    dom::object u;
    if (!slot || !usage || usage->get_object().get(u)) return;
    Contribution c{day, model_key(string_or_empty(model)), sidechain, tokens_of(u)};
    const std::string_view msg_id = string_or_empty(id), req_id = string_or_empty(request_id);
    if (msg_id.empty() || req_id.empty()) {
      contributions.push_back(c);
      return;
    }
    key.assign(msg_id);
    key.push_back('\0');
    key.append(req_id);
    auto [it, fresh] = by_response.try_emplace(key, contributions.size());
    if (fresh) contributions.push_back(c);
    else contributions[it->second] = c;  // the last record of a response wins
  }

  // One "Agent" block: its `input.subagent_type`, when non-empty, counts on the record's day.
  void delegation(const std::optional<dom::element>& input, std::string_view ts, std::string_view cwd) {
    dom::object in;
    if (!input || input->get_object().get(in)) return;
    std::optional<dom::element> agent;
    for (dom::key_value_pair kv : in)
      if (kv.key == "subagent_type") agent = kv.value;
    const std::string_view name = string_or_empty(agent);
    if (name.empty()) return;
    const std::string day = ts.empty() ? std::string() : kst_day(ts);
    auto it = std::find_if(delegations.begin(), delegations.end(),
                           [&](const Delegation& d) { return d.day == day && d.name == name; });
    if (it == delegations.end()) {
      delegations.push_back(Delegation{day, std::string(name), 0, std::string(ts), {}});
      it = delegations.end() - 1;
    } else if (ts < it->first) {
      it->first = std::string(ts);
    }
    ++it->count;
    if (!cwd.empty() && std::find(it->cwds.begin(), it->cwds.end(), cwd) == it->cwds.end())
      it->cwds.emplace_back(cwd);
  }

  ParsedTranscript finish() {
    for (const Contribution& c : contributions) {
      DaySlot& s = days[c.day].second;
      s.tokens += c.tokens;
      s.models[static_cast<std::size_t>(c.key)] += c.tokens;
      s.models_seen |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(c.key));
      (c.side ? s.side : s.main) += c.tokens.total();
    }
    ParsedTranscript t;
    t.days = std::move(days);
    days = {};
    t.delegations = std::move(delegations);
    delegations = {};
    std::sort(t.days.begin(), t.days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  }

  // Every complete line of buf[0, have); returns where the unfinished tail starts.
  std::size_t lines(std::size_t have, bool at_eof) {
    const char* b = buf.get();
    std::size_t at = 0;
    while (at < have) {
      const char* nl = static_cast<const char*>(std::memchr(b + at, '\n', have - at));
      if (!nl && !at_eof) break;
      const std::size_t end = nl ? static_cast<std::size_t>(nl - b) : have;
      if (end > at) line(b + at, end - at);
      at = end + 1;
    }
    return std::min(at, have);
  }

  void shrink() {
    if (cap > kChunk) {
      buf.reset();
      reserve(kChunk);
    }
    if (big.owns_lock()) big.unlock();
    if (parser.capacity() > kKeepParserCapacity) parser = dom::parser();
  }

  ParsedTranscript parse_fd(int fd, std::int64_t size) {
    begin();
    std::uint64_t left = size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(size);
    std::size_t have = 0;   // bytes in buf
    bool skipping = false;  // inside a line too long to hold: drop bytes up to its end
    for (;;) {
      if (have == cap) {
        // A full buffer without a line end: the line needs more room, up to the limit.
        if (cap > kMaxLine) {
          skipping = true;
          have = 0;
          shrink();  // what was held of it goes back while the rest is read past
        } else {
          const std::size_t grown = std::min(cap * 2, kMaxLine + 1);
          if (grown > kBigLine && !big.owns_lock()) big = std::unique_lock<std::mutex>(big_line_gate());
          reserve(grown);
        }
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - have, left));
      const ssize_t r = want == 0 ? 0 : ::read(fd, buf.get() + have, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;  // a read failure ends the pass; an unfinished line is dropped
      left -= static_cast<std::uint64_t>(r);
      const bool eof = r == 0 || left == 0;
      have += static_cast<std::size_t>(r);
      if (skipping) {
        const char* nl = static_cast<const char*>(std::memchr(buf.get(), '\n', have));
        if (!nl) {
          have = 0;
          if (eof) break;
          continue;
        }
        skipping = false;
        drop_front(static_cast<std::size_t>(nl - buf.get()) + 1, have);
      }
      const std::size_t used = lines(have, eof);
      if (eof) break;
      drop_front(used, have);
      if (cap > kChunk && have < kChunk / 2) {
        // The long line is done: give its memory back before going on.
        std::unique_ptr<char[]> small(new char[kChunk + simdjson::SIMDJSON_PADDING]);
        std::memcpy(small.get(), buf.get(), have);
        buf = std::move(small);
        cap = kChunk;
        if (big.owns_lock()) big.unlock();
      }
    }
    shrink();
    return finish();
  }

  // Removes the first `n` of the `have` bytes of buf.
  void drop_front(std::size_t n, std::size_t& have) {
    std::memmove(buf.get(), buf.get() + n, have - n);
    have -= n;
  }
};

const DaySlot* ParsedTranscript::day(std::string_view date) const {
  auto it = std::lower_bound(days.begin(), days.end(), date,
                             [](const auto& d, std::string_view v) { return d.first < v; });
  return it != days.end() && it->first == date ? &it->second : nullptr;
}

TranscriptParser::TranscriptParser() : impl_(std::make_unique<Impl>()) {}
TranscriptParser::~TranscriptParser() = default;

std::optional<ParsedTranscript> TranscriptParser::parse_file(const fs::path& file, std::int64_t size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ParsedTranscript t = impl_->parse_fd(fd, size);
  ::close(fd);
  return t;
}

ParsedTranscript TranscriptParser::parse_bytes(std::string_view bytes) {
  Impl& m = *impl_;
  m.begin();
  // Copied so that every line has readable padding behind it.
  std::string copy(bytes);
  copy.append(simdjson::SIMDJSON_PADDING, ' ');
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t nl = copy.find('\n', at);
    if (nl == std::string::npos || nl > bytes.size()) nl = bytes.size();
    if (nl > at && nl - at <= kMaxLine) m.line(copy.data() + at, nl - at);
    at = nl + 1;
  }
  return m.finish();
}

void name_transcript(ParsedTranscript& t, std::string_view p) {
  const std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  const std::size_t up = dir.rfind('/');
  t.project = std::string(up == std::string_view::npos ? dir : dir.substr(up + 1));
  constexpr std::string_view kExt = ".jsonl";
  if (text::ends_with(name, kExt)) name.remove_suffix(kExt.size());
  t.id = std::string(name);
}

ParsedTranscript parse_usage_file(const fs::path& file) {
  TranscriptParser parser;
  ParsedTranscript t = parser.parse_file(file).value_or(ParsedTranscript{});
  name_transcript(t, file.native());
  return t;
}

}  // namespace mossdeck::usage
