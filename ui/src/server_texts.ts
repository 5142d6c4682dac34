// Texts the server writes in Korean (its errors, and the results, questions and labels it
// puts on cards), in English for the English page. The server's texts never change; the
// page translates what it shows. Each entry is an exact text, a fixed prefix (the rest,
// such as a file name or an error detail, is kept as it is), or a pattern whose numbered
// groups fill $1, $2 …. A text the table does not know is shown as it is.

import { getLang } from "./i18n";

type ServerText =
  | { exact: string; en: string }
  | { prefix: string; en: string }
  | { pattern: RegExp; en: string };

/** The main desk's label when the user has not named it. */
export const MAIN_AGENT_DEFAULT_LABEL = "공용 (모델 직접)";

const CONTINUE_HINT_KO = "카드를 열어 '이어서 시키기'로 계속하세요.";
const CONTINUE_HINT_EN = "Open the card and use “Continue”.";

export const SERVER_TEXTS: ServerText[] = [
  // Card outcomes and questions the server sets
  { exact: "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]", en: "[Stopped by you. Tell it how to go on, or just close the card.]" },
  { exact: "[사용자가 완료 처리]", en: "[Marked done by you]" },
  { exact: "[중단됨] 서버 재시작/끊김으로 작업이 중단됐습니다. 다시 시도하세요.", en: "[Interrupted] The run stopped when the server restarted or lost it. Retry." },
  { exact: `[미완료] 작업이 결과 없이 끝났습니다. ${CONTINUE_HINT_KO}`, en: `[Unfinished] The run ended without a result. ${CONTINUE_HINT_EN}` },
  {
    pattern: /^\[시간 초과\] (\d+)분 안에 끝나지 않았습니다\. Settings에서 시간 제한을 늘리거나\(무제한 가능\), 카드를 열어 '이어서 시키기'로 계속하세요\./,
    en: "[Time-out] Not finished within $1 minutes. Raise the time limit in Settings (it can be unlimited), or open the card and use “Continue”.",
  },
  {
    exact: `🪫 토큰(사용량) 한도 소진으로 멈췄습니다. Usage 탭에서 리셋 시각을 확인하고, 한도가 차오르면 ${CONTINUE_HINT_KO}`,
    en: `🪫 Stopped: the usage limit is used up. See when it resets under Usage; once it refills, ${CONTINUE_HINT_EN.charAt(0).toLowerCase() + CONTINUE_HINT_EN.slice(1)}`,
  },
  {
    exact: "⚠️ 백그라운드 위임이 반복돼 자동 진행을 멈췄습니다. 카드를 열어 확인 후 '이어서 시키기' 하세요.",
    en: "⚠️ Background hand-offs kept repeating, so the card stopped going on by itself. Open the card, check it, then use “Continue”.",
  },
  { exact: "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.", en: "🔑 Save the API key to the vault? Open the card and press [Save to vault]." },
  { exact: "🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요.", en: "🔓 Sensitive file changes wait for your approval. Open the card and press [Apply]." },
  {
    exact: "🔑 claude 로그인이 만료됐어요 — 401 Invalid authentication credentials.\n카드를 열어 [🔓 다시 로그인]을 누른 뒤 '다시 시도'하세요.",
    en: "🔑 The claude login has expired (401 Invalid authentication credentials).\nOpen the card, press [🔓 Log in again], then “Retry”.",
  },
  { exact: "이 작업을 끝내려면 전체 권한 허용이 필요합니다. 콘솔의 [허용하고 계속] 버튼을 눌러 주세요.", en: "Finishing this needs full access. Press [Allow and continue]." },
  { exact: "압축이 끝났습니다. 이어서 진행할 내용을 알려주세요.", en: "Compaction finished. Say how to go on." },
  { exact: "🗜 대화를 압축했습니다. 같은 흐름 그대로 이어서 답변하시면 됩니다.", en: "🗜 The conversation was compacted. Answer as before; it carries on where it was." },
  { exact: "(결과 없음)", en: "(no result)" },
  { exact: "(확인 요청)", en: "(please check)" },
  { exact: "(제목 없음)", en: "(untitled)" },
  { prefix: "[중단] 작업이 비정상 종료됐습니다.\n", en: "[Aborted] The run ended abnormally.\n" },
  { prefix: "[오류] ", en: "[Error] " },
  { exact: MAIN_AGENT_DEFAULT_LABEL, en: "Shared (the model itself)" },

  // Errors
  {
    pattern: /^의존 관계가 순환합니다 \((.*)\)\. 서로를 기다리는 카드는 어느 쪽도 시작되지 않으니 다른 카드를 고르세요\.$/,
    en: "The dependencies form a cycle ($1). Cards that wait on each other never start; pick another card.",
  },
  { prefix: "에이전트 이름이 올바르지 않습니다: ", en: "Not a valid agent name: " },
  { prefix: "이어갈 세션 id가 올바르지 않습니다: ", en: "Not a valid session id to continue: " },
  { exact: "slug 필요", en: "A slug is needed." },
  { exact: "파일을 찾을 수 없습니다.", en: "File not found." },
  { exact: "읽기 실패", en: "Could not read it." },
  { pattern: /^비밀번호가 틀렸습니다\. 시도가 많아 (\d+)초간 잠깁니다\.$/, en: "Wrong password. Too many tries: locked for $1 s." },
  { exact: "비밀번호가 틀렸습니다.", en: "Wrong password." },
  { pattern: /^시도가 너무 많습니다\. (\d+)초 후 다시 시도하세요\.$/, en: "Too many tries. Try again in $1 s." },
  { pattern: /^비밀번호는 (\d+)자 이상으로 설정하세요 \(원격 접속용이라 길수록 안전\)\.$/, en: "Use at least $1 characters (it guards remote access; longer is safer)." },
  { exact: "이 Mac에서 먼저 비밀번호를 설정해야 합니다.", en: "Set a password on this computer first." },

  // Agent authoring
  { exact: "이름과 역할을 모두 입력하세요.", en: "Enter both a name and a role." },
  { exact: "같은 이름의 에이전트가 이미 있습니다.", en: "An agent with that name already exists." },
  { exact: "잘못된 경로", en: "Not a valid path." },
  { exact: "바꾸고 싶은 점을 적어 주세요.", en: "Say what should change." },
  { exact: "에이전트를 찾을 수 없습니다.", en: "Agent not found." },
  { exact: "AI 수정 실패(시간 초과 또는 오류). 다시 시도해 주세요.", en: "The AI edit failed (time-out or error). Try again." },
  { exact: "AI가 올바른 형식을 만들지 못했습니다. 다시 시도해 주세요.", en: "The AI did not write a valid definition. Try again." },
  { exact: "AI 수정 실패.", en: "The AI edit failed." },
  { prefix: "AI 수정 실패 — ", en: "The AI edit failed: " },
  { exact: "에이전트 생성 실패.", en: "Creating the agent failed." },
  { prefix: "에이전트 생성 실패 — ", en: "Creating the agent failed: " },
  { exact: "유효한 마크다운 형식이 아닙니다(--- 시작 필요).", en: "Not a valid definition (it must start with ---)." },
  { exact: "유효한 마크다운 형식이 아닙니다 (--- 시작 필요).", en: "Not a valid definition (it must start with ---)." },
  { exact: "카드를 찾을 수 없습니다.", en: "Card not found." },
  { exact: "에이전트 수정 카드가 아닙니다.", en: "Not an agent-edit card." },
  { exact: "잘못된 파일 이름", en: "Not a valid file name." },
  { exact: "카드 결과가 없습니다.", en: "The card has no result." },
  { exact: "에이전트 파일을 찾을 수 없습니다.", en: "Agent file not found." },
  { exact: "위 수정안을 에이전트 파일에 저장할까요?", en: "Save the proposal above to the agent's file?" },
  { pattern: /^에이전트 '(.*)' 생성 완료 → /, en: "Agent '$1' created → " },
  { pattern: /^새 에이전트 '(.*)' 생성 중…$/, en: "Making the new agent '$1'…" },
  { prefix: "에이전트 생성: ", en: "New agent: " },
  { prefix: "에이전트 수정: ", en: "Agent edit: " },
  { pattern: /^시간 초과\((\d+)s\)$/, en: "Timed out ($1 s)" },
  // Messages of a file-operation approval, one per operation (a path follows the prefix)
  { prefix: "거부(보호 경로): ", en: "Refused (protected path): " },
  { prefix: "거부(디렉토리는 안전상 불가): ", en: "Refused (a folder is never deleted): " },
  { prefix: "대상 없음: ", en: "Not found: " },
  { prefix: "삭제 ✓ ", en: "Deleted ✓ " },
  { prefix: "원본 없음/파일 아님: ", en: "Source missing or not a file: " },
  { prefix: "복사 ✓ ", en: "Copied ✓ " },
  { prefix: "이동 ✓ ", en: "Moved ✓ " },
  { prefix: "실패: ", en: "Failed: " },
  { exact: "적용할 파일 작업(@@FRW_APPLY@@)이 없습니다.", en: "There are no file operations to apply." },
  // Plan limits and the CLI's installer
  { exact: "5시간 세션", en: "5-hour session" },
  { exact: "7일 주간", en: "7-day week" },
  { exact: "주간 Sonnet", en: "Weekly Sonnet" },
  { exact: "설치 스크립트를 내려받습니다…", en: "Downloading the install script…" },
  // The vault and the connectors
  { exact: "이름과 키 값이 필요합니다.", en: "A name and a key value are needed." },
  { exact: "해당 키가 없습니다.", en: "There is no such key." },
  { exact: "키 저장소에 연결할 수 없어 키를 저장하지 않았습니다.", en: "The credential store cannot be reached, so the key was not saved." },
  { prefix: "금고 파일을 저장하지 못해 아무것도 바꾸지 않았습니다: ", en: "The vault file could not be written, so nothing was changed: " },
  { exact: "저장할 API 키(@@FRW_VAULT@@)가 없습니다.", en: "There is no API key (@@FRW_VAULT@@) to save." },
  { exact: "카드를 찾을 수 없습니다.", en: "Card not found." },
  { prefix: "저장 ✓ ", en: "Saved ✓ " },
  { prefix: "실패: ", en: "Failed: " },
  { exact: "🔑 (API 키를 금고에 저장함 — 키 값은 안전 보관)", en: "🔑 (API key saved to the vault; its value is kept safe)" },
  { exact: "이름이 필요합니다.", en: "A name is needed." },
  { exact: "claude 실행 파일을 찾을 수 없습니다.", en: "The claude program was not found." },
  { exact: "삭제 실패", en: "Could not remove it." },
  { exact: "'-'로 시작하는 이름은 CLI에 넘길 수 없습니다.", en: "A name starting with '-' cannot be passed to the CLI." },
  { exact: "이름과 토큰이 필요합니다.", en: "A name and a token are needed." },
  { pattern: /^MCP '(.*)'를 찾을 수 없습니다\.$/, en: "MCP connector '$1' not found." },
  // Schedules
  { exact: "✅ 이 예약이 '준비됨'으로 전환됐습니다. 다음 발동부터 질문 없이 자동 실행됩니다.", en: "✅ This schedule is now ready. From its next firing on it runs by itself, without questions." },
  { exact: "[저장된 최종 프롬프트]", en: "[Stored final prompt]" },
  // Remote access
  { exact: "cloudflared가 설치돼 있지 않습니다.", en: "cloudflared, the tunnel client, is not installed." },
  { exact: "주소를 받지 못했습니다(잠시 후 다시 시도).", en: "No address came back (try again in a moment)." },
  { exact: "Homebrew로 cloudflared 설치 중… (1~2분 걸릴 수 있어요)", en: "Installing cloudflared with Homebrew… (this can take a minute or two)" },
  { exact: "설치 후에도 cloudflared를 찾지 못했습니다.", en: "cloudflared still cannot be found after the install." },
  {
    prefix: "Homebrew가 없어 아무것도 내려받지 않았습니다.",
    en: "Homebrew is not installed, so nothing was downloaded. Install cloudflared with your system's package manager (Debian, Ubuntu: add Cloudflare's package repository pkg.cloudflare.com, then sudo apt install cloudflared; Fedora: sudo dnf install cloudflared), then switch the tunnel on again.",
  },
  // Feedback
  { exact: "제보 채널이 아직 설정되지 않았습니다. 관리자에게 문의하세요.", en: "No reporting channel is set up yet. Ask your administrator." },
  { exact: "내용을 입력하거나 파일을 첨부하세요.", en: "Write something or attach a file." },
  { exact: "첨부 파일은 모두 합쳐 10 MiB까지 보낼 수 있습니다.", en: "Attachments may total at most 10 MiB." },
  // Editing a part of an artifact, and the workbook preview
  { exact: "작업폴더 안의 파일이 아닙니다.", en: "The file is not inside the working folder." },
  { exact: "보호된(.) 경로는 편집할 수 없습니다.", en: "Protected (dot) paths cannot be edited." },
  { exact: "마크다운·텍스트·HTML 파일만 부분 수정할 수 있습니다.", en: "Only Markdown, text and HTML files can be edited in part." },
  { exact: "선택 영역과 수정 지시가 모두 필요합니다.", en: "Both a selected part and an instruction are needed." },
  { exact: "수정을 반영했습니다.", en: "The edit was applied." },
  { exact: "수정 실패", en: "The edit failed." },
  { exact: "되돌릴 백업이 없습니다.", en: "There is no backup to restore." },
  { prefix: "백업 실패: ", en: "Backup failed: " },
  { prefix: "복원 실패: ", en: "Restore failed: " },
  { prefix: "실행 실패/시간초과: ", en: "Could not run, or timed out: " },
  { prefix: "읽기 실패: ", en: "Could not read it: " },
  // The asset catalogue and uploads
  { exact: "전역", en: "Global" },
  { exact: "에이전트", en: "Agents" },
  { exact: "리포트", en: "Reports" },
  { exact: "메모리", en: "Memory" },
  { exact: "워크플로우", en: "Workflows" },
  { exact: "도구", en: "Tools" },
  { exact: "지식", en: "Knowledge" },
  { exact: "스킬 (작업폴더)", en: "Skills (working folder)" },
  { exact: "스킬 (전역)", en: "Skills (global)" },
  { exact: "파일이 너무 큽니다 (30MB 이하).", en: "The file is too big (30 MB at most)." },
  {
    pattern: /^지원하지 않는 형식입니다 \((.*)\)\. 이미지·텍스트·PDF만 가능합니다\.$/,
    en: "Unsupported format ($1). Only images, text and PDF can be uploaded.",
  },
  { exact: "bad file", en: "The file could not be read." },
  // The CLI's built-in commands in the command picker
  { exact: "대화 기록 초기화", en: "Clear the conversation" },
  { exact: "대화 요약·압축  [요약 지침 (선택)]", en: "Summarise and compact the conversation  [summary instructions (optional)]" },
  { exact: "Claude Code 설정 보기", en: "Show Claude Code's settings" },
  { exact: "세션 토큰 사용량·비용 확인", en: "Token use and cost of the session" },
  { exact: "Claude Code 설치 상태 진단", en: "Check Claude Code's installation" },
  { exact: "추론 노력 설정  [low·medium·high·max]", en: "Set the reasoning effort  [low·medium·high·max]" },
  { exact: "슬래시 커맨드 도움말", en: "Help on slash commands" },
  { exact: "현재 폴더에 CLAUDE.md 생성·초기화", en: "Create or reset CLAUDE.md in this folder" },
  { exact: "메모리 파일 보기·편집", en: "View and edit memory files" },
  { exact: "AI 모델 확인·변경  [모델ID]", en: "Show or change the model  [model id]" },
  { exact: "연결된 PR 코멘트 요약", en: "Summarise the linked PR's comments" },
  { exact: "업데이트 릴리스 노트 보기", en: "Show the release notes" },
  { exact: "현재 브랜치 변경사항 코드리뷰", en: "Review the current branch's changes" },
  { exact: "계정·구독 상태 확인", en: "Account and subscription status" },
  // Self-update and restart
  { exact: "파일 검증 실패 — 설치를 중단했습니다.", en: "The file failed verification — the installation was stopped." },
  { exact: "업데이트 URL 없음", en: "No update address" },
  { exact: "dmg_url 없음", en: "No download address" },
  {
    exact: "빌드 폴더에서 실행 중인 사본은 스스로 업데이트하지 않습니다. 받은 파일을 직접 설치하세요.",
    en: "A copy running from a build folder does not update itself. Install the downloaded file yourself.",
  },
  { pattern: /^실행 파일을 시작할 수 없습니다 — 재시작 취소 \((.*)\)$/, en: "The program cannot be started — restart cancelled ($1)" },
  // Conversation and chat
  { exact: "이어서 진행할 내용을 입력하세요.", en: "Type what the card should do next." },
  { exact: "발사 실패", en: "The CLI failed" },
  { exact: "서브에이전트", en: "Sub-agent" },
  { exact: "백그라운드 에이전트", en: "Background agent" },
  // Working folder set-up
  { exact: "잘못된 폴더 이름", en: "Not a valid folder name" },
  { exact: "홈 폴더 안에서만 만들 수 있습니다.", en: "Folders can only be made inside your home folder." },
  { exact: "홈 폴더 안의 경로만 가능합니다.", en: "Only folders inside your home folder can be used." },
];

/** One text of the server in English: the table's form, or the text itself. */
export function englishOf(text: string): string {
  for (const e of SERVER_TEXTS) {
    if ("exact" in e) {
      if (text === e.exact) return e.en;
    } else if ("prefix" in e) {
      if (text.startsWith(e.prefix)) return e.en + text.slice(e.prefix.length);
    } else {
      const m = e.pattern.exec(text);
      if (m) return e.en.replace(/\$(\d)/g, (_s, i: string) => m[Number(i)] ?? "") + text.slice(m[0].length);
    }
  }
  return text;
}

/** A text of the server as the page shows it: in English on the English page. */
export function serverText(text: string): string {
  return getLang() === "en" && text ? englishOf(text) : text;
}

/** A card's result or question on the English page: every known server text in it, on
 *  whichever line it starts, in English; everything else as it is. */
export function serverTextIn(text: string): string {
  if (getLang() !== "en" || !text) return text;
  const whole = englishOf(text);
  if (whole !== text) return whole;
  // Exact texts also stand on their own line inside a longer result.
  let out = text;
  for (const e of SERVER_TEXTS) if ("exact" in e && e.exact.length > 8 && out.includes(e.exact)) out = out.split(e.exact).join(e.en);
  return out;
}
