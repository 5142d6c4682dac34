// Shared test helpers: temporary homes, the server started as a real process on a free
// port, and an HTTP client that can send any header and keeps cookies.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck::testkit {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

//! A fresh folder under /tmp, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

//! Write a file, creating its folders.
void write_file(const fs::path& p, const std::string& content);
//! Read a whole file ("" when missing).
std::string read_file(const fs::path& p);
//! The build folder (from $MOSSDECK_BUILD_DIR set by CTest).
fs::path build_dir();
//! The source folder.
fs::path source_dir();
//! A TCP port that was free a moment ago.
int free_port();

//! One HTTP answer.
struct Response {
  int status = 0;  //!< 0 when the connection failed
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
  Json json() const;  //!< the body parsed (discarded value when not JSON)
};

//! A small client on 127.0.0.1:<port>. Default headers are sent with every request;
//! cookies from Set-Cookie are kept and sent back.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  Response get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {});
  Response post(const std::string& path, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  Response post_json(const std::string& path, const Json& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return post(path, body.dump(), headers);
  }
  //! Send raw bytes on a new connection and return what came back (for malformed requests).
  std::string raw(const std::string& bytes, double timeout_s = 5);
  //! Headers sent on every request (e.g. X-Forwarded-For to look remote).
  std::vector<std::pair<std::string, std::string>> defaults;
  std::map<std::string, std::string> cookies;
  int port() const { return port_; }

 private:
  Response send(const std::string& method, const std::string& path, const std::string* body,
                const std::vector<std::pair<std::string, std::string>>& headers);
  int port_;
};

//! The real server as a child process: its own HOME, data directory and port, with the
//! fake CLI first on PATH. Stops (SIGTERM, then SIGKILL) when destroyed.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  //!< extra variables
    bool fake_cli = true;          //!< put the fake CLI first on PATH
    bool wait_ready = true;        //!< wait for /api/config to answer
    std::optional<std::string> data_env;  //!< MOSSDECK_DATA (default: <home>/data)
    fs::path home;                 //!< default: a new temp folder
    int port = 0;                  //!< default: a free port
    std::vector<std::string> path_front;  //!< folders put first on PATH (fake tools)
    fs::path program;              //!< default: the build's mossdeck
  };
  ServerProcess() : ServerProcess(Options{}) {}
  explicit ServerProcess(Options opts);
  ~ServerProcess();
  int port() const { return port_; }
  int pid() const { return pid_; }
  const fs::path& home() const { return home_; }
  const fs::path& data() const { return data_; }
  fs::path fake_log() const { return home_ / "fake_log"; }
  //! The fake CLI's card runs (its starts for a card, not the version or login probes),
  //! oldest first.
  std::vector<Json> card_runs() const;
  Client client() const { return Client(port_); }
  //! Standard output and error written so far.
  std::string output() const;
  //! Wait for the process to end by itself; its exit code, or nothing on timeout.
  std::optional<int> wait_exit(double timeout_s);
  void kill_hard();  //!< SIGKILL now
  void stop();       //!< SIGINT, wait, then SIGKILL

 private:
  std::unique_ptr<TempDir> own_home_;
  fs::path home_, data_, out_file_;
  int port_ = 0;
  int pid_ = -1;
  bool exited_ = false;
};

//! The value after `flag` in a fake CLI start's argument list, or "".
std::string arg_after(const Json& start, const std::string& flag);

}  // namespace mossdeck::testkit
