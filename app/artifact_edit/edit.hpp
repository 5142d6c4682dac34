// Editing a marked region of a text artifact through the CLI, with one backup copy that
// a single undo restores; and the workbook preview of the artifact viewer.
//
// The CLI edits the file itself, in the working folder, from a one-shot prompt that is a
// single argument of its command line (never a shell). Input that is refused (a path
// outside the working and uploads folders, a dot path, a kind of file that is not text,
// an empty selection or instruction) is answered before anything runs or is written.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <string>
#include <variant>

namespace mossdeck {
class Cli;
class Settings;
namespace sessions {
class Artifacts;
}
}  // namespace mossdeck

namespace mossdeck::artifact_edit {

inline constexpr const char* NOT_IN_WORKDIR = "작업폴더 안의 파일이 아닙니다.";
inline constexpr const char* PROTECTED_PATH = "보호된(.) 경로는 편집할 수 없습니다.";
inline constexpr const char* NOT_EDITABLE = "마크다운·텍스트·HTML 파일만 부분 수정할 수 있습니다.";
inline constexpr const char* NEED_BOTH = "선택 영역과 수정 지시가 모두 필요합니다.";
inline constexpr const char* NO_CLI = "claude 실행 파일을 찾을 수 없습니다.";
inline constexpr const char* BACKUP_FAILED = "백업 실패: ";
inline constexpr const char* RUN_FAILED = "실행 실패/시간초과: ";
inline constexpr const char* EDIT_FAILED = "수정 실패";
inline constexpr const char* EDIT_APPLIED = "수정을 반영했습니다.";
inline constexpr const char* NO_BACKUP = "되돌릴 백업이 없습니다.";
inline constexpr const char* RESTORE_FAILED = "복원 실패: ";
inline constexpr const char* XLSX_NOT_FOUND = "파일을 찾을 수 없습니다.";

//! The lower-cased extensions a region edit accepts.
inline constexpr const char* EDITABLE_EXTS[] = {".md", ".markdown", ".txt", ".htm", ".html"};
//! Characters of the selection and of its context the prompt carries.
inline constexpr std::size_t SELECTED_CHARS = 4000;
inline constexpr std::size_t CONTEXT_CHARS = 2000;
//! Characters kept of a failing run's reason and of the one-line report.
inline constexpr std::size_t FAILURE_CHARS = 300;
inline constexpr std::size_t REPORT_CHARS = 500;
//! How long the CLI may take over one edit, in seconds.
inline constexpr double EDIT_TIMEOUT = 300;

//! What the page asks to change.
struct RegionEdit {
  std::string path;
  std::string selected;     //!< the text as the viewer showed it
  std::string context;      //!< text around it, to find the place
  std::string instruction;  //!< how to change it
  std::string model;        //!< short name; "" is the default model
};

//! The prompt of a region edit: the rules, the file's absolute path, the selection and
//! context cut to their lengths, and the instruction, with every NUL removed. The texts
//! are taken as given (the caller trims them).
std::string edit_prompt(const fs::path& file, const std::string& selected, const std::string& context,
                        const std::string& instruction);

class Editor {
 public:
  Editor(Settings& settings, Cli& cli, const sessions::Artifacts& artifacts, double timeout = EDIT_TIMEOUT);

  //! The confined absolute path of a file the region edit may change, or the refusal.
  std::variant<fs::path, std::string> editable(const std::string& path) const;
  //! {"ok": true, "result": <report>} or {"ok": false, "error": <message>}
  Json edit_region(const RegionEdit& rq) const;
  //! {"ok": true} or {"ok": false, "error"}; the page calls it before a whole-file change.
  Json backup(const std::string& path) const;
  //! Put the backup back over the file and remove it.
  Json undo(const std::string& path) const;
  //! The workbook grid of a confined path, or {"error"}.
  Json read_xlsx(const std::string& path, std::size_t rows = 500, std::size_t cols = 60) const;

 private:
  Settings& settings_;
  Cli& cli_;
  const sessions::Artifacts& artifacts_;
  double timeout_;
};

}  // namespace mossdeck::artifact_edit
