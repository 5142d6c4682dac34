//! Exact texts of the vault and the connectors.
#pragma once

namespace mossdeck::vault {

// Vault entries.
inline constexpr const char* MSG_NAME_VALUE_REQUIRED = "이름과 키 값이 필요합니다.";
inline constexpr const char* MSG_NO_SUCH_KEY = "해당 키가 없습니다.";
//! No credential store took the key: it was not stored anywhere, not even in the file.
inline constexpr const char* MSG_STORE_UNREACHABLE = "키 저장소에 연결할 수 없어 키를 저장하지 않았습니다.";
//! The vault file could not be written; the change was undone. Followed by the system's reason.
inline constexpr const char* MSG_VAULT_NOT_SAVED = "금고 파일을 저장하지 못해 아무것도 바꾸지 않았습니다: ";
//! Bullets standing for the hidden part of a value.
inline constexpr const char* MASK_BULLETS = "••••";

// Approving a card's vault block.
inline constexpr const char* MSG_CARD_NOT_FOUND = "카드를 찾을 수 없습니다.";
inline constexpr const char* MSG_NO_VAULT_BLOCK = "저장할 API 키(@@FRW_VAULT@@)가 없습니다.";
inline constexpr const char* RESULT_SAVED = "저장 ✓ ";
inline constexpr const char* RESULT_FAILED = "실패: ";
inline constexpr const char* REDACTED_BLOCK = "🔑 (API 키를 금고에 저장함 — 키 값은 안전 보관)";
inline constexpr const char* CONTINUE_HEAD = "방금 보고한 API 키를 콘솔 금고에 저장했습니다 (";
inline constexpr const char* CONTINUE_TAIL =
    "). 그 저장은 완료된 것으로 간주하고, 키 값을 다시 출력하지 말고 남은 마무리만 진행해줘.";

// Connectors.
inline constexpr const char* MSG_NAME_REQUIRED = "이름이 필요합니다.";
inline constexpr const char* MSG_NO_CLI = "claude 실행 파일을 찾을 수 없습니다.";
inline constexpr const char* MSG_REMOVE_FAILED = "삭제 실패";
//! A connector name the CLI would read as an option.
inline constexpr const char* MSG_NAME_DASH = "'-'로 시작하는 이름은 CLI에 넘길 수 없습니다.";
inline constexpr const char* MSG_NAME_TOKEN_REQUIRED = "이름과 토큰이 필요합니다.";
//! "MCP '<name>'를 찾을 수 없습니다."
inline constexpr const char* MSG_MCP_NOT_FOUND_HEAD = "MCP '";
inline constexpr const char* MSG_MCP_NOT_FOUND_TAIL = "'를 찾을 수 없습니다.";

}  // namespace mossdeck::vault
