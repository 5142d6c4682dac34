// Installing the tunnel client from the page, with the installer's output streamed.
//
// Only Homebrew installs it (`brew install cloudflare/cloudflare/cloudflared`), wherever
// Homebrew is found. Without Homebrew nothing is downloaded: an archive fetched and
// unpacked unchecked would be a program run with the user's rights on the word of the
// network, so the stream ends saying how to install the client with the system's package
// manager instead.
#pragma once

#include "http/message.hpp"
#include "remote/tunnel.hpp"

#include <string>

namespace mossdeck::remote {

inline constexpr const char* MSG_BREW_INSTALLING = "Homebrew로 cloudflared 설치 중… (1~2분 걸릴 수 있어요)";
inline constexpr const char* MSG_NOT_FOUND_AFTER = "설치 후에도 cloudflared를 찾지 못했습니다.";
inline constexpr const char* MSG_NO_BREW =
    "Homebrew가 없어 아무것도 내려받지 않았습니다. 시스템의 패키지 관리자로 cloudflared를 설치하세요 "
    "(Debian·Ubuntu: Cloudflare 패키지 저장소 pkg.cloudflare.com을 추가한 뒤 sudo apt install cloudflared, "
    "Fedora: sudo dnf install cloudflared). 설치한 뒤 다시 켜 보세요.";
inline constexpr const char* BREW_FORMULA = "cloudflare/cloudflare/cloudflared";
inline constexpr double INSTALL_TICK = 8;             //!< seconds without output before a tick
inline constexpr std::size_t INSTALL_LINE_MAX = 200;  //!< characters of one log line

//! Homebrew: the search path's `brew`, else the macOS prefixes' or the Linux prefixes'.
std::string find_brew(const std::string& path_value, const fs::path& home);

//! The install stream: `log` lines, a `tick` after `tick` seconds of silence, one `done`
//! whose `ok` says whether the tunnel client is found afterwards.
http::Reply install_stream(const TunnelConfig& cfg, double tick = INSTALL_TICK);

}  // namespace mossdeck::remote
