// The exact texts of the self-update, as the user reads them.
#pragma once

#include <string>

namespace mossdeck::update {

//! A download whose digest differs from the document's, or a document without a digest.
inline constexpr const char* MSG_VERIFY_FAILED = "파일 검증 실패 — 설치를 중단했습니다.";
//! The installation without a download address.
inline constexpr const char* MSG_NO_URL = "업데이트 URL 없음";
//! The manual download without a download address.
inline constexpr const char* MSG_NO_DOWNLOAD_URL = "dmg_url 없음";
//! A copy run from a build tree is not replaced; the verified archive is left to the user.
inline constexpr const char* MSG_BUILD_TREE = "빌드 폴더에서 실행 중인 사본은 스스로 업데이트하지 않습니다. 받은 파일을 직접 설치하세요.";
//! The restart's pre-check failed: the program to start again is gone or not runnable.
inline constexpr const char* MSG_RESTART_REFUSED = "실행 파일을 시작할 수 없습니다 — 재시작 취소 (%s)";
//! Install and download without an update.
inline constexpr const char* ERR_NO_UPDATE = "no_update";
inline constexpr const char* STATUS_ALREADY = "already_downloading";
inline constexpr const char* STATUS_STARTED = "started";

//! `pattern` with its "%s" replaced by `value`.
inline std::string fill(const char* pattern, const std::string& value) {
  const std::string p(pattern);
  const auto at = p.find("%s");
  return at == std::string::npos ? p : p.substr(0, at) + value + p.substr(at + 2);
}

}  // namespace mossdeck::update
