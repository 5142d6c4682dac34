/*
 * Shows notifications through libnotify and runs the folder dialog for a caller on another thread.
 * The dialog request travels to the main context as a pointer to the caller's stack, and its
 * answer comes back through a promise the caller blocks on.
 */
#include "gtk_platform.hpp"

#include <libnotify/notify.h>

#include <future>
#include <memory>

namespace mossdeck::shell {

namespace {
constexpr const char* NOTIFY_ICON = "mossdeck";

struct FolderAsk {
  GtkWindow* parent = nullptr;
  std::promise<FolderChoice> answer;
};

gboolean ask_folder(gpointer data) {
  auto* ask = static_cast<FolderAsk*>(data);
  FolderChoice out;
  GtkWidget* dlg = gtk_file_chooser_dialog_new(FOLDER_DIALOG_TITLE, ask->parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               FOLDER_DIALOG_CANCEL, GTK_RESPONSE_CANCEL, FOLDER_DIALOG_ACCEPT,
                                               GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    // Trailing slashes are cut, so "/home/a/" becomes "/home/a", but a lone "/" stays.
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
      out.path = f;
      g_free(f);
      while (out.path.size() > 1 && out.path.back() == '/') out.path.pop_back();
    }
  }
  // A dismissed dialog and an accepted one without a local filename both count as cancelled.
  if (out.path.empty()) out.cancelled = true;
  gtk_widget_destroy(dlg);
  // Must stay the last use of `ask`: the waiting thread may now return and destroy it.
  ask->answer.set_value(std::move(out));
  return G_SOURCE_REMOVE;
}
}  // namespace

bool GtkPlatform::notify(const std::string& title, const std::string& body, std::string& error) {
  return notify(title, body, nullptr, error);
}

bool GtkPlatform::notify(const std::string& title, const std::string& body, std::function<void()> on_click,
                         std::string& error) {
  const NoticeText n = notice_text(title, body);
  if (!notify_is_initted() && !notify_init(NOTICE_DEFAULT_TITLE)) {
    error = "libnotify could not start";
    return false;
  }
  NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), NOTIFY_ICON);
  // Taken before on_click is moved from, because the choice at the end still needs it.
  const bool clickable = static_cast<bool>(on_click);
  if (clickable) {
    // The notification owns the heap copy of the callback, and the last lambda deletes it when the
    // action is released.
    notify_notification_add_action(
        note, "default", NOTIFY_OPEN_LABEL,
        +[](NotifyNotification*, char*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); },
        new std::function<void()>(std::move(on_click)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  GError* err = nullptr;
  const bool ok = notify_notification_show(note, &err);
  if (!ok) error = err ? err->message : "the notification service did not answer";
  if (err) g_error_free(err);
  // A failed or unclickable notification drops its reference at once.
  if (ok && clickable) {
    // Kept until the desktop closes it, so a click can still reach its action.
    g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }), nullptr);
  } else {
    g_object_unref(note);
  }
  return ok;
}

FolderChoice GtkPlatform::choose_folder() {
  FolderAsk ask;
  ask.parent = parent_.load();
  auto answer = ask.answer.get_future();
  // Passing the stack object is sound only because get() below blocks until the dialog has
  // answered. A call on the thread that owns the main context runs the dialog inline.
  g_main_context_invoke(nullptr, ask_folder, &ask);
  return answer.get();
}

}  // namespace mossdeck::shell
