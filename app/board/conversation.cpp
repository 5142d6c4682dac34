// A plain reading of a card's conversation from its transcript, for the progress
// snapshot. The session subsystem's conversation (speaker looks, background reports,
// attachments) replaces it in the route table once it is built; the snapshot needs only
// who said what.
#include "board/cards.hpp"
#include "board/texts.hpp"
#include "engine/texts.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "transcripts/lines.hpp"
#include "transcripts/names.hpp"
#include "transcripts/tree.hpp"

namespace mossdeck::board {

namespace fs = std::filesystem;

namespace {

constexpr const char* RULES_END = "── 일감 ──";
constexpr const char* ATTACH_START = "===== 첨부 ";
constexpr const char* TASK_NOTIFICATION = "<task-notification>";

//! The newest transcript of the session directly inside a project folder, or empty.
std::string find_transcript(transcripts::ProjectsTree& tree, const std::string& sid) {
  const transcripts::TranscriptFiles files = tree.project_files();  // newest first
  for (const auto& f : *files)
    if (f.sid == sid) return f.path;
  return "";
}

std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  for (const auto& b : content) {
    std::string piece;
    if (b.is_string())
      piece = b.get<std::string>();
    else if (b.is_object() && text::str(b, "type") == "text")
      piece = text::str(b, "text");
    else
      continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string clean_user(std::string t) {
  if (auto p = t.find(RULES_END); p != std::string::npos) {
    t = t.substr(p + std::string(RULES_END).size());
    t.erase(0, t.find_first_not_of("\r\n"));
  }
  if (auto p = t.find(ATTACH_START); p != std::string::npos) t = text::rtrim(t.substr(0, p));
  return text::trim(t);
}

std::string clean_assistant(std::string t) {
  if (auto p = t.rfind(engine::ASK_MARKER); p != std::string::npos) t = text::rtrim(t.substr(0, p));
  return text::trim(t);
}

}  // namespace

Json transcript_conversation(Store& store, transcripts::ProjectsTree& tree, long long card_id) {
  Json msgs = Json::array();
  auto card =
      store.with([&](Db& db) { return db.one("SELECT session_id, resume_sid FROM cards WHERE id=?", {card_id}); });
  if (!card) return msgs;
  std::string file;
  for (const char* key : {"session_id", "resume_sid"}) {
    std::string sid = text::str(*card, key);
    if (!transcripts::safe_session_id(sid)) continue;
    file = find_transcript(tree, sid);
    if (!file.empty()) break;
  }
  if (file.empty()) return msgs;
  transcripts::LineReader in(file);
  std::string_view line;
  while (in.next(line)) {
    if (in.too_long()) continue;  // read past, never held: no record of it is shown
    auto rec = text::parse(text::valid_utf8(line));
    if (!rec || !rec->is_object()) continue;
    const std::string type = text::str(*rec, "type");
    if (type != "user" && type != "assistant") continue;
    Json message = rec->value("message", Json::object());
    if (!message.is_object()) continue;
    std::string body = message_text(message.value("content", Json()));
    if (text::is_blank(body)) continue;
    auto sc = rec->find("isSidechain");
    const bool side = sc != rec->end() && sc->is_boolean() && sc->get<bool>();
    if (type == "user") {
      if (body.find(TASK_NOTIFICATION) != std::string::npos) continue;
      body = clean_user(body);
      if (body.empty()) continue;
      msgs.push_back(Json{{"role", "user"}, {"text", body}, {"name", SPEAKER_USER}});
    } else {
      body = clean_assistant(body);
      if (body.empty()) continue;
      msgs.push_back(Json{{"role", "assistant"}, {"text", body}, {"name", side ? "서브에이전트" : SPEAKER_MAIN}});
    }
  }
  return msgs;
}

}  // namespace mossdeck::board
