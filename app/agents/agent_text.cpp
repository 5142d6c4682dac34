/*
 * Turns display names into file slugs and model answers into agent file text. A name passes
 * through base_slug and then free_slug, which asks the caller's predicate whether a candidate is
 * taken. Answers lose their code fence first, because the front-matter steps look for `---` at the
 * very start. The functions keep no state and touch no files.
 */
#include "agents/agent_text.hpp"

#include "agents/catalogue.hpp"
#include "foundation/text.hpp"

#include <algorithm>
#include <map>

namespace mossdeck::agents {

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::string_view FM_OPEN = "---";
constexpr std::string_view FM_CLOSE = "\n---";
//! Room a suffix (`-` and one letter) takes.
constexpr std::size_t SUFFIX_CHARS = 2;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool key_start(char c) { return ascii_letter(c) || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '-'; }

std::string strip_line_breaks(std::string_view s) {
  std::size_t b = s.find_first_not_of("\r\n");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of("\r\n");
  return std::string(s.substr(b, e - b + 1));
}

//! The key a front-matter line starts with (letter or underscore, word characters or
//! hyphens, optional blanks, a colon), or "".
std::string line_key(const std::string& line) {
  // Only a key in the first column counts: "name : x" gives "name", while an indented "  name: x"
  // gives "", so nested lines are never mistaken for a top-level key.
  if (line.empty() || !key_start(line[0])) return "";
  std::size_t i = 1;
  while (i < line.size() && key_char(line[i])) ++i;
  std::size_t k = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':' ? line.substr(0, k) : "";
}

std::string update_line(const std::pair<std::string, std::string>& u) { return u.first + ": " + u.second; }

}  // namespace

bool valid_slug(const std::string& slug) { return safe_slug(slug) && text::length(slug) <= MAX_SLUG_CHARS; }

std::string base_slug(const std::string& display) {
  std::string low = text::lower(display), out;
  bool gap = false;
  for (char c : low) {
    if (c >= 'a' && c <= 'z') {
      // A hyphen is written only once another letter follows, so none leads, trails or repeats:
      // "My  Bot 2" becomes "my-bot". Bytes of non-ASCII letters count as gaps too.
      if (gap && !out.empty()) out.push_back('-');
      out.push_back(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  // The cut at 126 leaves room for "-a" within 128. It can fall right after a hyphen, which the
  // next loop removes, so that a suffix does not produce a double hyphen.
  if (out.size() > MAX_SLUG_CHARS - SUFFIX_CHARS) out.resize(MAX_SLUG_CHARS - SUFFIX_CHARS);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? FALLBACK_SLUG : out;
}

std::optional<std::string> free_slug(const std::string& base, const std::function<bool(const std::string&)>& taken) {
  if (!taken(base)) return base;
  for (char c = FIRST_SUFFIX; c <= LAST_SUFFIX; ++c) {
    std::string s = base + "-" + c;
    if (!taken(s)) return s;
  }
  return std::nullopt;
}

std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// "```json\n{}\n```" becomes "{}". The closing fence is optional, so a truncated answer still
// loses its opening line; trailing white space goes only together with a closing fence.
std::string strip_fence(const std::string& s, bool break_required) {
  if (!text::starts_with(s, FENCE)) return s;
  std::size_t i = FENCE.size();
  while (i < s.size() && ascii_letter(s[i])) ++i;
  std::string out;
  if (i < s.size() && s[i] == '\n')
    out = s.substr(i + 1);
  else if (!break_required)
    out = s.substr(i);
  else
    return s;
  std::string tail = text::rtrim(out);
  if (text::ends_with(tail, std::string("\n") + std::string(FENCE))) out = tail.substr(0, tail.size() - FENCE.size() - 1);
  return out;
}

SplitMd split_md(const std::string& answer) {
  Agent a = parse_agent_text("", strip_fence(text::trim(answer), true));
  return SplitMd{unquote(a.description), text::trim(a.tools), text::trim(a.body)};
}

std::string clean_card_answer(const std::string& answer) {
  std::string s = text::trim(strip_fence(text::trim(answer), false));
  if (!text::starts_with(s, FM_OPEN)) {
    std::size_t at = s.find(FM_CLOSE);
    // The match begins at the line break, so one character is skipped to make the result start
    // with `---` itself.
    if (at != std::string::npos) s = text::trim(std::string_view(s).substr(at + 1));
  }
  return s;
}

std::string patch_frontmatter(const std::string& text, const FrontUpdates& updates) {
  if (updates.empty()) return text;
  // The search starts right after the opening marker, so an empty block "---\n---" is recognised
  // with its closing line at offset 3.
  std::size_t end = text::starts_with(text, FM_OPEN) ? text.find(FM_CLOSE, FM_OPEN.size()) : std::string::npos;
  if (end == std::string::npos) {
    std::string out = "---\n";
    for (const auto& u : updates) out += update_line(u) + "\n";
    std::size_t body = text.find_first_not_of("\r\n");
    return out + "---\n\n" + (body == std::string::npos ? "" : text.substr(body));
  }
  std::string head = strip_line_breaks(std::string_view(text).substr(FM_OPEN.size(), end - FM_OPEN.size()));
  std::vector<std::string> lines = head.empty() ? std::vector<std::string>{} : text::split(head, '\n');
  std::map<std::string, bool> used;
  for (auto& line : lines) {
    std::string key = line_key(line);
    if (key.empty()) continue;
    auto u = std::find_if(updates.begin(), updates.end(), [&](const auto& p) { return p.first == key; });
    if (u == updates.end()) continue;
    // Every line with an updated key is rewritten, so a repeated key cannot keep an old value
    // further down.
    line = update_line(*u);
    used[key] = true;
  }
  for (const auto& u : updates)
    if (!used[u.first]) lines.push_back(update_line(u));
  std::string out = "---\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  // `end` points at the line break before the closing `---`, so the appended rest supplies that
  // break, the marker and the body unchanged.
  return out + text.substr(end);
}

// Values go in verbatim and unescaped, so a line break in a front-matter field would start a new
// line of the block; one_line exists to remove them beforehand.
std::string build_agent_md(const AgentFields& f) {
  std::vector<std::string> lines{"---", "name: " + f.slug, "label: \"" + f.label + "\"",
                                 "description: " + f.description};
  if (!f.tools.empty()) lines.push_back("tools: " + f.tools);
  lines.push_back("model: " + f.model);
  lines.push_back("deskcolor: \"" + f.color + "\"");
  if (f.shape != DEFAULT_SHAPE) lines.push_back("shape: " + f.shape);
  for (const char* l : {"console_created: true", "---", ""}) lines.emplace_back(l);
  lines.push_back(f.body);
  // Lines are joined by breaks without one at the end, so this empty last element is what produces
  // the final line break.
  lines.emplace_back("");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace mossdeck::agents
