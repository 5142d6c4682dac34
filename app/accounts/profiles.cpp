/*
 * Works out, from the settings and the file system alone, which configuration folder a run or
 * command gets and which account holds a session's transcript. Profile entries come from a
 * settings snapshot, are filtered by accounts_of and then looked up by id; where a folder has to
 * exist, a missing one gives an empty path. Those folders feed the environment builders and the
 * functions that link, search or copy transcripts below `projects`. No state is kept between
 * calls, so a changed setting counts from the next call on.
 */
#include "accounts/profiles.hpp"

#include "accounts/profile_files.hpp"
#include "accounts/rules.hpp"
#include "foundation/filemode.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <ctime>

namespace mossdeck::accounts {

namespace detail {


// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

Json accounts_of(const Json& cfg) {
  auto it = cfg.find(KEY_ACCOUNTS);
  if (it == cfg.end() || !it->is_array()) return Json::array();
  Json out = Json::array();
  for (const auto& a : *it)
    if (a.is_object() && !text::str(a, "id").empty()) out.push_back(a);
  return out;
}

// With duplicate ids the first entry in the list wins.
std::optional<Json> find_in(const Json& cfg, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (const auto& a : accounts_of(cfg))
    if (text::str(a, "id") == id) return a;
  return std::nullopt;
}

//! A profile's folder when the profile exists and its folder does.
fs::path profile_dir(const Settings& s, const std::string& id) {
  auto p = ma_find(s, id);
  if (!p) return {};
  fs::path d = text::str(*p, "dir");
  return is_dir(d) ? d : fs::path();
}

Json read_json_file(const fs::path& f) {
  auto body = read_whole_file(f);
  if (!body) return Json::object();
  auto j = text::parse(*body);
  return j && j->is_object() ? *j : Json::object();
}

//! Copy a file byte for byte with its times, and its mode unless one is given.
bool copy_with_times(const fs::path& src, const fs::path& dst, std::optional<unsigned> mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is copied as the file's contents, and
  // folders and devices are refused.
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto body = read_whole_file(src);
  if (!body) return false;
  // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600.
  if (!write_file_atomic(dst, *body, mode.value_or(st.st_mode & 07777))) return false;
  // The times are set after the write, which would otherwise leave the current time on the copy. A
  // failure here is ignored and the copy still counts.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
  return true;
}

//! A value for a double-quoted shell word.
std::string shell_quoted_inner(const std::string& s) {
  // These four characters keep a special meaning inside double quotes, so `a$b` becomes `a\$b`.
  // Blanks and single quotes need no escape there.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

bool has_transcript(const fs::path& projects, const std::string& name) {
  std::error_code ec;
  if (!is_dir(projects)) return false;
  // Linked folders below `projects` are not entered, because the option to follow them is not
  // given. An error ends the search and counts as not found.
  for (fs::recursive_directory_iterator it(projects, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename() == name && it->is_regular_file(e2)) return true;
  }
  return false;
}

Json error_of(const std::string& e) { return Json{{"error", e}}; }

}  // namespace detail

using namespace detail;

bool ma_enabled(const Settings& settings) {
  Json meta = read_json_file(settings.paths().custom / FEATURE_ID / META_FILE);
  auto it = meta.find("enabled");
  // Only a real boolean true switches the feature on; a missing or damaged file, or the string
  // "true", leaves it off.
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Json> ma_find(const Settings& settings, const std::string& id) {
  return find_in(settings.snapshot(), id);
}

fs::path ma_main_dir(const Settings& settings) {
  Json v = settings.get(KEY_MAIN_DIR);
  fs::path d = v.is_string() ? fs::path(v.get<std::string>()) : fs::path();
  return is_dir(d) ? d : fs::path();
}

fs::path ma_main_projects_dir(const Settings& settings) {
  fs::path d = ma_main_dir(settings);
  return d.empty() ? settings.paths().projects : d / PROJECTS;
}

EnvAdditions ma_env(const Settings& settings, const std::string& account) {
  if (!ma_enabled(settings)) return {};
  std::string id = account;
  // An empty account falls back to the active one, and an empty active one to main, which adds
  // nothing while it is not pinned.
  if (id.empty()) {
    Json a = settings.get(KEY_ACTIVE);
    id = a.is_string() ? a.get<std::string>() : "";
  }
  if (id.empty() || id == MAIN_ID) {
    fs::path d = ma_main_dir(settings);
    if (d.empty()) return {};
    return {{CONFIG_DIR_VAR, d.string()}};
  }
  // A removed profile runs under the native login, not the pinned one.
  fs::path d = profile_dir(settings, id);
  if (d.empty()) return {};
  return {{CONFIG_DIR_VAR, d.string()}};
}

std::optional<EnvAdditions> ma_cli_env(const Settings& settings, const std::string& account) {
  if (account == MAIN_ID) {
    fs::path d = ma_main_dir(settings);
    // Empty additions and no value differ: the first runs the command under the native login, the
    // second tells the caller that the account is unknown. An empty id ends in the second case,
    // since the active account is not consulted here.
    if (d.empty()) return EnvAdditions{};
    return EnvAdditions{{CONFIG_DIR_VAR, d.string()}};
  }
  fs::path d = profile_dir(settings, account);
  if (d.empty()) return std::nullopt;
  return EnvAdditions{{CONFIG_DIR_VAR, d.string()}};
}

std::vector<fs::path> ma_projects_dirs(const Settings& settings) {
  if (!ma_enabled(settings)) return {};
  std::vector<fs::path> out;
  for (const auto& a : accounts_of(settings.snapshot())) {
    fs::path d = text::str(a, "dir");
    if (!d.empty()) out.push_back(d / PROJECTS);
  }
  return out;
}

void ma_link_main_projects(const Settings& settings) {
  fs::path main = ma_main_dir(settings);
  if (main.empty()) return;
  const fs::path link = main / PROJECTS;
  const fs::path native = settings.paths().projects;
  std::error_code ec;
  // An existing link is left alone, wherever it points, which makes repeated calls harmless.
  if (fs::is_symlink(link, ec)) return;
  if (fs::is_directory(link, ec)) {
    // Transcripts an earlier installation wrote here move to the native folder; what the
    // native folder already has is kept aside, since it may be the newer copy.
    bool left = false;
    for (fs::directory_iterator p(link, ec), end; p != end; p.increment(ec)) {
      if (ec) return;
      std::error_code e2;
      if (!p->is_directory(e2)) {
        left = true;
        continue;
      }
      const fs::path dest = native / p->path().filename();
      create_user_dirs(dest, e2);
      for (fs::directory_iterator e(p->path(), e2), end2; !e2 && e != end2; e.increment(e2)) {
        std::error_code e3;
        const fs::path to = dest / e->path().filename();
        // symlink_status also sees a link whose target is gone. The test must come before the
        // rename, which on POSIX would silently replace an existing file.
        if (fs::exists(fs::symlink_status(to, e3))) {
          left = true;
          continue;
        }
        fs::rename(e->path(), to, e3);
        // A rename also fails across file systems; the entry then stays where it is and the folder
        // is kept.
        if (e3) left = true;
      }
    }
    if (ec) return;
    std::error_code e4;
    // Either branch is meant to free the name `projects` for the link. The suffix is the time in
    // seconds, so folders kept at different times do not collide.
    if (left) {
      fs::rename(link, main / (EARLIER_PROJECTS + std::to_string(static_cast<long long>(std::time(nullptr)))), e4);
    } else {
      fs::remove_all(link, e4);
    }
  }
  // If the old folder could not be moved or removed, the name is still taken and no link is made.
  if (fs::exists(fs::symlink_status(link, ec))) return;
  std::error_code e5;
  create_user_dirs(native, e5);
  fs::create_directory_symlink(native, link, e5);  // refused links leave the transcripts apart
}

std::string ma_account_of_session(const Settings& settings, const std::string& sid) {
  if (sid.empty() || !ma_enabled(settings)) return "";
  // An id that cannot serve as a plain file name is not searched for and is counted as main.
  if (!safe_component(sid)) return MAIN_ID;
  const std::string name = sid + TRANSCRIPT_EXT;
  for (const auto& a : accounts_of(settings.snapshot())) {
    fs::path d = text::str(a, "dir");
    if (!d.empty() && has_transcript(d / PROJECTS, name)) return text::str(a, "id");
  }
  return MAIN_ID;
}

fs::path ma_migrate_session(const Settings& settings, const std::string& sid, const std::string& target,
                            const FindTranscripts& find) {
  if (sid.empty() || !ma_enabled(settings) || !safe_component(sid)) return {};
  fs::path projects;
  if (target == MAIN_ID) {
    projects = ma_main_projects_dir(settings);
  } else {
    fs::path d = profile_dir(settings, target);
    if (d.empty()) return {};
    projects = d / PROJECTS;
  }
  auto found = find ? find(sid) : std::vector<fs::path>{};
  if (found.empty()) return {};
  const fs::path src = found.front();
  // The project folder's name is carried over: `<source>/proj/S.jsonl` goes to
  // `<target>/projects/proj/S.jsonl`. Only the first transcript that `find` returns is used.
  const fs::path dest = projects / src.parent_path().filename() / (sid + TRANSCRIPT_EXT);
  std::error_code ec;
  if (fs::exists(dest, ec)) return dest;  // the source itself, or a copy made before
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return {};
  if (!copy_with_times(src, dest)) return {};
  return dest;
}

std::string clean_alias(const Json& alias) {
  if (!alias.is_string()) return "";
  return text::head(text::trim(text::valid_utf8(alias.get<std::string>())), ALIAS_MAX);
}

std::string next_profile_id(const Json& accounts) {
  // Gaps are filled: with a1 and a3 in use the result is a2, so the id of a removed profile can
  // come back. The loop ends because the list is finite.
  for (long long n = 1;; ++n) {
    const std::string id = "a" + std::to_string(n);
    bool used = false;
    for (const auto& a : accounts)
      if (a.is_object() && text::str(a, "id") == id) used = true;
    if (!used) return id;
  }
}

}  // namespace mossdeck::accounts
