/*
 * Answers the pages and files that the server hands out itself. The main and login pages are
 * assembled as HTML and leave through text_reply. For static files, confined_file first turns the
 * requested name into a real path under the chosen root, and only that resolved path is read.
 * Nothing read from disk is kept here between requests.
 */
#include "http/pages.hpp"
#include "foundation/filemode.hpp"

#include "foundation/text.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace mossdeck::http {

namespace {

// Uses the first occurrence of the tag; a page without it stays unchanged and the piece is dropped
// silently.
void insert_before(std::string& html, const std::string& tag, const std::string& piece) {
  auto pos = html.find(tag);
  if (pos != std::string::npos) html.insert(pos, piece);
}

// Compares whole path components, not characters: with root `/srv/ui`, `/srv/ui/x` passes and
// `/srv/ui2/x` fails at `ui2`. The root itself fails too, because nothing of `p` is left after the
// loop.
bool strictly_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return q != p.end();
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types{
      {".js", "application/javascript"}, {".css", "text/css"},    {".json", "application/json"},
      {".png", "image/png"},             {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},             {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"},          {".woff2", "font/woff2"}};
  auto it = types.find(text::lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> confined_file(const fs::path& root, const std::string& rel) {
  // System calls end a path at its first NUL, so the name checked and the name opened could
  // differ.
  if (rel.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Joining an absolute `rel` replaces `base`, and `..` parts are folded away here, so the next
  // check sees where the name leads before the file is looked up. An empty `rel` becomes `base/`
  // and passes that check; the second one stops it, since the canonical path has no trailing
  // slash.
  fs::path lexical = (base / rel).lexically_normal();
  if (!strictly_inside(base, lexical)) return std::nullopt;
  // Resolved again with links followed: a link inside the root must not lead out of it.
  fs::path real = fs::canonical(lexical, ec);
  if (ec || !strictly_inside(base, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Reply main_page(const Paths& paths) {
  auto html = read_whole_file(paths.static_dir / "index.html");
  if (!html) {
    // The server's request handler counts a reply with `close` set as a failure, logs it and sends
    // a 500 error in its place.
    Reply r;
    r.close = true;  // nothing to serve: end the request without an answer
    return r;
  }
  if (auto css = read_whole_file(paths.data_dir / "custom.css")) insert_before(*html, "</head>", "<style>" + *css + "</style>");
  if (auto js = read_whole_file(paths.data_dir / "custom.js")) insert_before(*html, "</body>", "<script>" + *js + "</script>");
  return text_reply(std::move(*html), "text/html");
}

Reply static_file(const Paths& paths, const std::string& rest) {
  const std::string up = "uploads/";
  // `uploads/a.png` is looked up as `a.png` under paths.uploads; a name with this prefix is not
  // searched for in static_dir.
  bool uploads = text::starts_with(rest, up);
  auto file = uploads ? confined_file(paths.uploads, rest.substr(up.size())) : confined_file(paths.static_dir, rest);
  if (!file) return error_reply("not found", 404);
  auto body = read_whole_file(*file);
  if (!body) return error_reply("not found", 404);
  Reply r;
  r.body = std::move(*body);
  r.content_type = content_type_for(*file);
  if (uploads) {
    // Uploaded files come from outside: never let the browser run them as our page.
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  return r;
}

// Style and script are inline because a GET without a login gets this page whatever its path, so a
// separate stylesheet request would receive HTML as well.
Reply login_page(bool has_password) {
  static const std::string head = R"html(<!DOCTYPE html>
<html lang="ko"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">
<title>Mossdeck</title>
<style>
html,body{margin:0;padding:0}
body{background:#0d0f12;color:#e6e8eb;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;min-height:100vh;display:flex;align-items:center;justify-content:center}
.box{background:#15181d;border:1px solid #2a2f37;border-radius:14px;padding:30px;width:300px;max-width:86vw;box-sizing:border-box}
h1{font-size:18px;margin:0 0 4px 0;font-weight:600}
h1 b{color:#4a9eff}
.sub{color:#8b929c;font-size:13px;margin-bottom:18px}
input{width:100%;box-sizing:border-box;background:#1c2027;border:1px solid #2a2f37;border-radius:9px;padding:12px;font-size:16px;color:#e6e8eb;margin-bottom:10px}
button{width:100%;background:#4a9eff;border:none;color:#fff;font-weight:600;border-radius:9px;padding:12px;font-size:16px;cursor:pointer}
.err{color:#f5566c;font-size:13px;margin-top:8px;min-height:16px}
</style></head><body>
<div class="box">
<h1><b>Ferrow</b>line</h1>
<div class="sub">원격 접속 — 비밀번호를 입력하세요</div>
)html";
  // Continues the box opened in `head`, so this piece and `notice` must each close it and end the
  // document. After a successful login the script reloads the same address, which asks again for
  // the page first wanted.
  static const std::string form = R"html(<input id="pw" type="password" placeholder="비밀번호" autofocus>
<button id="go">접속</button>
<div class="err" id="err"></div>
</div>
<script>
(function(){
var pw=document.getElementById('pw'),err=document.getElementById('err');
pw.focus();
function send(){
  fetch('/api/login',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({password:pw.value})})
  .then(function(r){return r.json();})
  .then(function(j){if(j&&j.ok){location.reload();}else{err.textContent=(j&&j.error)||'오류';}})
  .catch(function(){err.textContent='오류';});
}
document.getElementById('go').addEventListener('click',send);
pw.addEventListener('keydown',function(e){if(e.key==='Enter'){send();}});
})();
</script>
</body></html>
)html";
  static const std::string notice = R"html(<div class="err">이 콘솔의 Mac에서 [설정 → 원격 접속]에 비밀번호를 먼저 설정하세요.</div>
</div>
</body></html>
)html";
  return text_reply(head + (has_password ? form : notice), "text/html");
}

}  // namespace mossdeck::http
