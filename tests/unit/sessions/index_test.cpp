/*
 * Runs the session index over a throwaway home and checks what it lists, peeks at, finds by id and
 * reads. Tests write transcripts with chosen modification times, and because lists come newest
 * first, the expected ids check the order as well as the choice. The index reads its working
 * folder and hidden sessions from the fixture's settings and its cards from the fixture's store,
 * so a change to either between two calls has to show in the next answer. Later tests compare the
 * cached, threaded and ready-made answers with plainly computed ones.
 */
#include "sessions/index.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::sessions;
using namespace mossdeck::sessionstest;

// A session belongs to the list when the folder in its transcript names the working folder in some
// spelling: through a link, in decomposed Unicode or with a trailing slash. One without a folder
// stays in, and only one that names another folder is dropped. The times fall by a second per
// transcript, which fixes the expected order.
TEST(SessionList, KeepsTheWorkingFoldersSessionsThroughLinksAndUnicodeForms) {
  SessionsFixture f;
  fs::path nfc_dir = f.dir / "한글";  // precomposed
  fs::create_directories(nfc_dir);
  f.settings->set_workdir(nfc_dir);
  fs::path link = f.dir / "link";
  fs::create_directory_symlink(nfc_dir, link);
  // These bytes differ from those of nfc_dir, so where file names are compared byte by byte no
  // folder exists at this path. The match then has to come from normalizing the text, not from
  // asking the file system.
  const std::string nfd = (f.dir / "\u1112\u1161\u11ab\u1100\u1173\u11af").string();  // 한글 decomposed
  f.transcript("p", "via-link", user_line("a", link.string()), 1.7e9 + 5);
  f.transcript("p", "decomposed", user_line("b", nfd), 1.7e9 + 4);
  f.transcript("p", "no-cwd", user_line("c"), 1.7e9 + 3);
  f.transcript("p", "elsewhere", user_line("d", (f.dir / "other").string()), 1.7e9 + 2);
  f.transcript("p", "trailing-slash", user_line("e", nfc_dir.string() + "/"), 1.7e9 + 1);
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"via-link", "decomposed", "no-cwd", "trailing-slash"}));
}

TEST(SessionList, EntryFieldsAndCardOfTheWorkingFolder) {
  SessionsFixture f;
  // Two records, so messages is 2. The second is the one that supplies the model and the side
  // flag. The quarter second is exact in binary and in microseconds, so it survives being set on
  // the file and read back.
  fs::path p = f.transcript("-srv-proj", "s1", user_line("보고서 작성", f.wd.string()) +
                                                   R"({"type":"assistant","isSidechain":true,"message":{"model":"claude-opus-4"}})" "\n",
                            1.7e9 + 0.25);
  // Two cards carry the session: the newer one wins. A card of another folder is ignored.
  f.store->with([&](Db& db) {
    db.run("INSERT INTO cards (title, prompt, workdir, session_id) VALUES ('old','p',?,'s1')", {f.wd.string()});
    db.run("INSERT INTO cards (title, prompt, workdir, session_id) VALUES ('new','p',?,'s1')", {f.wd.string()});
    db.run("INSERT INTO cards (title, prompt, workdir, session_id) VALUES ('x','p','/elsewhere','s1')");
  });
  Json list = f.index->list_sessions({});
  ASSERT_EQ(list.size(), 1u);
  const Json& e = list[0];
  EXPECT_EQ(e["project"], "-srv-proj");
  EXPECT_EQ(e["id"], "s1");
  EXPECT_DOUBLE_EQ(e["mtime"].get<double>(), 1.7e9 + 0.25);
  EXPECT_EQ(e["size"].get<long long>(), static_cast<long long>(fs::file_size(p)));
  EXPECT_EQ(e["preview"], "보고서 작성");
  EXPECT_EQ(e["model"], "claude-opus-4");
  EXPECT_EQ(e["messages"], 2);
  EXPECT_EQ(e["side"], true);
  // The rows get ids 1, 2 and 3 in the order of insertion. Taking the highest id without looking
  // at the folder would answer 3, and taking the first match would answer 1.
  EXPECT_EQ(e["card_id"], 2);
  EXPECT_EQ(e["card_title"], "new");
}

// The two internal prompts are recognized by how they begin, and the blanks in front of the first
// do not hide it. The ordinary session shares a word with that prompt, so the search shows that
// the word alone neither drops a session nor brings an internal one back.
TEST(SessionList, LeavesOutInternalGenerationsEvenWhenSearched) {
  SessionsFixture f;
  f.transcript("p", "agent-gen", user_line("  다음 입력을 바탕으로 Claude Code 서브에이전트 정의를 작성"));
  f.transcript("p", "claude-md", user_line("아래 '프로젝트 목적'을 바탕으로 CLAUDE.md 작성"));
  f.transcript("p", "normal", user_line("서브에이전트 정의를 검토"));
  EXPECT_EQ(f.ids(), std::vector<std::string>{"normal"});
  ListQuery q;
  q.query = "서브에이전트";
  EXPECT_EQ(f.ids(q), std::vector<std::string>{"normal"});
}

// Sessions s0 to s4 carry the times 1000 to 1004. Bounds of 1001 and 1003 keep both ends, s1 and
// s3, and drop s0 and s4.
TEST(SessionList, DateBoundsAreInclusive) {
  SessionsFixture f;
  for (int i = 0; i < 5; ++i) f.transcript("p", "s" + std::to_string(i), user_line("t"), 1000.0 + i);
  ListQuery q;
  q.since = 1001;
  q.until = 1003;
  EXPECT_EQ(f.ids(q), (std::vector<std::string>{"s3", "s2", "s1"}));
}

TEST(SessionList, KanbanHidesDismissedAndChatSessionsOnly) {
  SessionsFixture f;
  f.transcript("p", "kept", user_line("a"), 3);
  f.transcript("p", "dismissed", user_line("b"), 2);
  f.transcript("p", "chat", user_line("c"), 1);
  // The answer counts the ids that were newly hidden, which is why repeating the call below gives
  // 0.
  EXPECT_EQ(f.index->hide_sessions({"dismissed"}).answer, 1u);
  f.index->mark_chat_session("chat");
  // Both marks leave the plain list alone; they take effect only when a query sets hide_dismissed.
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"kept", "dismissed", "chat"}));
  ListQuery q;
  q.hide_dismissed = true;
  EXPECT_EQ(f.ids(q), std::vector<std::string>{"kept"});
  // Hiding is kept in the settings file and counted once.
  EXPECT_EQ(f.index->hide_sessions({"dismissed", ""}).answer, 0u);
  // The chat session is missing here although the board leaves it out too: its mark is kept apart
  // from the dismissed ids.
  EXPECT_EQ(load_config(f.paths.config)["hidden_sessions"], Json::array({"dismissed"}));
}

TEST(SessionHide, StoresOnlySessionIdsAndHidesTheValidOnesOfAMixedList) {
  SessionsFixture f;
  // The last entry needs its explicit length, since a string built from the bare literal would end
  // at the zero byte and become the acceptable id "a".
  const std::vector<std::string> bad = {std::string(300000, 'x'), "../../etc", "-rf", "a/b", "..", std::string("a\0b", 3)};
  EXPECT_EQ(f.index->hide_sessions(bad).answer, 0u);
  // With nothing stored the key may be absent, so the default stands in for an empty list.
  EXPECT_EQ(load_config(f.paths.config).value("hidden_sessions", Json::array()), Json::array());
  std::vector<std::string> mixed = bad;
  // The good id goes in at index 2, with refused ids on both sides, so hiding must pass over a bad
  // id and carry on rather than stop at it or reject the whole list.
  mixed.insert(mixed.begin() + 2, "s1");
  EXPECT_EQ(f.index->hide_sessions(mixed).answer, 1u);
  EXPECT_EQ(load_config(f.paths.config)["hidden_sessions"], Json::array({"s1"}));
  // The settings in memory must agree with what was written to the file.
  EXPECT_EQ(f.settings->runtime().hidden_sessions, (std::set<std::string>{"s1"}));
}

TEST(SessionList, SearchLooksAtTitleAndTheFirst400000Characters) {
  SessionsFixture f;
  // One filler line is 1,026 characters with its newline. 300 of them put the word near character
  // 308,000, inside the searched head, and 420 put it near 431,000, outside.
  const std::string filler = Json{{"type", "summary"}, {"s", std::string(1000, 'x')}}.dump() + "\n";
  std::string deep_inside, deep_beyond;
  for (int i = 0; i < 300; ++i) deep_inside += filler;  // about 300,000 characters
  for (int i = 0; i < 420; ++i) deep_beyond += filler;  // past 400,000
  const std::string word = R"({"type":"assistant","message":{"content":"ZEBRAfish"}})" "\n";
  f.transcript("p", "title", user_line("Zebrafish 사육"), 5);
  f.transcript("p", "inside", user_line("a") + deep_inside + word, 4);
  f.transcript("p", "beyond", user_line("b") + deep_beyond + word, 3);
  f.transcript("p", "none", user_line("c"), 2);
  ListQuery q;
  // The query is trimmed and compared without regard to case: it has to match "Zebrafish" in a
  // title and "ZEBRAfish" in a body.
  q.query = "  zebrafish ";
  EXPECT_EQ(f.ids(q), (std::vector<std::string>{"title", "inside"}));
  q.query = "   ";  // a blank query searches nothing
  EXPECT_EQ(f.ids(q).size(), 4u);
}

// The sessions are spread over three projects, so the limit must apply to the merged list and not
// to each folder. Of s0 to s204 the newest 200 remain, which makes s5 the last.
TEST(SessionList, AnswersTheNewestUpToTheLimit) {
  SessionsFixture f;
  for (int i = 0; i < 205; ++i) f.transcript("p" + std::to_string(i % 3), "s" + std::to_string(i), user_line("t"), 1000.0 + i);
  auto ids = f.ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "s204");
  EXPECT_EQ(ids.back(), "s5");
}

TEST(SessionList, OnlyTranscriptsDirectlyInsideAProjectCount) {
  SessionsFixture f;
  f.transcript("p", "top", user_line("t"));
  testkit::write_file(f.paths.projects / "p" / "top" / "subagents" / "agent-1.jsonl", user_line("sub"));
  testkit::write_file(f.paths.projects / "stray.jsonl", user_line("stray"));
  testkit::write_file(f.paths.projects / "p" / "notes.txt", "x");
  EXPECT_EQ(f.ids(), std::vector<std::string>{"top"});
  // A missing projects folder means an empty list, not an error.
  fs::remove_all(f.paths.projects);
  EXPECT_TRUE(f.ids().empty());
}

TEST(PeekCache, RereadsAFileOnlyWhenItsModificationTimeChanges) {
  SessionsFixture f;
  fs::path p = f.transcript("p", "s", user_line("처음"), 1000);
  EXPECT_EQ(f.index->peek_cached(p).preview, "처음");
  // Same time, new content: the cache answers without reading.
  testkit::write_file(p, user_line("바뀜"));
  // Both words take six bytes in UTF-8, so the file keeps its length as well as its time. A text
  // of another length would be read again, because the cache compares sizes too.
  set_mtime(p, 1000);
  EXPECT_EQ(f.index->peek_cached(p).preview, "처음");
  set_mtime(p, 1001);
  EXPECT_EQ(f.index->peek_cached(p).preview, "바뀜");
  fs::remove(p);
  // A file that is gone gives an empty peek, not the remembered one.
  EXPECT_EQ(f.index->peek_cached(p), Peek{});
}

TEST(SessionLookup, FindsByIdDirectlyFirstThenAtAnyDepth) {
  SessionsFixture f;
  EXPECT_TRUE(f.index->find_session_jsonl("").empty());
  fs::path deep = f.paths.projects / "p" / "x" / "subagents" / "abc.jsonl";
  testkit::write_file(deep, "{}\n");
  EXPECT_EQ(f.index->find_session_jsonl("abc"), std::vector<fs::path>{deep});
  fs::path direct = f.transcript("q", "abc", "{}\n");
  // Once a transcript lies directly inside a project it is the whole answer, and the deeper file
  // of the same name is no longer reported.
  EXPECT_EQ(f.index->find_session_jsonl("abc"), std::vector<fs::path>{direct});
  // From inside a project folder this path would lead to the real file in q, so the empty answer
  // shows that the id itself is refused.
  EXPECT_TRUE(f.index->find_session_jsonl("../q/abc").empty());
}

TEST(SessionRead, RefusesPartsThatAreNotOneFileName) {
  SessionsFixture f;
  f.transcript("-srv-proj", "s1", user_line("안녕"));
  // Reading the session once properly proves the file is there, so the first empty answers below
  // come from the names, not from a missing transcript.
  EXPECT_EQ(f.index->read_session("-srv-proj", "s1").size(), 1u);
  for (auto [project, sid] : std::vector<std::pair<std::string, std::string>>{
           {"..", "s1"}, {"-srv-proj/..", "s1"}, {"-srv-proj", "../-srv-proj/s1"}, {"", "s1"}, {"-srv-proj", "missing"}})
    EXPECT_TRUE(f.index->read_session(project, sid).empty()) << project << " " << sid;
}

TEST(PeekCache, RereadsAFileWhoseSizeChangedAtTheSameTime) {
  SessionsFixture f;
  fs::path p = f.transcript("p", "s", user_line("처음", f.wd.string()), 1000);
  EXPECT_EQ(f.ids(), std::vector<std::string>{"s"});
  EXPECT_EQ(f.index->list_sessions({})[0]["messages"], 1);
  // The CLI appended a record within the same time stamp: the list sees the new length.
  testkit::write_file(p, user_line("처음", f.wd.string()) + user_line("둘째", f.wd.string()));
  set_mtime(p, 1000);
  EXPECT_EQ(f.index->list_sessions({})[0]["messages"], 2);
  EXPECT_EQ(f.index->peek_cached(p).lines, 2u);
  // A working folder written in a later record than the first one with a folder does not
  // move the session: only the first folder counts.
  testkit::write_file(p, user_line("처음", (f.dir / "other").string()) + user_line("둘째", f.wd.string()));
  set_mtime(p, 1001);
  EXPECT_TRUE(f.ids().empty());
}

TEST(SessionList, AnswersOnManyThreadsWhatItAnswersOnOne) {
  // More files than the first windows hold, so that later windows, the limit and the
  // search all cross window boundaries.
  SessionsFixture f;
  const std::string other = (f.dir / "other").string();
  const std::string filler = Json{{"type", "summary"}, {"s", std::string(2000, 'x')}}.dump() + "\n";
  std::vector<std::string> deep;  // sessions of the working folder that hold the word deep inside
  for (int i = 0; i < 1200; ++i) {
    const std::string sid = "s" + std::to_string(i);
    const std::string cwd = i % 3 == 0 ? other : i % 7 == 0 ? "" : f.wd.string();
    std::string body = user_line(i % 50 == 0 ? "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md" : "작업 " + sid, cwd);
    if (i % 11 == 0) body += R"({"type":"assistant","isSidechain":true,"message":{"model":"m)" + std::to_string(i % 4) + "\"}}\n";
    // i takes the 33 values 5, 42, 79 and so on up to 1189. Eleven of them are multiples of 3 and
    // belong to the other folder, which leaves 22 in deep.
    if (i % 37 == 5) {
      body += filler + filler + R"({"type":"user","message":{"content":"the Wombat was here"}})" "\n";
      if (cwd != other && i % 50 != 0) deep.push_back(sid);
    }
    f.transcript("p" + std::to_string(i % 9), sid, body, 1.7e9 + i);
  }
  std::reverse(deep.begin(), deep.end());  // newest first
  ASSERT_GT(deep.size(), 20u);
  // The two newest sessions are hidden, so the board query has to fill their places from further
  // down.
  f.index->hide_sessions({"s1199", "s1198"});

  sessions::Sessions serial(f.paths, *f.settings, *f.store, {}, 1);
  sessions::Sessions parallel(f.paths, *f.settings, *f.store, {}, 8);
  std::vector<ListQuery> queries(5);
  queries[1].query = "wombat";
  queries[2].query = "작업 s11";
  queries[3].hide_dismissed = true;
  queries[3].since = 1.7e9 + 300;
  queries[4].limit = 3;
  queries[4].query = "WOMBAT";
  for (std::size_t k = 0; k < queries.size(); ++k) {
    const Json one = serial.list_sessions(queries[k]);
    EXPECT_EQ(parallel.list_sessions(queries[k]), one) << "query " << k;
    EXPECT_EQ(parallel.list_sessions(queries[k]), one) << "query " << k << ", from the cache";
  }
  std::vector<std::string> found;
  for (const auto& e : parallel.list_sessions(queries[1])) found.push_back(e["id"]);
  EXPECT_EQ(found, deep);
  // 800 of the 1,200 sessions pass the folder check, and losing the 16 with an internal prompt
  // still leaves far more than the limit.
  EXPECT_EQ(parallel.list_sessions({}).size(), LIST_LIMIT);
  EXPECT_EQ(parallel.list_sessions(queries[4]).size(), 3u);
}

TEST(SessionList, TheKeptAnswerIsBuiltAnewWhenAnythingItShowsChanges) {
  SessionsFixture f;
  f.transcript("p", "s1", user_line("첫 일", f.wd.string()), 1.7e9 + 1);
  f.transcript("p", "s2", user_line("둘째 일", f.wd.string()), 1.7e9 + 2);
  ListQuery board;
  board.hide_dismissed = true;
  // Compares the ready-made body with a list built and serialized on the spot. The dump arguments
  // matter, as the two must agree byte for byte. The second request checks the body that was kept
  // after the first.
  auto same_as_fresh = [&](const std::string& after) {
    for (const ListQuery& q : {ListQuery{}, board}) {
      const std::string fresh = f.index->list_sessions(q).dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_EQ(f.index->list_sessions_body(q), fresh) << "after: " << after;
      EXPECT_EQ(f.index->list_sessions_body(q), fresh) << "after: " << after << " (kept)";
    }
  };
  same_as_fresh("first list");
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a card takes the session",
       [&] {
         f.store->with([&](Db& db) {
           db.run("INSERT INTO cards (title, prompt, workdir, session_id) VALUES ('t','p',?,'s1')", {f.wd.string()});
         });
       }},
      {"a transcript grows", [&] { f.transcript("p", "s2", user_line("둘째 일, 고침", f.wd.string()), 1.7e9 + 3); }},
      {"a new session", [&] { f.transcript("q", "s3", user_line("셋째", f.wd.string()), 1.7e9 + 4); }},
      {"a session hidden", [&] { f.index->hide_sessions({"s1"}); }},
      {"a chat session", [&] { f.index->mark_chat_session("s3"); }},
      {"another working folder", [&] { f.settings->set_workdir(f.dir / "other"); }},
  };
  std::string before = f.index->list_sessions_body(board) + f.index->list_sessions_body({});
  // The steps build on one another: s3 has to exist before it can be marked as a chat session.
  for (const auto& [what, change] : steps) {
    change();
    same_as_fresh(what);
    // Both queries go into the comparison because hiding or marking a session changes only the
    // board. A step that altered neither would prove nothing, so it fails here.
    const std::string now = f.index->list_sessions_body(board) + f.index->list_sessions_body({});
    EXPECT_NE(now, before) << "unchanged after: " << what;
    before = now;
  }
}
