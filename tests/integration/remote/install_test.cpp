// The tunnel client's install stream in-process, with a fake Homebrew and fake downloaders.
#include "foundation/text.hpp"
#include "remote/install.hpp"

#include <gtest/gtest.h>

#include "remote_fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::remote;
using namespace mossdeck::testkit;

namespace {

// A throwaway home with the fakes first on its path. `home` is declared before `tools` because
// members are built in that order and `tools` takes its folder from `home`.
struct InstallHome {
  TempDir home;
  FakeTools tools;
  TunnelConfig cfg;
  explicit InstallHome(bool brew) : tools(home / "fakebin", brew, true) {
    cfg.path_value = tools.bin.string() + ":/usr/bin:/bin";
    cfg.home = home.path();
    // This entry is a symlink made by FakeTools, so removing it leaves the shared script in the
    // source tree alone.
    fs::remove(tools.bin / "cloudflared");  // not installed yet
  }
  //! The stream's objects; the client goes away after `keep` of them when keep > 0.
  std::vector<Json> run(double tick, std::size_t keep = 0) {
    http::Reply r = install_stream(cfg, tick);
    EXPECT_EQ(r.content_type, "application/x-ndjson; charset=utf-8");
    std::vector<Json> out;
    r.stream([&](const std::string& chunk) {
      // Checked before the chunk is read, so the refused chunk is dropped whole. With `keep` 1,
      // the first chunk is stored and the second gets false.
      if (keep > 0 && out.size() >= keep) return false;
      // A chunk may hold several lines, and the split can leave an empty piece after the last
      // newline, which Json::parse would throw on.
      for (const auto& line : text::split(chunk, '\n'))
        if (!line.empty()) out.push_back(Json::parse(line));
      return true;
    });
    return out;
  }
};

Json log_line(const std::string& s) { return Json{{"type", "log"}, {"line", s}}; }

}  // namespace

TEST(Install, HomebrewInstallsTheClientWithItsOutputStreamed) {
  InstallHome h(true);
  write_file(h.tools.log() / "brew_sleep", "1");
  std::vector<Json> got = h.run(0.25);
  // Fatal, because the fixed indexes below would read past the end of a shorter stream.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], log_line(MSG_BREW_INSTALLING));
  EXPECT_EQ(got[1], log_line("==> Tapping cloudflare/cloudflare")) << "trailing blanks removed";
  const std::string fetching = got[2]["line"];
  EXPECT_EQ(text::length(fetching), INSTALL_LINE_MAX) << "long lines are cut";
  EXPECT_TRUE(text::starts_with(fetching, "==> Fetching cloudflare/cloudflare/cloudflared yyy"));
  EXPECT_EQ(got[3], (Json{{"type", "tick"}})) << "a silent installer gets ticks";
  // Counted from the end, since the number of ticks before it depends on timing.
  EXPECT_EQ(got[got.size() - 2], log_line("==> Pouring cloudflared--2026.12.0.bottle.tar.gz"))
      << "its error output too";
  EXPECT_EQ(got.back(), (Json{{"type", "done"}, {"ok", true}, {"error", ""}}));
  for (const auto& o : got) EXPECT_NE(o, log_line("")) << "empty lines are left out";
  EXPECT_EQ(FakeTools::lines(h.tools.log() / "brew.argv"), (std::vector<std::string>{"install", BREW_FORMULA}));
  EXPECT_FALSE(find_client(h.cfg.path_value, h.cfg.home, "").empty());
}

TEST(Install, AFailedInstallSaysTheClientIsStillMissing) {
  InstallHome h(true);
  write_file(h.tools.log() / "brew_fails", "");
  std::vector<Json> got = h.run(5);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(std::find(got.begin(), got.end(), log_line("Error: cloudflared: no bottle available")), got.end());
  EXPECT_EQ(got.back(), (Json{{"type", "done"}, {"ok", false}, {"error", MSG_NOT_FOUND_AFTER}}));
}

TEST(Install, WithoutHomebrewNothingIsDownloaded) {
  InstallHome h(false);
  std::vector<Json> got = h.run(5);
  // Comparing the whole list also shows that no log line or tick comes before the refusal.
  EXPECT_EQ(got, (std::vector<Json>{{{"type", "done"}, {"ok", false}, {"error", MSG_NO_BREW}}}));
  // The fake curl and wget are on the path here, so the missing record means neither was used.
  EXPECT_FALSE(fs::exists(h.tools.log() / "downloads")) << read_file(h.tools.log() / "downloads");
  EXPECT_FALSE(fs::exists(h.home / ".local/bin/cloudflared"));
}

TEST(Install, AClientThatLeftStopsTheStreamNotTheInstaller) {
  InstallHome h(true);
  std::vector<Json> got = h.run(5, 1);
  EXPECT_EQ(got, (std::vector<Json>{log_line(MSG_BREW_INSTALLING)}));
  // Looked for without waiting, so the stream call must not return before the installer has
  // finished.
  EXPECT_TRUE(fs::exists(h.home / ".local/bin/cloudflared")) << "the install ran to its end";
}
