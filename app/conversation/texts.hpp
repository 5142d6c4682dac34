// Every exact text of a card's conversation and of continuing a stored session as a card.
#pragma once

#include <cstddef>

namespace mossdeck::conversation {

//! The line that ends the hints and operating rules ahead of every card prompt.
inline constexpr const char* RULES_END = "── 일감 ──";
//! The start of every attachment block that prompt expansion appends.
inline constexpr const char* ATTACH_START = "===== 첨부 ";
//! A pasted image shown as a link to the uploads folder; the file name follows.
inline constexpr const char* PASTED_IMAGE_OPEN = "![붙여넣은 이미지](/static/uploads/";
inline constexpr const char* PASTED_IMAGE_CLOSE = ")";
//! An attached image outside the uploads folder; its path follows.
inline constexpr const char* ATTACHED_IMAGE = "📎 이미지: ";
//! The attached files; their names follow, joined by ATTACHED_FILES_SEP.
inline constexpr const char* ATTACHED_FILES = "📎 첨부: ";
inline constexpr const char* ATTACHED_FILES_SEP = ", ";
//! Where a pasted image lives, as a part of its path.
inline constexpr const char* UPLOADS_PART = "uploads/";
inline constexpr const char* ASK_MARKER = "@@ASK@@";
inline constexpr const char* TASK_NOTIFICATION = "<task-notification>";

//! Speakers.
inline constexpr const char* SPEAKER_USER = "나";
inline constexpr const char* SPEAKER_MAIN = "Claude";
inline constexpr const char* SPEAKER_SUBAGENT = "서브에이전트";
inline constexpr const char* SPEAKER_BACKGROUND = "백그라운드 에이전트";
inline constexpr const char* SPEAKER_AGENT = "에이전트";
//! The look of an agent that names no colour or a shape of its own.
inline constexpr const char* AGENT_COLOR = "#8b7fd0";
inline constexpr const char* AGENT_SHAPE = "default";

//! Continuing a session.
inline constexpr const char* ERR_CONTINUE_EMPTY = "이어서 진행할 내용을 입력하세요.";
inline constexpr const char* ERR_BAD_SESSION_ID = "bad session id";
inline constexpr const char* ERR_BAD_PATH = "bad path";
inline constexpr const char* CONTINUE_MODEL = "sonnet";
inline constexpr const char* UNTITLED = "(제목 없음)";
//! Characters of a continuation card's title.
inline constexpr std::size_t TITLE_CHARS = 60;
//! The account name of the main account.
inline constexpr const char* MAIN_ACCOUNT = "main";

}  // namespace mossdeck::conversation
