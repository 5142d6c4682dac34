// The desktop routes: the pet page and its flags, and a notification from the page.
#pragma once

#include "desktop/shell_link.hpp"
#include "foundation/paths.hpp"
#include "http/message.hpp"

namespace mossdeck {
class Platform;
}

namespace mossdeck::desktop::api {

//! GET /pet: the pet page of the static folder.
http::Reply pet_page(const Paths& paths, const http::Request& rq);
//! POST /api/pet {on}: switch the pet; answers ok and the new value.
http::Reply pet_set(ShellLink& link, const http::Request& rq);
//! POST /api/pet/focus: ask the shell for the main window.
http::Reply pet_focus(ShellLink& link, const http::Request& rq);
//! POST /api/pet/dismiss: close the pet for now.
http::Reply pet_dismiss(ShellLink& link, const http::Request& rq);
//! POST /api/notify {title, body}: a desktop notification; ok false with the reason when
//! there is no notification service.
http::Reply notify(Platform& platform, const http::Request& rq);

}  // namespace mossdeck::desktop::api
