// The Linux desktop app: the server in a background thread of this process, the board in
// a native window, an indicator in the panel, the pet window, desktop notifications of
// cards, and one instance per user.
//
// Threads: GTK's main loop owns every window and the indicator; the server and its loops
// run as in `mossdeck`; the signalling listener and the board watcher have a thread each
// and reach the windows only through g_idle_add. The pet's flags are read by the tick on
// the main loop.
#include "app.hpp"
#include "core/geometry.hpp"
#include "core/instance.hpp"
#include "core/notices.hpp"
#include "core/tick.hpp"
#include "foundation/startup.hpp"
#include "foundation/text.hpp"
#include "gtk_platform.hpp"

#include <httplib.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

using namespace mossdeck;
using namespace mossdeck::shell;

constexpr const char* MAIN_TITLE = "Mossdeck";
constexpr const char* PET_TITLE = "Mossdeck Pet";
constexpr const char* PET_PATH = "/pet?win=1";
constexpr const char* ICON_NAME = "mossdeck";
constexpr const char* PET_BACKGROUND = "#14171d";
//! The indicator menu.
constexpr const char* MENU_OPEN = "열기";
constexpr const char* MENU_PET = "🐾 펫 켜기/끄기";
constexpr const char* MENU_RESTART = "재시작";
constexpr const char* MENU_QUIT = "종료";
//! How long the indicator may take to find a panel before the shell says it has none.
constexpr unsigned PANEL_CHECK_MS = 3000;
//! How long a quit waits for the server to end its runs before the process ends anyway.
constexpr auto QUIT_GRACE = std::chrono::seconds(5);
constexpr double RESTART_TIMEOUT_SECONDS = 5;

//! Lines for whoever reads the shell's output (and for the tests).
void say(const std::string& line) { std::cout << "desktop: " << line << std::endl; }

struct Shell {
  std::unique_ptr<App> app;
  GtkPlatform* platform = nullptr;
  int port = DEFAULT_PORT;
  std::string url;  //!< the page's address, known once the server listens
  GtkWidget* main = nullptr;
  WebKitWebView* main_view = nullptr;
  GtkWidget* pet = nullptr;
  PetTick tick;
  PetDrag drag;
  AppIndicator* indicator = nullptr;
  SignalListener listener;
  std::atomic<bool> serving{false};
};

std::string plain_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

//! The work area of the monitor the window is on (the first one before it has any).
GdkRectangle work_area(GtkWidget* w) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = nullptr;
  if (w && gtk_widget_get_window(w)) m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(w));
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  GdkRectangle r{0, 0, MAIN_SIZE.w, MAIN_SIZE.h};
  if (m) gdk_monitor_get_workarea(m, &r);
  return r;
}

//! Web storage and cookies kept under the user's data folder, so the page's stored state
//! survives restarts.
WebKitWebContext* web_context() {
  static WebKitWebContext* ctx = nullptr;
  if (ctx) return ctx;
  const std::string base = std::string(g_get_user_data_dir()) + "/mossdeck/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/mossdeck/webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  ctx = webkit_web_context_new_with_website_data_manager(data);
  WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(ctx);
  const std::string jar = base + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, jar.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return ctx;
}

//! Links that want a new window open in the default browser; the page's own notification
//! requests are refused, since the shell announces cards itself.
void wire_view(WebKitWebView* view, Shell* sh) {
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                     WebKitURIRequest* rq = webkit_navigation_action_get_request(
                         webkit_navigation_policy_decision_get_navigation_action(nav));
                     std::string err;
                     static_cast<Shell*>(data)->platform->open_url(webkit_uri_request_get_uri(rq), err);
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   sh);
  g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* rq, gpointer) -> gboolean {
                     if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(rq)) return FALSE;
                     webkit_permission_request_deny(rq);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
                     if (ev == WEBKIT_LOAD_FINISHED) say(std::string("page loaded: ") + webkit_web_view_get_uri(v));
                   }),
                   nullptr);
}

void show_main(Shell* sh) {
  sh->app->shell->clear_dismiss();
  if (!sh->main) return;
  gtk_widget_show_all(sh->main);
  gtk_window_present(GTK_WINDOW(sh->main));
}

//! The main window in front, showing one card (a click on its notification).
void show_card(Shell* sh, long long card) {
  say("showing card #" + std::to_string(card));
  show_main(sh);
  if (!sh->main_view) return;
  const std::string js = "location.hash = '#/card/" + std::to_string(card) + "'";
  webkit_web_view_evaluate_javascript(sh->main_view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void create_main(Shell* sh) {
  sh->main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(sh->main);
  gtk_window_set_title(w, MAIN_TITLE);
  gtk_window_set_icon_name(w, ICON_NAME);
  const GdkRectangle area = work_area(nullptr);
  const Size size = main_window_size({area.width, area.height});
  gtk_window_set_default_size(w, size.w, size.h);
  GdkGeometry min{};
  min.min_width = MAIN_MIN_SIZE.w;
  min.min_height = MAIN_MIN_SIZE.h;
  gtk_window_set_geometry_hints(w, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // Closing only hides: the server goes on, the indicator or a second start brings it back.
  g_signal_connect(sh->main, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(win);
                     return TRUE;
                   }),
                   nullptr);
  sh->main_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context()));
  WebKitSettings* ws = webkit_web_view_get_settings(sh->main_view);
  webkit_settings_set_javascript_can_access_clipboard(ws, TRUE);
  wire_view(sh->main_view, sh);
  gtk_container_add(GTK_CONTAINER(sh->main), GTK_WIDGET(sh->main_view));
  webkit_web_view_load_uri(sh->main_view, sh->url.c_str());
  sh->platform->set_parent(w);
  show_main(sh);
  say("main window shown");
}

//! The pet page's messages: "down" where a drag starts, "drag" with the pointer's distance.
void on_pet_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (!sh->pet) return;
  JSCValue* msg = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(msg)) return;
  auto member = [msg](const char* name) {
    JSCValue* v = jsc_value_object_get_property(msg, name);
    std::optional<double> out;
    if (jsc_value_is_number(v)) out = jsc_value_to_double(v);
    g_object_unref(v);
    return out;
  };
  JSCValue* t = jsc_value_object_get_property(msg, "t");
  gchar* kind = jsc_value_is_string(t) ? jsc_value_to_string(t) : nullptr;
  g_object_unref(t);
  const std::string k = kind ? kind : "";
  g_free(kind);
  if (k == "down") {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(sh->pet), &x, &y);
    sh->drag.down(x, y);
  } else if (k == "drag") {
    if (auto to = sh->drag.drag(member("dx").value_or(0), member("dy").value_or(0)))
      gtk_window_move(GTK_WINDOW(sh->pet), to->x, to->y);
  }
}

bool create_pet(Shell* sh) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return false;
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, PET_TITLE);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  const GdkRectangle area = work_area(sh->main);
  const Rect r = pet_rect({area.width, area.height});
  gtk_widget_set_size_request(win, r.w, r.h);
  gtk_window_move(w, area.x + r.x, area.y + r.y);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::pet", G_CALLBACK(on_pet_message), sh);
  webkit_user_content_manager_register_script_message_handler(ucm, "pet");
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", ucm, nullptr));
  GdkRGBA bg;
  gdk_rgba_parse(&bg, PET_BACKGROUND);
  webkit_web_view_set_background_color(view, &bg);
  wire_view(view, sh);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (sh->url.empty() ? plain_url(sh->port) : sh->url.substr(0, sh->url.find('?'))).append(PET_PATH).c_str());
  sh->pet = win;
  gtk_widget_show_all(win);
  return true;
}

gboolean pet_tick(gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  desktop::ShellLink& link = *sh->app->shell;
  PetFlags flags{link.pet_enabled(), link.dismissed(), link.take_focus_request()};
  TickActions a = sh->tick.step(flags);
  if (a.create_pet && !create_pet(sh)) sh->tick.creation_failed();
  if (a.show_pet && sh->pet) gtk_widget_show_all(sh->pet);
  if (a.hide_pet && sh->pet) gtk_widget_hide(sh->pet);
  if (a.show_main) show_main(sh);
  return G_SOURCE_CONTINUE;
}

//! Ask the server to restart (the route runs the program again after answering).
void request_restart(int port) {
  std::thread([port] {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(RESTART_TIMEOUT_SECONDS);
    c.set_read_timeout(RESTART_TIMEOUT_SECONDS);
    auto res = c.Post("/api/restart", "{}", "application/json");
    if (!res) say("restart: the server did not answer");
    else if (res->status != 200) say("restart refused: " + res->body);
    else say("restart: " + res->body);
  }).detach();
}

void quit(Shell* sh) {
  say("quitting");
  sh->listener.close();
  // A serving `main` ends its runs on an interrupt and then ends the process.
  if (sh->serving) {
    ::kill(::getpid(), SIGINT);
    std::thread([] {
      std::this_thread::sleep_for(QUIT_GRACE);
      std::_Exit(0);
    }).detach();
    return;
  }
  std::_Exit(0);
}

//! A menu item's action and the shell it acts on (kept for the life of the menu).
struct MenuAction {
  void (*fn)(Shell*);
  Shell* shell;
};

void add_item(GtkWidget* menu, const char* label, void (*fn)(Shell*), Shell* sh) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* a = static_cast<MenuAction*>(data);
                     a->fn(a->shell);
                   }),
                   (new MenuAction{fn, sh}));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

void create_indicator(Shell* sh, const std::string& icon_dir) {
  sh->indicator = app_indicator_new("mossdeck", ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon_dir.empty()) app_indicator_set_icon_theme_path(sh->indicator, icon_dir.c_str());
  app_indicator_set_title(sh->indicator, MAIN_TITLE);
  GtkWidget* menu = gtk_menu_new();
  add_item(menu, MENU_OPEN, [](Shell* s) { show_main(s); }, sh);
  add_item(menu, MENU_PET, [](Shell* s) {
    Saved saved = s->app->shell->set_pet(!s->app->shell->pet_enabled());
    if (!saved.ok()) say("pet: " + saved.error);
  }, sh);
  add_item(menu, MENU_RESTART, [](Shell* s) { request_restart(s->port); }, sh);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, MENU_QUIT, quit, sh);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(sh->indicator, GTK_MENU(menu));
  app_indicator_set_status(sh->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_timeout_add(PANEL_CHECK_MS, +[](gpointer data) {
    auto* s = static_cast<Shell*>(data);
    gboolean connected = FALSE;
    g_object_get(s->indicator, "connected", &connected, nullptr);
    if (connected) say("indicator: in the panel");
    else
      say("indicator: no panel (no StatusNotifierWatcher on the session bus); the window comes back by starting "
          "Mossdeck again");
    return G_SOURCE_REMOVE;
  }, sh);
}

//! Watch the board and announce cards that come to review or error.
void watch_board(Shell* sh) {
  std::thread([sh] {
    NoticeTracker tracker;
    for (;;) {
      try {
        std::vector<CardState> board;
        Json list = sh->app->cards->list();
        if (list.is_array())
          for (const Json& c : list)
            if (c.is_object())
              board.push_back({c.value("id", 0LL), text::str(c, "status"), text::str(c, "title")});
        for (const Notice& n : tracker.update(board)) {
          std::string err;
          const long long card = n.card;
          auto open_card = [sh, card] { show_card(sh, card); };
          if (sh->platform->notify(n.title, n.body, open_card, err)) say("notified: " + n.title);
          else say("notification not shown: " + err);
        }
      } catch (const std::exception& e) {
        say(std::string("board watch: ") + e.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
    }
  }).detach();
}

//! Where the indicator's icon is: installed beside the program, else in the source tree.
std::string icon_dir(const fs::path& program) {
  std::error_code ec;
  const fs::path installed = program.parent_path().parent_path() / "share/icons/hicolor/scalable/apps";
  if (fs::exists(installed / "mossdeck.svg", ec)) return installed.string();
  return MOSSDECK_DESKTOP_ICON_DIR;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  Environment env = Environment::from_process();
  auto port = parse_port(env.mossdeck_port);
  if (!port) {
    std::cerr << "MOSSDECK_PORT is not a port number: " << env.mossdeck_port << std::endl;
    return 2;
  }
  auto sh = std::make_unique<Shell>();
  sh->port = *port;

  // One instance per user: the signalling port is the claim.
  // A start from this shell's own process (the program run again by a restart) carries the
  // mark, so it never hands over to the predecessor that is letting go of the port. Still
  // single-threaded here: nothing reads the environment yet.
  const bool restarted = std::getenv(RESTART_ENV) != nullptr;
  ::setenv(RESTART_ENV, "1", 1);
  const int sig = signal_port(sh->port);
  const auto first_try = std::chrono::steady_clock::now();
  for (;;) {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_try).count();
    StartStep step = start_step(sh->listener.claim(sig), restarted, waited);
    if (step == StartStep::serve) break;
    if (step == StartStep::hand_over) {
      if (signal_instance(sig)) {
        say("already running; brought it to the front");
      } else {
        std::string err;
        PosixPlatform().open_url(plain_url(sh->port), err);
        say("another program holds port " + std::to_string(sig) + "; opened the page in the browser");
      }
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(RESTART_CLAIM_PAUSE_SECONDS));
  }

  const bool gui = gtk_init_check(&argc, &argv);
  auto platform = gui ? std::make_unique<GtkPlatform>() : nullptr;
  sh->platform = platform.get();
  std::string error;
  if (gui) {
    sh->app = load_app(env, error, nullptr, std::move(platform));
  } else {
    sh->app = load_app(env, error);
  }
  if (!sh->app) {
    std::cerr << error << std::endl;
    return 2;
  }
  if (!gui) {
    // No display: the plain server, as `mossdeck` would run. It has no window to bring
    // forward, so a later start with a display may take the claim and show this server.
    say("no display; running the plain server");
    sh->listener.close();
    return run_main(*sh->app);
  }
  notify_init(MAIN_TITLE);
  // libnotify's bus proxy delivers clicks to the main context of the thread that made it:
  // make it here, on the GTK thread, before the board watcher notifies from its own.
  if (GList* caps = notify_get_server_caps()) g_list_free_full(caps, g_free);
  sh->app->shell->set_shell_notifies(true);

  Shell* s = sh.get();
  sh->listener.start([s] {
    g_idle_add(+[](gpointer data) {
      say("signal: showing the main window");
      auto* shell = static_cast<Shell*>(data);
      OpenActions a = on_open_request();
      if (a.clear_dismiss) shell->app->shell->clear_dismiss();
      if (a.show_main) show_main(shell);
      return G_SOURCE_REMOVE;
    }, s);
  });

  // The server on its own thread; the window opens on the page once it listens, or on
  // whatever already answers on the port when this process could not bind it.
  Embedding embedding;
  embedding.serving = [s](const std::string& url) {
    // Called once the server listens and before its loop runs: the window's first
    // request waits in the listen queue until then.
    s->serving = true;
    auto* ask = new std::pair<Shell*, std::string>(s, url);
    g_idle_add(+[](gpointer data) {
      std::unique_ptr<std::pair<Shell*, std::string>> a(static_cast<std::pair<Shell*, std::string>*>(data));
      a->first->url = a->second;
      create_main(a->first);
      watch_board(a->first);
      return G_SOURCE_REMOVE;
    }, ask);
  };
  std::thread([s, embedding] {
    int code = run_main(*s->app, &embedding);
    if (!s->serving) {
      say("port " + std::to_string(s->port) + " is served by another program; showing it");
      g_idle_add(+[](gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        shell->url = plain_url(shell->port);
        create_main(shell);
        return G_SOURCE_REMOVE;
      }, s);
    }
    (void)code;
  }).detach();

  create_indicator(sh.get(), icon_dir(sh->app->env.program));
  g_timeout_add(TICK_MS, pet_tick, sh.get());
  gtk_main();
  quit(sh.get());
  return 0;
}
