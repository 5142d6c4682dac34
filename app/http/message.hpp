// The request and answer shapes every route handler speaks.
//
// Handlers of all subsystems are plain functions `Reply (const Request&)`; they never
// see the HTTP library. The server (server.cpp) turns the library's request into a
// Request, runs access control, finds the route in the one route table and writes the
// Reply back. Keeping this header free of the library lets every subsystem depend on it
// without depending on the server.
#pragma once

#include "foundation/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mossdeck {

struct Saved;

namespace http {

//! A parsed request as the route handlers see it.
struct Request {
  std::string method;                                      //!< "GET" or "POST"
  std::string path;                                        //!< URL path alone, not decoded
  std::string target;                                      //!< the request target as received: path and query, no escape decoded
  std::multimap<std::string, std::string> query;           //!< percent-decoded query pairs
  std::vector<std::pair<std::string, std::string>> headers;//!< as received
  Json body = Json::object();                              //!< POST body; {} when absent or not an object
  std::string raw_body;                                    //!< the body bytes as received
  std::map<std::string, std::string> params;               //!< path parameters of the matched route, percent-decoded
  std::map<std::string, std::string> raw_params;           //!< the same parameters as received
  std::map<std::string, long long> numbers;                //!< parameters that are decimal numbers, as numbers
  bool local = false;                                      //!< trusted local request
  std::string peer;                                        //!< peer address

  //! First value of a query key, or `fallback` when the key is missing.
  std::string q(const std::string& key, const std::string& fallback = "") const {
    auto it = query.find(key);
    return it == query.end() ? fallback : it->second;
  }
  //! Header value by case-insensitive name, or "" when absent.
  std::string header(const std::string& name) const;
  //! True when the header is present with a non-empty value.
  bool has_header(const std::string& name) const { return !header(name).empty(); }
  //! A path parameter, percent-decoded, or "" when the route has none of that name.
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  //! A path parameter as received, or "" when the route has none of that name.
  std::string raw_param(const std::string& name) const {
    auto it = raw_params.find(name);
    return it == raw_params.end() ? std::string() : it->second;
  }
  //! A path parameter received as decimal digits (at most 18) as its number; 0 when it is
  //! absent or anything else, which matches no row of ours.
  long long number(const std::string& name) const {
    auto it = numbers.find(name);
    return it == numbers.end() ? 0 : it->second;
  }
};

//! Writes one chunk of a streamed answer; false once the client has gone away.
using StreamWrite = std::function<bool(const std::string&)>;

//! A file opened for an answer, closed when the last answer holding it is gone.
class OpenFile {
 public:
  //! `path` opened for reading when it is a regular file (a link as its last component
  //! is not followed); null otherwise. Its length is taken now.
  static std::shared_ptr<const OpenFile> open(const std::string& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t length() const { return length_; }

 private:
  OpenFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  int fd_;
  std::uint64_t length_;
};

//! An answer. Either a complete body, a file, or a stream written after the headers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  //!< extra headers
  //! When set, the body is the file's first `length()` bytes, sent with that
  //! `Content-Length` and read piece by piece as the client takes them.
  std::shared_ptr<const OpenFile> file;
  //! When set, the answer is streamed: no length, `Connection: close`, and this
  //! function writes the body piece by piece.
  std::function<void(const StreamWrite&)> stream;
  bool close = false;  //!< close the connection without answering (a failed request)
};

//! A JSON answer: status `code`, type application/json, UTF-8 with invalid bytes replaced.
Reply json_reply(const Json& body, int code = 200);
//! `{"error": message}` with the given status.
Reply error_reply(const std::string& message, int code);
//! The answer of a route that changed the settings: the change's answer, or status 500
//! with {"error": <why>} when the settings file could not be written.
Reply saved_reply(const Saved& saved);
//! A text answer of the given content type (a charset is appended for text types).
Reply text_reply(std::string body, const std::string& ctype, int code = 200);

//! Percent-decoding of a URL part: `%XX` becomes its byte, `+` stays as it is, and a bad
//! escape is kept literally.
std::string percent_decode(std::string_view s);

//! A route handler.
using Handler = std::function<Reply(const Request&)>;

}  // namespace http
}  // namespace mossdeck
