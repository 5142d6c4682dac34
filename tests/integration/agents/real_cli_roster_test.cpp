// The roster against the real `claude` CLI from npm, in a temporary HOME with no login:
// the CLI accepts what `--agents` carries (inline and, for a large roster, as a file) and
// lists every visible agent in its init event. The CLI refuses a `tools` text such as
// "All tools", which is why the roster never passes tools.
#include "agents/agents_args.hpp"
#include "engine/command.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

using namespace mossdeck;
using testkit::write_file;

namespace {

std::string real_cli(std::string& why_not) {
  SpawnOptions o;
  o.argv = {"/bin/bash", INSTALL_REAL_CLI_SCRIPT};
  CaptureResult r = run_capture(o, 600);
  std::string path = text::trim(r.out);
  if (r.started && r.exit_code == 0 && !path.empty() && fs::exists(path)) return path;
  why_not = "the real CLI is not cached and could not be installed from npm: " + text::head(r.err + r.error, 400);
  return "";
}

//! The agent names of the CLI's init event, after starting it with `extra` arguments.
std::vector<std::string> init_agents(const std::string& bin, const fs::path& home, const fs::path& cwd,
                                     const std::vector<std::string>& extra, std::string& output) {
  SpawnOptions o;
  o.argv = {bin, "-p", "hi", "--output-format", "stream-json", "--verbose"};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.cwd = cwd;
  o.env_set = {{"HOME", home.string()}};
  o.env_unset = {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY"};
  CaptureResult r = run_capture(o, 120);
  output = text::head(r.out + r.err, 2000);
  for (const auto& line : text::split(r.out, '\n')) {
    auto ev = text::parse(line);
    if (!ev || ev->value("subtype", "") != "init" || !(*ev)["agents"].is_array()) continue;
    std::vector<std::string> names;
    for (const auto& a : (*ev)["agents"])
      if (a.is_string()) names.push_back(a.get<std::string>());
    return names;
  }
  return {};
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST(RealCliRoster, VisibleAgentsReachTheCliInlineAndThroughAFile) {
  std::string why_not;
  std::string bin = real_cli(why_not);
  if (bin.empty()) GTEST_SKIP() << why_not;

  testkit::TempHome home;
  home.write_config();
  Settings settings(home.paths, home.env);
  fs::path own = home.work / ".claude" / "agents";
  write_file(own / "writer.md", "---\nname: writer\nlabel: \"작가\"\ntools: All tools\nmodel: inherit\n---\n글을 쓴다.");
  write_file(own / "checker.md", "---\nname: checker\ndescription: 검토 담당\nmodel: opus\n---\n검토한다.");

  std::string out;
  std::vector<std::string> args = agents::agents_args(settings);
  ASSERT_EQ(args.size(), 2u);
  std::vector<std::string> names = init_agents(bin, home.path(), home.work, args, out);
  EXPECT_TRUE(has(names, "writer") && has(names, "checker")) << out;

  // Above the inline limit the engine hands the CLI a 0600 file instead.
  write_file(own / "big.md", "---\nname: big\n---\n" + std::string(engine::INLINE_ARG_MAX + 1024, 'x'));
  std::vector<std::string> argv{"claude", "-p", "hi"};
  for (auto& a : agents::agents_args(settings)) argv.push_back(a);
  engine::Launch launch = engine::prepare_launch(argv, home.path());
  ASSERT_FALSE(launch.agents_file.empty());
  names = init_agents(bin, home.path(), home.work, {"--agents", launch.agents_file.string()}, out);
  EXPECT_TRUE(has(names, "big") && has(names, "writer")) << out;
}
