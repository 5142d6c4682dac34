// Installing the CLI from the page, with its progress streamed line by line.
//
// The vendor's install script is downloaded whole first (failing on any HTTP error
// status, a cut-off body or a body too large), written to a private file, and only then
// run by the shell: a script that did not arrive completely never runs. The installer's
// merged output goes to the page as it arrives; while it is silent a tick follows every
// interval. A client that leaves ends only its stream: the installer runs to its end.
#pragma once

#include "http/streams.hpp"

#include <functional>
#include <string>

namespace mossdeck {
class Cli;
}

namespace mossdeck::cliadmin {

//! The first line of every install stream.
inline constexpr const char* MSG_INSTALL_DOWNLOADING = "설치 스크립트를 내려받습니다…";
//! Seconds of installer silence after which a tick is sent.
inline constexpr double INSTALL_TICK = 8;
//! Longest log line, in characters.
inline constexpr std::size_t INSTALL_LINE_MAX = 200;

//! What one install needs.
struct InstallJob {
  std::string script_url;   //!< where the script is downloaded from
  double tick = INSTALL_TICK;
  //! Discovery after the installer ended: finds the executable again, stores it and
  //! answers whether the CLI is installed now.
  std::function<bool()> rediscover;
  Cli* cli = nullptr;  //!< the search path and the process start of the installer
};

//! Play one install into `w`: the first log line, the download, then the installer's log
//! lines and ticks, and `done`. Never throws.
void run_install(const InstallJob& job, http::NdjsonWriter& w);

//! A log object's text for an output line: trailing blanks removed, cut to 200
//! characters; "" when nothing is left.
std::string install_log_text(std::string_view line);

}  // namespace mossdeck::cliadmin
