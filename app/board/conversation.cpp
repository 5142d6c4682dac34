// A plain reading of a card's conversation from its transcript, for the progress
// snapshot. The session subsystem's conversation (speaker looks, background reports,
// attachments) replaces it in the route table once it is built; the snapshot needs only
// who said what.
#include <fstream>

#include "board/cards.hpp"
#include "board/texts.hpp"
#include "engine/texts.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

namespace mossdeck::board {

namespace fs = std::filesystem;

namespace {

constexpr const char* RULES_END = "── 일감 ──";
constexpr const char* ATTACH_START = "===== 첨부 ";
constexpr const char* TASK_NOTIFICATION = "<task-notification>";

//! A session id names one file: no separator, no dot-only name, no NUL.
bool safe_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

//! The newest `<projects>/<project>/<sid>.jsonl`, or empty.
fs::path find_transcript(const fs::path& projects, const std::string& sid) {
  fs::path best;
  fs::file_time_type best_t{};
  std::error_code ec;
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path cand = it->path() / (sid + ".jsonl");
    std::error_code e2;
    if (!fs::is_regular_file(cand, e2)) continue;
    auto t = fs::last_write_time(cand, e2);
    if (!e2 && (best.empty() || t > best_t)) {
      best = cand;
      best_t = t;
    }
  }
  return best;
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

Json transcript_conversation(Store& store, const fs::path& projects, long long card_id) {
  Json msgs = Json::array();
  auto card =
      store.with([&](Db& db) { return db.one("SELECT session_id, resume_sid FROM cards WHERE id=?", {card_id}); });
  if (!card) return msgs;
  fs::path file;
  for (const char* key : {"session_id", "resume_sid"}) {
    std::string sid = text::str(*card, key);
    if (!safe_component(sid)) continue;
    file = find_transcript(projects, sid);
    if (!file.empty()) break;
  }
  if (file.empty()) return msgs;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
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
