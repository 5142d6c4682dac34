// A card's conversation: the whole dialogue of its CLI session as a messenger thread.
//
// The transcript is found by the card's session id (then the id it resumed), read as
// transcript messages by the session subsystem, and cleaned here: the user's prompts lose
// the system's preamble and attachment blocks, answers lose their `@@ASK@@` question, and
// a background agent's report loses its tags. Each message gets a speaker and a look from
// the avatar registry, built afresh from every agent file on each request.
//
// Outcomes never fail: a missing card, a card without session, a session id that is not
// one file name, a transcript that cannot be found or read give `{"msgs": [], "ctx": 0}`;
// agent files that cannot be parsed give fewer speakers.
#pragma once

#include "foundation/json.hpp"
#include "sessions/transcript.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck {
class Settings;
class Store;
namespace sessions {
class Sessions;
}
}  // namespace mossdeck

namespace mossdeck::conversation {

//! How a speaker looks.
struct Look {
  std::string label, color, shape;
  bool operator==(const Look&) const = default;
};

//! Agent key (name, file name, label) → look; later folders replace earlier ones.
using Registry = std::map<std::string, Look>;

//! The registry from every agent definition of the agent folders, in their order.
Registry avatar_registry(const Settings& settings);
//! The main model's look (the main desk).
Look main_look(const Settings& settings);

//! A user prompt without the rules ahead of the task; attachment blocks become image
//! links and one line of file names.
std::string clean_user(std::string_view text);
//! An answer without its `@@ASK@@` question (what precedes the last marker).
std::string clean_assistant(std::string_view text);

//! A background agent's report read from its task-notification tags.
struct Notification {
  std::string name;  //!< the agent named in the first `<summary>Agent "…"`, or ""
  std::string body;  //!< what remains without the tags, trimmed
};
Notification detag_task_notification(std::string_view text);

//! The conversation messages of transcript messages, speakers and `process` marked.
Json build_messages(const std::vector<sessions::Message>& in, const Registry& registry, const Look& main,
                    const std::string& card_agent);

//! `{"msgs": […], "ctx": n}` of the card, whatever its working folder.
Json card_conversation(Store& store, const sessions::Sessions& index, const Settings& settings, long long card_id);

}  // namespace mossdeck::conversation
