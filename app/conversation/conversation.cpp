/*
 * Builds a card's thread from its session transcript. card_conversation reads the card row, picks
 * a transcript file, and passes its messages with the agents' looks to build_messages, which
 * cleans each text, chooses a speaker and then marks the intermediate answers. The context
 * percentage is worked out from the same file in parallel and joined at the end. Nothing is kept
 * between calls: looks are held by value in the registry, and the build borrows pointers into it.
 */
#include "conversation/conversation.hpp"

#include "agents/catalogue.hpp"
#include "agents/main_agent.hpp"
#include "conversation/texts.hpp"
#include "foundation/pattern.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "sessions/index.hpp"

#include <algorithm>
#include <future>
#include <system_error>

namespace mossdeck::conversation {

namespace {

//! Attachment headers; group 1 is the name on the header's line.
const Pattern& image_header_re() {
  static const Pattern p("===== 첨부 이미지:([^\\n]*?)=====");
  return p;
}
const Pattern& file_header_re() {
  static const Pattern p("===== 첨부 파일:([^\\n]*?)=====");
  return p;
}
//! The agent a background report names; group 1 is the name.
const Pattern& summary_agent_re() {
  static const Pattern p("<summary(?:\\s[^>]*)?>\\s*Agent\\s+\"([^\"]*)\"", true);
  return p;
}
//! The tags of a report whose content is removed with them.
const Pattern& dropped_tags_re() {
  // The back reference makes the closing tag match the opening one, so a `<note>` inside a
  // `<summary>` does not end it early.
  static const Pattern p("<(task-id|tool-use-id|output-file|status|summary|note)(?:\\s[^>]*)?>.*?</\\1\\s*>", true,
                         true);
  return p;
}
//! The tags of a report that only frame what they hold.
const Pattern& frame_tags_re() {
  static const Pattern p("</?(?:task-notification|result)(?:\\s[^>]*)?>", true);
  return p;
}

std::vector<std::string> header_names(std::string_view text, const Pattern& re) {
  std::vector<std::string> out;
  for (const auto& m : re.all(text)) out.push_back(text::trim(m.groups[0]));
  return out;
}

std::string file_name(const std::string& path) {
  auto p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

//! A look from an agent's own values, the defaults filling the gaps.
Look agent_look(const agents::Agent& a) {
  Look l;
  l.label = !a.label.empty() ? a.label : !a.name.empty() ? a.name : !a.file.empty() ? a.file : SPEAKER_AGENT;
  l.color = agents::valid_color(a.color) ? a.color : AGENT_COLOR;
  const auto& shapes = agents::shapes();
  l.shape = std::find(shapes.begin(), shapes.end(), a.shape) != shapes.end() ? a.shape : AGENT_SHAPE;
  return l;
}

const Look* find_look(const Registry& r, const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = r.find(key);
  return it == r.end() ? nullptr : &it->second;
}

// Without a look, as for the user, color and shape are empty strings rather than absent.
Json message(const std::string& role, std::string text, const std::string& name, bool agent, const Look* look) {
  return Json{{"role", role},   {"text", std::move(text)},           {"name", name},
              {"agent", agent}, {"color", look ? look->color : ""}, {"shape", look ? look->shape : ""}};
}

}  // namespace

Registry avatar_registry(const Settings& settings) {
  Registry r;
  for (const auto& dir : agents::agent_dirs(settings)) {
    for (const auto& file : agents::agent_files(dir.path)) {
      auto a = agents::parse_agent(file);
      if (!a) continue;
      const Look look = agent_look(*a);
      for (const std::string* key : {&a->name, &a->file, &a->label})
        if (!key->empty()) r[*key] = look;
    }
  }
  return r;
}

Look main_look(const Settings& settings) {
  Json m = agents::main_agent_cfg(settings);
  return Look{text::str(m, "label"), text::str(m, "color"), text::str(m, "shape")};
}

std::string clean_user(std::string_view in) {
  std::string t(in);
  if (auto p = t.find(RULES_END); p != std::string::npos) {
    t.erase(0, p + std::string_view(RULES_END).size());
    // When nothing but line breaks follows, the search gives npos and the erase empties the text.
    t.erase(0, t.find_first_not_of("\r\n"));
  }
  const auto start = t.find(ATTACH_START);
  if (start == std::string::npos) return text::trim(t);
  const auto images = header_names(t, image_header_re());
  const auto files = header_names(t, file_header_re());
  // Only the text ahead of the first block is kept; the names were collected beforehand from the
  // whole text. `Look`, a block for `a.txt` and its content become `Look`, a blank line and `📎 첨부:
  // a.txt`.
  std::string out = text::rtrim(std::string_view(t).substr(0, start));
  auto add = [&out](const std::string& piece) { out += "\n\n" + piece; };
  for (const auto& img : images) {
    if (img.find(UPLOADS_PART) != std::string::npos)
      add(PASTED_IMAGE_OPEN + file_name(img) + PASTED_IMAGE_CLOSE);
    else
      add(ATTACHED_IMAGE + img);
  }
  if (!files.empty()) {
    std::string joined;
    for (const auto& f : files) joined += (joined.empty() ? "" : ATTACHED_FILES_SEP) + f;
    add(ATTACHED_FILES + joined);
  }
  // A prompt made of attachments alone would otherwise begin with the blank line that `add` puts
  // ahead of each piece.
  return text::trim(out);
}

std::string clean_assistant(std::string_view in) {
  auto p = in.rfind(ASK_MARKER);
  if (p == std::string_view::npos) return std::string(in);
  return text::rtrim(in.substr(0, p));
}

Notification detag_task_notification(std::string_view in) {
  Notification n;
  Match m;
  // The name has to be read before the next step, which removes the summary holding it.
  if (summary_agent_re().search(in, m)) n.name = std::string(m.groups[0]);
  std::string body = dropped_tags_re().replace_all(in, "");
  body = frame_tags_re().replace_all(body, "");
  n.body = text::trim(body);
  return n;
}

Json build_messages(const std::vector<sessions::Message>& in, const Registry& registry, const Look& main,
                    const std::string& card_agent) {
  Json msgs = Json::array();
  // Kept in step with `msgs`: each push there has one here, and a skipped message adds to neither.
  std::vector<bool> asked;  // per message: an assistant message that asked a question
  const Look* card_look = find_look(registry, card_agent);
  for (const auto& m : in) {
    // Reports arrive under the user role, so this test must precede the plain user branch, which
    // would show them as typed by the user.
    if (m.role == "user" && m.text.find(TASK_NOTIFICATION) != std::string::npos) {
      Notification n = detag_task_notification(m.text);
      std::string body = text::trim(clean_assistant(n.body));
      if (body.empty()) continue;
      const Look* look = find_look(registry, m.sub);
      if (!look) look = find_look(registry, n.name);
      // Declared outside the lookup so that `look` may point to it until the message is built.
      const Look fallback{n.name.empty() ? SPEAKER_BACKGROUND : n.name, AGENT_COLOR, AGENT_SHAPE};
      if (!look) look = &fallback;
      msgs.push_back(message("assistant", std::move(body), look->label, true, look));
      asked.push_back(false);
      continue;
    }
    if (m.role == "user") {
      std::string body = clean_user(m.text);
      if (body.empty()) continue;
      msgs.push_back(message("user", std::move(body), SPEAKER_USER, false, nullptr));
      asked.push_back(false);
      continue;
    }
    // Taken from the raw text, since cleaning cuts the marker off. An answer that is nothing but a
    // question ends up empty and is skipped.
    const bool asks = m.text.find(ASK_MARKER) != std::string::npos;
    std::string body = text::trim(clean_assistant(m.text));
    if (body.empty()) continue;
    if (m.side) {
      const Look* look = find_look(registry, m.sub);
      const Look fallback{SPEAKER_SUBAGENT, AGENT_COLOR, AGENT_SHAPE};
      if (!look) look = &fallback;
      msgs.push_back(message("assistant", std::move(body), look->label, true, look));
    } else if (card_look) {
      msgs.push_back(message("assistant", std::move(body), card_look->label, true, card_look));
    } else {
      msgs.push_back(message("assistant", std::move(body), SPEAKER_MAIN, false, &main));
    }
    asked.push_back(asks);
  }
  // Only the last answer and the questions are final; every other answer was on the way.
  std::size_t last = msgs.size();
  // The decrement in the condition visits index 0 too and then stops, which `i >= 0` could not do
  // for an unsigned index. With no assistant message `last` stays at the size, which no index
  // equals.
  for (std::size_t i = msgs.size(); i-- > 0;)
    if (msgs[i]["role"] == "assistant") {
      last = i;
      break;
    }
  // For a plain answer, one that asked and a last one, `process` becomes true, false, false. User
  // messages get no such member.
  for (std::size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i]["role"] == "assistant") msgs[i]["process"] = !(i == last || asked[i]);
  return msgs;
}

Json card_conversation(Store& store, const sessions::Sessions& index, const Settings& settings, long long card_id) {
  const Json empty{{"msgs", Json::array()}, {"ctx", 0}};
  auto card = store.with(
      [&](Db& db) { return db.one("SELECT session_id, resume_sid, agent FROM cards WHERE id=?", {card_id}); });
  if (!card) return empty;
  // Transcripts and agent files are read outside the database lock.
  fs::path file;
  for (const char* key : {"session_id", "resume_sid"}) {
    const std::string sid = text::str(*card, key);
    // A session id becomes a file name: anything that is not one reads nothing.
    if (!sessions::safe_session_id(sid)) continue;
    auto found = index.find_session_jsonl(sid);
    if (found.empty()) continue;
    // A session may have several files, and the newest wins. A failed time query yields the
    // smallest time, so that file loses to one whose time can be read.
    file = *std::max_element(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      std::error_code e1, e2;
      return fs::last_write_time(a, e1) < fs::last_write_time(b, e2);
    });
    // The first id with a file settles it; resume_sid is tried only when session_id led to
    // nothing.
    break;
  }
  if (file.empty()) return empty;
  // The context figure is a second pass over the file: it runs beside the reading of the
  // messages, so a long session costs one pass of time, not two.
  std::future<int> ctx;
  try {
    ctx = std::async(std::launch::async, [file] { return sessions::session_ctx_pct(file); });
  } catch (const std::system_error&) {
    // When no thread can be started, the same work waits for `ctx.get()` and runs there, so the
    // reply is slower but complete.
    ctx = std::async(std::launch::deferred, [file] { return sessions::session_ctx_pct(file); });
  }
  const Json msgs = build_messages(sessions::read_session_file(file), avatar_registry(settings), main_look(settings),
                                   text::str(*card, "agent"));
  return Json{{"msgs", msgs}, {"ctx", ctx.get()}};
}

}  // namespace mossdeck::conversation
