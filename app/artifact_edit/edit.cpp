/*
 * Runs region edits through the CLI and keeps the single backup that undo restores. Edit, backup
 * and undo first pass `editable`, which yields a confined path or a refusal message. An edit then
 * validates its texts, copies the file aside, and starts a one-shot run in the working folder; the
 * CLI changes the file on disk, and only its report comes back here. The workbook preview is
 * separate and needs just the confinement check.
 */
#include "artifact_edit/edit.hpp"

#include "artifact_edit/backup.hpp"
#include "artifact_edit/xlsx.hpp"
#include "foundation/cli.hpp"
#include "foundation/oneshot.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "sessions/artifacts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mossdeck::artifact_edit {

namespace {

constexpr const char* PROMPT_RULES[] = {
    "너는 문서 부분 수정기다. 아래 파일에서 '사용자가 선택한 부분'만 지시대로 고쳐라.",
    "절대 규칙:",
    "1) 선택한 부분(과 그 의미에 해당하는 곳)만 수정한다. 다른 부분·서식·구조·길이는 그대로 둔다.",
    "2) 파일을 직접 편집(Edit 도구)해 저장한다. 새 파일 생성·전체 재작성 금지.",
    "3) 선택 텍스트는 화면에 보이던 글자라 원본의 마크다운 기호/HTML 태그와 다를 수 있다. 원본에서 그 내용에 해당하는 위치를 찾아 최소 범위로 고쳐라.",
    "4) 끝나면 무엇을 어떻게 바꿨는지 딱 한 줄로 보고하라.",
};
constexpr const char* PROMPT_FILE = "[파일 경로]";
constexpr const char* PROMPT_SELECTED = "[사용자가 선택한 부분(보이는 텍스트)]";
constexpr const char* PROMPT_CONTEXT = "[선택 부분의 맥락]";
constexpr const char* PROMPT_INSTRUCTION = "[수정 지시]";

Json fail(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// Resolves links and dot segments so that `below` can compare component by component; on an error
// the path is used as given.
fs::path canonical_dir(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

//! The path of `p` below `root`, when it lies strictly inside it (both canonical).
std::optional<fs::path> below(const fs::path& p, const fs::path& root) {
  // An empty root has no components and would otherwise match every path.
  if (!root.is_absolute()) return std::nullopt;
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == p.end() || *i != *r) return std::nullopt;
  // `p` is the root itself, so nothing lies below it.
  if (i == p.end()) return std::nullopt;
  fs::path rel;
  for (; i != p.end(); ++i) rel /= *i;
  return rel;
}

}  // namespace

std::string edit_prompt(const fs::path& file, const std::string& selected, const std::string& context,
                        const std::string& instruction) {
  std::string out;
  auto line = [&out](std::string_view s) {
    out.append(s);
    out.push_back('\n');
  };
  for (const char* rule : PROMPT_RULES) line(rule);
  line("");
  line(PROMPT_FILE);
  line(file.string());
  line("");
  line(PROMPT_SELECTED);
  // The cut applies to the prompt only; the file itself is not shortened.
  line(text::head(selected, SELECTED_CHARS));
  line("");
  if (!context.empty()) {
    line(PROMPT_CONTEXT);
    line(text::head(context, CONTEXT_CHARS));
    line("");
  }
  line(PROMPT_INSTRUCTION);
  line(instruction);
  // A command-line argument ends at its first NUL, which would drop the rest of the prompt.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

Editor::Editor(Settings& settings, Cli& cli, const sessions::Artifacts& artifacts, double timeout)
    : settings_(settings), cli_(cli), artifacts_(artifacts), timeout_(timeout) {}

std::variant<fs::path, std::string> Editor::editable(const std::string& path) const {
  auto file = artifacts_.safe_artifact(path);
  if (!file) return std::string(NOT_IN_WORKDIR);
  // Only parts below the working folder are tested, so a dot folder above it does not block
  // editing. With the folder /w, the file /w/a/.git/x.md gives a/.git/x.md and is refused for
  // `.git`. A file outside the working folder that `safe_artifact` accepts skips this test.
  if (auto rel = below(*file, canonical_dir(settings_.runtime().workdir)))
    for (const auto& part : *rel)
      if (text::starts_with(part.string(), ".")) return std::string(PROTECTED_PATH);
  // Lower-casing lets NOTES.MD pass. Only the last extension counts, so the backup notes.md.frwbak
  // cannot itself be edited.
  const std::string ext = text::lower(file->extension().string());
  if (std::find(std::begin(EDITABLE_EXTS), std::end(EDITABLE_EXTS), ext) == std::end(EDITABLE_EXTS))
    return std::string(NOT_EDITABLE);
  return *file;
}

Json Editor::edit_region(const RegionEdit& rq) const {
  auto checked = editable(rq.path);
  if (auto* refusal = std::get_if<std::string>(&checked)) return fail(*refusal);
  const fs::path file = std::get<fs::path>(checked);
  const std::string selected = text::trim(rq.selected);
  const std::string instruction = text::trim(rq.instruction);
  if (selected.empty() || instruction.empty()) return fail(NEED_BOTH);
  if (!cli_.installed()) return fail(NO_CLI);
  // Must succeed before the CLI starts, because the CLI overwrites the file in place. Each edit
  // replaces the previous backup, so undo reaches back one edit only. The backup also stays when
  // the run fails, which keeps undo possible after a partial change.
  if (auto why = copy_replacing(file, backup_path(file))) return fail(BACKUP_FAILED + *why);

  // One snapshot supplies the default model, the folder and the run's settings, so they agree with
  // each other.
  const Runtime rt = settings_.runtime();
  OneShotCall call;
  call.prompt = edit_prompt(file, selected, text::trim(rq.context), instruction);
  call.model = rq.model.empty() ? rt.default_model : rq.model;
  call.timeout = timeout_;
  call.cwd = rt.workdir;
  call.extra_args = {"--permission-mode", "bypassPermissions", "--add-dir", rt.workdir.string()};
  OneShotAnswer a = run_oneshot(cli_, rt, call);

  if (!a.started || a.timed_out) return fail(RUN_FAILED + a.error);
  if (a.exit_code != 0) {
    // Trimmed before the cut so leading blanks don't use up the limit, and again after it because
    // the cut may end on a blank.
    std::string why = text::trim(text::head(text::trim(a.error), FAILURE_CHARS));
    return fail(why.empty() ? EDIT_FAILED : why);
  }
  // An answer that is no JSON object, or has no result, still means the CLI finished its
  // edit; only an answer it marked as an error is a failure.
  if (!a.result && !a.error.empty() && !text::starts_with(a.error, ONESHOT_JSON_TEXT)) return fail(a.error);
  // A missing or blank result falls back to the fixed success text below.
  std::string report = a.result ? text::trim(text::head(text::trim(*a.result), REPORT_CHARS)) : "";
  return {{"ok", true}, {"result", report.empty() ? std::string(EDIT_APPLIED) : report}};
}

Json Editor::backup(const std::string& path) const {
  auto checked = editable(path);
  if (auto* refusal = std::get_if<std::string>(&checked)) return fail(*refusal);
  const fs::path file = std::get<fs::path>(checked);
  if (auto why = copy_replacing(file, backup_path(file))) return fail(BACKUP_FAILED + *why);
  return {{"ok", true}};
}

Json Editor::undo(const std::string& path) const {
  auto checked = editable(path);
  if (auto* refusal = std::get_if<std::string>(&checked)) return fail(*refusal);
  const fs::path file = std::get<fs::path>(checked);
  // A link at the backup path passes this test and is then refused by `copy_replacing`, so the
  // user sees the real reason instead of "no backup".
  if (!backup_exists(file)) return fail(NO_BACKUP);
  const fs::path bak = backup_path(file);
  if (auto why = copy_replacing(bak, file)) return fail(RESTORE_FAILED + *why);
  // Removing the backup makes a second undo answer NO_BACKUP. If the removal fails, the file has
  // already been restored although an error is returned; repeating the undo copies the same
  // content again.
  if (::unlink(bak.c_str()) != 0) return fail(RESTORE_FAILED + std::string(std::strerror(errno)));
  return {{"ok", true}};
}

Json Editor::read_xlsx(const std::string& path, std::size_t rows, std::size_t cols) const {
  // `editable` is not used here, since its extension list would refuse a workbook.
  auto file = artifacts_.safe_artifact(path);
  if (!file) return {{"error", XLSX_NOT_FOUND}};
  XlsxBounds b;
  b.rows = rows;
  b.cols = cols;
  return read_xlsx_file(*file, b);
}

}  // namespace mossdeck::artifact_edit
