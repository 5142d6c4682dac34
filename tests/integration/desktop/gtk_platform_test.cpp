// The Linux shell's folder dialog, driven in-process on the X server CTest starts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <string>

#include "gtk_platform.hpp"

using namespace mossdeck;
using namespace mossdeck::shell;

namespace {

//! The open dialog titled `title`, or null.
GtkWindow* dialog_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_title(w) && std::string(gtk_window_get_title(w)) == title && gtk_widget_get_visible(GTK_WIDGET(w)))
      found = w;
  }
  g_list_free(all);
  return found;
}

struct Close {
  GtkResponseType response;
  std::string folder;  //!< shown in the dialog before the answer ("" leaves it)
  bool seen = false;
};

}  // namespace

TEST(GtkFolderDialog, AnswersTheChosenFolderOrCancelled) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  char tmpl[] = "/tmp/mossdeck-pick-XXXXXX";
  const std::string folder = ::mkdtemp(tmpl);
  struct Case {
    GtkResponseType response;
    std::string folder;
    FolderChoice want;
  };
  const Case cases[] = {
      {GTK_RESPONSE_DELETE_EVENT, "", {"", true, ""}},  // the window closed
      {GTK_RESPONSE_CANCEL, folder, {"", true, ""}},
      {GTK_RESPONSE_ACCEPT, folder, {folder, false, ""}},
  };
  for (const Case& k : cases) {
    GtkPlatform platform;
    Close close{k.response, k.folder};
    // Runs inside the dialog's own loop: finds it by its title and closes it.
    g_timeout_add(200, +[](gpointer data) -> gboolean {
      auto* c = static_cast<Close*>(data);
      GtkWindow* dlg = dialog_titled(FOLDER_DIALOG_TITLE);
      if (!dlg) return G_SOURCE_CONTINUE;
      if (!c->folder.empty() && !c->seen) {
        c->seen = true;
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), c->folder.c_str());
        return G_SOURCE_CONTINUE;  // answer on the next round, once the folder is shown
      }
      c->seen = true;
      gtk_dialog_response(GTK_DIALOG(dlg), c->response);
      return G_SOURCE_REMOVE;
    }, &close);
    auto answer = std::async(std::launch::async, [&] { return platform.choose_folder(); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      gtk_main_iteration_do(FALSE);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    FolderChoice got = answer.get();
    EXPECT_TRUE(close.seen);
    EXPECT_EQ(got.cancelled, k.want.cancelled) << k.response;
    EXPECT_EQ(got.path, k.want.path) << k.response;
    EXPECT_EQ(got.error, "");
  }
  ::rmdir(folder.c_str());
}
