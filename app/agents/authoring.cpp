/*
 * Turns a creation form or a change request into an agent's markdown text through a one-shot CLI
 * call. Creation goes through `prepare`, a prompt builder, `run`, a clean-up of the answer and
 * `write_new`; refinement reads the shown file and yields a proposal that `apply_agent_refine` or
 * `save_agent` can write later. Direct forms do this on the caller's thread under a `Busy` guard,
 * while card forms insert the card row first and continue inside `start_worker`, reporting to that
 * row. `mu_` guards the stopping flag, the busy count, the worker list and the child set; `idle_`
 * is signalled when a guarded call or a worker ends, which `stop` and `drain` wait for.
 */
#include "agents/authoring.hpp"

#include "agents/agent_text.hpp"
#include "agents/authoring_texts.hpp"
#include "agents/catalogue.hpp"
#include "agents/main_agent.hpp"
#include "foundation/card_states.hpp"
#include "foundation/cli.hpp"
#include "foundation/crypto.hpp"
#include "foundation/filemode.hpp"
#include "foundation/oneshot.hpp"
#include "foundation/process.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace mossdeck::agents {

namespace {

constexpr const char* AGENT_EXT = ".md";
// Both suffixes are appended after `.md`, so `x.md.bak` and `x.md.deleted` no longer match the
// `<slug>.md` that lookups build.
constexpr const char* BACKUP_EXT = ".bak";
constexpr const char* DELETED_EXT = ".deleted";
// Card answers and refinements that do not begin with this are refused; a direct creation has no
// such test and fills the gaps from the form.
constexpr const char* FRONT_OPEN = "---";
//! How much of a description a new agent keeps, in characters.
constexpr std::size_t DESCRIPTION_CHARS = 300;
//! Random hex digits in the name of a new file's temporary copy.
constexpr std::size_t TEMP_HEX = 4;
//! The usual mask of the user, when the program was started without one recorded.
constexpr unsigned USUAL_UMASK = 022;

// Newlines go between lines and not after the last: {"a", "", "b"} gives "a\n\nb". The prompt
// builders push an empty string where they want a blank line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// `symlink_status` does not follow links, so a dangling symlink counts as taken. That agrees with
// `link` in `write_new`, which fails on such a name too.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

//! The mode a new file in the user's places gets.
unsigned user_file_mode() { return 0666 & ~user_umask().value_or(USUAL_UMASK); }

//! The mode of an existing file, so that a rewrite keeps it.
unsigned mode_of(const fs::path& p) {
  // The mask drops the file-type bits that `st_mode` also carries. If `stat` fails, the mode is
  // that of a new file: 0666 & ~022 = 0644 under the usual mask.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : user_file_mode();
}

//! Replace `file` atomically, keeping its mode.
bool rewrite(const fs::path& file, const std::string& content, std::string& error) {
  return write_file_atomic(file, content, mode_of(file), &error);
}

//! Create `file` complete or not at all, and never over an entry that exists, even one
//! that appeared a moment ago: the text is written to a temporary file that is then linked
//! to the name, which fails when the name is taken.
bool write_new(const fs::path& file, const std::string& content, std::string& error) {
  std::error_code ec;
  create_user_dirs(file.parent_path(), ec);
  // The temporary file sits in the target's own folder because a hard link cannot cross file
  // systems. Its leading dot and the suffix after `.md` keep it from being found as an agent.
  fs::path tmp = file.parent_path() / ("." + file.filename().string() + ".new-" + crypto::random_hex(TEMP_HEX));
  if (!write_file_atomic(tmp, content, user_file_mode(), &error)) return false;
  bool ok = ::link(tmp.c_str(), file.c_str()) == 0;
  // `errno` is read before the `unlink` below, which could overwrite it. That `unlink` runs in
  // both cases: after a successful link the content lives on under the final name.
  if (!ok) error = std::strerror(errno);
  ::unlink(tmp.c_str());
  return ok;
}

bool one_of(const std::string& v, const std::vector<std::string>& all) {
  return std::find(all.begin(), all.end(), v) != all.end();
}

//! A creation form checked and completed: the slug, the target file, the defaults applied.
struct Target {
  // Once `prepare` has returned a Target, name and role are not empty, the model, colour and shape
  // are accepted values or defaults, and `file` did not exist when it was checked.
  std::string name, role, model, color, shape, slug;
  bool global = false;
  fs::path file;
  fs::path workdir;
};

//! The form checked; `error` set when it is refused.
std::optional<Target> prepare(const Settings& settings, const CreateForm& f, bool make_dir, std::string& error) {
  Target t;
  // The display name goes into one front-matter line: no line break may start another.
  t.name = text::trim(one_line(text::trim(f.name)));
  t.role = text::trim(f.role);
  if (t.name.empty() || t.role.empty()) {
    error = ERR_NAME_ROLE;
    return std::nullopt;
  }
  // One copy of the runtime settings serves the whole check, so folder, models and default model
  // belong together.
  Runtime rt = settings.runtime();
  t.workdir = rt.workdir;
  // An unknown model, colour or shape is replaced by its default and not refused; likewise a scope
  // other than "global" means the folder tier.
  t.model = one_of(f.model, rt.models) ? f.model : rt.default_model;
  t.color = valid_color(f.color) ? f.color : AUTHOR_DEFAULT_COLOR;
  t.shape = one_of(f.shape, shapes()) ? f.shape : DEFAULT_SHAPE;
  t.global = f.scope == SCOPE_GLOBAL;
  const fs::path folder = rt.agents_dir;
  const fs::path dir = t.global ? settings.paths().claude_dir / "agents" : folder;
  // Candidate slugs are tested against the folder tier even when the agent is to be global; the
  // global place itself is checked further down through `t.file`.
  auto slug = free_slug(base_slug(t.name), [&](const std::string& s) { return entry_exists(folder / (s + AGENT_EXT)); });
  if (!slug) {
    error = ERR_EXISTS;
    return std::nullopt;
  }
  t.slug = *slug;
  t.file = dir / (t.slug + AGENT_EXT);
  // The card form asks for the folder now. The direct form passes false and leaves it to
  // `write_new`, so a refused form creates no directory there.
  if (make_dir) {
    std::error_code ec;
    create_user_dirs(dir, ec);
  }
  // An early answer for a taken name. The CLI call comes after it and may take minutes, so the
  // link in `write_new` is what finally decides.
  if (entry_exists(t.file)) {
    error = ERR_EXISTS;
    return std::nullopt;
  }
  return t;
}

//! The whole text of the first example agent of the folder tier, or NO_EXAMPLE.
std::string example_text(const Settings& settings) {
  const fs::path folder = settings.runtime().agents_dir;
  // An example that is missing or cannot be read is skipped and the next slug is tried.
  for (const char* slug : EXAMPLE_AGENTS)
    if (auto t = read_whole_file(folder / (std::string(slug) + AGENT_EXT))) return *t;
  return NO_EXAMPLE;
}

// Colour, shape and slug are left out of this prompt: `build_agent_md` adds them from the form
// afterwards. The model is asked for a description, tools and a body.
std::string direct_create_prompt(const Target& t, const std::string& example) {
  std::vector<std::string> lines(std::begin(CREATE_PROMPT_HEAD), std::end(CREATE_PROMPT_HEAD));
  lines.push_back(CREATE_PROMPT_NAME + t.name);
  lines.push_back(CREATE_PROMPT_MODEL + t.model);
  lines.push_back(PROMPT_ROLE);
  lines.push_back(t.role);
  lines.emplace_back("");
  lines.push_back(PROMPT_EXAMPLE);
  lines.push_back(example);
  return join_lines(lines);
}

// Here the model writes the whole front matter itself, with the values spelled out for it. The
// label and colour constants end in an opening quote, hence the closing quote appended to each.
std::string card_create_prompt(const Target& t, const std::string& example) {
  std::vector<std::string> lines(std::begin(CARD_PROMPT_HEAD), std::end(CARD_PROMPT_HEAD));
  lines.push_back(CARD_PROMPT_NAME + t.slug);
  lines.push_back(CARD_PROMPT_LABEL + t.name + "\"");
  lines.push_back(CARD_PROMPT_DESCRIPTION);
  lines.push_back(CARD_PROMPT_TOOLS);
  lines.push_back(CARD_PROMPT_MODEL + t.model);
  lines.push_back(CARD_PROMPT_COLOR + t.color + "\"");
  lines.push_back(CARD_PROMPT_CREATED);
  lines.emplace_back("");
  lines.push_back(PROMPT_ROLE);
  lines.push_back(t.role);
  lines.emplace_back("");
  lines.push_back(PROMPT_EXAMPLE);
  lines.push_back(example);
  lines.emplace_back("");
  lines.push_back(CARD_PROMPT_RULE);
  return join_lines(lines);
}

// The last head line is the caption of the current text, so `current` must follow it directly.
std::string direct_refine_prompt(const std::string& current, const std::string& instruction) {
  std::string out;
  for (const char* l : REFINE_PROMPT_HEAD) out += std::string(l) + "\n";
  return out + current + "\n\n" + PROMPT_REQUEST + "\n" + instruction;
}

// Unlike the direct prompt, this one puts the request before the current text and the rules at the
// end.
std::string card_refine_prompt(const std::string& current, const std::string& instruction) {
  std::vector<std::string> lines(std::begin(REFINE_CARD_HEAD), std::end(REFINE_CARD_HEAD));
  lines.push_back(PROMPT_REQUEST);
  lines.push_back(instruction);
  lines.emplace_back("");
  lines.push_back(REFINE_CARD_CURRENT);
  lines.push_back(current);
  lines.emplace_back("");
  lines.insert(lines.end(), std::begin(REFINE_CARD_RULES), std::end(REFINE_CARD_RULES));
  return join_lines(lines);
}

//! The identity fields, whatever the model wrote.
std::string force_identity(const std::string& text, const std::string& slug) {
  return patch_frontmatter(text, {{"name", slug}, {"console_created", "true"}});
}

Json error_json(const std::string& message) { return Json{{"error", message}}; }

//! What a refinement works on: the file the list shows, and its text.
struct Current {
  fs::path file;
  std::string text;
};

// A slug without a file and a file that cannot be read both give nothing, so callers report either
// as a missing agent.
std::optional<Current> current_agent(const Settings& settings, const std::string& slug) {
  auto file = find_agent_file(settings, slug);
  if (!file) return std::nullopt;
  auto t = read_whole_file(*file);
  if (!t) return std::nullopt;
  return Current{*file, *t};
}

}  // namespace

CreateForm create_form(const Json& body) {
  // Positional initialisation: the order must match the members of CreateForm. They are all
  // strings, so a swapped pair would still compile.
  return CreateForm{text::str(body, "name"),  text::str(body, "role"),  text::str(body, "model"),
                    text::str(body, "color"), text::str(body, "shape"), text::str(body, "scope")};
}

std::optional<fs::path> find_agent_file(const Settings& settings, const std::string& slug) {
  std::optional<fs::path> found;
  // Checked before the slug becomes part of a path; callers rely on nothing being returned for a
  // bad slug.
  if (!valid_slug(slug)) return found;
  for (const auto& dir : agent_dirs(settings)) {
    fs::path p = dir.path / (slug + AGENT_EXT);
    std::error_code ec;
    // The loop does not stop at the first hit, because a later folder overrides an earlier one.
    // With the error code given, a folder that cannot be examined counts as not holding the file.
    if (fs::is_regular_file(p, ec)) found = p;
  }
  return found;
}

// Scope guard around a direct call: the count falls on each way out, early returns and exceptions
// included, otherwise `stop` would wait forever.
class Authoring::Busy {
 public:
  explicit Busy(Authoring& a) : a_(a) {
    std::lock_guard<std::mutex> hold(a_.mu_);
    ++a_.busy_;
  }
  ~Busy() {
    std::lock_guard<std::mutex> hold(a_.mu_);
    --a_.busy_;
    // Signalled while `mu_` is held, so `stop` cannot return and let the condition variable be
    // destroyed before the signal is done.
    a_.idle_.notify_all();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Authoring& a_;
};

Authoring::Authoring(Settings& settings, Store& store, const Cli& cli)
    : settings_(settings), store_(store), cli_(cli) {}

Authoring::~Authoring() { stop(); }

// The order matters: the flag goes up first so that no worker or child can slip in, then running
// children are killed so that calls blocked on them return, then the direct calls are waited for.
// A second call finds an empty worker list and returns.
void Authoring::stop() {
  std::list<Worker> workers;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    for (const auto& c : children_) c->kill_group();
    // The wait releases `mu_`, which the direct calls need to deregister their child and lower the
    // count.
    idle_.wait(lk, [this] { return busy_ == 0; });
    // The threads are joined outside the lock, since a worker takes `mu_` to mark itself done.
    // Swapping a list keeps its iterators valid, so that worker still writes to its own entry, now
    // in the local list.
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

// Waits on the `done` flags and not by joining, so `mu_` is free for the workers to finish.
void Authoring::drain() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [this] {
    return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done; });
  });
  reap_locked();
}

void Authoring::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Joining under `mu_` cannot deadlock here: `done` is set under the same lock, so a worker
    // seen as done has already released it and has only to return.
    if (it->thread.joinable()) it->thread.join();
    it = workers_.erase(it);
  }
}

// Ended workers are joined on each start, so the list does not grow with the number of jobs run.
bool Authoring::start_worker(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(mu_);
  if (stopping_) return false;
  reap_locked();
  // The entry is made first because the thread needs an iterator to it, which stays valid while
  // other entries come and go. As `mu_` is held until return, the worker cannot be reaped before
  // its `thread` member is assigned.
  auto it = workers_.emplace(workers_.end());
  it->thread = std::thread([this, it, job = std::move(job)] {
    // An exception leaving a thread function would end the whole program, so it is logged and the
    // worker still marks itself done.
    try {
      job();
    } catch (const std::exception& e) {
      std::cout << "agent worker error: " << e.what() << std::endl;
    } catch (...) {
      std::cout << "agent worker error" << std::endl;
    }
    std::lock_guard<std::mutex> done(mu_);
    it->done = true;
    idle_.notify_all();
  });
  return true;
}

OneShotAnswer Authoring::run(OneShotCall call) {
  std::shared_ptr<ChildProcess> mine;
  // Registration and the stopping test share one lock. A child is therefore either in `children_`
  // when `stop` kills the groups, or it sees the flag here and is killed at once.
  call.on_start = [this, &mine](const std::shared_ptr<ChildProcess>& child) {
    std::lock_guard<std::mutex> hold(mu_);
    mine = child;
    if (stopping_)
      child->kill_group();
    else
      children_.insert(child);
  };
  OneShotAnswer a = run_oneshot(cli_, settings_.runtime(), call);
  std::lock_guard<std::mutex> hold(mu_);
  // `mine` stays null when no child was started.
  if (mine) children_.erase(mine);
  // An answer that arrives during shutdown is dropped even if complete, because the child may have
  // been killed halfway.
  if (stopping_) return OneShotAnswer{};
  return a;
}

long long Authoring::insert_card(const std::string& title, const std::string& prompt, const std::string& model,
                                 const std::string& workdir) {
  double now = store_.now();
  // The insert and the reading of its id share one callback on the same `Db`, so the id is that of
  // this row.
  return store_.with([&](Db& db) {
    db.run("INSERT INTO cards (title, prompt, model, status, workdir, created_at) VALUES (?, ?, ?, 'running', ?, ?)",
           {title, prompt, model, workdir, now});
    return db.last_id();
  });
}

// The result matters to the creation worker: on false it removes the agent file it has just
// written.
bool Authoring::finish_card(long long id, const std::string& status, const std::string& result,
                            const std::string& question) {
  // Only a card that is still running changes: a stop or removal meanwhile wins.
  return store_.finish(id, status, result, 0, "", question);
}

// A momentary answer: the card can still change right after it, so the creation worker also checks
// what `finish_card` returns.
bool Authoring::still_running(long long id) {
  return store_.with([id](Db& db) { return card_states::is_running(db, id); });
}

// A missing or unusable CLI answer does not make this fail; the form alone is enough for an agent.
// Errors come from a refused form or a failed write.
Json Authoring::create_agent(const CreateForm& f) {
  Busy busy(*this);
  std::string error;
  auto t = prepare(settings_, f, false, error);
  if (!t) return error_json(error);
  OneShotCall call;
  call.prompt = direct_create_prompt(*t, example_text(settings_));
  call.timeout = CREATE_TIMEOUT;
  call.cwd = t->workdir;
  SplitMd md = split_md(run(std::move(call)).result.value_or(""));
  // For the role "Reviews SQL\nand indexes" and an answer without description or body, the
  // description becomes "Reviews SQL" and the body the whole role. The role was checked as not
  // empty, so there is a first line.
  if (md.description.empty()) md.description = text::split(t->role, '\n').front();
  if (md.body.empty()) md.body = t->role;
  // White space is collapsed before the cut, so that runs of blanks do not use up the limit.
  std::string description = text::head(text::collapse_space(md.description), DESCRIPTION_CHARS);
  std::string file_text =
      build_agent_md(AgentFields{t->slug, t->name, description, md.tools, t->model, t->color, t->shape, md.body});
  std::string why;
  if (!write_new(t->file, file_text, why)) return error_json(why);
  // Sharing follows the write, so a failed write leaves no shared slug without a file. The `file`
  // member of the answer is the slug, not a path.
  if (t->global) share_agent(settings_, t->slug, true);
  return Json{{"ok", true}, {"file", t->slug}, {"label", t->name}, {"scope", t->global ? SCOPE_GLOBAL : SCOPE_FOLDER}};
}

Json Authoring::create_agent_card(const CreateForm& f) {
  std::string error;
  auto t = prepare(settings_, f, true, error);
  if (!t) return error_json(error);
  std::string prompt = card_create_prompt(*t, example_text(settings_));
  // The row must exist before the worker starts, as the worker reports to its id. It records
  // ONESHOT_MODEL; the model chosen in the form belongs to the agent and goes into its front
  // matter.
  long long id = insert_card(CREATE_CARD_TITLE + t->name, CREATE_CARD_PROMPT_HEAD + t->name + CREATE_CARD_PROMPT_TAIL,
                             ONESHOT_MODEL, t->workdir.string());
  Target target = *t;
  // Values are captured by copy because this function returns long before the job ends; `this`
  // stays valid because `stop` joins the workers.
  bool started = start_worker([this, id, target, prompt] {
    OneShotCall call;
    call.prompt = prompt;
    call.timeout = CARD_TIMEOUT;
    call.cwd = target.workdir;
    OneShotAnswer a = run(std::move(call));
    std::string err = a.error;
    if (a.result) {
      std::string s = clean_card_answer(*a.result);
      if (text::starts_with(s, FRONT_OPEN)) {
        // These replace what the model wrote for the same fields, so the form decides them. The
        // description, tools and body remain the model's.
        FrontUpdates u{{"name", target.slug},
                       {"label", "\"" + target.name + "\""},
                       {"model", target.model},
                       {"deskcolor", "\"" + target.color + "\""},
                       {"console_created", "true"}};
        if (target.shape != DEFAULT_SHAPE) u.emplace_back("shape", target.shape);
        std::string why;
        // A card stopped or removed meanwhile takes its agent with it.
        if (!still_running(id)) return;
        if (write_new(target.file, patch_frontmatter(s, u), why)) {
          // The file is written before the card is closed, so a card marked done by this worker
          // has its agent in place. If the card was stopped in between, the file is removed again;
          // `write_new` guarantees it was created here and replaced nothing.
          if (!finish_card(id, "done", CREATE_DONE_HEAD + target.name + CREATE_DONE_MID + target.file.string())) {
            ::unlink(target.file.c_str());
            return;
          }
          if (target.global) share_agent(settings_, target.slug, true);
          return;
        }
        err = text::head(why, ONESHOT_START_CHARS);
      } else {
        err = ERR_CARD_FORMAT;
      }
    }
    // Reached when there is no answer, a wrong format or a failed write. The short message is used
    // when no cause is known.
    finish_card(id, "error", err.empty() ? std::string(ERR_CREATE_CARD) : ERR_CREATE_HEAD + err);
  });
  // The dispatcher does not pick up running cards, so a card without a worker would stay running
  // for good. The caller still gets its id and sees the failure on the card.
  if (!started) finish_card(id, "error", ERR_CREATE_CARD);
  return Json{{"ok", true}, {"card_id", id}};
}

Json Authoring::refine_agent(const std::string& slug, const std::string& instruction_in, const std::string& model_in) {
  Busy busy(*this);
  if (!valid_slug(slug)) return error_json(ERR_BAD_PATH);
  std::string instruction = text::trim(instruction_in);
  if (instruction.empty()) return error_json(ERR_NO_INSTRUCTION);
  auto cur = current_agent(settings_, slug);
  if (!cur) return error_json(ERR_AGENT_MISSING);
  const std::vector<std::string> models(std::begin(REFINE_MODELS), std::end(REFINE_MODELS));
  OneShotCall call;
  call.prompt = direct_refine_prompt(cur->text, instruction);
  // An empty or unlisted model becomes "sonnet", the first of REFINE_MODELS. The card form checks
  // against the configured models instead.
  call.model = one_of(model_in, models) ? model_in : models.front();
  call.timeout = REFINE_TIMEOUT;
  call.cwd = settings_.runtime().workdir;
  OneShotAnswer a = run(std::move(call));
  if (!a.result) return error_json(a.error.empty() ? std::string(ERR_REFINE_NONE) : ERR_REFINE_HEAD + a.error);
  // Trimmed on both sides of the fence removal, so that the test for `---` meets the first real
  // character.
  std::string s = text::trim(strip_fence(text::trim(*a.result), true));
  if (!text::starts_with(s, FRONT_OPEN)) return error_json(ERR_REFINE_FORMAT);
  return Json{{"ok", true}, {"raw", force_identity(s, slug)}};
}

Json Authoring::refine_agent_card(const std::string& slug, const std::string& instruction_in,
                                  const std::string& model_in) {
  if (!valid_slug(slug)) return error_json(ERR_BAD_PATH);
  std::string instruction = text::trim(instruction_in);
  if (instruction.empty()) return error_json(ERR_NO_INSTRUCTION);
  auto cur = current_agent(settings_, slug);
  if (!cur) return error_json(ERR_AGENT_MISSING);
  Runtime rt = settings_.runtime();
  std::string model = one_of(model_in, rt.models) ? model_in : rt.default_model;
  std::string prompt = card_refine_prompt(cur->text, instruction);
  // The title must be exactly the prefix plus the slug, since `apply_agent_refine` reads the slug
  // back from it. The card shows at most 200 characters of the instruction; the prompt sent to the
  // CLI holds all of it.
  long long id = insert_card(REFINE_CARD_TITLE + slug, text::head(instruction, REFINE_CARD_PROMPT_CHARS), model,
                             rt.workdir.string());
  fs::path workdir = rt.workdir;
  bool started = start_worker([this, id, slug, model, prompt, workdir] {
    OneShotCall call;
    call.prompt = prompt;
    call.model = model;
    call.timeout = CARD_TIMEOUT;
    call.cwd = workdir;
    OneShotAnswer a = run(std::move(call));
    std::string err = a.error;
    if (a.result) {
      std::string s = clean_card_answer(*a.result);
      if (text::starts_with(s, FRONT_OPEN)) {
        // The proposal is kept as the card's result and the card waits in review; the agent file
        // is untouched until `apply_agent_refine` runs.
        finish_card(id, "review", force_identity(s, slug), REFINE_QUESTION);
        return;
      }
      err = ERR_CARD_FORMAT;
    }
    finish_card(id, "error", err.empty() ? std::string(ERR_REFINE_CARD) : ERR_REFINE_HEAD + err);
  });
  if (!started) finish_card(id, "error", ERR_REFINE_CARD);
  return Json{{"ok", true}, {"card_id", id}};
}

Json Authoring::apply_agent_refine(long long card_id) {
  auto card = store_.with([&](Db& db) { return db.one("SELECT title, result FROM cards WHERE id = ?", {card_id}); });
  if (!card) return error_json(ERR_NO_CARD);
  std::string title = text::str(*card, "title");
  if (!text::starts_with(title, REFINE_CARD_TITLE)) return error_json(ERR_NOT_REFINE_CARD);
  // Both lengths count bytes, so the Korean prefix is cut off exactly and "에이전트 수정: code-reviewer"
  // leaves "code-reviewer". The slug is then validated again because it comes from a stored title.
  std::string slug = title.substr(std::string_view(REFINE_CARD_TITLE).size());
  if (!valid_slug(slug)) return error_json(ERR_BAD_FILE_NAME);
  std::string result = text::trim(text::str(*card, "result"));
  if (result.empty()) return error_json(ERR_NO_RESULT);
  // The last marker counts and everything from it on is cut: "---\n…\nbody\n\n@@ASK@@ save?" keeps
  // the text up to "body". Without this the question would end up in the agent file.
  std::size_t ask = result.rfind(QUESTION_MARKER);
  if (ask != std::string::npos) result = text::rtrim(std::string_view(result).substr(0, ask));
  std::string s = text::trim(strip_fence(result, false));
  if (!text::starts_with(s, FRONT_OPEN)) return error_json(ERR_APPLY_FORMAT);
  std::string file_text = force_identity(s, slug);
  // Looked up afresh, because the file may have gone or been overridden by a later folder since
  // the proposal was made.
  auto file = find_agent_file(settings_, slug);
  if (!file) return error_json(ERR_APPLY_FILE);
  std::string why;
  if (!rewrite(*file, file_text, why)) return error_json(why);
  return Json{{"ok", true}, {"file", slug}};
}

bool Authoring::save_agent(const std::string& slug, const std::string& raw, const std::string& label_in,
                           const std::string& color, const std::string& shape) {
  if (!valid_slug(slug) || text::is_blank(raw)) return false;
  auto file = find_agent_file(settings_, slug);
  if (!file) return false;
  // A field that is empty or not accepted is left out of the updates, so the line already in `raw`
  // stands and the save goes on.
  FrontUpdates u;
  // Quotes are taken out because the value is wrapped in quotes below: My "best" agent is stored
  // as "My best agent".
  std::string label = text::trim(one_line(text::replace_all(label_in, "\"", "")));
  if (!label.empty()) u.emplace_back("label", "\"" + label + "\"");
  if (valid_color(color)) u.emplace_back("deskcolor", "\"" + color + "\"");
  if (one_of(shape, shapes())) u.emplace_back("shape", shape);
  std::string next = patch_frontmatter(raw, u);
  auto old = read_whole_file(*file);
  if (!old) return false;
  std::string why;
  fs::path backup = *file;
  // `+=` appends to the name itself, giving `x.md.bak`, where `/=` would name an entry inside it.
  // A later save replaces this copy, so one earlier text is kept.
  backup += BACKUP_EXT;
  // Never the new text without the old one kept beside it.
  if (!write_file_atomic(backup, *old, mode_of(*file), &why)) return false;
  return rewrite(*file, next, why);
}

bool Authoring::delete_agent(const std::string& slug) {
  if (!valid_slug(slug)) return false;
  // Built from the folder tier and not through `find_agent_file`, so an agent of the same slug in
  // another tier is left alone and may be what the list shows next.
  fs::path file = settings_.runtime().agents_dir / (slug + AGENT_EXT);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  fs::path gone = file;
  gone += DELETED_EXT;
  // `rename` replaces an earlier `.deleted` file of the same slug. The `.md` name becomes free
  // again for a new agent.
  return ::rename(file.c_str(), gone.c_str()) == 0;
}

void Authoring::learn(const std::string& prompt, const std::string& model) {
  Runtime rt = settings_.runtime();
  OneShotCall call;
  call.prompt = prompt;
  call.model = model;
  call.timeout = LEARN_TIMEOUT;
  call.cwd = rt.workdir;
  // With bypassPermissions the CLI uses its tools without asking, as a background run has nobody
  // to answer. The `--add-dir` pairs open the working folder and the Claude folder to it.
  call.extra_args = {"--permission-mode", "bypassPermissions", "--add-dir", rt.workdir.string(),
                     "--add-dir", settings_.paths().claude_dir.string()};
  // The answer is discarded, and after `stop` no run starts and the caller is not told. `run`
  // takes its own copy of the call, in which it sets `on_start`.
  start_worker([this, call] { (void)run(call); });
}

}  // namespace mossdeck::agents
