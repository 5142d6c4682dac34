/*
 * Makes outbound requests through httplib, either collecting the answer in memory or streaming it
 * to a file. Both ways first pass the address through split_url, whose origin opens the connection
 * and whose path goes into the request. Body bytes then arrive through a receiver callback that
 * enforces the size and time limits and leaves its reason for stopping in local flags, which are
 * read once the library returns. A download repeats this for each redirect, so every new address
 * meets the same checks, and renames its temporary file only after a successful answer.
 */
#include "http/client.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mossdeck::http {

namespace {

// Judges the text alone, without a name lookup. Brackets come off first, so [::1] compares as ::1.
bool loopback_host(std::string host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form only: four decimal parts, the first 127.
  int parts = 0;
  std::size_t i = 0;
  // The bound is inclusive so that an empty last part is still examined: 127.0.0.1. with a
  // trailing dot reaches i == size, yields an empty part and is refused, as is an empty host.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    std::string p = host.substr(i, j - i);
    // The tests run left to right, so std::stoi sees only one to three digits and cannot throw.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
      return false;
    if (parts == 0 && p != "127") return false;
    ++parts;
    i = j + 1;
  }
  // Short forms such as 127.1 end with two parts and are refused.
  return parts == 4;
}

}  // namespace

// Writes `out` only after every check has passed, so a refused address leaves it untouched.
bool split_url(const std::string& url, UrlParts& out, std::string& error) {
  std::string scheme;
  std::size_t rest = 0;
  if (url.rfind("https://", 0) == 0) {
    scheme = "https";
    rest = 8;
  } else if (url.rfind("http://", 0) == 0) {
    scheme = "http";
    rest = 7;
  } else {
    error = "unsupported URL: " + url;
    return false;
  }
  std::size_t slash = url.find('/', rest);
  std::string authority = url.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
  // An @ would put user information ahead of the real host. A ? or # that follows the host without
  // a slash lands in the authority and is refused here too.
  if (authority.empty() || authority.find_first_of("@ \t\r\n?#") != std::string::npos) {
    error = "bad URL host: " + url;
    return false;
  }
  std::string host = authority;
  // An IPv6 literal contains colons itself, so its host ends at the bracket and not at the last
  // colon.
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) {
      error = "bad URL host: " + url;
      return false;
    }
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (scheme == "http" && !loopback_host(host)) {
    error = "http is only allowed to this machine: " + url;
    return false;
  }
  // The port was cut only for the loopback check: localhost:8080 is tested as localhost, but the
  // origin keeps :8080. The path keeps any query string.
  out.origin = scheme + "://" + authority;
  out.path = slash == std::string::npos ? "/" : url.substr(slash);
  return true;
}

OutResult send(const OutRequest& rq) {
  OutResult res;
  try {
    UrlParts parts;
    if (!split_url(rq.url, parts, res.error)) return res;
    httplib::Client cli(parts.origin);
    auto whole = std::chrono::duration<double>(rq.timeout);
    auto secs = std::chrono::duration_cast<std::chrono::microseconds>(whole);
    cli.set_connection_timeout(secs);
    cli.set_read_timeout(secs);
    cli.set_write_timeout(secs);
    // The address check covers only this URL, so a 3xx answer goes back to the caller as an
    // ordinary result.
    cli.set_follow_location(false);
    cli.set_keep_alive(false);
    // The read limit applies per read; the whole exchange is bounded here as well, so a
    // server that trickles bytes cannot hold the caller past its time limit.
    const auto deadline = std::chrono::steady_clock::now() + secs;
    httplib::Request req;
    req.method = rq.method;
    req.path = parts.path;
    for (const auto& [k, v] : rq.headers) req.headers.emplace(k, v);
    if (rq.method == "POST") {
      req.body = rq.body;
      if (!rq.content_type.empty()) req.headers.emplace("Content-Type", rq.content_type);
    }
    bool too_big = false, too_slow = false;
    std::string body;
    // The size is tested before appending, so `body` never exceeds max_body. Returning false makes
    // the library abandon the transfer; the flags remember why.
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      if (body.size() + len > rq.max_body) {
        too_big = true;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        too_slow = true;
        return false;
      }
      body.append(data, len);
      return true;
    };
    httplib::Response r;
    httplib::Error err = httplib::Error::Success;
    bool sent = cli.send(req, r, err);
    // The flags come before `sent`, because a stopped receiver also makes the send fail, with a
    // less specific error.
    if (too_big) {
      res.error = "answer too large";
      return res;
    }
    if (too_slow) {
      res.error = "timed out";
      return res;
    }
    if (!sent) {
      res.error = httplib::to_string(err);
      return res;
    }
    res.done = true;
    res.status = r.status;
    res.body = std::move(body);
  } catch (const std::exception& e) {
    // Starts from a fresh result so that `done` is false beside the error.
    res = OutResult{};
    res.error = e.what();
  } catch (...) {
    res = OutResult{};
    res.error = "request failed";
  }
  return res;
}

}  // namespace mossdeck::http

namespace mossdeck::http {

namespace {

//! Redirects a download follows (release files often live behind one).
constexpr int MAX_REDIRECTS = 5;
//! A download ends after this, however steadily its bytes come.
constexpr std::chrono::seconds DOWNLOAD_MAX_TIME{3600};

//! One GET of `url` streamed into the open `fd`. `location` is set for a redirect.
OutResult fetch_into(const OutRequest& rq, const std::string& url, int fd, const DownloadProgress& progress,
                     std::chrono::steady_clock::time_point deadline, std::string& location) {
  OutResult res;
  UrlParts parts;
  if (!split_url(url, parts, res.error)) return res;
  httplib::Client cli(parts.origin);
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(rq.timeout));
  cli.set_connection_timeout(secs);
  cli.set_read_timeout(secs);
  cli.set_write_timeout(secs);
  cli.set_follow_location(false);
  cli.set_keep_alive(false);
  httplib::Request req;
  req.method = "GET";
  req.path = parts.path;
  for (const auto& [k, v] : rq.headers) req.headers.emplace(k, v);
  int status = 0;
  std::uint64_t total = 0, got = 0;
  bool too_big = false, too_slow = false, write_failed = false;
  // The status decides before any byte is written: only a 2xx body is the file.
  req.response_handler = [&](const httplib::Response& r) {
    // Kept outside the response because returning false below ends the exchange early, and the
    // status must survive that.
    status = r.status;
    if (r.status >= 300 && r.status < 400) location = r.get_header_value("Location");
    if (r.has_header("Content-Length")) {
      try {
        total = std::stoull(r.get_header_value("Content-Length"));
      } catch (const std::exception&) {
        // An unreadable length counts as unknown, which also turns off the length comparison after
        // the transfer.
        total = 0;
      }
    }
    return r.status >= 200 && r.status < 300;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (got + len > rq.max_body) {
      too_big = true;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      too_slow = true;
      return false;
    }
    // write may accept fewer bytes than asked, so the rest is offered again from `off`; an
    // interrupted call is simply retried.
    for (std::size_t off = 0; off < len;) {
      ssize_t n = ::write(fd, data + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    got += len;
    if (progress) progress(got, total);
    return true;
  };
  httplib::Response r;
  httplib::Error err = httplib::Error::Success;
  bool sent = cli.send(req, r, err);
  // The most specific cause wins. A 2xx answer that announced 1000 bytes and delivered 600 is
  // incomplete.
  if (too_big) res.error = "answer too large";
  else if (too_slow) res.error = "timed out";
  else if (write_failed) res.error = std::string("cannot write the download: ") + std::strerror(errno);
  else if (status >= 200 && status < 300 && (!sent || (total > 0 && got != total)))
    res.error = "download incomplete";
  else if (status != 0) {
    // Reached by a complete 2xx, and by redirects and error statuses, where the handler stopped
    // the send on purpose: an answer did arrive, so `sent` is not consulted.
    res.done = true;
    res.status = status;
  } else if (!sent) res.error = httplib::to_string(err);
  return res;
}

//! `location` as an absolute address: a path alone stands on the origin of `from`.
std::string resolve_location(const std::string& from, const std::string& location) {
  // A location starting with // names a host, not a path. It is returned unchanged, and split_url
  // then refuses it for lacking a scheme.
  if (location.empty() || location.front() != '/' || location.rfind("//", 0) == 0) return location;
  UrlParts parts;
  std::string ignored;
  return split_url(from, parts, ignored) ? parts.origin + location : location;
}

}  // namespace

OutResult download(const OutRequest& rq, const std::filesystem::path& file, const DownloadProgress& progress) {
  OutResult res;
  try {
    const std::filesystem::path part = file.string() + ".part";
    // Set once, so all redirects share the same time budget.
    const auto deadline = std::chrono::steady_clock::now() + DOWNLOAD_MAX_TIME;
    std::string url = rq.url;
    // Hops 0 to 5 make six requests at most: the first and five redirects. A sixth redirect ends
    // the loop.
    for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
      // Truncation gives each hop an empty file, and O_NOFOLLOW makes the open fail if a symbolic
      // link stands at the temporary name.
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        res.error = std::string("cannot write the download: ") + std::strerror(errno);
        return res;
      }
      std::string location;
      res = fetch_into(rq, url, fd, progress, deadline, location);
      // Flushed before the rename, so that the final name is not given to data still waiting to
      // reach the disk.
      bool flushed = ::fsync(fd) == 0;
      ::close(fd);
      // A 3xx without a Location is not followed; it is returned with its status.
      if (res.done && res.status >= 300 && res.status < 400 && !location.empty()) {
        url = resolve_location(url, location);
        continue;
      }
      std::error_code ec;
      if (res.ok() && flushed) {
        std::filesystem::rename(part, file, ec);
        if (!ec) return res;
        // The answer was fine but the file was not kept, so ok() must turn false.
        res.done = false;
        res.error = "cannot keep the download: " + ec.message();
      }
      std::filesystem::remove(part, ec);
      return res;
    }
    std::error_code ec;
    std::filesystem::remove(part, ec);
    // `res` still holds the last redirect as done, so it is cleared first.
    res = OutResult{};
    res.error = "too many redirects";
  } catch (const std::exception& e) {
    res = OutResult{};
    res.error = e.what();
  }
  return res;
}

}  // namespace mossdeck::http
