// The fake `claude` CLI used by the tests and benchmarks.
//
// Environment:
//   FAKE_CLAUDE_LOG            folder; every start writes one JSON record there
//                              (<ns>-<pid>.json: argv, cwd, env, stdin, prompt, agents, …)
//   FAKE_CLAUDE_SCENARIO_FILE  file whose `@@FAKE:…@@` directives apply to every run
//   FAKE_CLAUDE_VERSION        what `--version` prints (default "2.1.353 (Claude Code)")
//   FAKE_CLAUDE_AUTH_STATUS    JSON printed by `auth status` (default: logged in)
//   FAKE_CLAUDE_MCP_LIST       text printed by `mcp list`
//   FAKE_CLAUDE_LOGIN_URL      the address `auth login --claudeai` prints
//   FAKE_CLAUDE_UPDATE_EXIT    exit code of `update` (default 0)
//   FAKE_CLAUDE_AUTH_SLEEP     seconds `auth status` waits before it answers
//   FAKE_CLAUDE_MCP_LOGIN_URL  the address `mcp login` prints
// Per configuration folder: `<config>/fake_auth_status.json` is what `auth status` prints
// for that folder (before FAKE_CLAUDE_AUTH_STATUS).
// Exit codes: 2 for an argument the program does not use; otherwise the scenario's.
#include "fake.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace fake {

void write_log(const Start& start) {
  if (start.log_file.empty()) return;
  std::string tmp = start.log_file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << start.log.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  std::rename(tmp.c_str(), start.log_file.c_str());
}

}  // namespace fake

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fake::Json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? fake::Json(v) : fake::Json(nullptr);
}

std::string read_all(std::istream& in) {
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string log_path() {
  std::string dir = env("FAKE_CLAUDE_LOG");
  if (dir.empty()) return "";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return (fs::path(dir) / (std::to_string(ns) + "-" + std::to_string(getpid()) + ".json")).string();
}

//! `--agents` holds JSON or the path of a file with it; record which and its content.
void log_agents(fake::Start& s) {
  if (!s.inv.agents) return;
  const std::string& v = *s.inv.agents;
  auto parsed = fake::Json::parse(v, nullptr, false);
  if (!parsed.is_discarded()) {
    s.log["agents"] = parsed;
    s.log["agents_via"] = "argument";
    return;
  }
  s.log["agents_via"] = "file";
  s.log["agents_file"] = v;
  struct stat st{};
  if (::stat(v.c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    s.log["agents_file_mode"] = mode;
  }
  std::ifstream f(v);
  auto from_file = fake::Json::parse(read_all(f), nullptr, false);
  s.log["agents"] = from_file.is_discarded() ? fake::Json(nullptr) : from_file;
}

//! The real CLI's browser sign-in as seen on its output: a styled address line, then the
//! prompt for a code without a line end, and a wait for the code on standard input. The
//! code read is logged (`login_code`); a non-empty one writes the config folder's
//! credentials file and reports success.
int auth_login(fake::Start& s) {
  fake::write_log(s);
  std::string url = env("FAKE_CLAUDE_LOGIN_URL");
  if (url.empty()) url = "https://claude.ai/oauth/authorize?code=true&client_id=fake&state=fake-state";
  std::printf("Opening browser to sign in…\n");
  std::printf("Browser didn't open? Use the url below to sign in:\n\n\x1b[2m%s\x1b[0m\n\n", url.c_str());
  std::printf("Paste code here if prompted > ");
  std::fflush(stdout);
  std::string code;
  if (!std::getline(std::cin, code)) {
    s.log["login_code"] = nullptr;
    fake::write_log(s);
    std::printf("\nLogin cancelled\n");
    return 1;
  }
  s.log["login_code"] = code;
  fake::write_log(s);
  if (code.empty()) {
    std::printf("\nInvalid code\n");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(s.config_dir, ec);
  std::ofstream(fs::path(s.config_dir) / ".credentials.json")
      << R"({"claudeAiOauth":{"accessToken":"fake-access","refreshToken":"fake-refresh","expiresAt":0}})";
  std::printf("\nLogin successful.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fake::Start start;
  start.cwd = fs::current_path().string();
  std::string home = env("HOME");
  start.config_dir = env("CLAUDE_CONFIG_DIR").empty() ? home + "/.claude" : env("CLAUDE_CONFIG_DIR");
  // The CLI's own file (identity, user-scope MCP servers) sits in the config folder when
  // one is named, else in the home folder.
  const std::string json_home = env("CLAUDE_CONFIG_DIR").empty() ? home : env("CLAUDE_CONFIG_DIR");
  start.log_file = log_path();
  start.log["argv"] = args;
  start.log["cwd"] = start.cwd;
  start.log["env"] = {{"FRW_CARD", env_or_null("FRW_CARD")},
                      {"CLAUDE_CONFIG_DIR", env_or_null("CLAUDE_CONFIG_DIR")},
                      {"HOME", env_or_null("HOME")}};
  start.log["pid"] = static_cast<int>(getpid());
  start.log["pgid"] = static_cast<int>(getpgrp());
  start.log["t_start"] = now_seconds();
  start.log["stdin"] = nullptr;
  start.log["fds"] = fake::open_fds();

  std::string error;
  auto inv = fake::parse_args(args, error);
  if (!inv) {
    start.log["rejected"] = error;
    fake::write_log(start);
    std::fprintf(stderr, "%s\n", error.empty() ? "fake claude: arguments not understood" : error.c_str());
    return 2;
  }
  start.inv = *inv;

  switch (inv->kind) {
    case fake::Invocation::Kind::version: {
      fake::write_log(start);
      std::string v = env("FAKE_CLAUDE_VERSION");
      std::printf("%s\n", v.empty() ? "2.1.353 (Claude Code)" : v.c_str());
      return 0;
    }
    case fake::Invocation::Kind::auth_status: {
      fake::write_log(start);
      std::string s = env("FAKE_CLAUDE_AUTH_STATUS");
      if (std::ifstream own{fs::path(start.config_dir) / "fake_auth_status.json"}) s = read_all(own);
      if (!env("FAKE_CLAUDE_AUTH_SLEEP").empty()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(env("FAKE_CLAUDE_AUTH_SLEEP").c_str())));
        start.log["t_end"] = now_seconds();
        fake::write_log(start);
      }
      if (s.empty()) {
        s = R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","email":"fake@example.com",)"
            R"("orgId":"org-fake","orgName":"Fake Org","subscriptionType":"max"})";
      }
      std::printf("%s\n", s.c_str());
      auto j = fake::Json::parse(s, nullptr, false);
      return (!j.is_discarded() && j.value("loggedIn", false)) ? 0 : 1;
    }
    case fake::Invocation::Kind::mcp_list: {
      fake::write_log(start);
      std::string s = env("FAKE_CLAUDE_MCP_LIST");
      if (s.empty()) return fake::mcp_list(json_home);
      std::printf("%s\n", s.c_str());
      return 0;
    }
    case fake::Invocation::Kind::auth_login:
      return auth_login(start);
    case fake::Invocation::Kind::auth_logout:
      fake::write_log(start);
      std::printf("Successfully logged out from your Anthropic account.\n");
      return 0;
    case fake::Invocation::Kind::update: {
      fake::write_log(start);
      std::printf("Current version: 2.1.353\nChecking for updates...\n");
      std::fprintf(stderr, "Claude Code is up to date (2.1.353)\n");
      std::string code = env("FAKE_CLAUDE_UPDATE_EXIT");
      return code.empty() ? 0 : std::atoi(code.c_str());
    }
    case fake::Invocation::Kind::mcp_remove:
      fake::write_log(start);
      return fake::mcp_remove(start.inv, json_home, start.cwd);
    case fake::Invocation::Kind::mcp_add:
      fake::write_log(start);
      return fake::mcp_add(start.inv, json_home);
    case fake::Invocation::Kind::mcp_login:
      return fake::mcp_login(start);
    case fake::Invocation::Kind::run:
      break;
  }

  if (start.inv.prompt) {
    start.prompt = *start.inv.prompt;
  } else {
    start.prompt = read_all(std::cin);
    start.log["stdin"] = start.prompt;
    if (start.prompt.empty()) {
      fake::write_log(start);
      std::fprintf(stderr,
                   "Error: Input must be provided either through stdin or as a prompt argument when using --print\n");
      return 1;
    }
  }
  start.log["prompt"] = start.prompt;
  log_agents(start);

  std::string scenario_text = start.prompt;
  std::string file = env("FAKE_CLAUDE_SCENARIO_FILE");
  if (!file.empty()) {
    std::ifstream f(file);
    if (f) scenario_text += "\n" + read_all(f);
  }
  start.directives = fake::find_directives(scenario_text);
  fake::Json dirs = fake::Json::array();
  for (const auto& d : start.directives) dirs.push_back(d.arg.empty() ? d.name : d.name + ":" + d.arg);
  start.log["directives"] = dirs;
  fake::write_log(start);
  return fake::play(start);
}
