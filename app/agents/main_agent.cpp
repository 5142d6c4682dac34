/*
 * Reads and stores the label, colour and shape of the main desk. Both directions replace a blank
 * label, a malformed colour or an unknown shape with its default, using valid_color and shapes.
 * Saving cleans the values before they enter the settings.
 */
#include "agents/main_agent.hpp"

#include "foundation/text.hpp"

#include <algorithm>

namespace mossdeck::agents {

const std::vector<std::string>& shapes() {
  static const std::vector<std::string> v{"cat", "dog", "robot", "slime", "default", "penguin"};
  return v;
}

bool valid_color(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  return std::all_of(c.begin() + 1, c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

Json main_agent_cfg(const Settings& settings) {
  Json stored = settings.get("main_agent");
  // A missing or non-object setting is treated as empty, so the reply carries the three defaults.
  if (!stored.is_object()) stored = Json::object();
  std::string label = text::trim(text::str(stored, "label"));
  std::string color = text::str(stored, "color");
  std::string shape = text::str(stored, "shape");
  const auto& all = shapes();
  return Json{{"label", label.empty() ? MAIN_AGENT_LABEL : label},
              {"color", valid_color(color) ? color : MAIN_AGENT_COLOR},
              {"shape", std::find(all.begin(), all.end(), shape) != all.end() ? shape : MAIN_AGENT_SHAPE}};
}

Saved save_main_agent(Settings& settings, const Json& p) {
  const Json in = p.is_object() ? p : Json::object();
  // Trimmed before it is shortened, so leading spaces do not use up the length limit.
  std::string label = text::head(text::trim(text::str(in, "label")), MAIN_AGENT_LABEL_MAX);
  std::string color = text::str(in, "color");
  std::string shape = text::trim(text::str(in, "shape", MAIN_AGENT_SHAPE));
  const auto& all = shapes();
  Json stored{{"label", label.empty() ? MAIN_AGENT_LABEL : label},
              {"color", valid_color(color) ? color : MAIN_AGENT_COLOR},
              {"shape", std::find(all.begin(), all.end(), shape) != all.end() ? shape : MAIN_AGENT_SHAPE}};
  return settings.update([&](Json& cfg) {
    cfg["main_agent"] = stored;
    return Json{{"ok", true}, {"main_agent", stored}};
  });
}

}  // namespace mossdeck::agents
