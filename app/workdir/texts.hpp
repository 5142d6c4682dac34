// Exact texts of the working-folder set-up: answers, the overview prompt and the
// conventions every new project CLAUDE.md ends with.
#pragma once

namespace mossdeck::workdir {

inline constexpr const char* BAD_FOLDER_NAME = "잘못된 폴더 이름";
inline constexpr const char* MKDIR_OUTSIDE_HOME = "홈 폴더 안에서만 만들 수 있습니다.";
inline constexpr const char* SETUP_OUTSIDE_HOME = "홈 폴더 안의 경로만 가능합니다.";

//! The folder name of a path without a last component.
inline constexpr const char* DEFAULT_PROJECT_NAME = "프로젝트";
//! The overview when the CLI gave none.
inline constexpr const char* PURPOSE_HEADING = "## 프로젝트 목적";
inline constexpr const char* NO_PURPOSE = "(목적 미입력)";

//! The overview prompt; its first line is one of the prefixes the session list hides.
inline constexpr const char* OVERVIEW_PROMPT_HEAD =
    "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md 상단에 들어갈 '프로젝트 개요' 섹션을 한국어 마크다운으로 작성하라.\n"
    "포함: 한 줄 소개, 목표, 주요 작업/기능, 산출물 위치. 간결하게. 코드펜스·다른 설명 금지.\n"
    "\n";
inline constexpr const char* OVERVIEW_FOLDER_LABEL = "[폴더명] ";
inline constexpr const char* OVERVIEW_PURPOSE_LABEL = "[프로젝트 목적]";
inline constexpr const char* OVERVIEW_MODEL = "sonnet";

//! The working-folder conventions appended to every new CLAUDE.md.
inline constexpr const char* CONSOLE_CONVENTIONS =
    "---\n"
    "\n"
    "## 이 폴더는 Mossdeck 작업 폴더입니다\n"
    "Mossdeck가 작업하는 공간입니다. 아래 규칙을 따릅니다.\n"
    "\n"
    "### 작업 방식\n"
    "- 일감은 칸반 카드로 들어옵니다. 카드 1장 = `claude` 1회 실행. 큰 일은 단계로 나눠 보고.\n"
    "- 사용자 결정·중간 점검이 필요하면 답변 맨 끝에 `@@ASK@@ <질문>` 한 줄을 남기고 멈춘다 → 'Review' 칸으로 이동, "
    "답을 받아 같은 세션을 이어서 진행.\n"
    "- 추론만으로 해결하지 말고 매뉴얼을 따르고 도구를 쓴다.\n"
    "\n"
    "### 입력 도구\n"
    "- `@경로` : 그 파일 내용을 읽어 참고 (이미지는 Read 도구로 직접 봄).\n"
    "- `/커맨드` : 보유 스킬·커맨드 실행.\n"
    "\n"
    "### 산출물\n"
    "- HTML·리포트 등 산출물은 `reports/` 폴더에 저장.\n"
    "- 산출물은 주로 사람이 읽고 결정하는 문서다.\n"
    "\n"
    "### 폴더 구조 (작업 자산)\n"
    "- `reports/` 산출물 · `workflows/` 반복 절차서 · `tools/` 보조 스크립트 · `knowledge/` 방법론·지식 · "
    "`memory/` 핵심 사실·요약 · `.claude/agents/` 에이전트 · `.claude/skills/` 스킬\n"
    "\n"
    "### 자산 먼저, 지식은 쌓는다\n"
    "1. 시작 전에 `memory/`, `knowledge/`, `workflows/`, `tools/`를 읽고 있는 것을 재사용한다.\n"
    "2. 재사용할 만한 작업을 마치면 방법은 `knowledge/<주제>.md`에, 핵심 사실은 `memory/<주제>.md`에 "
    "골든 패턴과 안티 패턴을 함께 기록한다.\n"
    "3. 자주 반복되는 절차는 스킬로 만들자고 제안하고, 그동안은 `workflows/`에 둔다.\n"
    "\n"
    "### 일하는 4원칙\n"
    "1. 행동 전에 생각한다: 가정을 밝히고, 불분명하면 묻는다.\n"
    "2. 단순함이 먼저다.\n"
    "3. 필요한 곳만 정확히 바꾼다.\n"
    "4. 목표 중심으로 일하고 검증 계획을 세운다.\n"
    "\n"
    "### 사실 우선\n"
    "- 실제 파일과 코드를 확인한다. 문서·메모리보다 현재 파일이 우선이다.\n"
    "\n"
    "### 보고하듯 말해\n"
    "- 만들거나 바꿀 파일을 밝히고, 실패는 쉽게 설명하고, 결정에 필요한 것만 전한다.\n"
    "\n"
    "### 문제가 생겼을 때\n"
    "- 기존 도구·파일·에이전트를 먼저 재사용한다.\n"
    "- 오류마다 읽고, 고치고, 검증하고, 재발을 막는다.\n"
    "- 유료 API 크레딧을 쓰는 작업은 먼저 묻는다.\n"
    "\n"
    "### 공용 모델 = 오케스트레이터\n"
    "- 모델 자체에 맡겨진 카드에서는 오케스트레이터가 된다: 먼저 모든 서브에이전트의 설명을 살핀다.\n"
    "- 맞는 에이전트가 있으면 Task 도구로 위임하고(`subagent_type` = 에이전트 이름) 결과를 검토한다.\n"
    "- 맞는 것이 없을 때만 직접 일하고, 그때는 전문 에이전트를 한 줄로 제안한다.\n"
    "- 불분명한 경우를 무시하지 말고 `@@ASK@@`로 묻는다.\n"
    "- 이미 에이전트를 지정한 카드는 위임 없이 그 에이전트가 직접 수행한다.\n"
    "\n"
    "### 에이전트 관리\n"
    "- 새 에이전트는 콘솔의 '＋에이전트 생성'으로 만든다.\n"
    "\n"
    "---\n"
    "\n"
    "꼼수 없이. 추측 없이. 사용자가 안 봐도 돌아가게.\n";

//! The hook entries of the CLI's local settings.
inline constexpr const char* HOOK_MATCHER = "Write|Edit|MultiEdit|NotebookEdit";
inline constexpr const char* LOCK_COMMAND = "bash .claude/hooks/lock.sh";
inline constexpr const char* UNLOCK_COMMAND = "bash .claude/hooks/unlock.sh";
inline constexpr int LOCK_TIMEOUT_S = 600;
inline constexpr int UNLOCK_TIMEOUT_S = 30;

//! The first lines of the two scripts.
inline constexpr const char* LOCK_SCRIPT_TITLE =
    "# Mossdeck 파일 락 (PreToolUse) — 다른 세션이 같은 파일을 쓰는 중이면 대기";
inline constexpr const char* UNLOCK_SCRIPT_TITLE = "# Mossdeck 파일 락 해제 (PostToolUse)";

}  // namespace mossdeck::workdir
