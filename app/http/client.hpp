// The outbound HTTP(S) client of the whole system: one request to an outside service,
// its status and body as the result, never an exception across the call.
//
// A URL is a base (scheme, host, optional port and path prefix, from configuration) with a
// path appended as given. `https://` is used for every host; `http://` only for loopback
// hosts (127.0.0.0/8, ::1, localhost), so that tests can run mocks and nothing of ours
// ever goes to the network in the clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mossdeck::http {

//! One outbound request.
struct OutRequest {
  std::string method = "GET";  //!< "GET", "HEAD" or "POST"
  std::string url;             //!< base + path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                //!< POST body
  std::string content_type;                        //!< POST body type
  double timeout = 15;                             //!< seconds for the whole exchange
  std::size_t max_body = 16 * 1024 * 1024;         //!< a longer answer is a failure
};

//! What came back.
struct OutResult {
  bool done = false;  //!< an HTTP answer arrived (of any status); false: `error` says why not
  int status = 0;
  std::string body;
  std::string error;
  //! An answer with a status from 200 to 299.
  bool ok() const { return done && status >= 200 && status < 300; }
};

//! The parts of an accepted URL.
struct UrlParts {
  std::string origin;  //!< scheme://host[:port]
  std::string path;    //!< from the first '/' after the host, "/" when none
};

//! `url` split for a request, or false with `error` set: only http and https, and http
//! only for a loopback host.
bool split_url(const std::string& url, UrlParts& out, std::string& error);

//! Send one request and wait for its answer (redirects are not followed).
OutResult send(const OutRequest& rq);

//! Bytes of a download received so far, and the total the answer announced (0: unknown).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

//! GET `rq.url` into `file`, streamed, never held in memory. Follows up to 5 redirects,
//! each address accepted as the first one is. The body goes to a temporary file beside
//! `file`, renamed over it only for a complete answer with a 2xx status; on any failure
//! nothing is left. `rq.timeout` bounds the connection and every read, `rq.max_body` the
//! file's size; the whole transfer takes at most an hour. `body` of the result stays empty.
OutResult download(const OutRequest& rq, const std::filesystem::path& file, const DownloadProgress& progress = {});

}  // namespace mossdeck::http
