#include "board/approvals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>

#include "board/cards.hpp"
#include "board/texts.hpp"
#include "engine/texts.hpp"
#include "foundation/card_states.hpp"
#include "foundation/filemode.hpp"
#include "foundation/pattern.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

namespace mossdeck::board {

// ---- reading the blocks

std::optional<std::vector<std::string>> split_words(std::string_view line) {
  enum class Mode { plain, single, dbl, escape, dbl_escape };
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  Mode mode = Mode::plain;
  for (char c : line) {
    switch (mode) {
      case Mode::plain:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (in_word) words.push_back(std::move(cur));
          cur.clear();
          in_word = false;
          break;
        }
        in_word = true;
        if (c == '\\')
          mode = Mode::escape;
        else if (c == '\'')
          mode = Mode::single;
        else if (c == '"')
          mode = Mode::dbl;
        else
          cur += c;
        break;
      case Mode::single:
        if (c == '\'')
          mode = Mode::plain;
        else
          cur += c;
        break;
      case Mode::dbl:
        if (c == '"')
          mode = Mode::plain;
        else if (c == '\\')
          mode = Mode::dbl_escape;
        else
          cur += c;
        break;
      case Mode::escape:
        cur += c;
        mode = Mode::plain;
        break;
      case Mode::dbl_escape:
        // Inside double quotes a backslash escapes only a quote or itself.
        if (c != '"' && c != '\\') cur += '\\';
        cur += c;
        mode = Mode::dbl;
        break;
    }
  }
  if (mode != Mode::plain) return std::nullopt;
  if (in_word) words.push_back(std::move(cur));
  return words;
}

namespace {

//! The operation one line asks for, or none.
std::optional<ApplyOp> parse_line(std::string_view raw) {
  std::string_view line = raw.substr(0, raw.find('#'));
  std::string trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto words = split_words(trimmed);
  if (!words || words->empty()) return std::nullopt;
  const std::string cmd = text::lower((*words)[0]);
  if (cmd == "rm" && words->size() == 2) return ApplyOp{"rm", "", (*words)[1]};
  if ((cmd == "cp" || cmd == "mv") && words->size() == 3) return ApplyOp{cmd, (*words)[1], (*words)[2]};
  return std::nullopt;
}

//! A block: the opening marker, white space, the shortest body across lines, white space,
//! the closing marker. Group 1 is the body.
const Pattern& apply_block() {
  static const Pattern p(std::string(engine::APPLY_BEGIN) + R"(\s*(.*?)\s*)" + engine::APPLY_END, false, true);
  return p;
}

}  // namespace

std::vector<ApplyOp> parse_apply_ops(std::string_view text) {
  std::vector<ApplyOp> ops;
  for (const Match& m : apply_block().all(text)) {
    std::string_view body = m.groups.empty() ? std::string_view() : m.groups[0];
    for (const std::string& line : text::split(body, '\n'))
      if (auto op = parse_line(line)) ops.push_back(std::move(*op));
  }
  return ops;
}

// ---- carrying one out

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

//! A path without a trailing separator and with `.` and `..` folded.
fs::path clean(fs::path p) {
  p = p.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

//! Every symbolic link followed, as far as the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return clean(ec ? p : r);
}

//! The folders resolved, the last component itself kept: a link stays the link.
fs::path resolved_keep_link(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return resolved(p);
  return resolved(p.parent_path()) / name;
}

bool inside(const fs::path& p, const fs::path& base) {
  return std::mismatch(base.begin(), base.end(), p.begin(), p.end()).first == base.end();
}

//! The places of one approval, resolved once.
struct Frame {
  fs::path home, workdir;          //!< as configured
  fs::path home_real, work_real;   //!< resolved
};

//! One path of an operation: as written, as the block means it, and resolved.
struct Place {
  std::string raw;
  fs::path lexical;  //!< `~` and the working folder filled in, `.` and `..` folded
  fs::path real;
  //! The path names a place inside the working folder, so it must stay there.
  bool confined = false;
};

Place place(const std::string& raw, const Frame& f, bool keep_link) {
  fs::path p;
  bool relative = false;
  if (raw == "~")
    p = f.home;
  else if (text::starts_with(raw, "~/"))
    p = f.home / raw.substr(2);
  else {
    p = fs::path(raw);
    relative = p.is_relative();
    if (relative) p = f.workdir / p;
  }
  Place out{raw, clean(p), keep_link ? resolved_keep_link(p) : resolved(p), false};
  out.confined = relative || inside(out.lexical, clean(f.workdir)) || inside(out.lexical, f.work_real);
  return out;
}

bool is_protected(const fs::path& p, const Frame& f) {
  return p == p.root_path() || p == f.home_real || p == f.work_real || p == clean(f.home) || p == clean(f.workdir);
}

//! The refusal of a path no operation may reach, or none. The written form counts too:
//! when the home folder itself is a link, `rm ~` keeps the link as its last component and
//! would otherwise remove the home folder's link.
std::optional<std::string> refusal(const Place& p, const Frame& f) {
  if (is_protected(p.real, f) || is_protected(p.lexical, f) || (p.confined && !inside(p.real, f.work_real)))
    return std::string(APPLY_PROTECTED) + p.real.string();
  return std::nullopt;
}

ApplyResult done(std::string msg) { return ApplyResult{true, std::move(msg)}; }
ApplyResult refused(std::string msg) { return ApplyResult{false, std::move(msg)}; }

ApplyResult failed(const ApplyOp& op, const std::string& why) {
  std::string msg = APPLY_FAILED;
  const std::size_t a = msg.find("%s");
  msg.replace(a, 2, op.dest);
  msg.replace(msg.find("%s", a + op.dest.size()), 2, why);
  return ApplyResult{false, std::move(msg)};
}

//! A name beside `target` for the file that will replace it.
fs::path temp_beside(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() / ("." + target.filename().string() + ".frw-" + std::to_string(rng() % 1000000000));
}

//! Closes a descriptor when it leaves scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

//! Copy the regular file `src` onto `dst`, contents, mode and times, in one step: a
//! temporary file beside `dst`, then a rename. "" when done, else the failure's text.
std::string copy_regular(const fs::path& src, const fs::path& dst) {
  // Non-blocking and no link: a pipe put in the source's place since it was looked at
  // opens without waiting for a writer, and is then refused by its type.
  Fd in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return errno_text(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return errno_text(errno);
  if (!S_ISREG(st.st_mode)) return errno_text(EINVAL);
  const fs::path tmp = temp_beside(dst);
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return errno_text(errno);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return errno_text(err);
  };
  std::array<char, 1 << 16> buf{};
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      off += w;
    }
  }
  // Permission bits and times travel with the copy; set-id bits do not.
  if (::fchmod(out.fd, st.st_mode & 0777) != 0) return fail(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) return fail(errno);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(errno);
  }
  out.fd = -1;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(errno);
  return "";
}

//! A link made anew at `dst` with the text of the link `src`. "" when done.
std::string copy_link(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::path to = fs::read_symlink(src, ec);
  if (ec) return ec.message();
  const fs::path tmp = temp_beside(dst);
  if (::symlink(to.c_str(), tmp.c_str()) != 0) return errno_text(errno);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_text(err);
  }
  return "";
}

//! The file kind as lstat sees it, or none when nothing is there.
std::optional<mode_t> kind_of(const fs::path& p, int& err) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st.st_mode & S_IFMT;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ApplyResult do_rm(const ApplyOp& op, const Frame& f) {
  const Place t = place(op.dest, f, /*keep_link=*/true);
  if (auto no = refusal(t, f)) return refused(*no);
  int err = 0;
  auto kind = kind_of(t.real, err);
  if (!kind) {
    if (err == ENOENT || err == ENOTDIR) return refused(APPLY_RM_MISSING + t.real.string());
    return failed(op, errno_text(err));
  }
  if (*kind == S_IFDIR) return refused(APPLY_RM_FOLDER + t.real.string());
  // unlink removes a link itself, never the file it points to.
  if (::unlink(t.real.c_str()) != 0) return failed(op, errno_text(errno));
  return done(APPLY_RM_DONE + t.real.string());
}

//! Where a copy or move lands: the target, or inside it under the source's name when the
//! target is a folder. The refusal or failure when it may not land there.
struct Landing {
  fs::path path;
  std::optional<ApplyResult> stop;
};

Landing landing(const ApplyOp& op, const Place& target, const fs::path& src, const Frame& f, bool follow) {
  if (!is_folder(target.real)) return Landing{target.real, std::nullopt};
  Place in{target.raw, target.real / src.filename(), target.real / src.filename(), target.confined};
  if (follow) in.real = resolved(in.real);
  if (auto no = refusal(in, f)) return Landing{in.real, refused(*no)};
  if (is_folder(in.real)) return Landing{in.real, failed(op, errno_text(EISDIR))};
  return Landing{in.real, std::nullopt};
}

//! The folders above `dst`, made when missing. "" when they are there.
std::string make_parents(const fs::path& dst) {
  std::error_code ec;
  create_user_dirs(dst.parent_path(), ec);
  if (ec && !is_folder(dst.parent_path())) return ec.message();
  return "";
}

//! Where the link `link` would point from `dest` when that file is inside the working
//! folder and `dest` is not: the run writes that folder, so such a link would let it
//! change the file at `dest` (in ~/.claude, say) after the approval. None otherwise.
std::optional<fs::path> reaches_back(const fs::path& link, const fs::path& dest, const Frame& f) {
  if (inside(dest, f.work_real)) return std::nullopt;
  std::error_code ec;
  const fs::path text = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  // A relative link is read from the folder it lands in.
  const fs::path aim = resolved(text.is_absolute() ? text : dest.parent_path() / text);
  if (inside(aim, f.work_real)) return aim;
  return std::nullopt;
}

ApplyResult do_cp(const ApplyOp& op, const Frame& f) {
  const Place t = place(op.dest, f, /*keep_link=*/false);
  if (auto no = refusal(t, f)) return refused(*no);
  const Place s = place(op.src, f, /*keep_link=*/false);
  if (auto no = refusal(s, f)) return refused(*no);
  int err = 0;
  if (kind_of(s.real, err) != std::optional<mode_t>(S_IFREG)) return refused(APPLY_NO_SOURCE + s.real.string());
  Landing to = landing(op, t, s.real, f, /*follow=*/true);
  if (to.stop) return *to.stop;
  if (std::string why = make_parents(to.path); !why.empty()) return failed(op, why);
  if (std::string why = copy_regular(s.real, to.path); !why.empty()) return failed(op, why);
  return done(APPLY_CP_DONE + s.real.filename().string() + APPLY_ARROW + t.real.string());
}

ApplyResult do_mv(const ApplyOp& op, const Frame& f) {
  const Place t = place(op.dest, f, /*keep_link=*/false);
  if (auto no = refusal(t, f)) return refused(*no);
  // A link is moved itself, like a file; what it points to stays where it is.
  const Place s = place(op.src, f, /*keep_link=*/true);
  if (auto no = refusal(s, f)) return refused(*no);
  int err = 0;
  auto kind = kind_of(s.real, err);
  if (!kind || (*kind != S_IFREG && *kind != S_IFLNK)) return refused(APPLY_NO_SOURCE + s.real.string());
  Landing to = landing(op, t, s.real, f, /*follow=*/false);
  if (to.stop) return *to.stop;
  if (*kind == S_IFLNK)
    if (auto back = reaches_back(s.real, to.path, f)) return refused(APPLY_PROTECTED + back->string());
  std::error_code ec;
  if (to.path != t.real && fs::symlink_status(to.path, ec).type() != fs::file_type::not_found)
    return failed(op, errno_text(EEXIST));
  if (std::string why = make_parents(to.path); !why.empty()) return failed(op, why);
  if (::rename(s.real.c_str(), to.path.c_str()) != 0) {
    if (errno != EXDEV) return failed(op, errno_text(errno));
    // Another file system: copy, then remove the original.
    std::string why = *kind == S_IFLNK ? copy_link(s.real, to.path) : copy_regular(s.real, to.path);
    if (!why.empty()) return failed(op, why);
    if (::unlink(s.real.c_str()) != 0) return failed(op, errno_text(errno));
  }
  return done(APPLY_MV_DONE + s.real.filename().string() + APPLY_ARROW + t.real.string());
}

}  // namespace

ApplyResult exec_apply_op(const ApplyOp& op, const ApplyPlaces& places) {
  try {
    const Frame f{places.home, places.workdir, resolved(places.home), resolved(places.workdir)};
    if (op.op == "rm") return do_rm(op, f);
    if (op.op == "cp") return do_cp(op, f);
    if (op.op == "mv") return do_mv(op, f);
    return failed(op, errno_text(EINVAL));
  } catch (const std::exception& e) {
    return failed(op, e.what());
  }
}

// ---- the approval of a card

Json Cards::apply_fs(long long id) {
  // One approval at a time: two clicks must not run the same moves against each other.
  std::lock_guard<std::mutex> hold(apply_mu_);
  const std::string wd = folder();
  auto card = store_.with([&](Db& db) { return db.one("SELECT result FROM cards WHERE id=? AND workdir=?", {id, wd}); });
  if (!card) return Json{{"ok", false}, {"results", Json::array({APPLY_NO_CARD})}};
  const std::vector<ApplyOp> ops = parse_apply_ops(text::str(*card, "result"));
  if (ops.empty()) return Json{{"ok", false}, {"results", Json::array({APPLY_NO_OPS})}};

  const ApplyPlaces places{settings_.paths().home, settings_.runtime().workdir};
  bool all_ok = true;
  Json results = Json::array();
  std::string joined;
  for (const ApplyOp& op : ops) {
    ApplyResult r = exec_apply_op(op, places);
    all_ok = all_ok && r.ok;
    if (!joined.empty()) joined += APPLY_JOIN;
    joined += r.msg;
    results.push_back(std::move(r.msg));
  }
  // The card's session finishes the rest; a card that cannot be answered (running, or
  // already continued by an earlier approval) keeps its status.
  continue_after_approval(id, text::replace_all(APPLY_CONTINUE, "%s", joined));
  return Json{{"ok", all_ok}, {"results", std::move(results)}};
}

bool Cards::continue_after_approval(long long id, const std::string& answer_text) {
  const std::string wd = folder();
  return store_.with([&](Db& db) {
    return card_states::resume_session(db, id, wd, answer_text, CONTINUE_INPUT, card_states::RunChoices{});
  });
}

}  // namespace mossdeck::board
