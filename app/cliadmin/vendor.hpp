// The CLI vendor's outside services as this system reaches them: base URLs (from the
// environment, production hosts by default), the fixed paths, headers and identifiers.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <optional>
#include <string>

namespace mossdeck::cliadmin {

//! The usage endpoint of the vendor's API service.
inline constexpr const char* USAGE_PATH = "/api/oauth/usage";
//! The model list of the vendor's API service.
inline constexpr const char* MODELS_PATH = "/v1/models?limit=100";
//! The OAuth token endpoint of the vendor's console service.
inline constexpr const char* TOKEN_PATH = "/v1/oauth/token";
//! The release channel's latest version.
inline constexpr const char* LATEST_PATH = "/claude-code-releases/latest";
//! The install script for macOS and Linux.
inline constexpr const char* INSTALL_PATH = "/install.sh";

//! The CLI's public OAuth client identifier, sent with a refresh.
inline constexpr const char* OAUTH_CLIENT_ID = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
//! The user agent the vendor's OAuth endpoints expect from the CLI.
inline constexpr const char* CLI_USER_AGENT = "claude-code/2.1.110";
//! The beta flag of OAuth-authorised API calls.
inline constexpr const char* OAUTH_BETA = "oauth-2025-04-20";
//! The API version of the model list.
inline constexpr const char* API_VERSION = "2023-06-01";
//! The user agent of the release channel request.
inline constexpr const char* RELEASES_USER_AGENT = "ferrowline";

//! Where each service lives. The paths above are appended to these as given.
struct VendorHosts {
  std::string api;       //!< usage, models
  std::string console;   //!< OAuth token
  std::string releases;  //!< release channel
  std::string installer; //!< install script
  //! From MOSSDECK_VENDOR_API, MOSSDECK_VENDOR_CONSOLE and MOSSDECK_CLI_RELEASES (which
  //! serves both the channel and the script), each defaulting to the production host.
  static VendorHosts from(const Environment& env);
};

//! The outcome of one call to a vendor endpoint.
struct VendorAnswer {
  enum class Kind { json, http_error, failed };
  Kind kind = Kind::failed;
  int status = 0;  //!< the HTTP status of an `http_error`
  Json body;       //!< the parsed JSON object of a `json` answer
};

//! GET `url` with the bearer token and the OAuth headers (plus `anthropic-version` when
//! `api_version` is set), limit 15 s. A 2xx answer that is not a JSON object is `failed`.
VendorAnswer vendor_get(const std::string& url, const std::string& token, bool api_version);

//! "http_" and the status in decimal.
std::string http_code(int status);

}  // namespace mossdeck::cliadmin
