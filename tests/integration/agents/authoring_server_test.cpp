// Agent authoring on the real server with the fake CLI: the routes in their matching
// order, the streamed direct forms, the card forms from insertion to apply, the learning
// run, and slugs that are not one safe file name.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// Holds the temporary home and the server, which exists only after start(). Requests, settled()
// and starts() need a running server, while tree() reads just the disk and can take a snapshot at
// any time. Tests plant the fake CLI's answer with answering(), send it inside a prompt, then
// check the reply, the files and the recorded starts.
struct Served {
  TempHome home;
  fs::path work = home.work;
  std::unique_ptr<ServerProcess> server;
  int answers = 0;

  Served() { home.write_config(); }
  void start() {
    ServerProcess::Options o;
    o.home = home.path();
    server = std::make_unique<ServerProcess>(o);
  }
  fs::path global() const { return home / ".claude" / "agents"; }
  fs::path own() const { return work / ".claude" / "agents"; }
  Client client() const { return server->client(); }
  Json get(const std::string& path) { return client().get(path).json(); }
  // Returns the raw response, unlike get(), because many tests here expect status 400.
  Response post(const std::string& path, const Json& body) { return client().post_json(path, body); }
  //! The one result line of a streamed answer (heartbeat lines are blank).
  Json streamed(const std::string& path, const Json& body) {
    Response r = post(path, body);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.header("Content-Type").find("ndjson"), std::string::npos) << path;
    std::string last;
    for (const auto& line : split_lines(r.body))
      if (!line.empty()) last = line;
    // If no line carried JSON, the result is a discarded value, which equals nothing, so the
    // caller's comparison fails without an exception.
    return Json::parse(last, nullptr, false);
  }
  // The text after the last newline is kept as a final piece, so "a\n" gives "a" and "". An answer
  // without a closing newline is therefore not lost.
  static std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t b = 0;
    for (std::size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
    out.push_back(s.substr(b));
    return out;
  }
  // Puts the answer in a file and returns a marker for the caller to embed in a prompt, so a long
  // or multi-line answer needs no quoting there. The counter gives each call its own file,
  // answer-1.md, then answer-2.md, so an earlier answer is not overwritten.
  std::string answering(const std::string& text) {
    fs::path f = home / ("answer-" + std::to_string(++answers) + ".md");
    write_file(f, text);
    return "@@FAKE:result_file:" + f.string() + "@@";
  }
  //! The card once it left `running` (or as it is after 20 s).
  Json settled(long long id) {
    Json c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      c = get("/api/cards/" + std::to_string(id));
      // A reply without a status counts as settled, so a missing card returns at once and fails in
      // the caller's checks.
      if (c.value("status", "") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c;
  }
  //! Every run of the CLI the fake recorded (not the version probes of the configuration).
  std::vector<Json> starts() const {
    std::vector<Json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->fake_log(), ec)) {
      Json j = Json::parse(read_file(e.path()), nullptr, false);
      // The braces build a one-element array, so only a start whose whole argument list is
      // --version is dropped.
      if (!j.is_discarded() && j["argv"] != Json{"--version"}) out.push_back(j);
    }
    return out;
  }
  //! Every file below HOME but the server's own data and logs, with its text.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Passing ec to the iterator and to increment makes a read error end the walk instead of
    // throwing.
    for (fs::recursive_directory_iterator it(home.path(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string rel = fs::relative(it->path(), home.path()).string();
      // rfind with position 0 is a prefix test on the path relative to HOME. The server writes to
      // these places by itself, which would spoil a before and after comparison.
      if (rel.rfind("data", 0) == 0 || rel.rfind("fake_log", 0) == 0) continue;
      if (it->is_regular_file()) out[rel] = read_file(it->path());
    }
    return out;
  }
};

std::vector<std::string> files_of(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) out.push_back(e.value("file", ""));
  return out;
}

}  // namespace

// Agents named create, share and hide exist so that each fixed path could also be read as a save
// to an agent of that name. Every body carries raw, the field a save takes its text from, so a
// request matched to the wrong route would overwrite the file and fail the comparison.
TEST(AuthoringRoutes, TheExactPathsAreNeverTheSaveOfAnAgentOfThatName) {
  Served s;
  for (const char* slug : {"create", "share", "hide"})
    write_file(s.own() / (std::string(slug) + ".md"), std::string("---\nname: ") + slug + "\n---\n원본\n");
  s.start();
  const auto before = s.tree();

  Json created = s.streamed("/api/agents/create", Json{{"name", "Data Analyst 2"}, {"role", "자료를 본다"}, {"raw", "x"}});
  // The file name is lower case, with a hyphen and without the trailing digit, while the label
  // keeps the name as typed.
  EXPECT_EQ(created, (Json{{"ok", true}, {"file", "data-analyst"}, {"label", "Data Analyst 2"}, {"scope", "folder"}}));
  EXPECT_EQ(s.post("/api/agents/share", Json{{"slug", "elsewhere"}, {"on", true}, {"raw", "x"}}).json(),
            (Json{{"ok", true}, {"shared", {"elsewhere"}}}));
  EXPECT_EQ(s.post("/api/agents/hide", Json{{"slug", "elsewhere"}, {"on", true}, {"raw", "x"}}).json(),
            (Json{{"ok", true}, {"hidden", {"elsewhere"}}}));
  for (const char* slug : {"create", "share", "hide"}) {
    const std::string rel = fs::relative(s.own() / (std::string(slug) + ".md"), s.home.path()).string();
    // at() throws if the first snapshot lacked the file, while [] gives an empty text for a file
    // that has vanished, which fails the comparison.
    EXPECT_EQ(s.tree()[rel], before.at(rel)) << slug;
  }
  // The direct form's answer came back, and the catalogue reads the new file at once.
  EXPECT_EQ(files_of(s.get("/api/agents")), (std::vector<std::string>{"create", "data-analyst", "hide", "share"}));
}

TEST(AuthoringRoutes, ASlugThatIsNotOneSafeFileNameIsRefusedAndNothingHappens) {
  Served s;
  write_file(s.own() / "writer.md", "---\nname: writer\n---\n본문\n");
  // This file sits one level above the agents folder, exactly where "../x" would lead. A slug that
  // got through would change or remove it.
  write_file(s.work / ".claude" / "x.md", "---\nname: x\n---\n밖\n");
  s.start();
  const auto before = s.tree();
  // Each bad slug is tried twice, percent-encoded in a path and plain in a body. The explicit
  // length 7 keeps the zero byte in the string; without it the slug would be plain "writer", which
  // exists. The 129 letters are harmless in themselves, so only the length can be refused.
  struct Case {
    std::string segment;  //!< as sent in the path
    std::string slug;     //!< as a body field
  } cases[] = {
      {"", ""},
      {"%2F", "/"},
      {"%2E%2E", ".."},
      {"..%2Fx", "../x"},
      {"%2e%2e%2fx", "../x"},
      {"writer%00", std::string("writer\0", 7)},
      {"a%5Cb", "a\\b"},
      {std::string(129, 'w'), std::string(129, 'w')},
  };
  for (const auto& c : cases) {
    // The empty segment makes the paths "/api/agents/" and "/api/agents//delete", which must be
    // refused like the others.
    const std::string base = "/api/agents/" + c.segment;
    Response save = s.post(base, Json{{"raw", "---\nname: evil\n---\n"}});
    EXPECT_EQ(save.status, 400) << c.segment << " " << save.body;
    EXPECT_EQ(save.json(), (Json{{"ok", false}})) << c.segment;
    Response del = s.post(base + "/delete", Json::object());
    EXPECT_EQ(del.status, 400) << c.segment << " " << del.body;
    EXPECT_EQ(del.json(), (Json{{"ok", false}})) << c.segment;
    Response refine = s.post(base + "/refine", Json{{"instruction", "바꿔"}});
    EXPECT_EQ(refine.status, 400) << c.segment << " " << refine.body;
    Response card = s.post("/api/cards/agent_refine", Json{{"file", c.slug}, {"instruction", "바꿔"}});
    EXPECT_EQ(card.status, 400) << c.segment;
    EXPECT_EQ(card.json(), (Json{{"error", "잘못된 경로"}})) << c.segment;
  }
  // Comparing whole snapshots catches a file created, changed or deleted anywhere outside the
  // server's data and logs.
  EXPECT_EQ(s.tree(), before);
  for (const auto& st : s.starts()) ADD_FAILURE() << "a CLI was started: " << st["argv"].dump();
  // A refused refine must not leave a card behind either.
  EXPECT_EQ(s.get("/api/cards"), Json::array());
}

TEST(AuthoringRoutes, CardFormsFromInsertionToApply) {
  Served s;
  s.start();
  // The planted answer has chat text before the front matter, a foreign name and console_created
  // set to no. The checks below expect all three to be overruled.
  const std::string made = "채팅 머리말\n---\nname: hijack\ndescription: 조사할 때\nconsole_created: no\n---\n# 조사원\n";
  Response r = s.post("/api/cards/agent_create",
                      Json{{"name", "Researcher"}, {"role", "자료를 찾는다 " + s.answering(made)}, {"shape", "robot"}});
  ASSERT_EQ(r.status, 200);
  long long id = r.json().value("card_id", 0LL);
  ASSERT_GT(id, 0) << r.body;
  Json card = s.settled(id);
  ASSERT_EQ(card.value("status", ""), "done") << card.dump();
  EXPECT_EQ(card.value("title", ""), "에이전트 생성: Researcher");
  const fs::path file = s.own() / "researcher.md";
  EXPECT_EQ(card.value("result", ""), "에이전트 'Researcher' 생성 완료 → " + file.string());
  Json listed = s.get("/api/agents");
  ASSERT_EQ(files_of(listed), std::vector<std::string>{"researcher"});
  EXPECT_EQ(listed[0]["name"], "researcher");
  EXPECT_EQ(listed[0]["label"], "Researcher");
  EXPECT_EQ(listed[0]["shape"], "robot");
  EXPECT_EQ(listed[0]["console_created"], true);
  // The chat text and the final newline are gone from the stored body.
  EXPECT_EQ(listed[0]["body"], "# 조사원");

  r = s.post("/api/cards/agent_refine", Json{{"file", "researcher"}, {"instruction", "짧게 " + s.answering("---\nname: x\n---\n# 짧은 조사원\n")}});
  long long rid = r.json().value("card_id", 0LL);
  ASSERT_GT(rid, 0) << r.body;
  card = s.settled(rid);
  // A refinement stops in review, not done, because nothing is saved until agent_apply is called
  // with the card's id.
  ASSERT_EQ(card.value("status", ""), "review") << card.dump();
  EXPECT_EQ(card.value("question", ""), "위 수정안을 에이전트 파일에 저장할까요?");
  EXPECT_EQ(s.post("/api/cards/agent_apply", Json{{"card_id", rid}}).json(), (Json{{"ok", true}, {"file", "researcher"}}));
  // The name is forced back to researcher although the answer said x. The description is gone
  // because the new answer has none, so applying replaces the front matter and does not merge it.
  EXPECT_EQ(read_file(file), "---\nname: researcher\nconsole_created: true\n---\n# 짧은 조사원");
  EXPECT_EQ(s.post("/api/cards/agent_apply", Json{{"card_id", "x"}}).json(), (Json{{"error", "카드를 찾을 수 없습니다."}}));

  // Only one-shot runs: the dispatcher never picked an agent card up as a card run.
  auto starts = s.starts();
  // One start belongs to the creation and one to the refinement; applying runs no CLI.
  EXPECT_EQ(starts.size(), 2u);
  for (const auto& st : starts) {
    std::vector<std::string> argv = st["argv"];
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "stream-json"), argv.end()) << st["argv"].dump();
    // Index 3 follows from -p, the prompt, --output-format, json.
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "json") - argv.begin(), 3) << st["argv"].dump();
  }
}

TEST(AuthoringRoutes, PreviewSaveAndDeleteThroughTheRoutes) {
  Served s;
  write_file(s.own() / "writer.md", "---\nname: writer\n---\n옛 본문\n");
  s.start();
  Json preview = s.streamed("/api/agents/writer/refine",
                            Json{{"instruction", "새로 " + s.answering("```\n---\nname: other\n---\n새 본문\n```")}});
  // The code fence around the answer is stripped and the name other is put back to writer.
  ASSERT_EQ(preview.value("raw", ""), "---\nname: writer\nconsole_created: true\n---\n새 본문") << preview.dump();
  EXPECT_EQ(read_file(s.own() / "writer.md"), "---\nname: writer\n---\n옛 본문\n") << "a preview writes nothing";

  // The label travels beside raw, whose text has none, so the listing below shows that the save
  // put it into the file.
  Response saved = s.post("/api/agents/writer", Json{{"raw", preview["raw"]}, {"label", "작가"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json(), (Json{{"ok", true}}));
  EXPECT_EQ(s.get("/api/agents")[0]["label"], "작가");
  EXPECT_EQ(read_file(s.own() / "writer.md.bak"), "---\nname: writer\n---\n옛 본문\n");

  EXPECT_EQ(s.post("/api/agents/writer/delete", Json::object()).status, 200);
  EXPECT_TRUE(s.get("/api/agents").empty());
  // The same slug now fails because its file is gone. The save after it fails too, so that route
  // changes existing agents and does not create new ones.
  EXPECT_EQ(s.post("/api/agents/writer/delete", Json::object()).status, 400);
  EXPECT_EQ(s.post("/api/agents/writer", Json{{"raw", "x"}}).status, 400);
}

TEST(AuthoringRoutes, TheLearningRunStartsInTheBackground) {
  Served s;
  s.start();
  Response r = s.post("/api/learn", Json{{"prompt", "배운 점을 정리해 @@FAKE:result:ok@@"}, {"model", "haiku"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  std::vector<Json> starts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The reply comes without the run's result, so the log is polled. The assignment inside the
  // condition keeps the last reading for the checks after the loop.
  while ((starts = s.starts()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  // The prompt is passed on unchanged, marker included, and the run is given two folders: the
  // working folder and .claude in HOME.
  EXPECT_EQ(argv, (std::vector<std::string>{"-p", "배운 점을 정리해 @@FAKE:result:ok@@", "--output-format", "json", "--model",
                                            "haiku", "--permission-mode", "bypassPermissions", "--add-dir", s.work.string(),
                                            "--add-dir", (s.home / ".claude").string()}));
  EXPECT_EQ(starts[0]["cwd"], s.work.string());
  // A learning run leaves no card on the board.
  EXPECT_EQ(s.get("/api/cards"), Json::array());
}
