// Exact texts of the card engine: the prompt head sent to the CLI, the outcome messages a
// card shows, and the input of an automatic resume. They are user-facing (Korean) or part
// of the protocol the CLI is told to speak, so they live here verbatim, one constant each.
#pragma once

#include <cstddef>
#include <string_view>

namespace mossdeck::engine {

//! The question marker the CLI ends an answer with when it needs the user.
inline constexpr const char* ASK_MARKER = "@@ASK@@";
//! The lines between these two markers are file operations the user is asked to approve.
inline constexpr const char* APPLY_BEGIN = "@@FRW_APPLY@@";
inline constexpr const char* APPLY_END = "@@END_APPLY@@";
//! The lines between these two markers are keys to keep in the vault.
inline constexpr const char* VAULT_BEGIN = "@@FRW_VAULT@@";
inline constexpr const char* VAULT_END = "@@END_VAULT@@";

//! The operating rules, sent at the head of every prompt except a compaction.
inline constexpr const char* CONSOLE_RULES =
    "[콘솔 운영 규칙] 작업 중 사용자의 결정·승인·정보가 필요하거나, 큰 단계를 끝내고 중간 점검을 받고 싶으면 — 답변 맨 끝에 다음 한 줄만 남기고 턴을 끝내라:\n"
    "@@ASK@@ <사용자에게 물을 질문 또는 점검 요청>\n"
    "그러면 콘솔이 이 작업을 Review로 옮기고, 사용자 답을 받아 같은 세션을 이어서 진행시킨다. 정말로 다 끝났을 때만 이 마커 없이 결과로 끝내라.\n"
    "[선택지 질문] 사용자가 고르기만 하면 되는 질문이면, 평문 대신 JSON 배열로 제시하라 — 콘솔이 버튼으로 보여주고 클릭으로 답을 받는다(사용자는 '직접 입력'으로 자유 답변도 항상 가능). 한 번에 여러 개를 물어도 콘솔이 하나씩 순서대로 보여주니, 정할 게 여럿이면 한 번에 묶어서 물어라:\n"
    "@@ASK@@ [{\"q\":\"질문(마크다운 가능)\",\"options\":[\"선택지 A\",\"선택지 B\",\"선택지 C\"],\"multi\":false}]\n"
    "각 항목 — q=질문 한 줄, options=2~4개 권장, multi=복수 선택 허용(기본 false·생략 가능). 여러 질문이면 배열에 객체를 더 넣어라. 자유 서술형 답이 필요한 질문은 JSON 없이 평문으로 물어라.\n"
    "[권한 막힘 안내] 도구(터미널/python 등) 실행 권한이 없어 막히면, 사용자는 비개발자다 — 터미널 명령·설정 변경 같은 기술적 방법을 제시하지 말고, 딱 한 줄로 쉽게 끝내라: '@@ASK@@ 이 작업을 끝내려면 전체 권한 허용이 필요합니다. 콘솔의 [허용하고 계속] 버튼을 눌러 주세요.'\n"
    "[민감 파일 작업] ~/.claude/ 안의 파일(설정·에이전트·스킬·명령어 등)은 claude가 '민감 파일'로 막아 어떤 권한으로도 네가 직접 생성·수정·삭제할 수 없다(자기수정 방지). 이때는 포기하거나 수동 안내하지 말고, 원하는 파일 작업을 답변 맨 끝에 아래 블록으로 보고하면 콘솔이 사용자 승인을 받아 직접 실행한다:\n"
    "@@FRW_APPLY@@\n"
    "rm <삭제할 절대경로>\n"
    "cp <작업폴더에 미리 쓴 새 내용 파일> <대상 절대경로>   # 생성·수정: 최종 내용을 작업폴더(.frw_stage/ 등)에 먼저 쓰고 그 파일을 cp\n"
    "mv <원본 절대경로> <대상 절대경로>\n"
    "@@END_APPLY@@\n"
    "한 줄에 한 작업, 여러 줄 가능. 수정/생성은 반드시 최종 내용을 작업폴더에 먼저 쓴 뒤 cp로 지정하라(콘솔은 파일을 그대로 옮길 뿐 내용을 만들지 않는다).\n"
    "[연결 자산] 외부 서비스 연동 요청:\n"
    "· MCP 커넥터(Figma·Notion·Slack 등)는 터미널에서 `claude mcp add ...`(또는 OAuth)로 추가하면 된다. 추가 후 사용자는 Assets 탭의 '연결 자산'에서 카드로 보고 관리한다.\n"
    "· API 키(Google·Gemini 등 단순 문자열 키)는 사용자가 값을 알려주면 답변 맨 끝에 아래 블록으로 보고하라. 콘솔이 사용자 승인을 받아 금고(vault)에 저장한다. 키 값은 이 블록에만 적고 본문에 반복 출력하지 마라:\n"
    "@@FRW_VAULT@@\n"
    "<키 이름> | <제공자> | <키 값>\n"
    "@@END_VAULT@@\n"
    "\n"
    "── 일감 ──\n";

// The rules teach the CLI the very markers the outcome looks for; the two must not drift.
static_assert(std::string_view(CONSOLE_RULES).find(ASK_MARKER) != std::string_view::npos);
static_assert(std::string_view(CONSOLE_RULES).find(APPLY_BEGIN) != std::string_view::npos);
static_assert(std::string_view(CONSOLE_RULES).find(APPLY_END) != std::string_view::npos);
static_assert(std::string_view(CONSOLE_RULES).find(VAULT_BEGIN) != std::string_view::npos);
static_assert(std::string_view(CONSOLE_RULES).find(VAULT_END) != std::string_view::npos);

//! Beginnings of the prompts of the system's own generation runs (agent authoring,
//! project instructions); the session browser leaves such sessions out.
inline constexpr const char* INTERNAL_GEN_PREFIXES[] = {"다음 입력을 바탕으로 Claude Code 서브에이전트", "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md"};

//! Sent before the rules: delegate to a fitting sub-agent first.
inline constexpr const char* ORCH_HINT = "[오케스트레이터] 착수 전 사용 가능한 서브에이전트들의 description을 먼저 확인하라. 이 일에 맞는 에이전트가 있으면 네가 직접 처리하지 말고 Task 도구로 그 에이전트에게 위임(subagent_type=에이전트 이름)하고, 결과를 검수해 보고하라. 특히 웹 검색·리서치·링크 수집, 데이터·수치 분석, 문서·HTML 제작처럼 전문 에이전트가 있을 법한 작업은 직접 WebSearch/작성하지 말고 위임을 우선한다. 맞는 에이전트가 없을 때만 직접 처리하라. (이어서 진행하는 경우에도 동일하게 적용)\n\n";

//! Sent first in self-development mode; %s is the install folder.
inline constexpr const char* SELFDEV_HINT_TEMPLATE = "[콘솔 개발 모드] 이 콘솔(쿼리북)의 코드는 %s 에 있다 — app=서버, static/index.html=화면, static/assets/office.js=오피스 캔버스. 콘솔 기능 추가·수정 요청이면 이 파일들을 직접 고쳐라. 화면(html/js) 수정은 사용자가 브라우저 새로고침으로, 서버(app) 수정은 Settings의 '콘솔 재시작' 버튼으로 적용된다.\n\n";

//! Row 1: the time limit fired; %d is the limit in whole minutes.
inline constexpr const char* TIMEOUT_TEMPLATE = "[시간 초과] %d분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 시키기'로 계속하세요.";

//! Row 2: an expired or missing login, with the re-login hint.
inline constexpr const char* AUTH_EXPIRED_TEXT = "🔑 claude 로그인이 만료됐어요 — 401 Invalid authentication credentials.\n카드를 열어 [🔓 다시 로그인]을 누른 뒤 '다시 시도'하세요.";

//! Row 3: the plan's usage limit was hit.
inline constexpr const char* USAGE_LIMIT_TEXT = "🪫 토큰(사용량) 한도 소진으로 멈췄습니다. Usage 탭에서 리셋 시각을 확인하고, 한도가 차오르면 카드를 열어 '이어서 시키기'로 계속하세요.";

//! Row 4: result of a finished compaction.
inline constexpr const char* COMPACT_DONE_TEXT = "🗜 대화를 압축했습니다. 같은 흐름 그대로 이어서 답변하시면 됩니다.";

//! Row 4: the question when the card had none before.
inline constexpr const char* COMPACT_DEFAULT_QUESTION = "압축이 끝났습니다. 이어서 진행할 내용을 알려주세요.";

//! Row 5: a key block waits for approval.
inline constexpr const char* VAULT_QUESTION = "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.";

//! Row 6: a file-operation block waits for approval.
inline constexpr const char* APPLY_QUESTION = "🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요.";

//! Row 8: automatic resumes are used up.
inline constexpr const char* BG_REPEAT_QUESTION = "⚠️ 백그라운드 위임이 반복돼 자동 진행을 멈췄습니다. 카드를 열어 확인 후 '이어서 시키기' 하세요.";

//! Row 10: the run ended without a result.
inline constexpr const char* NO_RESULT_TEXT = "[미완료] 작업이 결과 없이 끝났습니다. 카드를 열어 '이어서 시키기'로 계속하세요.";

//! Row 11: head of an abnormal end, followed by the start of the error text.
inline constexpr const char* ABORTED_HEAD = "[중단] 작업이 비정상 종료됐습니다.\n";

//! Row 11: shown when there is no error text to quote.
inline constexpr const char* ABORTED_HINT = "카드를 열어 '이어서 시키기'로 계속하세요.";

//! Prefix of a run that failed before or while starting the CLI.
inline constexpr const char* START_FAILED_PREFIX = "[오류] ";

//! Input of an automatic resume after a background delegation.
inline constexpr const char* BG_RESUME_PROMPT = "백그라운드로 위임했던 하위 에이전트 작업의 결과를 받아, 원래 요청한 최종 결과물을 완성해 주세요. 결과를 받을 수 없거나 아직 끝나지 않았다면, 다시 위임하지 말고 네가 직접 그 작업을 끝까지 수행해 최종 결과물을 내주세요.";

//! The question when the marker is followed by nothing.
inline constexpr const char* ASK_EMPTY_QUESTION = "(확인 요청)";

// Attachment blocks of `@` and `#` references.
inline constexpr const char* FOLDER_BLOCK_HEAD = "===== 첨부 폴더: %s =====\n폴더입니다. 안의 항목:\n";
inline constexpr const char* FOLDER_EMPTY = "(빈 폴더)";
inline constexpr const char* FOLDER_MORE = "…(외 %d개)";
inline constexpr const char* IMAGE_BLOCK =
    "===== 첨부 이미지: %s =====\n반드시 Read 도구로 이 파일을 열어, 화면에 실제로 보이는 내용만 근거로 답하라(추측 금지).";
inline constexpr const char* FILE_BLOCK_HEAD = "===== 첨부 파일: %s =====\n";
inline constexpr const char* BINARY_NOTICE =
    "(바이너리 파일이라 내용을 텍스트로 붙일 수 없습니다. 엑셀(.xlsx) 등은 CSV로 내보내거나, 터미널 권한으로 적절한 도구(예: "
    "python)로 직접 읽어 처리하세요.)";
inline constexpr const char* CARD_BLOCK_HEAD = "===== 참조 카드 #%d: \"%s\" =====\n";
inline constexpr const char* CARD_UNTITLED = "카드 #%d";
inline constexpr const char* CARD_NO_RESULT = "(결과 없음)";
//! What an embedded data URI becomes in an attachment.
inline constexpr const char* DATAURI_PLACEHOLDER = "[이미지/데이터 생략]";
//! Head of an expanded slash command; %s is its name.
inline constexpr const char* SLASH_HEAD = "[슬래시 커맨드 /%s]\n\n";
//! Put before the arguments of a command whose body has no $ARGUMENTS.
inline constexpr const char* SLASH_USER_INPUT = "[사용자 입력] ";

// Refusals of the runner, shown after START_FAILED_PREFIX.
inline constexpr const char* BAD_RESUME_SID = "이어갈 세션 id가 올바르지 않습니다: ";
inline constexpr const char* BAD_AGENT_NAME = "에이전트 이름이 올바르지 않습니다: ";

}  // namespace mossdeck::engine
