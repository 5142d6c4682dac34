/*
 * Turns desktop requests into calls on the shell link or the platform and wraps the outcome as a
 * reply. The focus and dismiss handlers only set a flag and answer at once, without waiting for a
 * shell to act. Bodies are read leniently: a wrong shape becomes false or "" instead of an error.
 */
#include "desktop/api.hpp"

#include "foundation/platform.hpp"
#include "foundation/text.hpp"
#include "http/pages.hpp"

namespace mossdeck::desktop::api {

namespace {
constexpr const char* PET_PAGE = "pet.html";

//! A text member of the body; anything else (missing, a number) counts as "".
std::string text_field(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

http::Reply pet_page(const Paths& paths, const http::Request&) {
  http::Reply r = http::static_file(paths, PET_PAGE);
  // Only a found page is relabelled; an error reply keeps its own type.
  if (r.status == 200) r.content_type = "text/html; charset=utf-8";  // a page, whatever the static types say
  return r;
}

http::Reply pet_set(ShellLink& link, const http::Request& rq) {
  // The object check guards the keyed lookup. A body without `on` counts as false and so switches
  // the pet off.
  const bool on = rq.body.is_object() && text::truthy(rq.body.value("on", Json(false)));
  return http::saved_reply(link.set_pet(on));
}

http::Reply pet_focus(ShellLink& link, const http::Request&) {
  link.request_focus();
  return http::json_reply(Json{{"ok", true}});
}

http::Reply pet_dismiss(ShellLink& link, const http::Request&) {
  link.dismiss();
  return http::json_reply(Json{{"ok", true}});
}

http::Reply notify(Platform& platform, const http::Request& rq) {
  std::string error;
  if (platform.notify(text_field(rq.body, "title"), text_field(rq.body, "body"), error))
    return http::json_reply(Json{{"ok", true}});
  return http::json_reply(Json{{"ok", false}, {"error", error}});
}

}  // namespace mossdeck::desktop::api
