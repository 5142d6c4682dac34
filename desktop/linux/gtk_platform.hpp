// The platform operations a desktop shell gives the server it runs: notifications through
// libnotify and the folder dialog as a GTK dialog. Everything else stays POSIX.
#pragma once

#include "foundation/platform.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <functional>

namespace mossdeck::shell {

//! The folder dialog's title.
inline constexpr const char* FOLDER_DIALOG_TITLE = "작업 폴더를 선택하세요";
inline constexpr const char* FOLDER_DIALOG_CANCEL = "취소";
inline constexpr const char* FOLDER_DIALOG_ACCEPT = "선택";
//! The label of a notification's click.
inline constexpr const char* NOTIFY_OPEN_LABEL = "열기";

class GtkPlatform : public PosixPlatform {
 public:
  //! libnotify, over D-Bus `org.freedesktop.Notifications`; false without a service.
  bool notify(const std::string& title, const std::string& body, std::string& error) override;
  //! The same, and `on_click` runs on the GTK thread when the user clicks the notification
  //! (where the notification service offers clicks).
  bool notify(const std::string& title, const std::string& body, std::function<void()> on_click, std::string& error);
  //! A modal GTK folder dialog on the GTK thread; the calling (HTTP) thread waits for it.
  FolderChoice choose_folder() override;
  //! The window dialogs belong to (set on the GTK thread once it exists).
  void set_parent(GtkWindow* w) { parent_ = w; }

 private:
  std::atomic<GtkWindow*> parent_{nullptr};
};

}  // namespace mossdeck::shell
