// A temporary home with settings, a card store and a session index, and helpers that
// write transcripts and agent files where the CLI keeps them.
#pragma once

#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "sessions/index.hpp"

#include <memory>

#include "temp_home.hpp"

namespace mossdeck::conversationtest {

// Members are destroyed in reverse order, so the index goes before the store and settings it was
// built from, and the clock outlives them.
struct Fixture : testkit::TempHome {
  ManualClock clock{1.7e9};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Store> store;
  std::unique_ptr<sessions::Sessions> index;

  // The same work folder goes to the settings, the database and the rows of card(), so that they
  // agree on one folder.
  Fixture() {
    fs::create_directories(paths.projects);
    settings = std::make_unique<Settings>(paths, env);
    settings->set_workdir(work);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db(work.string());
    index = std::make_unique<sessions::Sessions>(paths, *settings, *store);
  }

  fs::path transcript(const std::string& project, const std::string& sid, const std::string& body) {
    fs::path p = paths.projects / project / (sid + ".jsonl");
    testkit::write_file(p, body);
    return p;
  }
  // The frontmatter must bring its own final newline, because the closing dashes are appended
  // directly: "name: a\n" gives "---\nname: a\n---\n".
  void agent(const fs::path& dir, const std::string& slug, const std::string& frontmatter) {
    testkit::write_file(dir / (slug + ".md"), "---\n" + frontmatter + "---\n본문\n");
  }
  // The id is read within the same with() call as the insert, so it belongs to this row.
  long long card(const std::string& sid, const std::string& resume_sid = "", const std::string& agent = "") {
    return store->with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, workdir, session_id, resume_sid, agent, created_at) "
             "VALUES ('t', 'p', 'done', ?, ?, ?, ?, 0)",
             {work.string(), sid, resume_sid, agent});
      return db.last_id();
    });
  }
};

//! One transcript record.
inline std::string record(const std::string& type, const Json& content, bool side = false) {
  // The trailing newline lets records be joined with + into a transcript body of one JSON object
  // per line.
  return Json{{"type", type}, {"isSidechain", side}, {"message", {{"role", type}, {"content", content}}}}.dump() + "\n";
}

}  // namespace mossdeck::conversationtest
