#include "http/client.hpp"

#include <httplib.h>

#include <chrono>

namespace mossdeck::http {

namespace {

bool loopback_host(std::string host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form only: four decimal parts, the first 127.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    std::string p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
      return false;
    if (parts == 0 && p != "127") return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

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
  if (authority.empty() || authority.find_first_of("@ \t\r\n?#") != std::string::npos) {
    error = "bad URL host: " + url;
    return false;
  }
  std::string host = authority;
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
    res = OutResult{};
    res.error = e.what();
  } catch (...) {
    res = OutResult{};
    res.error = "request failed";
  }
  return res;
}

}  // namespace mossdeck::http
