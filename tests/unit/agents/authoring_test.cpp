// Agent authoring: the text rules (slugs, answers cleaned, the front-matter patch, a new
// file's layout) and, over a temporary home with the fake CLI, creation, refinement,
// apply, save with its backup and the soft delete.
#include "agents/agent_text.hpp"
#include "agents/authoring.hpp"
#include "agents/authoring_texts.hpp"
#include "agents/catalogue.hpp"
#include "foundation/card_states.hpp"
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::agents;
using testkit::read_file;
using testkit::write_file;

namespace {

// ---- the text rules

TEST(AgentText, SlugOfADisplayName) {
  // Letters are lower-cased and each run of other characters becomes one hyphen, with none left at
  // either end. "Café Bar" gives "caf-bar", and the 2 of "Data Analyst 2" is dropped together with
  // its blank. A name without an ASCII letter, such as the Korean or the empty one, falls back to
  // "agent". In the last case a cut at MAX_SLUG_CHARS - 2 would end on the hyphen before "bcd", so
  // the hyphen goes too and just the a's stay.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"세이지", "agent"},
      {"Data Analyst 2", "data-analyst"},
      {"  --Code__Reviewer--  ", "code-reviewer"},
      {"Café Bar", "caf-bar"},
      {"", "agent"},
      // Over-long: cut so that a suffixed form still fits, never at a hyphen.
      {std::string(300, 'a'), std::string(MAX_SLUG_CHARS - 2, 'a')},
      {std::string(MAX_SLUG_CHARS - 3, 'a') + " bcd", std::string(MAX_SLUG_CHARS - 3, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_slug(c.name), c.want) << c.name;
    // The longest base has MAX_SLUG_CHARS - 2 characters, so "-z" brings it to exactly the length
    // valid_slug still accepts. A longer base would let free_slug offer names that are no valid
    // file names.
    EXPECT_TRUE(valid_slug(base_slug(c.name) + "-z")) << c.name;
  }
}

TEST(AgentText, TheSlugSearchEndsAfterTheLastSuffix) {
  // The bare name is tried first, then the one-letter suffixes up to z. With three forms taken the
  // next free one is "agent-c". Once the loop below has added c to z, all 27 forms are gone and
  // the result is nullopt, the situation in which creation answers ERR_EXISTS.
  std::set<std::string> taken{"agent", "agent-a", "agent-b"};
  // free_slug knows nothing about folders. It asks this predicate whether a name is taken, so a
  // plain set can take the place of the disk here.
  auto in = [&](const std::string& s) { return taken.count(s) > 0; };
  EXPECT_EQ(free_slug("agent", in), "agent-c");
  for (char c = 'c'; c <= 'z'; ++c) taken.insert(std::string("agent-") + c);
  EXPECT_EQ(free_slug("agent", in), std::nullopt);
  EXPECT_EQ(free_slug("other", in), "other");
}

TEST(AgentText, ASlugIsOneSafeFileNameOfAtMost128Characters) {
  // valid_slug accepts more than base_slug produces: underscores, digits and Korean letters pass,
  // so a file that was named by hand can still be addressed. The NUL case needs the explicit
  // length 3, because the bare literal would end at the NUL and become the valid slug "a".
  struct Case {
    std::string slug;
    bool ok;
  } cases[] = {
      {"", false},
      {"/", false},
      {"..", false},
      {".", false},
      {"a/b", false},
      {"a\\b", false},
      {"..evil", false},
      {std::string("a\0b", 3), false},
      {std::string(MAX_SLUG_CHARS + 1, 'a'), false},
      {std::string(MAX_SLUG_CHARS, 'a'), true},
      {"code_reviewer2", true},
      {"세이지", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_slug(c.slug), c.ok) << "[" << c.slug << "]";
}

TEST(AgentText, FrontMatterPatch) {
  // Keys that a text lacks are appended in the order of these pairs, which is why name stands
  // before console_created in the blocks built from nothing.
  const FrontUpdates identity{{"name", "writer"}, {"console_created", "true"}};
  // Keys are looked for between the opening and the closing dashes, and a blank before the colon,
  // as in "name : b", does not hide one. A text without a closing line has no front matter at all:
  // a new block goes in front, and the old "name: hijack" is left behind as body text where it no
  // longer sets anything.
  struct Case {
    std::string name, text;
    FrontUpdates updates;
    std::string want;
  } cases[] = {
      {"replaced in place, missing key appended, body untouched", "---\ndescription: d\nname: other\n---\nname: in body\n",
       identity, "---\ndescription: d\nname: writer\nconsole_created: true\n---\nname: in body\n"},
      {"every duplicate line replaced", "---\nname: a\nname : b\n---\nx", identity,
       "---\nname: writer\nname: writer\nconsole_created: true\n---\nx"},
      {"keys with hyphens and indented lines", "---\n  name: kept\nx-key: v\n---\n", {{"x-key", "w"}},
       "---\n  name: kept\nx-key: w\n---\n"},
      {"no front matter: a block in front", "\n\nbody only", {{"label", "\"L\""}},
       "---\nlabel: \"L\"\n---\n\nbody only"},
      {"no closing line: the whole text stays body", "---\nname: hijack\nbody", identity,
       "---\nname: writer\nconsole_created: true\n---\n\n---\nname: hijack\nbody"},
      {"no updates", "---\nname: a\n---\n", {}, "---\nname: a\n---\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_frontmatter(c.text, c.updates), c.want) << c.name;
}

TEST(AgentText, AnswersAreCleanedOfFencesAndChatter) {
  // The same answer goes through two functions with different tolerance. clean_card_answer removes
  // fences and any chatter before the front matter, while split_md leaves chatter, and a fence
  // glued to the dashes, in the body.
  struct Case {
    std::string name, answer, want_card, want_split_body;
  } cases[] = {
      {"fenced", "```markdown\n---\nname: x\n---\n본문\n```  \n", "---\nname: x\n---\n본문", "본문"},
      {"fence without a line break", "```---\nname: x\n---\n본문\n```", "---\nname: x\n---\n본문", "```---"},
      {"chatter before the front matter", "여기 있습니다:\n---\nname: x\n---\n본문", "---\nname: x\n---\n본문",
       "여기 있습니다:\n---\nname: x\n---\n본문"},
      {"no front matter at all", "그냥 글", "그냥 글", "그냥 글"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_card_answer(c.answer), c.want_card) << c.name;
    // Only the start of the body is compared, as long as the expected text. That is enough to tell
    // whether split_md recognised the front matter or kept the whole answer as body.
    EXPECT_EQ(split_md(c.answer).body.substr(0, c.want_split_body.size()), c.want_split_body) << c.name;
  }
  // Double quotes come off before single ones, so "'언제 부르나'" loses both pairs. The tools and the
  // body are trimmed at both ends.
  SplitMd md = split_md("---\ndescription:  \"'언제 부르나'\"\ntools: Read, Grep \n---\n\n 본문 \n");
  EXPECT_EQ(md.description, "언제 부르나");
  EXPECT_EQ(md.tools, "Read, Grep");
  EXPECT_EQ(md.body, "본문");
}

TEST(AgentText, ANewAgentFile) {
  // An empty tools value and the shape "default" write no line of their own. The second call gives
  // both a real value and so shows where their lines belong: tools before model, shape after
  // deskcolor.
  EXPECT_EQ(build_agent_md({"writer", "작가", "글을 쓸 때", "", "opus", "#112233", "default", "# 작가"}),
            "---\nname: writer\nlabel: \"작가\"\ndescription: 글을 쓸 때\nmodel: opus\ndeskcolor: \"#112233\"\n"
            "console_created: true\n---\n\n# 작가\n");
  EXPECT_EQ(build_agent_md({"w", "W", "d", "Read", "haiku", "#7a8290", "cat", "b"}),
            "---\nname: w\nlabel: \"W\"\ndescription: d\ntools: Read\nmodel: haiku\ndeskcolor: \"#7a8290\"\n"
            "shape: cat\nconsole_created: true\n---\n\nb\n");
}

// ---- the service over a temporary home, with the fake CLI

struct Bench : testkit::TempHome {
  // The members are declared in the order in which they depend on each other. C++ destroys them in
  // reverse, so the Authoring object goes before the Cli, Store and Settings it was built from,
  // and the store goes before its clock.
  ManualClock clock;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Store> store;
  PosixPlatform platform;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<Authoring> au;

  Bench() {
    // The order of the set-up matters. The folders and the settings file must exist before
    // Settings is built from them, and init_db must have run before a test touches the cards
    // table. HOME and the log variable are set in the process environment before the Cli is
    // created, so programs started later can find them.
    fs::create_directories(work);
    fs::create_directories(dir / "log");
    ::setenv("FAKE_CLAUDE_LOG", (dir / "log").c_str(), 1);
    ::setenv("HOME", path().c_str(), 1);
    write_config();
    settings = std::make_unique<Settings>(paths, env);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db(work.string());
    cli = std::make_unique<Cli>((testkit::build_dir() / "fake_bin" / "claude").string(), "/usr/bin:/bin", platform);
    au = std::make_unique<Authoring>(*settings, *store, *cli);
  }
  ~Bench() {
    // Authoring is destroyed while FAKE_CLAUDE_LOG still names the log folder. Unsetting the
    // variable first would change the environment under an object that may still have work going
    // on.
    au.reset();
    ::unsetenv("FAKE_CLAUDE_LOG");
  }
  fs::path global() const { return dir / ".claude" / "agents"; }
  fs::path own() const { return work / ".claude" / "agents"; }
  //! A directive that makes the fake CLI answer with `text`.
  std::string answering(const std::string& text) {
    // The counter gives every answer its own file, so a second directive in the same test cannot
    // overwrite the text that an earlier, perhaps still running, call is about to read.
    fs::path f = dir / ("answer-" + std::to_string(++answers_) + ".md");
    write_file(f, text);
    // The directive travels inside the role or instruction text. It reaches the fake CLI as part
    // of the prompt, which is why tests append it to ordinary words.
    return "@@FAKE:result_file:" + f.string() + "@@";
  }
  //! The prompts the fake CLI was given, in no particular order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "log"))
      out.push_back(text::str(Json::parse(read_file(e.path())), "prompt"));
    return out;
  }
  // An unknown id gives a null Json instead of an exception, so a failed expectation can still
  // print what it found.
  Json card(long long id) {
    return store->with([&](Db& db) { return db.one("SELECT * FROM cards WHERE id = ?", {id}).value_or(Json()); });
  }
  // Puts a finished card straight into the table, bypassing the refinement step, so ApplyRefusals
  // can choose titles and results that refine_agent_card would not produce. The id is read inside
  // the same store access as the insert and therefore belongs to this row.
  long long insert(const std::string& title, const std::string& result) {
    return store->with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, result, workdir) VALUES (?, 'p', 'review', ?, ?)",
             {title, result, work.string()});
      return db.last_id();
    });
  }
  //! Every regular file below a folder with its text.
  std::map<std::string, std::string> files(const fs::path& root) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overloads make a missing folder an empty map instead of an exception.
    // Comparing two such maps shows at once whether a file was added, removed or changed.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
    return out;
  }

 private:
  int answers_ = 0;
};

// Model, colour and shape are fixed, which is where "opus", "#112233" and "cat" in the expected
// files come from. An empty scope means the working folder and is answered as "folder".
CreateForm form(const std::string& name, const std::string& role, const std::string& scope = "") {
  return CreateForm{name, role, "opus", "#112233", "cat", scope};
}

//! Lines of a file's front matter that set `key`.
int key_lines(const std::string& text, const std::string& key) {
  int n = 0;
  // The search starts at offset 3 to step over the opening dashes. If no closing line is found,
  // substr takes the whole text, so every line is then counted.
  std::string fm = text.substr(0, text.find("\n---", 3));
  for (const auto& line : text::split(fm, '\n'))
    if (text::starts_with(line, key + ":")) ++n;
  return n;
}

TEST(Authoring, DirectCreationWritesOurIdentityAndTheListShowsItAtOnce) {
  Bench b;
  std::string answer = "```md\n---\nname: hijack\ndescription: \"글을 다듬을 때\"\ntools: Read, Edit\n"
                       "console_created: false\n---\n\n# 편집자\n```";
  // The answer tries to set name and console_created itself. Only its description, tools and body
  // are taken over; the name comes from the slug, the label, model, colour and shape from the
  // form, and console_created is forced to true.
  Json r = b.au->create_agent(form("Editor", "원고를 다듬는다 " + b.answering(answer)));
  ASSERT_EQ(r, (Json{{"ok", true}, {"file", "editor"}, {"label", "Editor"}, {"scope", "folder"}})) << r.dump();
  EXPECT_EQ(read_file(b.own() / "editor.md"),
            "---\nname: editor\nlabel: \"Editor\"\ndescription: 글을 다듬을 때\ntools: Read, Edit\nmodel: opus\n"
            "deskcolor: \"#112233\"\nshape: cat\nconsole_created: true\n---\n\n# 편집자\n");
  // The list is read right after creation from the same settings object, so the new file has to
  // show up without a reload in between.
  Json listed = list_agents(*b.settings);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file"], "editor");
  EXPECT_EQ(listed[0]["console_created"], true);
}

TEST(Authoring, AnErrorAnswerIsNotTheAgentsBody) {
  // The CLI answers with its own error (exit 0): that message must not become the persona.
  Bench b;
  // Direct creation does not fail on a CLI error. It falls back to what the user typed: the role
  // becomes the body and its first line the description.
  Json r = b.au->create_agent(form("Scout", "첫 줄 역할\n둘째 줄 @@FAKE:is_error:Credit balance is too low@@"));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  Agent a = parse_agent_text("scout", read_file(b.own() / "scout.md"));
  EXPECT_EQ(a.body, "첫 줄 역할\n둘째 줄 @@FAKE:is_error:Credit balance is too low@@\n");
  EXPECT_EQ(a.description, "첫 줄 역할");
  // The role itself contains the message, followed by "@@". Searching for it with a line break
  // behind it therefore finds only a copy that came from the CLI's answer.
  EXPECT_EQ(a.raw.find("Credit balance is too low\n"), std::string::npos);

  // The card form has no such fallback: the card ends in error with the message behind
  // ERR_CREATE_HEAD. The message is shaped like a valid agent file on purpose, which proves that
  // the error flag decides and not the look of the text.
  long long id =
      b.au->create_agent_card(form("Scout Two", "역할 @@FAKE:is_error:---\\nname: x\\n---\\nerr@@")).value("card_id", 0LL);
  // The card's work runs in the background. Without drain the status read below could still be
  // "running".
  b.au->drain();
  EXPECT_EQ(b.card(id)["status"], "error");
  EXPECT_EQ(b.card(id)["result"], std::string(ERR_CREATE_HEAD) + "---\nname: x\n---\nerr");
  EXPECT_FALSE(fs::exists(b.own() / "scout-two.md"));
}

TEST(Authoring, ALineBreakInTheDisplayNameCannotAddFrontMatterLines) {
  // The names cover a line feed, a CR LF pair and a lone carriage return, each followed by text
  // that would pass as a front-matter line.
  const std::string names[] = {"세이지\nname: hijack", "Sage\r\nconsole_created: false\rmodel: x"};
  for (const auto& name : names) {
    Bench b;
    const std::string answer = b.answering("---\ndescription: d\n---\n본문");
    Json direct = b.au->create_agent(form(name, "역할 " + answer));
    ASSERT_EQ(direct.value("ok", false), true) << direct.dump();
    // The same name is used again through the card form. The direct file already holds the slug,
    // so this one gets a suffix and the loop below checks the files of both ways.
    long long id = b.au->create_agent_card(form(name, "역할 " + answer)).value("card_id", 0LL);
    b.au->drain();
    ASSERT_EQ(b.card(id)["status"], "done") << b.card(id).dump();
    EXPECT_EQ(text::str(b.card(id), "title").find('\n'), std::string::npos);
    for (const auto& [file, content] : b.files(b.own())) {
      for (const char* key : {"name", "label", "console_created", "model"}) EXPECT_EQ(key_lines(content, key), 1) << file << " " << key;
      // Dropping the last three characters removes ".md" and leaves the slug, which the name in
      // the front matter must equal.
      Agent a = parse_agent_text(file.substr(0, file.size() - 3), content);
      EXPECT_EQ(a.name, a.file) << file;
      EXPECT_TRUE(a.console_created) << file;
      // Each line-break character turns into one blank, so the CR LF after "Sage" leaves two
      // blanks in the label.
      EXPECT_EQ(a.label, text::trim(text::replace_all(text::replace_all(name, "\r", " "), "\n", " "))) << file;
    }
  }
}

TEST(Authoring, TheSlugSearchEndsWithAnErrorAndOverwritesNothing) {
  Bench b;
  // The Korean name has the base slug "agent", and these 27 files occupy it and all its suffixes.
  write_file(b.own() / "agent.md", "mine");
  for (char c = 'a'; c <= 'z'; ++c) write_file(b.own() / (std::string("agent-") + c + ".md"), std::string("mine ") + c);
  const auto before = b.files(b.own());
  EXPECT_EQ(b.au->create_agent(form("세이지", "역할")), (Json{{"error", ERR_EXISTS}}));
  EXPECT_EQ(b.au->create_agent_card(form("세이지", "역할")), (Json{{"error", ERR_EXISTS}}));
  b.au->drain();
  EXPECT_EQ(b.files(b.own()), before);
  // No prompt was logged, so the slug is checked before the CLI is started and a refused creation
  // costs no run.
  EXPECT_TRUE(b.prompts().empty());

  // An over-long name still gives one new file whose slug is a file name.
  Json r = b.au->create_agent(form(std::string(400, 'q'), "역할"));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  std::string slug = r.value("file", "");
  EXPECT_TRUE(valid_slug(slug));
  EXPECT_TRUE(fs::exists(b.own() / (slug + ".md")));
}

TEST(Authoring, GlobalCreationRefusesASlugTheGlobalFolderHolds) {
  Bench b;
  write_file(b.global() / "writer.md", "global");
  // In the global scope a taken slug is refused at once, without a search for a suffixed form as
  // in the working folder. A successful global creation also enters the slug in the folder's
  // shared list, since an outside agent is invisible there until shared.
  EXPECT_EQ(b.au->create_agent(form("Writer", "역할", "global")), (Json{{"error", ERR_EXISTS}}));
  EXPECT_EQ(read_file(b.global() / "writer.md"), "global");
  Json r = b.au->create_agent(form("Reader", "역할", "global"));
  ASSERT_EQ(r.value("scope", ""), "global") << r.dump();
  EXPECT_TRUE(fs::exists(b.global() / "reader.md"));
  EXPECT_EQ(shared_list(*b.settings), std::vector<std::string>{"reader"});
}

TEST(Authoring, RefineApplyAndSaveAllWorkOnTheFileTheListShows) {
  Bench b;
  write_file(b.global() / "writer.md", "---\nname: writer\n---\nGLOBAL BODY\n");
  write_file(b.own() / "writer.md", "---\nname: writer\n---\nFOLDER BODY\n");
  const std::string proposal = "---\nname: renamed\nconsole_created: false\n---\nNEW BODY\n";

  // refine_agent only returns a preview and leaves the file alone. The name and console_created of
  // the proposal are already replaced by the agent's own, so a refinement cannot rename an agent.
  Json preview = b.au->refine_agent("writer", "더 짧게 " + b.answering(proposal), "opus");
  ASSERT_EQ(preview.value("raw", ""), "---\nname: writer\nconsole_created: true\n---\nNEW BODY") << preview.dump();
  // The card form stores its proposal as the card's result and waits in "review". The file changes
  // when apply_agent_refine is called with that card's id, taking the slug from the card's title.
  long long id = b.au->refine_agent_card("writer", "더 짧게 " + b.answering(proposal), "opus").value("card_id", 0LL);
  b.au->drain();
  Json card = b.card(id);
  ASSERT_EQ(card["status"], "review") << card.dump();
  EXPECT_EQ(card["question"], REFINE_QUESTION);
  EXPECT_EQ(card["title"], std::string(REFINE_CARD_TITLE) + "writer");
  for (const auto& p : b.prompts()) {
    EXPECT_NE(p.find("FOLDER BODY"), std::string::npos);
    EXPECT_EQ(p.find("GLOBAL BODY"), std::string::npos);
  }

  EXPECT_EQ(b.au->apply_agent_refine(id), (Json{{"ok", true}, {"file", "writer"}}));
  EXPECT_EQ(read_file(b.own() / "writer.md"), "---\nname: writer\nconsole_created: true\n---\nNEW BODY");
  EXPECT_EQ(read_file(b.global() / "writer.md"), "---\nname: writer\n---\nGLOBAL BODY\n");

  // The save takes the edited text and patches label, colour and shape into it. The label is
  // trimmed and loses its inner double quotes, which would otherwise clash with the quotes written
  // around it. The .bak file holds the text from just before this save.
  ASSERT_TRUE(b.au->save_agent("writer", preview.value("raw", "") + "\n편집", " 새 \"이름\" ", "#abcdef", "dog"));
  EXPECT_EQ(read_file(b.own() / "writer.md"),
            "---\nname: writer\nconsole_created: true\nlabel: \"새 이름\"\ndeskcolor: \"#abcdef\"\nshape: dog\n---\n"
            "NEW BODY\n편집");
  EXPECT_EQ(read_file(b.own() / "writer.md.bak"), "---\nname: writer\nconsole_created: true\n---\nNEW BODY");
  EXPECT_EQ(read_file(b.global() / "writer.md"), "---\nname: writer\n---\nGLOBAL BODY\n");
}

TEST(Authoring, ASaveWhoseBackupFailsLeavesTheFileUnchanged) {
  Bench b;
  write_file(b.own() / "writer.md", "old text");
  // A folder that is not empty sits where the backup should go, so the backup cannot be put in
  // place. The save must then stop before it replaces the agent's file, and it must not leave a
  // temporary file behind.
  fs::create_directories(b.own() / "writer.md.bak" / "in-the-way");
  EXPECT_FALSE(b.au->save_agent("writer", "new text", "L", "", ""));
  EXPECT_EQ(read_file(b.own() / "writer.md"), "old text");
  for (const auto& e : fs::directory_iterator(b.own()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Authoring, SaveRefusals) {
  Bench b;
  write_file(b.own() / "writer.md", "old");
  EXPECT_FALSE(b.au->save_agent("writer", "  \n ", "", "", ""));
  EXPECT_FALSE(b.au->save_agent("nobody", "text", "", "", ""));
  // This path leads back to the existing writer.md, so the refusal must come from the slug check
  // and not from a missing file.
  EXPECT_FALSE(b.au->save_agent("../agents/writer", "text", "", "", ""));
  EXPECT_EQ(read_file(b.own() / "writer.md"), "old");
  EXPECT_FALSE(fs::exists(b.own() / "writer.md.bak"));
}

TEST(Authoring, DeleteRenamesOnlyTheFoldersOwnFile) {
  Bench b;
  write_file(b.own() / "writer.md", "new");
  write_file(b.own() / "writer.md.deleted", "older");
  write_file(b.global() / "reader.md", "global");
  EXPECT_TRUE(b.au->delete_agent("writer"));
  EXPECT_FALSE(fs::exists(b.own() / "writer.md"));
  // An earlier .deleted copy is replaced, so just the latest deleted text can be brought back. An
  // agent that exists only in the global folder is not touched from here.
  EXPECT_EQ(read_file(b.own() / "writer.md.deleted"), "new");
  EXPECT_FALSE(b.au->delete_agent("reader"));
  EXPECT_EQ(read_file(b.global() / "reader.md"), "global");
  EXPECT_FALSE(b.au->delete_agent("writer"));
}

TEST(Authoring, ApplyRefusals) {
  Bench b;
  write_file(b.own() / "writer.md", "old");
  const std::string title = REFINE_CARD_TITLE;
  // The slug is whatever follows REFINE_CARD_TITLE in the card's title, so a bad title must be
  // caught before it becomes a path. The inserts run while the table is being built, which gives
  // each case the id of its own card.
  struct Case {
    std::string name;
    long long id;
    std::string want_error;
  } cases[] = {
      {"no card", 999, ERR_NO_CARD},
      {"not a refinement card", b.insert("보통 카드", "---\nx\n---\n"), ERR_NOT_REFINE_CARD},
      {"a path as the slug", b.insert(title + "../writer", "---\nname: x\n---\n"), ERR_BAD_FILE_NAME},
      {"an over-long slug", b.insert(title + std::string(MAX_SLUG_CHARS + 1, 'w'), "---\n---\n"), ERR_BAD_FILE_NAME},
      {"no result", b.insert(title + "writer", "  "), ERR_NO_RESULT},
      {"no front matter", b.insert(title + "writer", "그냥 글"), ERR_APPLY_FORMAT},
      {"no such agent", b.insert(title + "nobody", "---\nname: x\n---\n"), ERR_APPLY_FILE},
  };
  for (const auto& c : cases) EXPECT_EQ(b.au->apply_agent_refine(c.id), (Json{{"error", c.want_error}})) << c.name;
  EXPECT_EQ(read_file(b.own() / "writer.md"), "old");

  // A stored result may still carry its fence and an @@ASK@@ question at the end. Both are removed
  // before writing, and the proposed name "w" gives way to the slug.
  long long asked = b.insert(title + "writer", "```\n---\nname: w\n---\n본문\n```\n@@ASK@@ 저장할까요?");
  EXPECT_EQ(b.au->apply_agent_refine(asked), (Json{{"ok", true}, {"file", "writer"}}));
  EXPECT_EQ(read_file(b.own() / "writer.md"), "---\nname: writer\nconsole_created: true\n---\n본문");
}

TEST(Authoring, RefineRefusals) {
  Bench b;
  write_file(b.own() / "writer.md", "---\nname: writer\n---\n");
  EXPECT_EQ(b.au->refine_agent("../x", "바꿔", ""), (Json{{"error", ERR_BAD_PATH}}));
  EXPECT_EQ(b.au->refine_agent_card(std::string("a\0b", 3), "바꿔", ""), (Json{{"error", ERR_BAD_PATH}}));
  EXPECT_EQ(b.au->refine_agent("writer", "  ", ""), (Json{{"error", ERR_NO_INSTRUCTION}}));
  EXPECT_EQ(b.au->refine_agent_card("nobody", "바꿔", ""), (Json{{"error", ERR_AGENT_MISSING}}));
  EXPECT_EQ(b.au->refine_agent("writer", "바꿔 @@FAKE:result:설명만@@", ""), (Json{{"error", ERR_REFINE_FORMAT}}));
  EXPECT_EQ(b.au->refine_agent("writer", "바꿔 @@FAKE:notloggedin@@", ""),
            (Json{{"error", std::string(ERR_REFINE_HEAD) + "Not logged in · Please run /login"}}));
  b.au->drain();
  // Refused refinements must not leave cards behind. The check comes after drain, so late
  // background work would be counted too.
  EXPECT_EQ(b.store->with([](Db& db) { return db.one("SELECT COUNT(*) AS n FROM cards")->value("n", -1LL); }), 0);
}

TEST(Authoring, AStopWinsOverTheCardFormsFinish) {
  Bench b;
  write_file(b.own() / "writer.md", "---\nname: writer\n---\nbody\n");
  // The delay keeps both CLI calls running while the cards are stopped below. Without it a card
  // might finish first and there would be no race to decide.
  const std::string slow = "@@FAKE:sleep:1@@";
  long long create = b.au->create_agent_card(form("Late", "역할 " + slow + b.answering("---\nname: x\n---\nbody"))).value("card_id", 0LL);
  long long refine = b.au->refine_agent_card("writer", "바꿔 " + slow + b.answering("---\nname: x\n---\nnew"), "").value("card_id", 0LL);
  ASSERT_GT(create, 0);
  ASSERT_GT(refine, 0);
  EXPECT_EQ(b.card(create)["status"], "running");
  b.store->with([&](Db& db) {
    EXPECT_TRUE(card_states::stop(db, create, b.work.string(), "멈춤", b.clock.now()));
    EXPECT_TRUE(card_states::stop(db, refine, b.work.string(), "멈춤", b.clock.now()));
  });
  // By now the delayed answers have come in. Finishing must notice that the card is no longer
  // running and leave its status, question and empty result as the stop set them, and the creation
  // must not write its file.
  b.au->drain();
  for (long long id : {create, refine}) {
    Json c = b.card(id);
    EXPECT_EQ(c["status"], "review") << c.dump();
    EXPECT_EQ(c["question"], "멈춤") << c.dump();
    EXPECT_TRUE(text::str(c, "result").empty()) << c.dump();
  }
  EXPECT_FALSE(fs::exists(b.own() / "late.md"));
}

TEST(Authoring, StopEndsTheCliAndJoinsTheWorkers) {
  Bench b;
  // A CLI that never answers: stop ends it instead of waiting out the time limit.
  long long id = b.au->create_agent_card(form("Hang", "역할 @@FAKE:hang@@")).value("card_id", 0LL);
  // The status is read straight after stop, without drain, so stop has to return only when the
  // worker has recorded its error on the card.
  b.au->stop();
  EXPECT_EQ(b.card(id)["status"], "error");
  EXPECT_EQ(b.card(id)["result"], ERR_CREATE_CARD);
  // Work asked for after the stop is refused through its card.
  EXPECT_EQ(b.au->create_agent_card(form("After", "역할")), (Json{{"ok", true}, {"card_id", id + 1}}));
  // The call still answers ok with a card id, and the refusal is visible only on the card. A
  // caller has to look at the card's status and cannot rely on the answer alone.
  EXPECT_EQ(b.card(id + 1)["status"], "error");
}

}  // namespace
