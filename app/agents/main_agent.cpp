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
  return std::all_of(c.begin() + 1, c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

Json main_agent_cfg(const Settings& settings) {
  Json stored = settings.get("main_agent");
  if (!stored.is_object()) stored = Json::object();
  std::string label = text::trim(text::str(stored, "label"));
  std::string color = text::str(stored, "color");
  std::string shape = text::str(stored, "shape");
  const auto& all = shapes();
  return Json{{"label", label.empty() ? MAIN_AGENT_LABEL : label},
              {"color", valid_color(color) ? color : MAIN_AGENT_COLOR},
              {"shape", std::find(all.begin(), all.end(), shape) != all.end() ? shape : MAIN_AGENT_SHAPE}};
}

}  // namespace mossdeck::agents
