// Exact texts of schedules: the rules of a set-up run, the note of a ready run, the
// markers of the final prompt, the titles of scheduled cards and the notice written when a
// schedule becomes ready. One constant each, verbatim, so they can be held against what
// the CLI and the user see.
#pragma once

#include <string_view>

namespace mossdeck::scheduling {

//! Put ahead of the schedule's prompt while it is in set-up: the CLI asks through
//! `@@ASK@@` until nothing is open, then prints the self-contained final prompt.
inline constexpr const char* SCHED_SETUP_RULES =
    "[예약 작업 — 설정 모드] 이것은 아직 '설정 중'인 예약 작업입니다. 앞으로 사람 없이 자동 반복 실행됩니다.\n"
    "당신의 임무: 이 작업이 매번 사람 도움 없이 혼자 완벽히 실행되도록 '실행 조건'을 완성하는 것입니다.\n"
    "- 필요한 정보·조건(대상 폴더/파일 경로, 동작 방식, 출력 위치·형식 등)이 조금이라도 모호하면 추측하지 말고 "
    "'@@ASK@@ <질문>' 형식으로 사용자에게 구체적으로 되물으세요.\n"
    "- 사용자가 답하면 같은 세션에서 이어서 모든 모호함이 사라질 때까지 보완하세요.\n"
    "- 모든 조건이 충족되면(이제 매번 혼자 실행해도 된다 싶으면) 다음을 정확히 출력하고 종료하세요:\n"
    "    1) '준비되었습니다!'\n"
    "    2) 이어서, 앞으로 매 실행마다 그대로 쓸 '자기완결적 최종 프롬프트'(경로·동작이 모두 박혀 사람에게 물을 "
    "필요가 없는 완성된 지시문)를 아래 마커로 감싸 출력:\n"
    "@@READY_PROMPT@@\n"
    "(여기에 최종 프롬프트만)\n"
    "@@END_READY@@\n"
    "──────────\n"
    "[설정할 작업]\n";

//! Put ahead of the final prompt of a ready schedule.
inline constexpr const char* SCHED_READY_NOTE =
    "[예약 자동 실행] 아래 작업을 사람 개입 없이 끝까지 수행하세요. 정말로 막혀 진행 불가할 때만 "
    "'@@ASK@@ <질문>'으로 알리세요.\n"
    "──────────\n";

//! The markers around the final prompt in a set-up run's result.
inline constexpr std::string_view READY_OPEN = "@@READY_PROMPT@@";
inline constexpr std::string_view READY_CLOSE = "@@END_READY@@";

//! Appended to the result of the card whose run made its schedule ready, then the prompt.
inline constexpr const char* ARMED_NOTICE =
    "✅ 이 예약이 '준비됨'으로 전환됐습니다. 다음 발동부터 질문 없이 자동 실행됩니다.";
inline constexpr const char* SAVED_PROMPT_HEAD = "[저장된 최종 프롬프트]";

//! Title prefixes of scheduled cards: a run, and a set-up restarted by the user.
inline constexpr std::string_view RUN_TITLE_PREFIX = "[예약] ";
inline constexpr std::string_view RESETUP_TITLE_PREFIX = "[예약 재설정] ";

//! Title of a schedule created without one.
inline constexpr const char* UNTITLED = "(제목 없음)";
//! Answer of a creation without a prompt.
inline constexpr const char* ERR_PROMPT_REQUIRED = "prompt required";
//! Console line of a failed scheduler step, followed by a blank and the failure's text.
inline constexpr const char* SCHEDULER_ERROR = "scheduler error:";

//! Permission mode of a ready schedule's runs (nobody is there to approve).
inline constexpr const char* READY_PERMMODE = "full";

}  // namespace mossdeck::scheduling
