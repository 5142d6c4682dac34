// Exact texts of agent authoring: the prompts sent to the CLI, the answers the page shows
// and the titles by which agent cards are known. One constant each, verbatim.
#pragma once

#include <cstddef>

namespace mossdeck::agents {

// ---- defaults
inline constexpr const char* AUTHOR_DEFAULT_COLOR = "#7a8290";
inline constexpr const char* SCOPE_GLOBAL = "global";
inline constexpr const char* SCOPE_FOLDER = "folder";
//! Folder-tier agents whose text shows the model the house style, the first that exists.
inline constexpr const char* EXAMPLE_AGENTS[] = {"data-analyst", "planner-assistant", "code-reviewer"};
inline constexpr const char* NO_EXAMPLE = "(예시 없음)";
//! Models a direct refinement may ask for; anything else is the first.
inline constexpr const char* REFINE_MODELS[] = {"sonnet", "opus", "haiku"};

// ---- agent cards
inline constexpr const char* CREATE_CARD_TITLE = "에이전트 생성: ";
inline constexpr const char* CREATE_CARD_PROMPT_HEAD = "새 에이전트 '";
inline constexpr const char* CREATE_CARD_PROMPT_TAIL = "' 생성 중…";
//! Also how the apply step recognises a refinement card and finds its slug.
inline constexpr const char* REFINE_CARD_TITLE = "에이전트 수정: ";
inline constexpr std::size_t REFINE_CARD_PROMPT_CHARS = 200;
inline constexpr const char* CREATE_DONE_HEAD = "에이전트 '";
inline constexpr const char* CREATE_DONE_MID = "' 생성 완료 → ";
inline constexpr const char* REFINE_QUESTION = "위 수정안을 에이전트 파일에 저장할까요?";

// ---- answers
inline constexpr const char* ERR_NAME_ROLE = "이름과 역할을 모두 입력하세요.";
inline constexpr const char* ERR_EXISTS = "같은 이름의 에이전트가 이미 있습니다.";
inline constexpr const char* ERR_BAD_PATH = "잘못된 경로";
inline constexpr const char* ERR_NO_INSTRUCTION = "바꾸고 싶은 점을 적어 주세요.";
inline constexpr const char* ERR_AGENT_MISSING = "에이전트를 찾을 수 없습니다.";
inline constexpr const char* ERR_REFINE_HEAD = "AI 수정 실패 — ";
inline constexpr const char* ERR_REFINE_NONE = "AI 수정 실패(시간 초과 또는 오류). 다시 시도해 주세요.";
inline constexpr const char* ERR_REFINE_FORMAT = "AI가 올바른 형식을 만들지 못했습니다. 다시 시도해 주세요.";
inline constexpr const char* ERR_REFINE_CARD = "AI 수정 실패.";
inline constexpr const char* ERR_CREATE_HEAD = "에이전트 생성 실패 — ";
inline constexpr const char* ERR_CREATE_CARD = "에이전트 생성 실패.";
inline constexpr const char* ERR_CARD_FORMAT = "유효한 마크다운 형식이 아닙니다(--- 시작 필요).";
inline constexpr const char* ERR_NO_CARD = "카드를 찾을 수 없습니다.";
inline constexpr const char* ERR_NOT_REFINE_CARD = "에이전트 수정 카드가 아닙니다.";
inline constexpr const char* ERR_BAD_FILE_NAME = "잘못된 파일 이름";
inline constexpr const char* ERR_NO_RESULT = "카드 결과가 없습니다.";
//! Written with a blank before the parenthesis, unlike ERR_CARD_FORMAT.
inline constexpr const char* ERR_APPLY_FORMAT = "유효한 마크다운 형식이 아닙니다 (--- 시작 필요).";
inline constexpr const char* ERR_APPLY_FILE = "에이전트 파일을 찾을 수 없습니다.";
//! The question marker of a card's answer (the engine's protocol; agents sit below it).
inline constexpr const char* QUESTION_MARKER = "@@ASK@@";

// ---- the prompt of a direct creation; its first line is one the session list hides
inline constexpr const char* CREATE_PROMPT_HEAD[] = {
    "다음 입력을 바탕으로 Claude Code 서브에이전트 정의 마크다운을 작성하라.",
    "우리 회사 기존 에이전트와 같은 스타일로: frontmatter(description, tools, model) + 구조화된 한국어 본문(예: # 제목, "
    "## 책임, ## 핵심 제약, ## 트리거, ## 산출물 형식, ## 작업 톤 — 역할에 맞게 취사).",
    "규칙:",
    "- description: 이 에이전트를 '언제 호출하는지' 한 문단(라우팅 힌트). 한 줄, 콜론(:) 사용 금지.",
    "- name 필드는 넣지 마라(내가 채운다).",
    "- 입력 역할을 그대로 베끼지 말고 정돈된 페르소나로 확장하라.",
    "- 마크다운 정의만 출력. 코드펜스(```)나 다른 설명 금지.",
    "",
};
inline constexpr const char* CREATE_PROMPT_NAME = "[이름] ";
inline constexpr const char* CREATE_PROMPT_MODEL = "[모델] ";
inline constexpr const char* PROMPT_ROLE = "[역할 설명]";
inline constexpr const char* PROMPT_EXAMPLE = "[스타일 참고 — 기존 에이전트 예시]";

// ---- the prompt of a card-form creation (lines between the slug, name, model and colour)
inline constexpr const char* CARD_PROMPT_HEAD[] = {
    "OUTPUT MUST START WITH --- ON THE VERY FIRST CHARACTER. NO preamble, NO explanation, NO code fences.",
    "새 Claude Code 서브에이전트 마크다운만 출력하라. 첫 줄은 반드시 --- 이어야 한다.",
    "",
    "frontmatter 필수 필드:",
};
inline constexpr const char* CARD_PROMPT_NAME = "  name: ";
inline constexpr const char* CARD_PROMPT_LABEL = "  label: \"";
inline constexpr const char* CARD_PROMPT_DESCRIPTION = "  description: 이 에이전트를 언제 호출하는지 한 문단(라우팅 힌트, 콜론 금지)";
inline constexpr const char* CARD_PROMPT_TOOLS = "  tools: All tools";
inline constexpr const char* CARD_PROMPT_MODEL = "  model: ";
inline constexpr const char* CARD_PROMPT_COLOR = "  deskcolor: \"";
inline constexpr const char* CARD_PROMPT_CREATED = "  console_created: true";
inline constexpr const char* CARD_PROMPT_RULE =
    "규칙: 역할을 그대로 베끼지 말고 정돈된 페르소나로 확장. 본문은 ## 책임, ## 핵심 제약, ## 트리거, ## 산출물 형식 등 "
    "역할에 맞는 섹션으로 구성.";

// ---- the prompt of a direct refinement: these lines, the file, then the request
inline constexpr const char* REFINE_PROMPT_HEAD[] = {
    "다음은 Claude Code 서브에이전트 정의 마크다운이다. 사용자의 수정 요청을 반영해 수정된 '전체' 마크다운을 출력하라.",
    "규칙:",
    "- frontmatter의 name, console_created 필드는 절대 바꾸지 마라(파일 식별자).",
    "- label(표시 이름)·deskcolor(색)는 사용자가 명시적으로 요청할 때만 바꿔라.",
    "- model 변경 요청이 있으면 frontmatter의 model을 sonnet/opus/haiku 중 하나로 설정.",
    "- 요청과 무관한 부분은 그대로 유지하라.",
    "- 전체 마크다운만 출력. 코드펜스(```)나 다른 설명 금지.",
    "",
    "[현재 정의]",
};
inline constexpr const char* PROMPT_REQUEST = "[수정 요청]";

// ---- the prompt of a card-form refinement
inline constexpr const char* REFINE_CARD_HEAD[] = {
    "아래 에이전트 마크다운의 수정 요청을 반영한 '전체' 새 마크다운을 출력하라.",
    "첫 글자는 반드시 ---이어야 한다. 설명·코드펜스(```)·추가 문장 일절 금지.",
    "",
};
inline constexpr const char* REFINE_CARD_CURRENT = "[현재 마크다운]";
inline constexpr const char* REFINE_CARD_RULES[] = {
    "규칙:",
    "- frontmatter의 name, console_created 필드는 절대 바꾸지 마라.",
    "- label·deskcolor는 명시 요청이 있을 때만 변경.",
    "- model 변경 요청이면 sonnet/opus/haiku 중 하나로.",
    "- 요청과 무관한 부분은 그대로 유지.",
};

}  // namespace mossdeck::agents
