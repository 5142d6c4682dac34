#include "http/message.hpp"

#include <strings.h>

namespace mossdeck::http {

std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
  return "";
}

Reply json_reply(const Json& body, int code) {
  Reply r;
  r.status = code;
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply error_reply(const std::string& message, int code) { return json_reply(Json{{"error", message}}, code); }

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
