#include "sessions/artifacts.hpp"

#include "engine/pattern.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "sessions/transcript.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace mossdeck::sessions {

namespace {

#define ART_EXTS "(?:html|htm|pdf|png|jpg|jpeg|gif|webp|svg|csv|tsv|xlsx|xls|md|txt|json)"

const engine::Pattern& loose_re() {
  static const engine::Pattern p(R"([\w./\-]+\.)" ART_EXTS, true);
  return p;
}
const engine::Pattern& link_re() {
  static const engine::Pattern p(R"(`\s*([^`\n]+?\.)" ART_EXTS R"()\s*`|\]\(\s*([^()\n]+?\.)" ART_EXTS R"()\s*\))", true);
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

std::string read_all(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  ok = ok && !in.bad();
  return ss.str();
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

void scan_lines(const fs::path& p, const std::function<void(const std::string&)>& fn, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::string line;
  while (ok && std::getline(in, line)) fn(line);
}

const Json& blocks_of(const Json& rec) {
  static const Json none = Json::array();
  const Json& m = message_of(rec);
  auto c = m.find("content");
  return c != m.end() && c->is_array() ? *c : none;
}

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

Artifacts::Artifacts(const Paths& paths, Settings& settings, Platform& platform)
    : paths_(paths), settings_(settings), platform_(platform) {}

fs::path Artifacts::workdir() const { return canonical_dir(settings_.runtime().workdir); }

std::optional<fs::path> Artifacts::resolve_artifact(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path wd = workdir();
  std::vector<fs::path> cands;
  if (fs::path(path).is_absolute()) {
    cands.push_back(path);
  } else {
    std::string rel = path.substr(std::min(path.find_first_not_of("./"), path.size()));
    cands.push_back(wd / rel);
    for (const auto& d : subdirs(wd / "projects")) cands.push_back(d / rel);
    for (const auto& d : subdirs(wd / "projects"))
      for (const auto& d2 : subdirs(d)) cands.push_back(d2 / rel);
    const std::string own = wd.filename().string();
    for (const std::string& prefix : {"projects/" + own + "/", own + "/"})
      if (text::starts_with(rel, prefix)) {
        cands.push_back(wd / rel.substr(prefix.size()));
        break;
      }
  }
  for (const auto& c : cands) {
    auto f = existing_file(c);
    if (f && strictly_inside(*f, wd)) return f;
  }
  return std::nullopt;
}

Json Artifacts::artifacts(const std::string& sid) const {
  Json out = Json::array();
  if (sid.empty() || !safe_component(sid)) return out;
  const std::string name = sid + ".jsonl";
  fs::path main;
  fs::file_time_type main_t{};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(paths_.projects, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename() != name || !it->is_regular_file(e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2 && (main.empty() || t > main_t)) {
      main = it->path();
      main_t = t;
    }
  }
  if (main.empty()) return out;
  std::vector<fs::path> subs;
  for (fs::recursive_directory_iterator it(main.parent_path() / sid / "subagents", ec), end; !ec && it != end; it.increment(ec)) {
    std::string fn = it->path().filename().string();
    std::error_code e2;
    if (text::starts_with(fn, "agent-") && text::ends_with(fn, ".jsonl") && it->is_regular_file(e2)) subs.push_back(it->path());
  }
  std::sort(subs.begin(), subs.end());

  std::vector<std::string> written;
  auto collect_written = [&](const std::string& line) {
    if (line.find("\"tool_use\"") == std::string::npos) return;
    Json rec = parse_record(line);
    if (rec.is_discarded()) return;
    for (const auto& b : blocks_of(rec)) {
      if (!b.is_object() || b.value("type", Json()) != "tool_use") continue;
      std::string n = text::str(b, "name");
      if (n != "Write" && n != "Edit" && n != "MultiEdit" && n != "NotebookEdit") continue;
      auto in = b.find("input");
      if (in == b.end() || !in->is_object()) continue;
      std::string fp = text::str(*in, "file_path");
      if (fp.empty()) fp = text::str(*in, "notebook_path");
      if (!fp.empty()) written.push_back(fp);
    }
  };
  bool ok = true;
  scan_lines(main, collect_written, ok);
  if (!ok) return out;
  for (const auto& s : subs) scan_lines(s, collect_written, ok);

  std::set<std::string> delegations;
  std::vector<std::string> presented;
  scan_lines(main, [&](const std::string& line) {
    if (line.find("\"assistant\"") == std::string::npos && line.find("\"tool_use\"") == std::string::npos &&
        line.find("\"tool_result\"") == std::string::npos)
      return;
    Json rec = parse_record(line);
    if (rec.is_discarded()) return;
    bool assistant = message_of(rec).value("role", Json()) == "assistant";
    for (const auto& b : blocks_of(rec)) {
      if (!b.is_object()) continue;
      std::string type = text::str(b, "type");
      if (type == "tool_use") {
        std::string n = text::str(b, "name");
        if ((n == "Task" || n == "Agent") && b.contains("id")) delegations.insert(text::str(b, "id"));
      } else if (type == "text" && assistant) {
        for (auto& m : mentioned_paths(text::str(b, "text"))) presented.push_back(std::move(m));
      } else if (type == "tool_result" && delegations.count(text::str(b, "tool_use_id"))) {
        std::string t = result_text(b.value("content", Json()));
        if (text::length(t) <= DELEGATION_RESULT_CHARS)
          for (auto& m : mentioned_paths(t)) presented.push_back(std::move(m));
      }
    }
  }, ok);
  if (!ok) return out;

  std::set<fs::path> shown;
  for (const auto& p : std::set<std::string>(presented.begin(), presented.end()))
    if (auto r = resolve_artifact(p)) shown.insert(*r);
  const fs::path wd = workdir();
  std::set<fs::path> kept;
  for (const auto& w : written) {
    auto r = resolve_artifact(w);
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
  const std::string rel = percent_decode(raw_path);
  const fs::path wd = workdir();
  if (rel.empty() || rel.find('\0') != std::string::npos) return guarded(http::error_reply("not allowed", 404));
  auto f = existing_file(wd / rel);
  if (!f || !strictly_inside(*f, wd)) return guarded(http::error_reply("not allowed", 404));
  for (const auto& part : f->lexically_relative(wd))
    if (text::starts_with(part.string(), ".")) return guarded(http::error_reply("not allowed", 404));
  auto t = types.find(lower_ext(*f));
  if (t == types.end()) return guarded(http::error_reply("unsupported type", 404));
  bool ok = true;
  std::string body = read_all(*f, ok);
  if (!ok) return guarded(http::error_reply("not allowed", 404));
  http::Reply r;
  r.body = std::move(body);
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
  bool ok = true;
  std::string t = text::valid_utf8(read_all(*f, ok));
  if (!ok) return {{"ok", false}};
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
