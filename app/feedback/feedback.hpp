// Feedback: a problem report or feature request from the page, sent as one JSON record
// to the collecting endpoint of the setting `feedback_url`.
//
// There is no built-in endpoint: without the setting, sending answers that no channel is
// set up. The record holds exactly the page's report fields, the running version and the
// time; nothing of the settings, the password hash, login tokens or vault values ever
// goes into it, because the record is built field by field, never from a copy of a body.
#pragma once

#include "foundation/clock.hpp"
#include "foundation/json.hpp"

#include <cstddef>
#include <string>

namespace mossdeck::feedback {

inline constexpr const char* ERR_NO_CHANNEL = "제보 채널이 아직 설정되지 않았습니다. 관리자에게 문의하세요.";
inline constexpr const char* ERR_EMPTY = "내용을 입력하거나 파일을 첨부하세요.";
inline constexpr const char* ERR_TOO_LARGE = "첨부 파일은 모두 합쳐 10 MiB까지 보낼 수 있습니다.";
//! Category of a report that names none.
inline constexpr const char* DEFAULT_CATEGORY = "기타";
//! The setting that names the collecting endpoint.
inline constexpr const char* FEEDBACK_URL_KEY = "feedback_url";
//! Attachments of one report, at most, counted as the JSON text that carries them.
inline constexpr std::size_t kMaxAttachmentBytes = 10 * 1024 * 1024;
//! Seconds one report may take to send.
inline constexpr double kSendTimeout = 45;

//! The record sent for a report body: category, content, frw_version, claude_version,
//! country, email, attachments, ts. Fields the page sets itself (a version among them)
//! do not reach it beyond these.
Json feedback_record(const Json& body, double now);

//! Sends reports to one endpoint.
class Feedback {
 public:
  //! `url` is the setting as read at start-up; empty means no channel.
  Feedback(std::string url, const Clock& clock) : url_(std::move(url)), clock_(clock) {}
  //! `{ok: true}`, or `{ok: false, error}`: no channel, nothing to send, attachments too
  //! large, or the send failed (network, time-out, an HTTP error status).
  Json send(const Json& body) const;

 private:
  std::string url_;
  const Clock& clock_;
};

}  // namespace mossdeck::feedback
