/*
 * Builds the replies that handlers return, and gives requests their header lookup and escape
 * decoding. Error and settings replies both end in json_reply and so share one shape, while
 * text_reply works out its own content type. OpenFile puts a descriptor under shared ownership, so
 * that a reply can carry an open file.
 */
#include "http/message.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mossdeck::http {

std::string Request::header(const std::string& name) const {
  // Equal lengths are checked first, so the bounded compare covers both names whole. Of repeated
  // headers the first one wins.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
  return "";
}

std::shared_ptr<const OpenFile> OpenFile::open(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the request on opening.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Checked on what was opened, so that a file swapped after a path check is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const OpenFile>(new OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

OpenFile::~OpenFile() { ::close(fd_); }

Reply json_reply(const Json& body, int code) {
  Reply r;
  r.status = code;
  // With the default handler dump throws on invalid UTF-8, and building an error reply could then
  // fail itself.
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply error_reply(const std::string& message, int code) { return json_reply(Json{{"error", message}}, code); }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign: `%41` becomes `A`, while a final `%4` and `%zz`
    // are copied as they stand.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = text::hex_digit(s[i + 1]);
      int l = text::hex_digit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Reply saved_reply(const Saved& saved) {
  if (!saved.ok()) return error_reply(saved.error, 500);
  return json_reply(saved.answer);
}

Reply text_reply(std::string body, const std::string& ctype, int code) {
  Reply r;
  r.status = code;
  r.body = std::move(body);
  bool is_text = ctype.rfind("text/", 0) == 0 || ctype.find("json") != std::string::npos ||
                 ctype.find("javascript") != std::string::npos;
  r.content_type = is_text && ctype.find("charset") == std::string::npos ? ctype + "; charset=utf-8" : ctype;
  return r;
}

}  // namespace mossdeck::http
