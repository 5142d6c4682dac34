// The argument grammar of the fake CLI: exactly the options Mossdeck passes.
#include "fake.hpp"

#include <functional>
#include <map>
#include <set>

namespace fake {
namespace {

using Setter = std::function<bool(Invocation&, const std::string&, std::string&)>;

//! An option of a card, chat or one-shot run.
struct Option {
  // When true, parse_args takes the next word as the value whatever it looks like, even one that
  // starts with '-'. When false, the setter gets an empty string.
  bool takes_value;
  // Stores the value in the Invocation and returns whether it is acceptable; on false it has
  // filled the error string. Flag setters return the assigned `true`, so they cannot fail.
  Setter set;
};

// Checks a value against a closed list, by exact and case-sensitive match. The message quotes
// `opt`, so callers pass the option as the user spells it.
bool one_of(const std::string& v, const std::set<std::string>& allowed, const std::string& opt,
            std::string& error) {
  if (allowed.count(v)) return true;
  error = "error: option '" + opt + "' argument '" + v + "' is invalid.";
  return false;
}

// Maps an option word to its setter. The table is built on the first call and then shared;
// parse_args compares a find() from one call with an end() from another, which needs both to come
// from the same map. `-p` and `--print` are two rows that set the same field.
const std::map<std::string, Option>& options() {
  static const std::map<std::string, Option> table = {
      {"-p", {false, [](Invocation& i, const std::string&, std::string&) { return i.print = true; }}},
      {"--print", {false, [](Invocation& i, const std::string&, std::string&) { return i.print = true; }}},
      {"--verbose", {false, [](Invocation& i, const std::string&, std::string&) { return i.verbose = true; }}},
      {"--include-partial-messages",
       {false, [](Invocation& i, const std::string&, std::string&) { return i.partial = true; }}},
      {"--no-session-persistence",
       {false, [](Invocation& i, const std::string&, std::string&) { return i.no_persist = true; }}},
      {"--output-format",
       {true, [](Invocation& i, const std::string& v, std::string& e) {
          // The value is stored before it is checked. That does no harm, since parse_args drops
          // the whole Invocation when a setter returns false.
          i.output_format = v;
          return one_of(v, {"text", "json", "stream-json"}, "--output-format", e);
        }}},
      {"--add-dir", {true, [](Invocation& i, const std::string& v, std::string&) {
                       // Runs once per folder: `--add-dir a b --add-dir c` leaves a, b, c in that
                       // order.
                       i.add_dirs.push_back(v);
                       return true;
                     }}},
      {"--permission-mode",
       {true, [](Invocation& i, const std::string& v, std::string& e) {
          i.permission_mode = v;
          return one_of(v, {"acceptEdits", "bypassPermissions", "default", "plan"}, "--permission-mode", e);
        }}},
      {"--allowedTools", {true, [](Invocation& i, const std::string& v, std::string&) {
                            // Joins the words with single spaces, so `--allowedTools Read Edit`
                            // calls this twice and leaves "Read Edit".
                            i.allowed_tools += (i.allowed_tools.empty() ? "" : " ") + v;
                            return true;
                          }}},
      {"--effort", {true, [](Invocation& i, const std::string& v, std::string& e) {
                      i.effort = v;
                      return one_of(v, {"low", "medium", "high", "xhigh", "max"}, "--effort", e);
                    }}},
      {"--resume", {true, [](Invocation& i, const std::string& v, std::string&) {
                      i.resume = v;
                      return true;
                    }}},
      {"--agent", {true, [](Invocation& i, const std::string& v, std::string&) {
                     i.agent = v;
                     return true;
                   }}},
      {"--model", {true, [](Invocation& i, const std::string& v, std::string&) {
                     i.model = v;
                     return true;
                   }}},
      {"--agents", {true, [](Invocation& i, const std::string& v, std::string&) {
                      // Kept as written; log_agents in main.cpp decides later whether it is JSON
                      // or the path of a file.
                      i.agents = v;
                      return true;
                    }}},
      {"--setting-sources", {true, [](Invocation& i, const std::string& v, std::string&) {
                               i.setting_sources = v;
                               return true;
                             }}},
      {"--system-prompt", {true, [](Invocation& i, const std::string& v, std::string&) {
                             i.system_prompt = v;
                             return true;
                           }}},
  };
  return table;
}

//! Options given once at most (the real CLI keeps the last one; twice is a caller bug).
const std::set<std::string>& single_options() {
  // The limit is on the option word, not on its values: `--allowedTools` is also variadic, so it
  // may stand once with several names after it. `-p` and `--add-dir` are not listed and may be
  // repeated.
  static const std::set<std::string> s = {"--output-format", "--permission-mode",
                                          "--effort", "--resume", "--agent", "--model", "--agents", "--allowedTools",
                                          "--setting-sources", "--system-prompt"};
  return s;
}

//! Options that take several values.
const std::set<std::string>& variadic_options() {
  // An option named here needs a setter that adds to its field, because parse_args calls the
  // setter again for each further word; a setter that assigns would keep just the last one.
  static const std::set<std::string> s = {"--add-dir", "--allowedTools"};
  return s;
}

//! `mcp remove <name> [-s|--scope <scope>]`, options before or after the name.
std::optional<Invocation> parse_mcp_remove(const std::vector<std::string>& args, std::string& error) {
  // An empty result with `error` untouched means "not this command"; an empty result with `error`
  // filled means the command was recognised but is malformed. parse_subcommand tells the two apart
  // by `error`, which therefore must be empty on entry.
  if (args.size() < 2 || args[0] != "mcp" || args[1] != "remove") return std::nullopt;
  Invocation inv;
  inv.kind = Invocation::Kind::mcp_remove;
  // A separate flag, because an empty word is accepted as the name and mcp_name alone could not
  // show that one was given.
  bool named = false;
  for (std::size_t k = 2; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "-s" || a == "--scope") {
      if (k + 1 >= args.size()) {
        error = "error: option '-s, --scope <scope>' argument missing";
        return std::nullopt;
      }
      // Steps over the scope word, so that the loop does not read it as the server name. Without
      // this option mcp_scope keeps its initial value and the check below is not reached.
      inv.mcp_scope = args[++k];
      if (inv.mcp_scope != "local" && inv.mcp_scope != "user" && inv.mcp_scope != "project") {
        error = "error: Invalid scope: " + inv.mcp_scope + ". Must be one of: local, user, project";
        return std::nullopt;
      }
    } else if (!a.empty() && a[0] == '-') {
      error = "error: unknown option '" + a + "'";
      return std::nullopt;
    } else if (named) {
      error = "error: too many arguments for 'remove'. Expected 1 argument but got 2.";
      return std::nullopt;
    } else {
      inv.mcp_name = a;
      named = true;
    }
  }
  // Reached by `mcp remove` and by `mcp remove -s user`, where the options are fine but no name
  // followed.
  if (!named) {
    error = "error: missing required argument 'name'";
    return std::nullopt;
  }
  return inv;
}

//! `mcp add [--scope|-s S] [--transport|-t T] <name> <url>`, options anywhere.
std::optional<Invocation> parse_mcp_add(const std::vector<std::string>& args, std::string& error) {
  // Same contract as parse_mcp_remove: `error` stays untouched when the words are not `mcp add`.
  if (args.size() < 2 || args[0] != "mcp" || args[1] != "add") return std::nullopt;
  Invocation inv;
  inv.kind = Invocation::Kind::mcp_add;
  // Words that are not options are collected and counted after the loop, since options may stand
  // between them: `mcp add docs -t http URL` gives docs and URL.
  std::vector<std::string> pos;
  for (std::size_t k = 2; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "-s" || a == "--scope" || a == "-t" || a == "--transport") {
      if (k + 1 >= args.size()) {
        error = "error: option '" + a + "' argument missing";
        return std::nullopt;
      }
      (a == "-s" || a == "--scope" ? inv.mcp_scope : inv.mcp_transport) = args[++k];
    } else if (!a.empty() && a[0] == '-') {
      error = "error: unknown option '" + a + "'";
      return std::nullopt;
    } else {
      pos.push_back(a);
    }
  }
  // Too few and too many words end in the same message. The transport is not checked here; mcp_add
  // in mcp.cpp does that.
  if (pos.size() != 2) {
    error = "error: mcp add expects a name and a URL";
    return std::nullopt;
  }
  inv.mcp_name = pos[0];
  inv.mcp_url = pos[1];
  return inv;
}

// Tries the fixed command shapes first, then `mcp add` and `mcp remove`. It has three outcomes: an
// Invocation, an empty result with an error for a malformed command, or an empty result without
// one, which sends parse_args on to the options of a run.
std::optional<Invocation> parse_subcommand(const std::vector<std::string>& args, std::string& error) {
  Invocation inv;
  // Needs to be the sole word. `--version --verbose` falls through to the option table, which has
  // no such entry, and is refused as unknown.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    inv.kind = Invocation::Kind::version;
    return inv;
  }
  if (args.size() >= 2 && args[0] == "auth" && args[1] == "status") {
    inv.kind = Invocation::Kind::auth_status;
    for (std::size_t k = 2; k < args.size(); ++k) {
      if (args[k] != "--json" && args[k] != "--text") {
        error = "error: unknown option '" + args[k] + "'";
        return std::nullopt;
      }
      // Sticky: once `--json` was seen, a later `--text` does not clear it.
      inv.json = inv.json || args[k] == "--json";
    }
    return inv;
  }
  if (args.size() == 3 && args[0] == "auth" && args[1] == "login" && args[2] == "--claudeai") {
    inv.kind = Invocation::Kind::auth_login;
    return inv;
  }
  if (args.size() == 2 && args[0] == "auth" && args[1] == "logout") {
    inv.kind = Invocation::Kind::auth_logout;
    return inv;
  }
  if (args.size() == 1 && args[0] == "update") {
    inv.kind = Invocation::Kind::update;
    return inv;
  }
  if (args.size() == 2 && args[0] == "mcp" && args[1] == "list") {
    inv.kind = Invocation::Kind::mcp_list;
    return inv;
  }
  if (args.size() == 3 && args[0] == "mcp" && args[1] == "login") {
    // Refuses an option where the server name belongs. The empty test comes first because it
    // guards the access to the first character.
    if (!args[2].empty() && args[2][0] == '-') {
      error = "error: unknown option '" + args[2] + "'";
      return std::nullopt;
    }
    inv.kind = Invocation::Kind::mcp_login;
    inv.mcp_name = args[2];
    return inv;
  }
  if (auto add = parse_mcp_add(args, error)) return add;
  if (!error.empty()) return std::nullopt;
  if (auto rm = parse_mcp_remove(args, error)) return rm;
  // This check and the one after `mcp add` keep the specific message; otherwise the general "not
  // supported" text below would replace it.
  if (!error.empty()) return std::nullopt;
  // Catches known command words in a shape not handled above, such as `auth login` without
  // `--claudeai`. It looks at the first word, so a prompt that starts the line as plain `update`
  // is refused when options follow, while `-p update` is a run.
  if (!args.empty() && (args[0] == "auth" || args[0] == "mcp" || args[0] == "update")) {
    error = "fake claude: subcommand not supported: " + args[0] + (args.size() > 1 ? " " + args[1] : "");
    return std::nullopt;
  }
  error = "";
  return std::nullopt;
}

}  // namespace

// Subcommands come first, then one pass over the words, then the checks that involve several
// options. On failure the result is empty and `error` holds the message that main prints before it
// exits with 2.
std::optional<Invocation> parse_args(const std::vector<std::string>& args, std::string& error) {
  if (auto sub = parse_subcommand(args, error)) return sub;
  if (!error.empty()) return std::nullopt;

  Invocation inv;
  std::set<std::string> seen;
  // Kept apart from the prompt because an empty word counts as one: main then uses the empty
  // prompt and does not read standard input.
  bool have_positional = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.empty() || a[0] != '-') {
      if (have_positional) {
        error = "error: too many arguments. Expected 1 argument but got 2 (second: '" + a.substr(0, 60) + "').";
        return std::nullopt;
      }
      have_positional = true;
      inv.prompt = a;
      continue;
    }
    auto it = options().find(a);
    // The whole word is looked up, so the joined form `--model=x` is an unknown option, and so is
    // a lone `-`.
    if (it == options().end()) {
      error = "error: unknown option '" + a + "'";
      return std::nullopt;
    }
    // insert() reports false for a word already in the set, so `--model a --model b` fails at the
    // second `--model`.
    if (single_options().count(a) && !seen.insert(a).second) {
      error = "fake claude: option '" + a + "' given twice";
      return std::nullopt;
    }
    std::string value;
    if (it->second.takes_value) {
      if (k + 1 >= args.size()) {
        error = "error: option '" + a + " <value>' argument missing";
        return std::nullopt;
      }
      value = args[++k];
    }
    if (!it->second.set(inv, value, error)) return std::nullopt;
    // Like the real CLI, these take every following word up to the next option, so a
    // prompt placed after them would be swallowed as a folder or tool name.
    if (variadic_options().count(a)) {
      // The first value was taken above; this adds the rest. In `--add-dir a b -p`, a is stored
      // before the loop, b inside it, and `-p` ends it. An empty word ends it too and then becomes
      // the prompt in the outer loop.
      while (k + 1 < args.size() && !args[k + 1].empty() && args[k + 1][0] != '-') {
        if (!it->second.set(inv, args[++k], error)) return std::nullopt;
      }
    }
  }

  // These checks wait until the loop is over because the options may come in any order:
  // `--verbose` can follow `--output-format stream-json`.
  if (!inv.print) {
    error = "fake claude: interactive mode is not supported; pass -p";
    return std::nullopt;
  }
  if (inv.output_format == "stream-json" && !inv.verbose) {
    error = "Error: When using --print, --output-format=stream-json requires --verbose";
    return std::nullopt;
  }
  if (inv.partial && inv.output_format != "stream-json") {
    error = "Error: --include-partial-messages requires --print and --output-format=stream-json";
    return std::nullopt;
  }
  // `--resume` takes the next word unseen, so `--resume --model` would store "--model" as the
  // session. This turns that slip into an error.
  if (!inv.resume.empty() && inv.resume[0] == '-') {
    error = "error: option '--resume' argument looks like an option: " + inv.resume;
    return std::nullopt;
  }
  return inv;
}

// Collects `@@FAKE:name:argument@@` marks in the order they stand in the text; play() applies them
// in that order.
std::vector<Directive> find_directives(const std::string& text) {
  static const std::string open = "@@FAKE:";
  std::vector<Directive> out;
  std::size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string::npos) {
    std::size_t body = pos + open.size();
    std::size_t end = text.find("@@", body);
    // An opening without its closing `@@` ends the scan; the directives found before it are kept.
    if (end == std::string::npos) break;
    std::string d = text.substr(body, end - body);
    Directive dir;
    std::size_t colon = d.find(':');
    // The first colon splits name from argument: `tool:Bash:ls` gives the name "tool" and the
    // argument "Bash:ls". Without a colon the count is npos and the whole body is the name.
    dir.name = d.substr(0, colon);
    if (colon != std::string::npos) {
      std::string raw = d.substr(colon + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // `\n` becomes a line break and `\@` an at sign, so an argument can hold "@@" written as
        // `\@\@`. Other backslashes stay as they are, including one at the end.
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == '@')) {
          dir.arg += raw[i + 1] == 'n' ? '\n' : '@';
          ++i;
        } else {
          dir.arg += raw[i];
        }
      }
    }
    out.push_back(dir);
    // Continues after the closing marks, so they cannot also open the next directive:
    // `@@FAKE:a@@FAKE:b@@` yields just a.
    pos = end + 2;
  }
  return out;
}

}  // namespace fake
