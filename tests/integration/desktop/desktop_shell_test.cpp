// The Linux desktop shell as a user meets it, on the X server and session bus that CTest
// starts for this program (xvfb-run, dbus-run-session): its window shows the board, the
// indicator is up or the shell says why not, closing hides the window and a second start
// brings it back and exits, the pet follows its flags, and a card that comes to review is
// announced exactly once.
#include <gtest/gtest.h>

#include <stdio.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "testlib.hpp"

using namespace mossdeck::testkit;

namespace {

//! The screen CTest gives the X server.
constexpr int SCREEN_W = 1920, SCREEN_H = 1080;

bool wait_until(const std::function<bool()>& pred, double seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

//! What a short command prints on standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

//! One X window by its exact title, as xwininfo describes it.
struct XWindow {
  bool found = false;
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

//! The largest X window titled exactly `title` (toolkits add small helper windows with the
//! application's title, and their order in the tree changes as windows are raised).
XWindow window(const std::string& title) {
  XWindow out;
  std::string id;
  long best = -1;
  std::istringstream tree(run("xwininfo -root -tree 2>/dev/null"));
  const std::regex line("^\\s*(0x[0-9a-f]+) \"" + title + "\":.*?\\s(\\d+)x(\\d+)[+-]");
  std::smatch m;
  for (std::string l; std::getline(tree, l);)
    if (std::regex_search(l, m, line) && std::stol(m[2]) * std::stol(m[3]) > best) {
      best = std::stol(m[2]) * std::stol(m[3]);
      id = m[1];
    }
  if (id.empty()) return out;
  std::string info = run("xwininfo -id " + id + " 2>/dev/null");
  auto num = [&](const char* label) {
    std::regex re(std::string(label) + R"(\s+(-?\d+))");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
  };
  out.found = true;
  out.id = id;
  out.x = num("Absolute upper-left X:");
  out.y = num("Absolute upper-left Y:");
  out.w = num("Width:");
  out.h = num("Height:");
  out.viewable = info.find("Map State: IsViewable") != std::string::npos;
  return out;
}

//! Save a window's picture; how many colours it holds (0 when it could not be taken).
int screenshot(const XWindow& w, const fs::path& png) {
  fs::create_directories(png.parent_path());
  run("import -window " + w.id + " '" + png.string() + "'");
  std::string k = run("identify -format %k '" + png.string() + "' 2>/dev/null");
  return k.empty() ? 0 : std::stoi(k);
}

//! Whether a TCP port on 127.0.0.1 can be bound now.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

//! A free server port whose signalling port (one above) is free too.
int free_port_pair() {
  for (;;) {
    const int p = free_port();
    if (p < 65535 && bindable(p + 1)) return p;
  }
}

//! The shell over a fresh HOME whose working folder is set, with the fake CLI on PATH.
struct DesktopShell {
  TempDir home;
  const int port = free_port_pair();
  std::unique_ptr<ServerProcess> shell;
  ServerProcess::Options options() const {
    ServerProcess::Options o;
    o.home = home.path();
    o.port = port;
    o.program = build_dir() / "mossdeck-desktop";
    return o;
  }
  void start() {
    fs::create_directories(home / "work");
    write_file(home / "data/console_config.json",
               Json{{"workdir", (home / "work").string()}, {"acct_confirmed", true}}.dump());
    shell = std::make_unique<ServerProcess>(options());
  }
  bool says(const std::string& line) const { return shell->output().find(line) != std::string::npos; }
  Client client() const { return shell->client(); }
};

fs::path shots() { return build_dir() / "desktop-screenshots"; }

}  // namespace

TEST(DesktopShell, ShowsTheBoardPutsUpItsIndicatorAndHandsOverToASecondStart) {
  DesktopShell d;
  d.start();
  const std::string page = "page loaded: http://127.0.0.1:" + std::to_string(d.shell->port()) + "/";
  ASSERT_TRUE(wait_until([&] { return d.says(page); })) << d.shell->output();
  XWindow main = window("Mossdeck");
  ASSERT_TRUE(main.found) << run("xwininfo -root -tree");
  EXPECT_TRUE(main.viewable);
  EXPECT_GE(main.w, 960);
  EXPECT_GE(main.h, 600);
  // The board has drawn something: a blank or failed view is one colour.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GT(screenshot(main, shots() / "desktop-window.png"), 16);
  EXPECT_TRUE(wait_until([&] { return d.says("indicator: in the panel") || d.says("indicator: no panel"); }, 10))
      << d.shell->output();

  // Closing the window only hides it: the server goes on.
  run("/usr/bin/python3 '" + (source_dir() / "tests/integration/desktop/close_window.py").string() + "' " + main.id);
  EXPECT_TRUE(wait_until([&] { return !window("Mossdeck").viewable; }, 5));
  EXPECT_EQ(d.client().get("/api/config").status, 200);

  // A second start signals the first and exits 0; the first brings its window back.
  ServerProcess::Options o = d.options();
  o.wait_ready = false;
  ServerProcess second(o);
  EXPECT_EQ(second.wait_exit(10), std::optional<int>(0)) << second.output();
  EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
  EXPECT_TRUE(wait_until([&] { return d.says("signal: showing the main window"); }, 5)) << d.shell->output();

}

TEST(DesktopShell, PetFollowsItsFlagsInTheBottomRightCorner) {
  DesktopShell d;
  d.start();
  ASSERT_TRUE(wait_until([&] { return d.says("main window shown"); })) << d.shell->output();
  EXPECT_FALSE(window("Mossdeck Pet").found);  // the pet is off by default

  Client c = d.client();
  // A card that waits for the user, for the pet to show.
  const long long id = c.post_json("/api/cards", Json{{"title", "보고서"}, {"prompt", "@@FAKE:ask@@"}}).json().value("id", 0LL);
  ASSERT_TRUE(wait_until([&] { return c.get("/api/cards/" + std::to_string(id)).json().value("status", "") == "review"; }));
  ASSERT_EQ(c.post_json("/api/pet", Json{{"on", true}}).json()["ok"], true);
  ASSERT_TRUE(wait_until([&] { return window("Mossdeck Pet").viewable; }, 5));
  XWindow pet = window("Mossdeck Pet");
  EXPECT_EQ(pet.x, SCREEN_W - 260 - 24);
  EXPECT_EQ(pet.y, SCREEN_H - 230 - 64);
  EXPECT_LE(pet.w, 400);
  EXPECT_LE(pet.h, 400);
  ASSERT_TRUE(wait_until([&] { return d.says("/pet?win=1"); })) << d.shell->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GT(screenshot(pet, shots() / "desktop-pet.png"), 16);

  // Dragging the pet moves it; a click on it brings the hidden main window back.
  const std::string pointer = "/usr/bin/python3 '" + (source_dir() / "tests/integration/desktop/pointer.py").string() + "' ";
  const int cx = pet.x + pet.w / 2, cy = pet.y + pet.h - 40;  // on the critter, away from the close control
  run(pointer + "drag " + std::to_string(cx) + " " + std::to_string(cy) + " " + std::to_string(cx - 300) + " " +
      std::to_string(cy - 200));
  EXPECT_TRUE(wait_until([&] { return window("Mossdeck Pet").x == pet.x - 300; }, 3)) << window("Mossdeck Pet").x;
  EXPECT_EQ(window("Mossdeck Pet").y, pet.y - 200);
  EXPECT_TRUE(window("Mossdeck").viewable);  // a drag is no click
  run("/usr/bin/python3 '" + (source_dir() / "tests/integration/desktop/close_window.py").string() + "' " +
      window("Mossdeck").id);
  ASSERT_TRUE(wait_until([&] { return !window("Mossdeck").viewable; }, 5));
  run(pointer + "click " + std::to_string(cx - 300) + " " + std::to_string(cy - 200));
  EXPECT_TRUE(wait_until([&] { return window("Mossdeck").viewable; }, 4));

  // Dismissed: hidden within a tick while the setting stays on; switched on: back.
  c.post_json("/api/pet/dismiss", Json::object());
  EXPECT_TRUE(wait_until([&] { return !window("Mossdeck Pet").viewable; }, 4));
  EXPECT_EQ(c.get("/api/config").json()["pet"], true);
  c.post_json("/api/pet", Json{{"on", true}});
  EXPECT_TRUE(wait_until([&] { return window("Mossdeck Pet").viewable; }, 4));
  // Bringing the main window forward (here: a second start) brings back a dismissed pet.
  c.post_json("/api/pet/dismiss", Json::object());
  ASSERT_TRUE(wait_until([&] { return !window("Mossdeck Pet").viewable; }, 4));
  ServerProcess::Options o = d.options();
  o.wait_ready = false;
  ServerProcess second(o);
  EXPECT_EQ(second.wait_exit(10), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(wait_until([&] { return window("Mossdeck Pet").viewable; }, 4));
  c.post_json("/api/pet", Json{{"on", false}});
  EXPECT_TRUE(wait_until([&] { return !window("Mossdeck Pet").viewable; }, 4));
}

TEST(DesktopShell, ACardThatComesToReviewIsAnnouncedExactlyOnceAndAClickOpensIt) {
  TempDir logs;
  const fs::path log = logs / "notifications.jsonl";
  const std::string daemon = (source_dir() / "tests/integration/desktop/fake_notifyd.py").string();
  pid_t notifyd = ::fork();
  if (notifyd == 0) {
    ::execl("/usr/bin/python3", "python3", daemon.c_str(), log.c_str(), "click", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(notifyd, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{notifyd};
  ASSERT_TRUE(wait_until([] {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
               "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications")
               .find("true") != std::string::npos;
  }, 10));

  DesktopShell d;
  d.start();
  Client c = d.client();
  ASSERT_TRUE(wait_until([&] { return d.says("main window shown"); })) << d.shell->output();
  // The page learns that the shell announces cards, and stays quiet about them.
  EXPECT_EQ(c.get("/api/config").json()["shell_notifies"], true);

  Json made = c.post_json("/api/cards", Json{{"title", "보고서"}, {"prompt", "형식은? @@FAKE:ask:어느 형식으로 할까요?@@"}}).json();
  const long long id = made.value("id", 0LL);
  ASSERT_GT(id, 0) << made.dump();
  ASSERT_TRUE(wait_until([&] { return c.get("/api/cards/" + std::to_string(id)).json().value("status", "") == "review"; }));
  ASSERT_TRUE(wait_until([&] { return !read_file(log).empty(); }, 10)) << d.shell->output();
  // Several ticks later there is still one.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::vector<Json> got;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) got.push_back(Json::parse(line));
  ASSERT_EQ(got.size(), 1u) << read_file(log);
  EXPECT_EQ(got[0]["summary"], "#" + std::to_string(id) + " 보고서");
  EXPECT_EQ(got[0]["body"], "답변이나 확인이 필요합니다");
  // Clicking it opens that card in the main window.
  EXPECT_TRUE(wait_until([&] { return d.says("showing card #" + std::to_string(id)); }, 5)) << d.shell->output() << read_file(log);

  // The page's own request goes through the same service.
  EXPECT_EQ(c.post_json("/api/notify", Json{{"title", ""}, {"body", "hello"}}).json(), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("hello") != std::string::npos; }, 5));
  EXPECT_NE(read_file(log).find("\"summary\": \"Mossdeck\""), std::string::npos) << read_file(log);
}
