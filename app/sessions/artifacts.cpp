#include "sessions/artifacts.hpp"

#include "foundation/pattern.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "sessions/scan.hpp"
#include "sessions/records.hpp"
#include "sessions/transcript.hpp"

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <set>

namespace mossdeck::sessions {

namespace {

namespace dom = simdjson::dom;
using records::Element;
using records::is_text;
using records::members;
using records::text_of;

#define ART_EXTS "(?:html|htm|pdf|png|jpg|jpeg|gif|webp|svg|csv|tsv|xlsx|xls|md|txt|json)"

const Pattern& loose_re() {
  static const Pattern p(R"([\w./\-]+\.)" ART_EXTS, true);
  return p;
}
const Pattern& link_re() {
  static const Pattern p(R"(`\s*([^`\n]+?\.)" ART_EXTS R"()\s*`|\]\(\s*([^()\n]+?\.)" ART_EXTS R"()\s*\))", true);
  return p;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

//! True when `p` lies strictly inside `root` (both canonical).
bool strictly_inside(const fs::path& p, const fs::path& root) {
  if (!root.is_absolute()) return false;  // an empty or relative root would let anything in
  auto r = root.begin(), re = root.end();
  auto i = p.begin(), ie = p.end();
  for (; r != re; ++r, ++i)
    if (i == ie || *i != *r) return false;
  return i != ie;
}

//! `p` with links resolved when it names an existing regular file.
std::optional<fs::path> existing_file(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(c, ec)) return std::nullopt;
  return c;
}

fs::path canonical_dir(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

std::vector<fs::path> subdirs(const fs::path& d) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

//! The text of a tool result's content: a text, or its "text" blocks joined by a blank.
std::string result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& b : content) {
    if (!b.is_object() || b.value("type", Json()) != "text") continue;
    if (!first) out += ' ';
    out += text::str(b, "text");
    first = false;
  }
  return out;
}

const Json& blocks_of(const Json& rec) {
  static const Json none = Json::array();
  const Json& m = message_of(rec);
  auto c = m.find("content");
  return c != m.end() && c->is_array() ? *c : none;
}

//! Bytes of the main transcript below which it is read as one slice.
constexpr std::size_t SLICE_BYTES = 256 * 1024;
//! Slices per thread, so that a slice of bulky lines does not hold up the others.
constexpr std::size_t SLICES_PER_THREAD = 4;

//! Calls `fn` on every line of `text`, split as std::getline splits a file.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

//! Where `n` slices of `text` begin, each at the start of a line, and the end.
std::vector<std::size_t> slice_bounds(std::string_view text, std::size_t n) {
  std::vector<std::size_t> b{0};
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t at = std::max(b.back(), text.size() * i / n);
    const void* nl = at < text.size() ? std::memchr(text.data() + at, '\n', text.size() - at) : nullptr;
    b.push_back(nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size());
  }
  b.push_back(text.size());
  return b;
}

//! True when a tool result's text is short enough to be searched for mentions.
bool searchable_result(const std::string& t) {
  if (t.size() <= DELEGATION_RESULT_CHARS) return true;  // never more characters than bytes
  if (t.size() > DELEGATION_RESULT_CHARS * 4) return false;  // never fewer than a quarter
  return text::length(t) <= DELEGATION_RESULT_CHARS;
}

//! What the lines of one slice of transcript say about artifacts, in file order.
struct Facts {
  //! A delegation (`result` false) or a short tool result (`result` true), in order.
  struct Step {
    bool result = false;
    std::string id;    //!< the delegating call's id, or the id the result answers
    std::string body;  //!< the result's text
  };
  std::vector<std::string> written;    //!< files of file-tool calls
  std::vector<std::string> mentioned;  //!< paths named in assistant texts
  std::vector<Step> steps;
};

//! Adds what one parsed record says (see read_line).
void read_record(const Json& rec, bool tool_use, bool shown, Facts& f) {
  const Json& blocks = blocks_of(rec);
  if (tool_use) {
    for (const auto& b : blocks) {
      if (!b.is_object() || b.value("type", Json()) != "tool_use") continue;
      std::string n = text::str(b, "name");
      if (n != "Write" && n != "Edit" && n != "MultiEdit" && n != "NotebookEdit") continue;
      auto in = b.find("input");
      if (in == b.end() || !in->is_object()) continue;
      std::string fp = text::str(*in, "file_path");
      if (fp.empty()) fp = text::str(*in, "notebook_path");
      if (!fp.empty()) f.written.push_back(fp);
    }
  }
  if (!shown) return;
  const bool assistant = message_of(rec).value("role", Json()) == "assistant";
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    std::string type = text::str(b, "type");
    if (type == "tool_use") {
      std::string n = text::str(b, "name");
      if ((n == "Task" || n == "Agent") && b.contains("id")) f.steps.push_back({false, text::str(b, "id"), ""});
    } else if (type == "text" && assistant) {
      for (auto& m : mentioned_paths(text::str(b, "text"))) f.mentioned.push_back(std::move(m));
    } else if (type == "tool_result") {
      std::string t = result_text(b.value("content", Json()));
      if (searchable_result(t)) f.steps.push_back({true, text::str(b, "tool_use_id"), std::move(t)});
    }
  }
}

// The same reading over simdjson's tree, an order of magnitude faster than building a
// Json. A member that occurs twice counts with its last value, as Json keeps it. Where
// the two could differ (a number written out as text), the fast reading gives up and
// the line is read the plain way.

//! A tool result's content as result_text gives it; false when the plain reading decides.
bool result_text_of(const Element& content, std::string& out) {
  out.clear();
  if (!content) return true;
  if (content->is_string()) return text_of(content, out);
  dom::array items;
  if (content->get_array().get(items)) return true;
  bool first = true;
  for (dom::element item : items) {
    std::array<Element, 2> m;
    if (!members(item, std::array<std::string_view, 2>{"type", "text"}, m) || !is_text(m[0], "text")) continue;
    std::string piece;
    if (!text_of(m[1], piece)) return false;
    if (!first) out += ' ';
    out += piece;
    first = false;
  }
  return true;
}

//! read_record over a simdjson tree; false (and nothing added) when the plain reading
//! must decide.
bool read_tree(const dom::element& root, bool tool_use, bool shown, Facts& f) {
  std::array<Element, 1> rec;
  if (!members(root, std::array<std::string_view, 1>{"message"}, rec)) return true;  // not an object: nothing
  std::array<Element, 2> msg;  // content, role
  dom::array blocks;
  const bool have_blocks = rec[0] && members(*rec[0], std::array<std::string_view, 2>{"content", "role"}, msg) &&
                           msg[0] && !msg[0]->get_array().get(blocks);
  Facts add;
  if (have_blocks && tool_use) {
    for (dom::element b : blocks) {
      std::array<Element, 3> m;  // type, name, input
      if (!members(b, std::array<std::string_view, 3>{"type", "name", "input"}, m) || !is_text(m[0], "tool_use")) continue;
      if (!is_text(m[1], "Write") && !is_text(m[1], "Edit") && !is_text(m[1], "MultiEdit") && !is_text(m[1], "NotebookEdit"))
        continue;
      std::array<Element, 2> in;  // file_path, notebook_path
      if (!m[2] || !members(*m[2], std::array<std::string_view, 2>{"file_path", "notebook_path"}, in)) continue;
      std::string fp;
      if (!text_of(in[0], fp)) return false;
      if (fp.empty() && !text_of(in[1], fp)) return false;
      if (!fp.empty()) add.written.push_back(std::move(fp));
    }
  }
  if (have_blocks && shown) {
    const bool assistant = is_text(msg[1], "assistant");
    for (dom::element b : blocks) {
      std::array<Element, 6> m;  // type, name, id, text, content, tool_use_id
      if (!members(b, std::array<std::string_view, 6>{"type", "name", "id", "text", "content", "tool_use_id"}, m)) continue;
      if (is_text(m[0], "tool_use")) {
        if (!(is_text(m[1], "Task") || is_text(m[1], "Agent")) || !m[2]) continue;
        std::string id;
        if (!text_of(m[2], id)) return false;
        add.steps.push_back({false, std::move(id), ""});
      } else if (is_text(m[0], "text") && assistant) {
        std::string t;
        if (!text_of(m[3], t)) return false;
        for (auto& p : mentioned_paths(t)) add.mentioned.push_back(std::move(p));
      } else if (is_text(m[0], "tool_result")) {
        std::string t, id;
        if (!result_text_of(m[4], t)) return false;
        if (!searchable_result(t)) continue;
        if (!text_of(m[5], id)) return false;
        add.steps.push_back({true, std::move(id), std::move(t)});
      }
    }
  }
  for (auto& w : add.written) f.written.push_back(std::move(w));
  for (auto& p : add.mentioned) f.mentioned.push_back(std::move(p));
  for (auto& s : add.steps) f.steps.push_back(std::move(s));
  return true;
}

//! Adds what one line says: the files it writes, and with `presented` also the paths its
//! assistant texts name, its delegations and its short tool results. Lines without the
//! words these come in are not parsed, nor lines longer than a record may be.
void read_line(std::string_view line, bool presented, dom::parser& parser, Facts& f) {
  if (line.size() > MAX_LINE_BYTES) return;  // too long to be a record: read past, as every reader does
  const bool tool_use = scan::contains(line, "\"tool_use\"");
  const bool shown = presented && (tool_use || scan::contains(line, "\"assistant\"") ||
                                   scan::contains(line, "\"tool_result\""));
  if (!tool_use && !shown) return;
  dom::element root;
  // simdjson refuses a few lines that Json reads (undecodable bytes, which are dropped
  // first, very large numbers, deep nesting): those take the plain way.
  if (!parser.parse(line.data(), line.size()).get(root) && read_tree(root, tool_use, shown, f)) return;
  Json rec = parse_record(line);
  if (!rec.is_discarded()) read_record(rec, tool_use, shown, f);
}

//! Resolves mentioned paths against one working folder, whose project folders are listed
//! once for all the paths of a call.
class Resolver {
 public:
  explicit Resolver(fs::path wd) : wd_(std::move(wd)), own_(wd_.filename().string()) {
    level1_ = subdirs(wd_ / "projects");
    for (const auto& d : level1_)
      for (auto& d2 : subdirs(d)) level2_.push_back(std::move(d2));
  }

  const fs::path& workdir() const { return wd_; }

  //! The first candidate that is an existing regular file strictly inside the folder.
  std::optional<fs::path> operator()(const std::string& path) const {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    if (fs::path(path).is_absolute()) return inside(path);
    const std::string rel = path.substr(std::min(path.find_first_not_of("./"), path.size()));
    if (auto f = inside(wd_ / rel)) return f;
    for (const auto& d : level1_)
      if (auto f = inside(d / rel)) return f;
    for (const auto& d : level2_)
      if (auto f = inside(d / rel)) return f;
    for (const std::string& prefix : {"projects/" + own_ + "/", own_ + "/"})
      if (text::starts_with(rel, prefix)) return inside(wd_ / rel.substr(prefix.size()));
    return std::nullopt;
  }

 private:
  std::optional<fs::path> inside(const fs::path& candidate) const {
    auto f = existing_file(candidate);
    if (f && strictly_inside(*f, wd_)) return f;
    return std::nullopt;
  }

  fs::path wd_;
  std::string own_;
  std::vector<fs::path> level1_, level2_;  //!< <wd>/projects/<any>, and one level below
};

}  // namespace

std::vector<std::string> mentioned_paths(const std::string& t) {
  std::vector<std::string> out;
  std::string s = text::valid_utf8(t);
  for (const auto& m : loose_re().all(s)) out.emplace_back(s.substr(m.begin, m.end - m.begin));
  for (const auto& m : link_re().all(s))
    for (const auto& g : m.groups)
      if (!g.empty()) out.emplace_back(g);
  return out;
}

std::string artifact_kind(const std::string& ext) {
  static const std::map<std::string, std::string> kinds = {
      {".html", "html"}, {".htm", "html"},   {".png", "image"}, {".jpg", "image"}, {".jpeg", "image"},
      {".gif", "image"}, {".webp", "image"}, {".svg", "image"}, {".pdf", "pdf"},   {".csv", "csv"},
      {".tsv", "csv"},   {".xlsx", "xlsx"},  {".xls", "xlsx"},  {".md", "text"},   {".txt", "text"},
      {".json", "text"}};
  auto it = kinds.find(ext);
  return it == kinds.end() ? "" : it->second;
}

Json pick_artifact(const Json& list) {
  for (const auto& a : list)
    if (a.value("ext", "") == ".html" || a.value("ext", "") == ".htm") return a;
  return list.empty() ? Json() : list[0];
}

Artifacts::Artifacts(const Paths& paths, Settings& settings, Platform& platform, unsigned threads)
    : paths_(paths), settings_(settings), platform_(platform), threads_(threads ? threads : scan::default_threads()) {}

fs::path Artifacts::workdir() const { return canonical_dir(settings_.runtime().workdir); }

std::optional<fs::path> Artifacts::resolve_artifact(const std::string& path) const { return Resolver(workdir())(path); }

Json Artifacts::artifacts(const std::string& sid) const {
  Json out = Json::array();
  if (sid.empty() || !safe_component(sid)) return out;
  fs::path main;
  long long main_t = 0;
  for (const auto& cand : scan::find_named(paths_.projects, sid + ".jsonl", threads_)) {
    struct stat st {};
    if (::stat(cand.c_str(), &st) != 0) continue;
    const long long t = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (main.empty() || t > main_t) {  // the first one found wins a tie
      main = cand;
      main_t = t;
    }
  }
  if (main.empty()) return out;
  std::vector<fs::path> subs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(main.parent_path() / sid / "subagents", ec), end; !ec && it != end; it.increment(ec)) {
    std::string fn = it->path().filename().string();
    std::error_code e2;
    if (text::starts_with(fn, "agent-") && text::ends_with(fn, ".jsonl") && it->is_regular_file(e2)) subs.push_back(it->path());
  }
  std::sort(subs.begin(), subs.end());

  scan::FileBytes main_bytes;
  if (!main_bytes.load(main, threads_)) return out;
  const std::string_view main_text = main_bytes.view();
  // Slices of the main transcript, then one piece per sub-agent transcript, all at once.
  const std::size_t slices = std::clamp<std::size_t>(main_text.size() / SLICE_BYTES, 1, threads_ * SLICES_PER_THREAD);
  const std::vector<std::size_t> bounds = slice_bounds(main_text, slices);
  std::vector<Facts> facts(slices + subs.size());
  scan::parallel_for(facts.size(), threads_, [&](std::size_t u) {
    dom::parser parser;
    if (u < slices) {
      const std::string_view slice = main_text.substr(bounds[u], bounds[u + 1] - bounds[u]);
      for_each_line(slice, [&](std::string_view line) { read_line(line, true, parser, facts[u]); });
      return;
    }
    std::string sub_text;
    if (!scan::read_file(subs[u - slices], sub_text)) return;  // an unreadable sub-agent transcript adds nothing
    for_each_line(sub_text, [&](std::string_view line) { read_line(line, false, parser, facts[u]); });
  });

  // In file order: a result counts when a delegation with its id came before it.
  std::set<std::string> delegations, presented;
  std::vector<std::string> written;
  for (std::size_t u = 0; u < facts.size(); ++u) {
    for (auto& w : facts[u].written) written.push_back(std::move(w));
    for (auto& m : facts[u].mentioned) presented.insert(std::move(m));
    for (const auto& step : facts[u].steps) {
      if (!step.result) {
        delegations.insert(step.id);
      } else if (delegations.count(step.id)) {
        for (auto& m : mentioned_paths(step.body)) presented.insert(std::move(m));
      }
    }
  }

  // Every distinct path is resolved once, on all threads.
  const Resolver resolve(workdir());
  std::set<std::string> distinct(presented.begin(), presented.end());
  distinct.insert(written.begin(), written.end());
  const std::vector<std::string> names(distinct.begin(), distinct.end());
  std::vector<std::optional<fs::path>> resolved(names.size());
  scan::parallel_for(names.size(), threads_, [&](std::size_t i) { resolved[i] = resolve(names[i]); });
  auto resolved_of = [&](const std::string& p) -> const std::optional<fs::path>& {
    return resolved[static_cast<std::size_t>(std::lower_bound(names.begin(), names.end(), p) - names.begin())];
  };
  std::set<fs::path> shown;
  for (const auto& p : presented)
    if (const auto& r = resolved_of(p)) shown.insert(*r);
  const fs::path& wd = resolve.workdir();
  std::set<fs::path> kept;
  for (const auto& w : written) {
    const auto& r = resolved_of(w);
    if (!r || kept.count(*r) || !shown.count(*r)) continue;
    std::string ext = lower_ext(*r);
    std::string kind = artifact_kind(ext);
    if (kind.empty()) continue;
    kept.insert(*r);
    std::error_code e2;
    auto size = fs::file_size(*r, e2);
    out.push_back({{"path", r->string()}, {"rel", r->lexically_relative(wd).string()}, {"name", r->filename().string()},
                   {"type", kind}, {"ext", ext}, {"size", e2 ? 0 : static_cast<long long>(size)}});
  }
  return out;
}

Json Artifacts::artifacts_cached(const std::string& sid) {
  if (sid.empty()) return Json::array();
  {
    std::lock_guard<std::mutex> hold(cache_mu_);
    auto it = cache_.find(sid);
    if (it != cache_.end()) return it->second;
  }
  Json list = artifacts(sid);
  std::lock_guard<std::mutex> hold(cache_mu_);
  return cache_.emplace(sid, std::move(list)).first->second;
}

std::optional<fs::path> Artifacts::safe_artifact(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  auto f = existing_file(abs);
  if (!f) return std::nullopt;
  if (strictly_inside(*f, workdir()) || strictly_inside(*f, canonical_dir(paths_.uploads))) return f;
  return std::nullopt;
}

Json Artifacts::read_textfile(const std::string& path, std::size_t limit) const {
  auto f = safe_artifact(path);
  if (!f) return {{"error", FILE_NOT_FOUND}};
  std::ifstream in(*f, std::ios::binary);
  if (!in) return {{"error", READ_FAILED}};
  std::string buf(limit * 4, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) return {{"error", READ_FAILED}};
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return {{"text", text::head(text::valid_utf8(buf), limit)}};
}

http::Reply Artifacts::view(const std::string& raw_path) const {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".htm", "text/html"},   {".md", "text/plain"},       {".txt", "text/plain"},
      {".csv", "text/plain"}, {".py", "text/plain"},   {".js", "text/plain"},       {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},  {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".pdf", "application/pdf"}};
  auto guarded = [](http::Reply r) {
    // A generated page must not run with the user's rights on our origin.
    r.headers.push_back({"Content-Security-Policy", "sandbox"});
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    return r;
  };
  const std::string rel = http::percent_decode(raw_path);
  const fs::path wd = workdir();
  if (rel.empty() || rel.find('\0') != std::string::npos) return guarded(http::error_reply("not allowed", 404));
  auto f = existing_file(wd / rel);
  if (!f || !strictly_inside(*f, wd)) return guarded(http::error_reply("not allowed", 404));
  for (const auto& part : f->lexically_relative(wd))
    if (text::starts_with(part.string(), ".")) return guarded(http::error_reply("not allowed", 404));
  auto t = types.find(lower_ext(*f));
  if (t == types.end()) return guarded(http::error_reply("unsupported type", 404));
  // Sent from the open file as the client reads it, never held whole.
  auto file = http::OpenFile::open(f->string());
  if (!file) return guarded(http::error_reply("not allowed", 404));
  http::Reply r;
  r.file = std::move(file);
  const std::string& ct = t->second;
  bool charset = text::starts_with(ct, "text") || ct == "application/json" || ct == "image/svg+xml";
  r.content_type = charset ? ct + "; charset=utf-8" : ct;
  return guarded(std::move(r));
}

namespace {
Json action_result(bool ok, const std::string& error) {
  Json r = {{"ok", ok}};
  if (!ok && !error.empty()) r["error"] = error;
  return r;
}
}  // namespace

Json Artifacts::reveal(const std::string& path) {
  auto f = safe_artifact(path);
  if (!f) return {{"ok", false}};
  std::string err;
  bool ok = platform_.reveal(f->string(), err);
  return action_result(ok, err);
}

Json Artifacts::open_file(const std::string& path) {
  auto f = safe_artifact(path);
  if (!f) return {{"ok", false}};
  std::string err;
  bool ok = platform_.open_path(f->string(), err);
  return action_result(ok, err);
}

Json Artifacts::open_workdir() {
  std::string err;
  bool ok = platform_.open_path(workdir().string(), err);
  return action_result(ok, err);
}

Json Artifacts::copy_file(const std::string& path) {
  auto f = safe_artifact(path);
  if (!f) return {{"ok", false}};
  // The whole file goes to the clipboard; it is held once, and cleaned only if it must be.
  std::string t;
  if (!scan::read_file(*f, t)) return {{"ok", false}};
  std::string cleaned;
  if (scan::valid_view(t, cleaned).data() != t.data()) t = std::move(cleaned);
  std::string err;
  if (!platform_.copy_text(t, COPY_TIMEOUT, err)) return action_result(false, err);
  std::size_t n = text::length(t);
  return {{"ok", true}, {"chars", n}, {"text", n > COPY_ECHO_CHARS ? Json() : Json(t)}};
}

Json Artifacts::copy_text(const std::string& t) {
  std::string err;
  std::string s = text::valid_utf8(t);
  if (!platform_.copy_text(s, COPY_TIMEOUT, err)) return action_result(false, err);
  return {{"ok", true}, {"chars", text::length(s)}};
}

}  // namespace mossdeck::sessions
