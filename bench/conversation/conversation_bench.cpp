// Times a card's conversation (GET /api/cards/{id}/conversation without HTTP) over one
// generated session of a given size, in one process.
//
//   mossdeck_conversation_bench [--mb 50] [--runs 10] [--seed 7] [--dir <folder>]
//
// The session has the record mix of a long card run: prompts with the system's rules and
// attachments, answers with `@@ASK@@` questions, tool calls with large tool results (most
// of the bytes), sub-agent records on the side and background reports; a few agent files
// give the speakers their looks. The first call follows the file's writing (page cache
// warm, nothing cached in the process); the figure of interest is the repeated ("warm")
// call. Figures go to standard error as key=value, in milliseconds.
#include "conversation/conversation.hpp"
#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "sessions/index.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

std::string line(const std::string& type, const Json& content, bool side, const Json& extra = Json::object()) {
  Json msg{{"role", type}, {"content", content}};
  for (auto it = extra.begin(); it != extra.end(); ++it) msg[it.key()] = it.value();
  return Json{{"type", type}, {"isSidechain", side}, {"sessionId", "bench-session"}, {"message", msg}}.dump() + "\n";
}

std::string words(std::mt19937& rng, std::size_t n) {
  static const std::vector<std::string> vocab{"보고서", "데이터", "분석", "the", "result", "표", "파일", "함수",
                                              "테스트", "configuration", "정리", "요약", "value", "오류"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + vocab[rng() % vocab.size()];
  return s;
}

//! Write the session file of about `bytes` bytes.
void generate(const fs::path& file, std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0, turn = 0;
  auto put = [&](const std::string& s) {
    out << s;
    written += s.size();
  };
  while (written < bytes) {
    ++turn;
    std::string prompt = "힌트와 규칙 " + words(rng, 200) + "\n── 일감 ──\n" + words(rng, 30);
    if (turn % 7 == 0) prompt += "\n===== 첨부 이미지: /home/u/.mossdeck/uploads/p" + std::to_string(turn) + ".png =====\n";
    put(line("user", prompt, false));
    for (int step = 0; step < 6; ++step) {
      const std::string id = "toolu_" + std::to_string(turn) + "_" + std::to_string(step);
      Json call = Json::array({{{"type", "text"}, {"text", words(rng, 40)}},
                               {{"type", "tool_use"}, {"id", id}, {"name", step == 0 ? "Task" : "Read"},
                                {"input", step == 0 ? Json{{"subagent_type", "designer"}} : Json{{"file_path", "/w/a.txt"}}}}});
      put(line("assistant", call, false, Json{{"usage", {{"input_tokens", 1000 + turn}, {"output_tokens", 200}}}}));
      put(line("user", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", words(rng, 1500)}}}),
               false));
      put(line("assistant", Json::array({{{"type", "text"}, {"text", words(rng, 60)}}}), true));
    }
    if (turn % 5 == 0)
      put(line("user",
               "<task-notification><task-id>t</task-id><summary>Agent \"designer\" done</summary><result>" +
                   words(rng, 50) + "</result></task-notification>",
               false));
    std::string answer = words(rng, 120);
    if (turn % 3 == 0) answer += "\n@@ASK@@ " + words(rng, 10) + "?";
    put(line("assistant", Json::array({{{"type", "text"}, {"text", answer}}}), false));
  }
}

double time_ms(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 50, runs = 10;
  unsigned seed = 7;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--dir") dir = argv[i + 1];
    else {
      std::cerr << "usage: mossdeck_conversation_bench [--mb 50] [--runs 10] [--seed 7] [--dir <folder>]\n";
      return 2;
    }
  }
  if (dir.empty()) dir = fs::temp_directory_path() / ("mossdeck_conv_bench_" + std::to_string(::getpid()));
  Environment env;
  env.home = (dir / "home").string();
  env.mossdeck_data = (dir / "data").string();
  env.cwd = dir;
  env.program = fs::path(argv[0]);
  Paths paths = Paths::resolve(env);
  fs::create_directories(paths.projects / "-w");
  fs::create_directories(paths.data_dir);
  const fs::path work = dir / "work";
  for (const char* slug : {"designer", "writer", "reviewer"}) {
    fs::create_directories(work / ".claude" / "agents");
    std::ofstream(work / ".claude" / "agents" / (std::string(slug) + ".md"))
        << "---\nname: " << slug << "\nlabel: " << slug << "\ncolor: \"#123456\"\nshape: cat\n---\nbody\n";
  }
  const fs::path file = paths.projects / "-w" / "bench-session.jsonl";
  generate(file, mb * 1024 * 1024, seed);

  Clock clock;
  Settings settings(paths, env);
  settings.set_workdir(work);
  Store store(paths.db, clock);
  store.init_db(work.string());
  sessions::Sessions index(paths, settings, store);
  long long id = store.with([&](Db& db) {
    db.run("INSERT INTO cards (title, prompt, status, workdir, session_id, agent, created_at) "
           "VALUES ('b', 'b', 'done', ?, 'bench-session', 'writer', 0)",
           {work.string()});
    return db.last_id();
  });

  std::size_t msgs = 0;
  double first = time_ms([&] { msgs = conversation::card_conversation(store, index, settings, id)["msgs"].size(); });
  std::vector<double> rest;
  for (std::size_t i = 0; i < runs; ++i)
    rest.push_back(time_ms([&] { conversation::card_conversation(store, index, settings, id); }));
  std::sort(rest.begin(), rest.end());
  const double median = rest.empty() ? 0 : rest[rest.size() / 2];
  // Where a warm call goes: the transcript read as messages, the context figure, the rest.
  std::vector<sessions::Message> read;
  const double read_ms = time_ms([&] { read = sessions::read_session_file(file); });
  const double ctx_ms = time_ms([&] { sessions::session_ctx_pct(file); });
  const double build_ms = time_ms([&] {
    conversation::build_messages(read, conversation::avatar_registry(settings), conversation::main_look(settings), "writer");
  });
  std::fprintf(stderr, "read_ms=%.1f ctx_ms=%.1f build_ms=%.1f ", read_ms, ctx_ms, build_ms);
  std::fprintf(stderr, "file_mb=%.1f msgs=%zu first_ms=%.1f warm_median_ms=%.1f warm_min_ms=%.1f warm_max_ms=%.1f runs=%zu\n",
               static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0), msgs, first, median,
               rest.empty() ? 0 : rest.front(), rest.empty() ? 0 : rest.back(), runs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
