#include "agents/agents_args.hpp"

#include "agents/catalogue.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <iostream>

namespace mossdeck::agents {

namespace {

bool mentions_memory(const std::string& body) {
  for (const char* m : RECALL_MARKERS)
    if (body.find(m) != std::string::npos) return true;
  return false;
}

//! The body wrapped in the recall header and the record footer, unless it already
//! deals with its memory. A key that cannot be a folder name gets no memory path, so no
//! agent is ever told to write outside the memory root.
std::string agent_prompt(const Settings& settings, const std::string& key, const std::string& body) {
  if (mentions_memory(body) || !safe_slug(key)) return body;
  const std::string mem = (settings.paths().home / ".claude" / "agent_memory" / key).string();
  return text::replace_all(RECALL_TMPL, "{mem}", mem) + body + text::replace_all(RECORD_TMPL, "{mem}", mem);
}

}  // namespace

Json agents_json(const Settings& settings) {
  const Runtime rt = settings.runtime();
  Json roster = Json::object();
  for (const Json& rec : list_agents(settings)) {
    std::string key = text::trim(text::str(rec, "name"));
    if (key.empty()) key = text::str(rec, "file");
    if (key.empty()) continue;
    std::string description = text::str(rec, "description");
    if (description.empty()) description = text::str(rec, "label");
    if (description.empty()) description = key;
    Json entry{{"description", description}, {"prompt", agent_prompt(settings, key, text::str(rec, "body"))}};
    // Tools are left out on purpose: files say things like "All tools" that the CLI
    // refuses, and every sub-agent gets the CLI's full default set.
    std::string model = text::trim(text::str(rec, "model"));
    if (!model.empty() && text::lower(model) != MODEL_INHERIT) {
      auto mapped = rt.model_args.find(model);
      entry["model"] = mapped == rt.model_args.end() ? model : mapped->second;
    }
    roster[key] = std::move(entry);
  }
  return roster;
}

std::vector<std::string> agents_args(const Settings& settings) {
  // A roster that cannot be built costs the run its sub-agents, never the run itself.
  try {
    Json roster = agents_json(settings);
    if (roster.empty()) return {};
    return {"--agents", text::dump(roster)};
  } catch (const std::exception& e) {
    std::cout << "agents roster error: " << e.what() << std::endl;
    return {};
  }
}

}  // namespace mossdeck::agents
