// Scenarios of the fake CLI.
//
// A run is: the `system/init` event, the steps that the prompt's directives asked for, in
// their order, and the final `result` event (unless a directive suppressed it). Directives
// either add a step (a tool call, a sleep, junk lines, a grandchild) or change the final
// result (its text, error flag, cost, exit code). With no directive the run is a short
// normal one: one assistant text, a result, exit 0.
//
// Adding a scenario: add one row to `directives()` below. A row gets the plan and the
// directive's argument; it either pushes a step onto `plan.steps` or edits `plan.final`.
#include "fake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace fake {
namespace {

namespace fs = std::filesystem;

//! Standard output with a large buffer; flushed before every pause so the reader sees
//! each event as the real CLI would write it.
class Out {
 public:
  // The same size as the flush threshold in raw(), so output made of small lines seldom makes the
  // buffer grow.
  Out() { buf_.reserve(1 << 20); }
  ~Out() { flush(); }
  void raw(std::string_view s) {
    buf_.append(s);
    // Tested after the append, so a piece larger than the threshold is accepted whole and then
    // written at once.
    if (buf_.size() >= (1 << 20)) flush();
  }
  // Compact output escapes line breaks inside strings, which keeps one event on one line. The
  // replace handler turns invalid UTF-8 into a replacement character where the default handler
  // would throw.
  void line(const Json& j) {
    raw(j.dump(-1, ' ', false, Json::error_handler_t::replace));
    raw("\n");
  }
  // Writes until the buffer is empty, because write() on a pipe may take just part of it.
  void flush() {
    const char* p = buf_.data();
    std::size_t left = buf_.size();
    while (left > 0) {
      ssize_t n = ::write(1, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // _exit skips the destructors, so ~Out does not try the same failing descriptor again.
        _exit(141);  // reader gone
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buf_.clear();
  }

 private:
  std::string buf_;
};

// Seeds a fresh generator on each call. Clock and process id are mixed in, so runs started
// together are unlikely to share ids even if random_device were to repeat itself.
std::string uuid4() {
  std::random_device rd;
  std::mt19937_64 g((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    static_cast<std::uint64_t>(getpid()));
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(g());
  // Sets the version and variant bits that mark a random UUID: in byte 6 the high half becomes 4
  // (0xab turns into 0x4b), in byte 8 the top two bits become 10 (0xff turns into 0xbf).
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, 4 dashes and the terminating zero.
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

std::string iso_now() {
  using namespace std::chrono;
  // Read once, so that the seconds and the milliseconds below describe the same moment.
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  // time_t has no fractions, so the milliseconds come from the full count: 1700000000123 leaves
  // 123, printed as ".123".
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // UTC, as the Z at the end of the text says.
  gmtime_r(&t, &tm);
  char s[96];
  std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return s;
}

//! The CLI's project folder name for a working folder: every character that is not a
//! letter or digit becomes '-'.
std::string project_id(const std::string& cwd) {
  // "/home/u/my_app" becomes "-home-u-my-app". The mapping is not reversible, and two folders such
  // as a_b and a-b share one name. Writing and looking up a transcript both go through here, so
  // they agree on the folder.
  std::string out = cwd;
  for (char& c : out) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // the bytes of non-ASCII text.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

void sleep_seconds(double s) {
  // Zero is the normal case for the final linger, which calls this on each completed run.
  if (s <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

//! The final `result` event.
struct Final {
  // Cleared by `noresult` and `crash`. Without it play() skips both the result output and the
  // closing transcript record.
  bool emit = true;
  std::string text = "작업을 마쳤습니다.";
  // Kept apart from the text so that the order of directives does not matter: `ask` before
  // `result` still ends up behind the new text, which would otherwise overwrite it.
  std::string extra;  //!< question markers and blocks appended to the text
  bool is_error = false;
  std::string subtype = "success";
  double cost = 0.0123;
  // Independent of is_error: the `is_error` directive alone still exits with 0, while `usage`,
  // `auth` and `notloggedin` set both.
  int exit_code = 0;
  double linger = 0;  //!< seconds to stay alive after the result
  std::string stderr_text;
};

// Declared early because of a cycle: a Step takes a Ctx, a Ctx refers to a Plan, and a Plan holds
// Steps.
struct Ctx;
using Step = std::function<void(Ctx&)>;

// What the directives ask for. play() applies the rows first and runs the steps afterwards, so a
// step sees the finished plan whichever directive came first.
struct Plan {
  std::vector<Step> steps;
  Final final;
  // Empty until decided. The `sid` directive wins, then the resumed session, then a new UUID.
  std::string sid;
  // When false, events and the result go out without `session_id`; the id still names the
  // transcript and appears in the log.
  bool with_sid = true;
};

//! The running scenario.
struct Ctx {
  // References, so the caller's Start and Plan must outlive this object. play() still changes the
  // plan's final text after creating it, and the steps see that change.
  Start& start;
  Plan& plan;
  Out out;
  std::ofstream transcript;
  std::string model = "claude-sonnet-4-5";
  int tool_seq = 0;
  bool stream = false;  //!< stream-json: events go to stdout as they happen

  Ctx(Start& s, Plan& p) : start(s), plan(p) {}

  Json base(const std::string& type) {
    Json j;
    j["type"] = type;
    return j;
  }
  // Takes a copy because it adds the session id. In the text and json formats the event is dropped
  // here, so callers need not check the format themselves.
  void event(Json j) {
    if (plan.with_sid) j["session_id"] = plan.sid;
    if (stream) out.line(j);
  }
  void record(const std::string& type, const Json& message) {
    // The file is closed with `--no-session-persistence` or when it could not be opened; recording
    // then does nothing and the run goes on.
    if (!transcript.is_open()) return;
    Json r;
    r["parentUuid"] = nullptr;
    r["isSidechain"] = false;
    r["userType"] = "external";
    r["cwd"] = start.cwd;
    r["sessionId"] = plan.sid;
    r["version"] = "2.1.353";
    r["type"] = type;
    r["message"] = message;
    r["uuid"] = uuid4();
    r["timestamp"] = iso_now();
    transcript << r.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    // Flushed line by line, so a run that is killed while it hangs still leaves the records
    // written up to then.
    transcript.flush();
  }
  // Fixed numbers, shared by the assistant messages and the final result, so tests can compare
  // against known values.
  Json usage() const {
    return Json{{"input_tokens", 12}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 3400},
                {"output_tokens", 56}};
  }
  // Sends one assistant message and, unless told otherwise, records it. With partial messages on,
  // a delta for each text block goes out before the complete message, so the reader meets the same
  // text twice.
  void assistant(Json content, bool to_transcript = true) {
    Json msg;
    msg["id"] = "msg_" + uuid4().substr(0, 8);
    msg["type"] = "message";
    msg["role"] = "assistant";
    msg["model"] = model;
    msg["content"] = std::move(content);
    msg["stop_reason"] = nullptr;
    msg["usage"] = usage();
    if (start.inv.partial && stream) {
      for (const auto& b : msg["content"]) {
        // Blocks without text, such as tool calls, get no delta and appear just in the complete
        // message. A text block is sent as one delta with its whole text.
        if (b.value("type", "") != "text") continue;
        Json d = base("stream_event");
        d["event"] = {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", b.value("text", "")}}}};
        d["parent_tool_use_id"] = nullptr;
        event(d);
      }
    }
    Json j = base("assistant");
    j["message"] = msg;
    j["parent_tool_use_id"] = nullptr;
    event(j);
    if (to_transcript) record("assistant", msg);
  }
  void user(Json content) {
    Json msg{{"role", "user"}, {"content", std::move(content)}};
    Json j = base("user");
    j["message"] = msg;
    j["parent_tool_use_id"] = nullptr;
    event(j);
    record("user", msg);
  }
  // The outer braces list the array's elements, the inner ones the members of an object, so this
  // makes an array with one block. Dropping a pair changes the JSON that results.
  void text(const std::string& t) { assistant(Json::array({{{"type", "text"}, {"text", t}}})); }
  void tool(const std::string& name, Json input) {
    // The call and its result carry the same id, which is how a reader pairs them. Numbering
    // starts at toolu_1 and runs through the whole scenario.
    std::string id = "toolu_" + std::to_string(++tool_seq);
    assistant(Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}}));
    user(Json::array({{{"tool_use_id", id}, {"type", "tool_result"}, {"content", "ok"}}}));
  }
};

//! A tool input from `Name:target`: the target goes to the member the tool reads.
Json tool_input(const std::string& name, const std::string& target) {
  // A target that starts with '{' is taken as the complete input object. If it does not parse, it
  // falls through and is used as a plain string.
  if (!target.empty() && target[0] == '{') {
    try {
      return Json::parse(target);
    } catch (...) {
    }
  }
  static const std::map<std::string, std::string> member = {
      {"Read", "file_path"},   {"Edit", "file_path"}, {"Write", "file_path"}, {"NotebookEdit", "file_path"},
      {"Grep", "pattern"},     {"Glob", "pattern"},   {"Bash", "command"},    {"WebFetch", "url"},
      {"WebSearch", "query"},  {"Task", "subagent_type"}, {"Agent", "subagent_type"}};
  Json in = Json::object();
  auto it = member.find(name);
  // `Bash` with "ls -l" gives {"command":"ls -l"}; a tool missing from the table gets its target
  // under "value".
  in[it == member.end() ? "value" : it->second] = target;
  return in;
}

Json delegation(const std::string& agent, bool background) {
  Json in{{"description", "위임: " + agent}, {"prompt", "이 일을 맡아 주세요."}, {"subagent_type", agent}};
  // A foreground call leaves the member out instead of setting it to false.
  if (background) in["run_in_background"] = true;
  return in;
}

// Reads a leading number, so "5s" gives 5. Empty text, text without a number and values out of
// range give the fallback.
double num(const std::string& s, double fallback) {
  if (s.empty()) return fallback;
  try {
    return std::stod(s);
  } catch (...) {
    return fallback;
  }
}

//! Starts a grandchild in this process group that sleeps; it keeps our standard output and
//! error open unless `detach`.
void spawn_grandchild(Ctx& c, double seconds, bool detach, const char* log_key) {
  // Sends the events so far, so the reader has them before the child exists.
  c.out.flush();
  pid_t pid = fork();
  if (pid == 0) {
    // With the standard descriptors moved to /dev/null, a reader sees end of file as soon as the
    // parent exits. Without that, the pipe stays open until the child ends.
    if (detach) {
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    sleep_seconds(seconds);
    // _exit leaves out destructors and stdio buffers, so the child does not write its copy of
    // anything the parent still held.
    _exit(0);
  }
  // The pid goes into the log at once, so it can be found while the run is still going. If fork
  // fails, the key is missing and the scenario continues.
  if (pid > 0) {
    c.start.log[log_key] = static_cast<int>(pid);
    write_log(c.start);
  }
}

using Row = std::function<void(Plan&, const std::string&)>;

// Maps a directive name to the row that edits the plan. Rows run before the session id is settled
// and before output starts, so whatever needs the Ctx belongs in a step. Rows that set the same
// field override each other, and the later one wins.
const std::map<std::string, Row>& directives() {
  static const std::map<std::string, Row> table = {
      // The final result.
      {"result", [](Plan& p, const std::string& a) { p.final.text = a; }},
      // The whole text of a file, for answers that are whole documents (an agent file).
      {"result_file", [](Plan& p, const std::string& a) {
         // A file that cannot be read leaves the text empty and raises no error.
         std::ifstream in(a, std::ios::binary);
         std::ostringstream ss;
         ss << in.rdbuf();
         p.final.text = ss.str();
       }},
      // These append to the result text, so they combine: `apply` then `ask` gives a
      // result holding both.
      {"ask", [](Plan& p, const std::string& a) {
         p.final.extra += "\n@@ASK@@ " + (a.empty() ? std::string("어느 쪽으로 진행할까요?") : a);
       }},
      {"choice", [](Plan& p, const std::string&) {
         p.final.extra += "\n@@ASK@@ [{\"q\":\"언어는?\",\"options\":[\"C++\",\"Rust\"],\"multi\":false}]";
       }},
      {"apply", [](Plan& p, const std::string&) {
         p.final.extra += "\n@@FRW_APPLY@@\nrm /tmp/fake-home/.claude/agents/old.md\n@@END_APPLY@@";
       }},
      {"vault", [](Plan& p, const std::string&) {
         p.final.extra += "\n@@FRW_VAULT@@\nGEMINI_API_KEY | google | test-key-123\n@@END_VAULT@@";
       }},
      {"noresult", [](Plan& p, const std::string&) { p.final.emit = false; }},
      {"is_error", [](Plan& p, const std::string& a) {
         // A bare `is_error` keeps the text set so far. The flag also stops play() from sending
         // the default assistant text and from recording the result in the transcript.
         p.final.is_error = true;
         if (!a.empty()) p.final.text = a;
       }},
      {"subtype", [](Plan& p, const std::string& a) { p.final.subtype = a; }},
      {"cost", [](Plan& p, const std::string& a) { p.final.cost = num(a, 0); }},
      {"exit", [](Plan& p, const std::string& a) { p.final.exit_code = static_cast<int>(num(a, 1)); }},
      {"linger", [](Plan& p, const std::string& a) { p.final.linger = num(a, 5); }},
      {"sid", [](Plan& p, const std::string& a) { p.sid = a; }},
      {"nosid", [](Plan& p, const std::string&) { p.with_sid = false; }},
      // Failures as the real CLI reports them.
      {"usage", [](Plan& p, const std::string&) {
         // Sets the flag, the text and the exit code together; a later directive can still change
         // one of them, as `exit:0` after `usage` does.
         p.final.is_error = true;
         p.final.text = "Claude AI usage limit reached. Your 5-hour limit resets at 3pm.";
         p.final.exit_code = 1;
       }},
      {"auth", [](Plan& p, const std::string&) {
         p.final.is_error = true;
         p.final.text =
             "Failed to authenticate. API Error: 401 {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\","
             "\"message\":\"OAuth token has expired.\"}}";
         p.final.exit_code = 1;
       }},
      {"notloggedin", [](Plan& p, const std::string&) {
         p.final.is_error = true;
         p.final.text = "Not logged in · Please run /login";
         p.final.cost = 0;
         p.final.exit_code = 1;
       }},
      {"crash", [](Plan& p, const std::string& a) {
         // Steps of the same prompt still run; what is missing is the result after them.
         p.final.emit = false;
         // Assigns, while `stderr_text` appends. Written after `crash` that directive adds to this
         // line; written before it, its text is replaced.
         p.final.stderr_text = "Error: the fake CLI crashed on purpose\n";
         p.final.exit_code = static_cast<int>(num(a, 3));
       }},
      {"stderr_text", [](Plan& p, const std::string& a) { p.final.stderr_text += a; }},
      // Steps, in the order written.
      {"text", [](Plan& p, const std::string& a) { p.steps.push_back([a](Ctx& c) { c.text(a); }); }},
      {"tool", [](Plan& p, const std::string& a) {
         // `tool:Read:/a/b.txt` arrives here as "Read:/a/b.txt" and splits at the first colon;
         // later colons stay in the target.
         std::size_t colon = a.find(':');
         std::string name = a.substr(0, colon);
         std::string target = colon == std::string::npos ? "" : a.substr(colon + 1);
         // The captures are copies because the step runs after this row has returned and its
         // locals are gone.
         p.steps.push_back([name, target](Ctx& c) { c.tool(name, tool_input(name, target)); });
       }},
      {"task", [](Plan& p, const std::string& a) {
         p.steps.push_back([a](Ctx& c) { c.tool("Task", delegation(a.empty() ? "researcher" : a, false)); });
       }},
      {"bgtask", [](Plan& p, const std::string& a) {
         p.steps.push_back([a](Ctx& c) { c.tool("Task", delegation(a.empty() ? "researcher" : a, true)); });
       }},
      {"agent", [](Plan& p, const std::string& a) {
         p.steps.push_back([a](Ctx& c) { c.tool("Agent", delegation(a.empty() ? "researcher" : a, false)); });
       }},
      {"bgagent", [](Plan& p, const std::string& a) {
         p.steps.push_back([a](Ctx& c) { c.tool("Agent", delegation(a.empty() ? "researcher" : a, true)); });
       }},
      {"goal", [](Plan& p, const std::string& a) {
         std::string reason = a.empty() ? std::string("조건 미충족: 테스트가 아직 실패합니다") : a;
         // Plays a run that is sent back by a stop hook: a text, a first result, the hook's
         // feedback as a user message, and another text. With the normal ending a stream then
         // holds two result events, and the last one is the run's outcome.
         p.steps.push_back([reason](Ctx& c) {
           c.text("첫 시도를 했습니다.");
           Json r = c.base("result");
           r["subtype"] = "success";
           r["is_error"] = false;
           r["result"] = "첫 시도 결과";
           r["total_cost_usd"] = 0.001;
           // Sent as an event, so it shows up in stream-json alone and does not enter the
           // transcript.
           c.event(r);
           c.user(Json::array({{{"type", "text"},
                                {"text", "Stop hook feedback:\n[/home/u/.claude/hooks/goal.sh]: " + reason}}}));
           c.text("다시 고쳤습니다.");
         });
       }},
      {"junk", [](Plan& p, const std::string&) {
         p.steps.push_back([](Ctx& c) {
           // Covers different ways to be unusable: plain text, an object cut off at the line end,
           // valid JSON that is not an object, and blank lines. raw() ignores the output format,
           // so this appears in text and json runs as well.
           c.out.raw("this is not json\n{\"type\":\"assistant\",\"message\":\n[1,2,3]\n\"text\"\n\n   \n");
           // Bytes that are not valid UTF-8, then a well-formed event whose content has the wrong
           // type. line() would replace such bytes, so they have to go through raw().
           c.out.raw("\x80\xff\xfe broken bytes\n{\"type\":\"assistant\",\"message\":{\"content\":\"nope\"}}\n");
         });
       }},
      {"bigline", [](Plan& p, const std::string& a) {
         // Without an argument this is 1572864 characters of content; the line is somewhat longer
         // because of the JSON around it.
         std::size_t n = static_cast<std::size_t>(num(a, 1.5 * 1024 * 1024));
         p.steps.push_back([n](Ctx& c) {
           Json j = c.base("user");
           j["message"] = {{"role", "user"},
                           {"content", Json::array({{{"tool_use_id", "toolu_big"}, {"type", "tool_result"},
                                                     {"content", std::string(n, 'x')}}})}};
           // Sent directly and not through user(), which keeps the huge block out of the
           // transcript.
           c.event(j);
         });
       }},
      {"bigjunk", [](Plan& p, const std::string& a) {
         std::size_t n = static_cast<std::size_t>(num(a, 1.5 * 1024 * 1024));
         p.steps.push_back([n](Ctx& c) {
           // The string and the object are left open, so the line is both very long and not valid
           // JSON.
           c.out.raw("{\"type\":\"assistant\",\"oops\":\"");
           c.out.raw(std::string(n, 'y'));
           c.out.raw("\n");
         });
       }},
      {"stderr", [](Plan& p, const std::string& a) {
         std::size_t n = static_cast<std::size_t>(num(a, 100 * 1024));
         p.steps.push_back([n](Ctx& c) {
           // Writing to a full stderr pipe can block, so the events so far go out first.
           c.out.flush();
           std::string chunk = "fake stderr noise line .........................................\n";
           std::string all;
           while (all.size() < n) all += chunk;
           // Cuts to exactly n bytes, so the last line may end in the middle.
           all.resize(n);
           std::size_t off = 0;
           while (off < all.size()) {
             ssize_t w = ::write(2, all.data() + off, all.size() - off);
             // Gives up on the noise but not on the run; the steps after this one still happen.
             if (w <= 0) break;
             off += static_cast<std::size_t>(w);
           }
         });
       }},
      {"sleep", [](Plan& p, const std::string& a) {
         double s = num(a, 1);
         p.steps.push_back([s](Ctx& c) {
           c.out.flush();
           sleep_seconds(s);
         });
       }},
      {"hang", [](Plan& p, const std::string&) {
         p.steps.push_back([](Ctx& c) {
           // Needed because this step does not return: what is still in the buffer would not be
           // written later.
           c.out.flush();
           // pause() returns after a handled signal, and the loop goes back to waiting. The run
           // ends by a signal that kills the process.
           for (;;) pause();
         });
       }},
      {"grandchild", [](Plan& p, const std::string& a) {
         double s = num(a, 300);
         p.steps.push_back([s](Ctx& c) { spawn_grandchild(c, s, false, "grandchild_pid"); });
       }},
      {"orphan", [](Plan& p, const std::string& a) {
         double s = num(a, 300);
         p.steps.push_back([s](Ctx& c) { spawn_grandchild(c, s, true, "orphan_pid"); });
       }},
      // An edit in place, as the Edit tool makes it: the file is the one the prompt names
      // on the line after "[파일 경로]", its first OLD becomes NEW (`OLD=>NEW`).
      {"edit", [](Plan& p, const std::string& a) {
         // `foo=>bar` replaces foo by bar. Without an arrow the whole argument is the old text and
         // the new text is empty, so its first occurrence is deleted.
         std::size_t arrow = a.find("=>");
         std::string from = a.substr(0, arrow);
         std::string to = arrow == std::string::npos ? "" : a.substr(arrow + 2);
         p.steps.push_back([from, to](Ctx& c) {
           const std::string& pr = c.start.prompt;
           std::size_t at = pr.find("[파일 경로]\n");
           if (at == std::string::npos) return;
           at += std::string("[파일 경로]\n").size();
           // If the path is the last line of the prompt, find() gives npos and substr takes the
           // rest of the text.
           std::string file = pr.substr(at, pr.find('\n', at) - at);
           std::ifstream in(file, std::ios::binary);
           std::ostringstream ss;
           ss << in.rdbuf();
           in.close();
           std::string body = ss.str();
           // An empty search text would match at position 0, so it counts as no match. An
           // unreadable file has an empty body and ends the same way: nothing is written and no
           // tool call is reported.
           std::size_t hit = from.empty() ? std::string::npos : body.find(from);
           if (hit == std::string::npos) return;
           body.replace(hit, from.size(), to);
           // The temporary stream closes at the end of this statement, so the file is complete
           // before the Edit call is announced.
           std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
           c.tool("Edit", Json{{"file_path", file}, {"old_string", from}, {"new_string", to}});
         });
       }},
      {"events", [](Plan& p, const std::string& a) {
         long n = static_cast<long>(num(a, 20000));
         p.steps.push_back([n](Ctx& c) {
           // Pre-rendered lines at full speed; not copied into the transcript.
           static const char* tools[] = {"Read", "Bash", "Grep", "Edit"};
           static const char* keys[] = {"file_path", "command", "pattern", "file_path"};
           char buf[640];
           for (long k = 0; k < n; ++k) {
             // Picks tool and input member by the same index: k = 100 gives 0, a Read with
             // file_path "/work/project/src/module_3/file_100.cpp", since 100 % 97 is 3.
             int t = static_cast<int>(k % 4);
             int len = std::snprintf(
                 buf, sizeof buf,
                 "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_%ld\",\"type\":\"message\",\"role\":\"assistant\","
                 "\"model\":\"%s\",\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_%ld\",\"name\":\"%s\","
                 "\"input\":{\"%s\":\"/work/project/src/module_%ld/file_%ld.cpp\"}}],\"usage\":{\"input_tokens\":"
                 "12,\"output_tokens\":34}},\"parent_tool_use_id\":null,\"session_id\":\"%s\"}\n",
                 k, c.model.c_str(), k, tools[t], keys[t], k % 97, k, c.plan.sid.c_str());
             if (c.stream) c.out.raw(std::string_view(buf, static_cast<std::size_t>(len)));
           }
         });
       }},
  };
  return table;
}

// Needs the final session id, which names the file, and has to run before the first step so that
// the prompt is the first record of this run.
void write_transcript_start(Ctx& c) {
  if (c.start.inv.no_persist) return;
  fs::path dir = fs::path(c.start.config_dir) / "projects" / project_id(c.start.cwd);
  std::error_code ec;
  // The error is ignored on purpose of the call form: if the folder cannot be made, the file does
  // not open and record() does nothing.
  fs::create_directories(dir, ec);
  // Append mode lets a resumed session continue in its existing file.
  c.transcript.open(dir / (c.plan.sid + ".jsonl"), std::ios::app);
  c.record("user", Json{{"role", "user"}, {"content", c.start.prompt}});
}

//! The real CLI refuses to resume a session it cannot find in this folder's project.
bool resume_known(const Start& s) {
  // Must build the same path as write_transcript_start. A session from another working folder or
  // configuration folder is therefore unknown, and so is one that ran without persistence.
  fs::path file = fs::path(s.config_dir) / "projects" / project_id(s.cwd) / (s.inv.resume + ".jsonl");
  return fs::exists(file);
}

}  // namespace

// Applies the directives, settles the session id, opens the transcript, then sends init, the steps
// and the result. The returned value is the exit code of the process.
int play(Start& start) {
  Plan plan;
  for (const auto& d : start.directives) {
    auto it = directives().find(d.name);
    // An unknown name ends the run before it produces events, so a typo in a test shows up as exit
    // code 2.
    if (it == directives().end()) {
      std::fprintf(stderr, "fake claude: unknown scenario directive '%s'\n", d.name.c_str());
      return 2;
    }
    it->second(plan, d.arg);
  }
  if (!start.inv.resume.empty()) {
    // Checked before the transcript is opened, because opening it would create the very file that
    // this looks for.
    if (!resume_known(start)) {
      std::fprintf(stderr, "No conversation found with session ID: %s\n", start.inv.resume.c_str());
      return 1;
    }
    // With a `sid` directive the resumed session still has to exist, but the run reports the other
    // id and writes to that id's file.
    if (plan.sid.empty()) plan.sid = start.inv.resume;
  }
  if (plan.sid.empty()) plan.sid = uuid4();
  start.log["session_id"] = plan.sid;
  // main wrote the record before the id was known; this writes it again with the id in it.
  write_log(start);

  Ctx c(start, plan);
  // Has to be set before the first event, or init would be dropped.
  c.stream = start.inv.output_format == "stream-json";
  if (!start.inv.model.empty()) c.model = start.inv.model;
  write_transcript_start(c);

  Json init = c.base("system");
  init["subtype"] = "init";
  init["cwd"] = start.cwd;
  init["tools"] = Json::array({"Task", "Bash", "Glob", "Grep", "Read", "Edit", "Write", "WebFetch", "WebSearch"});
  init["mcp_servers"] = Json::array();
  init["model"] = c.model;
  init["permissionMode"] = start.inv.permission_mode.empty() ? "default" : start.inv.permission_mode;
  init["apiKeySource"] = "none";
  init["claude_code_version"] = "2.1.353";
  init["uuid"] = uuid4();
  c.event(init);

  // Joined after the rows have run and before the first output, so the assistant text and the
  // result carry the same string.
  plan.final.text += plan.final.extra;
  // Without steps the run still needs an assistant message, so it says the final text. Error
  // results and suppressed results do not get one.
  if (plan.steps.empty() && plan.final.emit && !plan.final.is_error) c.text(plan.final.text);
  for (auto& step : plan.steps) step(c);

  if (!plan.final.stderr_text.empty()) {
    // Puts the events ahead of the error text when both streams end in the same place.
    c.out.flush();
    std::fputs(plan.final.stderr_text.c_str(), stderr);
    std::fflush(stderr);
  }
  if (plan.final.emit) {
    Json r = c.base("result");
    r["subtype"] = plan.final.subtype;
    r["is_error"] = plan.final.is_error;
    r["duration_ms"] = 1234;
    r["duration_api_ms"] = 1000;
    r["num_turns"] = 1;
    r["result"] = plan.final.text;
    // Set here for the json branch, which bypasses event(); in stream mode event() sets the same
    // value again.
    if (plan.with_sid) r["session_id"] = plan.sid;
    r["total_cost_usd"] = plan.final.cost;
    r["usage"] = c.usage();
    if (c.stream) {
      c.event(r);
    } else if (start.inv.output_format == "json") {
      c.out.line(r);
    } else {
      // Text format carries nothing but the answer, so an error result can be told from a normal
      // one just by its wording and the exit code.
      c.out.raw(plan.final.text + "\n");
    }
    if (!plan.final.is_error) {
      c.record("assistant", Json{{"role", "assistant"},
                                 {"model", c.model},
                                 {"content", Json::array({{{"type", "text"}, {"text", plan.final.text}}})},
                                 {"usage", c.usage()}});
    }
  }
  // Before the linger, so the reader has the result while the process is still alive.
  c.out.flush();
  sleep_seconds(plan.final.linger);
  return plan.final.exit_code;
}

}  // namespace fake
