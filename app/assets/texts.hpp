// The exact texts and fixed tables of the asset catalogue, the uploads and the pickers.
#pragma once

#include <cstddef>

namespace mossdeck::assets {

//! The global tier of the catalogue.
inline constexpr const char* GLOBAL_TIER = "global";
inline constexpr const char* GLOBAL_LABEL = "전역";

//! Category labels, in catalogue order.
inline constexpr const char* CAT_CLAUDE_MD = "CLAUDE.md";
inline constexpr const char* CAT_AGENTS = "에이전트";
inline constexpr const char* CAT_REPORTS = "리포트";
inline constexpr const char* CAT_MEMORY = "메모리";
inline constexpr const char* CAT_WORKFLOWS = "워크플로우";
inline constexpr const char* CAT_TOOLS = "도구";
inline constexpr const char* CAT_KNOWLEDGE = "지식";
inline constexpr const char* CAT_SKILLS_WORKDIR = "스킬 (작업폴더)";
inline constexpr const char* CAT_SKILLS_GLOBAL = "스킬 (전역)";

//! Answers of the routes.
inline constexpr const char* NOT_ALLOWED = "not allowed";
inline constexpr const char* BAD_FILE = "bad file";
//! Format refusal: this text, the extension (else the media type, else "?"), then the tail.
inline constexpr const char* UNSUPPORTED_HEAD = "지원하지 않는 형식입니다 (";
inline constexpr const char* UNSUPPORTED_TAIL = "). 이미지·텍스트·PDF만 가능합니다.";
inline constexpr const char* TOO_BIG = "파일이 너무 큽니다 (30MB 이하).";
//! Clipboard failures that are not the platform's own message.
inline constexpr const char* CLIPBOARD_STORE_FAILED = "could not store the pasted image";

//! Short descriptions: characters read, characters kept.
inline constexpr std::size_t DESC_READ_CHARS = 2000;
inline constexpr std::size_t DESC_KEEP_CHARS = 90;

//! Upload limits and naming.
inline constexpr std::size_t UPLOAD_MAX_BYTES = 30000000;
inline constexpr std::size_t PASTE_MAX_BYTES = 20000000;
inline constexpr std::size_t UPLOAD_BASE_CHARS = 60;
inline constexpr std::size_t NAME_RANDOM_BYTES = 3;
//! Attempts at a stored name before giving up (three random bytes may collide).
inline constexpr int NAME_ATTEMPTS = 16;
inline constexpr const char* UPLOAD_FALLBACK_BASE = "upload";
inline constexpr const char* PASTE_PREFIX = "paste_";

//! Accepted upload extensions.
inline constexpr const char* UPLOAD_EXTS[] = {
    ".c",    ".h",     ".go",   ".gs",   ".kt",    ".rb",   ".rs",    ".sh",    ".ts",        ".cpp",
    ".hpp",  ".ini",   ".jsx",  ".log",  ".php",   ".sql",  ".tsx",   ".vue",   ".yml",       ".bash",
    ".conf", ".java",  ".scss", ".toml", ".yaml",  ".swift", ".gitignore", ".js", ".md",     ".py",
    ".css",  ".csv",   ".env",  ".gif",  ".htm",   ".jpg",  ".pdf",   ".png",   ".tsv",       ".txt",
    ".xml",  ".html",  ".jpeg", ".json", ".webp",  ".markdown"};

//! Extension of a media type when the file name has none (besides "text/…" → ".txt").
struct MimeExt {
  const char* mime;
  const char* ext;
};
inline constexpr MimeExt MIME_EXTS[] = {{"image/png", ".png"},   {"image/jpeg", ".jpg"},      {"image/gif", ".gif"},
                                        {"image/webp", ".webp"}, {"application/pdf", ".pdf"}};

//! File picker: folders never walked (besides every folder whose name begins with a dot).
inline constexpr const char* FILE_EXCLUDE[] = {".git",    ".idea",      ".venv",   ".cache",      ".vscode",      "venv",
                                               "Library", "uploads",    "weapon_rpg", "__pycache__", "node_modules"};
//! File picker budgets: files looked at with and without a query, entries kept.
inline constexpr std::size_t FILE_SCAN_WITH_QUERY = 100000;
inline constexpr std::size_t FILE_SCAN_NO_QUERY = 8000;
inline constexpr std::size_t FILE_KEEP_MAX = 600;
inline constexpr std::size_t FILE_PICKER_LIMIT = 40;

//! Card picker: newest cards looked at, cards answered.
inline constexpr std::size_t CARD_SCAN = 200;
inline constexpr std::size_t CARD_PICKER_LIMIT = 20;

//! Built-in CLI commands offered by the command picker.
struct Builtin {
  const char* name;
  const char* desc;
};
inline constexpr Builtin BUILTIN_COMMANDS[] = {
    {"clear", "대화 기록 초기화"},
    {"compact", "대화 요약·압축  [요약 지침 (선택)]"},
    {"config", "Claude Code 설정 보기"},
    {"cost", "세션 토큰 사용량·비용 확인"},
    {"doctor", "Claude Code 설치 상태 진단"},
    {"effort", "추론 노력 설정  [low·medium·high·max]"},
    {"help", "슬래시 커맨드 도움말"},
    {"init", "현재 폴더에 CLAUDE.md 생성·초기화"},
    {"memory", "메모리 파일 보기·편집"},
    {"model", "AI 모델 확인·변경  [모델ID]"},
    {"pr_comments", "연결된 PR 코멘트 요약"},
    {"release-notes", "업데이트 릴리스 노트 보기"},
    {"review", "현재 브랜치 변경사항 코드리뷰"},
    {"status", "계정·구독 상태 확인"},
};

}  // namespace mossdeck::assets
