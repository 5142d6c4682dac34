// The outside services of remote access: the broker that hands out this installation's
// fixed tunnel, and the probe that tells whether a public address still answers.
//
// Both speak HTTP through one small client function each. Addresses from outside (the
// broker's base, the fixed tunnel's address) are used only when they are https, or http
// to a loopback host (test servers); anything else is refused before a byte is sent.
#pragma once

#include <optional>
#include <string>

namespace mossdeck::remote {

//! The broker used when MOSSDECK_BROKER_URL is unset or empty.
inline constexpr const char* DEFAULT_BROKER_URL = "https://broker.mossdeck.app";
//! The broker's one path, appended to its base address as given.
inline constexpr const char* BROKER_PATH = "/provision";
inline constexpr double BROKER_TIMEOUT = 15;  //!< seconds of one broker call
inline constexpr double PROBE_TIMEOUT = 10;   //!< seconds of one probe of the public address
//! Longest credential or host name taken from the broker.
inline constexpr std::size_t BROKER_FIELD_MAX = 4096;

//! An address split into what the HTTP client needs.
struct UrlParts {
  std::string origin;  //!< scheme://host[:port]
  std::string path;    //!< the path after it, "" when none
};

//! The parts of an https address, or of an http address on 127.0.0.1, localhost or
//! [::1]; nothing for any other address (other schemes, credentials, a query, blanks).
std::optional<UrlParts> usable_url(const std::string& url);

//! A checked broker answer.
struct BrokerAnswer {
  bool ok = false;       //!< the broker handed out a fixed tunnel
  std::string token;     //!< its credential
  std::string url;       //!< its public address, with the scheme
  std::string hostname;  //!< its host name ("" when the broker gave none)
  std::string error;     //!< why there is no fixed tunnel from this answer
};

//! The broker's answer checked: status 2xx, a JSON object with `ok` true, a non-empty
//! `token` of visible ASCII, a usable `url` and, when present, a plain `hostname`.
BrokerAnswer check_broker_answer(int status, const std::string& body);

//! POST `<base>/provision` with this installation's id and the server's port; any failure
//! (a refused base, the network, time, an odd answer) is an answer with `ok` false.
BrokerAnswer provision(const std::string& base, const std::string& instance, int port,
                       double timeout = BROKER_TIMEOUT);

//! True when a HEAD request to `url` + "/" gets any HTTP answer, error statuses included.
bool address_answers(const std::string& url, double timeout = PROBE_TIMEOUT);

}  // namespace mossdeck::remote
