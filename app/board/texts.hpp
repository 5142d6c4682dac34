// Exact texts of the board's operations: what they write onto cards, the progress
// snapshot's fixed lines, the refusal reasons the page knows, and the category palette.
// One constant each, verbatim, so they can be held against what users see.
#pragma once

#include <array>
#include <cstddef>

namespace mossdeck::board {

//! Title of a card created without title and without prompt text for one.
inline constexpr const char* UNTITLED = "(제목 없음)";
//! Question of a card the user stopped.
inline constexpr const char* STOPPED_QUESTION = "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]";
//! Result of a card marked done that had none.
inline constexpr const char* FORCE_DONE_RESULT = "[사용자가 완료 처리]";
//! Resume input of an empty answer to a failed card that has a session.
inline constexpr const char* CONTINUE_INPUT = "이어서 계속 진행해줘.";
//! Resume input of a compaction (the runner sends it alone).
inline constexpr const char* COMPACT_INPUT = "/compact";

// The progress snapshot written before a compaction: 진행상황/카드<id>.md.
inline constexpr const char* SNAPSHOT_DIR = "진행상황";
inline constexpr const char* SNAPSHOT_FILE = "카드%lld.md";
inline constexpr const char* SNAPSHOT_TITLE = "# 진행상황 백업 — %s (카드 #%lld)";
inline constexpr const char* SNAPSHOT_UNTITLED = "카드 %lld";
inline constexpr const char* SNAPSHOT_NOTE =
    "> 대화 압축 직전 자동 저장본입니다. 압축 후 흐름이 끊긴 것 같으면 이 파일을 claude에게 "
    "읽혀(@진행상황/카드%lld.md) 이어가게 하세요.";
inline constexpr const char* SPEAKER_USER = "나";
inline constexpr const char* SPEAKER_MAIN = "Claude";

// Refusal reasons of card operations (the page translates the English ones).
inline constexpr const char* REASON_NOT_RUNNING = "not running";
inline constexpr const char* REASON_EMPTY = "empty";
inline constexpr const char* REASON_NOT_FOUND = "not found";
inline constexpr const char* ERR_PROMPT_REQUIRED = "prompt required";
inline constexpr const char* ERR_TASK_NOT_FOUND = "task not found";
//! A dependency that would close a cycle; %s is the chain, e.g. "#3 → #5 → #3".
inline constexpr const char* CYCLE_TEMPLATE =
    "의존 관계가 순환합니다 (%s). 서로를 기다리는 카드는 어느 쪽도 시작되지 않으니 다른 카드를 고르세요.";

// Limits of card fields, in characters.
inline constexpr std::size_t TITLE_FROM_PROMPT_CHARS = 40;
inline constexpr std::size_t TITLE_MAX_CHARS = 120;
inline constexpr std::size_t GOAL_MAX_CHARS = 500;

// Task and category refusals.
inline constexpr const char* ERR_NAME_REQUIRED = "name required";
inline constexpr const char* ERR_TITLE_REQUIRED = "title required";
inline constexpr const char* ERR_BAD_ID = "bad id";
inline constexpr const char* ERR_NOTHING_TO_UPDATE = "nothing to update";
inline constexpr const char* ERR_NOT_EMPTY = "not empty";

//! Colours given to categories created without a valid one, in turn.
inline constexpr std::array<const char*, 8> CAT_PALETTE = {"#d97757", "#5b8def", "#3fb950", "#c678dd",
                                                           "#e3b341", "#2dd4bf", "#f472b6", "#f97316"};

// The timeline's window.
inline constexpr long long TIMELINE_DEFAULT_DAYS = 7;
inline constexpr long long TIMELINE_MAX_DAYS = 120;
inline constexpr double DAY_SECONDS = 86400.0;

// File-operation approvals: one message per operation, the whole answer's refusals, and
// the answer that lets the card's session finish its work. Paths follow the prefixes.
inline constexpr const char* APPLY_PROTECTED = "거부(보호 경로): ";
inline constexpr const char* APPLY_RM_FOLDER = "거부(디렉토리는 안전상 불가): ";
inline constexpr const char* APPLY_RM_MISSING = "대상 없음: ";
inline constexpr const char* APPLY_RM_DONE = "삭제 ✓ ";
inline constexpr const char* APPLY_NO_SOURCE = "원본 없음/파일 아님: ";
//! Followed by the source's base name, APPLY_ARROW and the target.
inline constexpr const char* APPLY_CP_DONE = "복사 ✓ ";
inline constexpr const char* APPLY_MV_DONE = "이동 ✓ ";
inline constexpr const char* APPLY_ARROW = " → ";
//! Any other failure: the target as written in the block, then the failure's text.
inline constexpr const char* APPLY_FAILED = "실패: %s (%s)";
inline constexpr const char* APPLY_NO_CARD = "카드를 찾을 수 없습니다.";
inline constexpr const char* APPLY_NO_OPS = "적용할 파일 작업(@@FRW_APPLY@@)이 없습니다.";
//! The continuation's answer; %s is the messages joined by APPLY_JOIN.
inline constexpr const char* APPLY_CONTINUE =
    "방금 막혔던 민감 파일 작업을 콘솔이 직접 처리했습니다 (결과: %s). 그 파일 작업은 완료된 것으로 간주하고, "
    "다시 시도하지 말고 남은 마무리만 진행해줘.";
inline constexpr const char* APPLY_JOIN = "; ";

}  // namespace mossdeck::board
