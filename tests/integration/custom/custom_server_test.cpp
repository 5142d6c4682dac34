// Custom feature modules on the real server, installed in the packaged layout: plug-ins
// answering through /api/x/, their failures, plug-ins that never return, switching and
// deleting features while calls run, ids from outside, linking and the seed refresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "packaged.hpp"

using namespace mossdeck::testkit;

namespace {

//! Long enough for any answer of a server that is not held up; a request that takes
//! longer is one that waits behind another.
constexpr auto PROMPT = std::chrono::seconds(10);

// Hands its four arguments back, so a test sees exactly what the server passes to a plug-in. It
// answers 201 rather than 200, which shows that the status is the plug-in's own, and its Korean
// key checks the encoding of the answer.
const char* ECHO_BACKEND = R"py(
def handle(method, subpath, payload, query):
    return 201, {"method": method, "subpath": subpath, "payload": payload, "query": query, "인사": "안녕하세요"}
)py";

//! A plug-in whose subpath says how it fails.
const char* FAULTY_BACKEND = R"py(
import sys
def handle(method, subpath, payload, query):
    if subpath == "raise":
        raise ValueError("값이 잘못됐습니다")
    if subpath == "exit":
        sys.exit(3)
    if subpath == "exit-empty":
        raise SystemExit()
    if subpath == "interrupt":
        raise KeyboardInterrupt("멈춤")
    if subpath == "none":
        return None
    if subpath == "one":
        return (200,)
    if subpath == "text-status":
        return "200", {}
    if subpath == "bool-status":
        return True, {}
    if subpath == "no-http-status":
        return 1000, {}
    if subpath == "unserialisable":
        return 200, {"x": object()}
    if subpath == "nan":
        return 200, {"x": float("nan")}
    return 200, {"ok": True}
)py";

//! A plug-in that never returns, and one whose calls take a while; both release the
//! interpreter's lock only as the interpreter itself does (the loop) or while sleeping.
const char* LOOPING_BACKEND = R"py(
import os
def handle(method, subpath, payload, query):
    open(os.path.join(os.path.dirname(__file__), "started"), "w").close()
    n = 0
    while True:
        n += 1
)py";

// The top-level code appends one line per load, so loads.txt counts how often the module was
// executed. Only the subpath "slow" leaves the mark and sleeps; any other subpath returns at once
// and can load the plug-in without disturbing wait_started.
const char* SLOW_BACKEND = R"py(
import os, time
here = os.path.dirname(__file__)
with open(os.path.join(here, "loads.txt"), "a") as f:
    f.write("loaded\n")
def handle(method, subpath, payload, query):
    if subpath == "slow":
        open(os.path.join(here, "started"), "w").close()
        time.sleep(2)
    return 200, {"done": subpath}
)py";

//! Waits until a slow call has begun (its plug-in left a mark in the feature's folder).
void wait_started(const fs::path& feature) {
  // Polls for at most 500 × 20 ms, about 10 seconds, and leaves the loop as soon as the mark
  // exists.
  for (int i = 0; i < 500 && !fs::exists(feature / "started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // ASSERT_TRUE needs a function that returns void, and it leaves only this helper: the calling
  // test carries on with the failure recorded.
  ASSERT_TRUE(fs::exists(feature / "started")) << "the slow call never began";
}

// The path goes into the request line untouched, and "Connection: close" asks the server to end
// the connection after its answer.
std::string get_raw(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// Writes a whole descriptor holding only the name and the switch. Called while the server runs, it
// stands for a descriptor edited by hand, without the toggle route.
void enable(Packaged& p, const std::string& id, bool on = true) {
  p.feature_file(id, "meta.json", Json{{"name", id}, {"enabled", on}}.dump());
}

}  // namespace

TEST(CustomPlugins, AnswerGetAndPostWithKoreanText) {
  Packaged p;
  enable(p, "echo");
  p.feature_file("echo", "backend.py", ECHO_BACKEND);
  p.start();
  Client c = p.client();

  Response g = c.get("/api/x/echo/a%2Fb/%EC%95%88?q=1&q=%ED%95%9C&blank=&bare&sp=a+b");
  ASSERT_EQ(g.status, 201) << g.body;
  EXPECT_EQ(g.header("content-type"), "application/json; charset=utf-8");
  // The object's non-ASCII text comes as it is, never escaped.
  EXPECT_NE(g.body.find("\"인사\": \"안녕하세요\""), std::string::npos) << g.body;
  // The subpath arrives still percent-encoded, so a%2Fb stays distinct from a/b, while query
  // values are decoded: %ED%95%9C becomes 한 and a+b becomes "a b". Every value is a list because a
  // key may repeat, as q does, and keys without a value (blank, bare) are dropped.
  Json want = {{"method", "GET"},
               {"subpath", "a%2Fb/%EC%95%88"},
               {"payload", Json::object()},
               {"query", {{"q", {"1", "한"}}, {"sp", {"a b"}}}},
               {"인사", "안녕하세요"}};
  EXPECT_EQ(g.json(), want);

  struct Case {
    std::string path, body;
    Json subpath, payload;
  };
  // Pins the edge cases of a POST: no subpath and a lone trailing slash both give "", a JSON array
  // is passed on as it is, and a body that is empty or not JSON reaches the plug-in as an empty
  // object instead of being refused.
  const std::vector<Case> posts = {
      {"/api/x/echo/save", R"({"제목":"회의록","n":[1,2]})", "save", {{"제목", "회의록"}, {"n", {1, 2}}}},
      {"/api/x/echo", R"({"a":1})", "", {{"a", 1}}},
      {"/api/x/echo/", R"([1,"둘"])", "", {1, "둘"}},
      {"/api/x/echo/bad", "not json", "bad", Json::object()},
      {"/api/x/echo/empty?x=1", "", "empty", Json::object()},
  };
  for (const auto& k : posts) {
    Response r = c.post(k.path, k.body);
    ASSERT_EQ(r.status, 201) << k.path << " " << r.body;
    EXPECT_EQ(r.json()["method"], "POST") << k.path;
    EXPECT_EQ(r.json()["subpath"], k.subpath) << k.path;
    EXPECT_EQ(r.json()["payload"], k.payload) << k.path;
    // Holds for "empty?x=1" as well: a POST hands the plug-in an empty query even when the URL has
    // one.
    EXPECT_EQ(r.json()["query"], Json::object()) << k.path;
  }
}

TEST(CustomPlugins, FailuresAnswer500WithTheirMessageAndTheServerServesOn) {
  Packaged p;
  enable(p, "faulty");
  p.feature_file("faulty", "backend.py", FAULTY_BACKEND);
  p.start();
  Client c = p.client();
  const std::string prefix = "custom backend error: ";
  // Each subpath selects a branch of FAULTY_BACKEND. SystemExit and KeyboardInterrupt do not
  // derive from Python's Exception, so they need catching in their own right. An exception without
  // text is reported by its type name. True is refused although bool is a subclass of int, and NaN
  // although Python's json module would write it by default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"raise", "값이 잘못됐습니다"},
      {"exit", "3"},
      {"exit-empty", "SystemExit"},
      {"interrupt", "멈춤"},
      {"none", "handle() must return (status, object), not NoneType"},
      {"one", "handle() must return (status, object), not tuple"},
      {"text-status", "status must be an integer, not str"},
      {"bool-status", "status must be an integer, not bool"},
      {"no-http-status", "status must be an HTTP status from 100 to 599, not 1000"},
      {"unserialisable", "Object of type object is not JSON serializable"},
      {"nan", "Out of range float values are not JSON compliant"},
  };
  for (const auto& [sub, msg] : cases) {
    Response r = c.get("/api/x/faulty/" + sub);
    EXPECT_EQ(r.status, 500) << sub << " " << r.body;
    // Compares the whole object, so a traceback or an extra key in the answer would fail the test
    // too.
    EXPECT_EQ(r.json(), (Json{{"error", prefix + msg}})) << sub;
  }
  // Neither a SystemExit nor its report ended the process; the plug-in stays loaded.
  EXPECT_FALSE(p.server->wait_exit(0.2).has_value());
  EXPECT_EQ(c.get("/api/x/faulty/fine").json(), (Json{{"ok", true}}));
  EXPECT_EQ(c.get("/api/config").status, 200);
}

TEST(CustomPlugins, FailedLoadAnswers404AndIsTriedAgainOnTheNextCall) {
  Packaged p;
  enable(p, "late");
  enable(p, "quits");
  p.feature_file("late", "backend.py", "raise RuntimeError('아직 준비 안 됨')\n");
  // sys.exit at the top level raises SystemExit during the import. The load has to count that as a
  // failure, even with exit code 0, and the server process must outlive it.
  p.feature_file("quits", "backend.py", "import sys\nsys.exit(0)\n");
  p.start();
  Client c = p.client();
  for (const char* path : {"/api/x/late/x", "/api/x/quits/x"}) {
    Response r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json(), (Json{{"error", "no custom backend"}})) << path;
  }
  // The client learns only that there is no backend; the reason for the failed load is found in
  // the server's output.
  EXPECT_NE(p.server->output().find("아직 준비 안 됨"), std::string::npos) << p.server->output();
  // Nothing of the failed load was kept: the mended file loads at the next call.
  p.feature_file("late", "backend.py", ECHO_BACKEND);
  // A 201 can only come from ECHO_BACKEND, so the mended file was really executed and the earlier
  // failure was not remembered.
  EXPECT_EQ(c.get("/api/x/late/x").status, 201);
  EXPECT_EQ(c.get("/api/config").status, 200);
}

TEST(CustomPlugins, NoReachablePluginAnswers404AndADisabledOneIsNeverLoaded) {
  Packaged p;
  // Put in front of a backend, this leaves a file named "ran" as soon as the module is executed. A
  // 404 alone would not show whether the code had been run before the request was refused.
  const std::string marker = "import os\nopen(os.path.join(os.path.dirname(__file__), 'ran'), 'w').close()\n";
  enable(p, "off", false);
  p.feature_file("off", "backend.py", marker + ECHO_BACKEND);
  enable(p, "nohandle");
  p.feature_file("nohandle", "backend.py", "x = 1\n");
  enable(p, "nobackend");
  p.feature_file("nometa", "backend.py", marker + ECHO_BACKEND);
  // The closing brace is missing, so the descriptor does not parse. Such a feature counts as not
  // enabled, just like "nometa", which has no descriptor at all.
  p.feature_file("badmeta", "meta.json", "{\"enabled\": true");
  p.feature_file("badmeta", "backend.py", marker + ECHO_BACKEND);
  p.start();
  Client c = p.client();
  for (const char* id : {"off", "nohandle", "nobackend", "nometa", "badmeta", "absent"}) {
    for (const std::string method : {"GET", "POST"}) {
      Response r = method == "GET" ? c.get(std::string("/api/x/") + id + "/x") : c.post(std::string("/api/x/") + id + "/x", "{}");
      EXPECT_EQ(r.status, 404) << method << " " << id;
      EXPECT_EQ(r.json(), (Json{{"error", "no custom backend"}})) << method << " " << id;
    }
  }
  // "nohandle" is not in this list because it is enabled and carries no marker: its 404 comes from
  // the missing handle function, not from a refusal to load.
  for (const char* id : {"off", "nometa", "badmeta"}) EXPECT_FALSE(fs::exists(p.features() / id / "ran")) << id;
  // Switched on, it loads; switched off again, its routes are refused at once.
  EXPECT_EQ(c.post("/api/custom/off/toggle", "{}").json(), (Json{{"ok", true}, {"id", "off"}, {"enabled", true}}));
  EXPECT_EQ(c.get("/api/x/off/x").status, 201);
  EXPECT_TRUE(fs::exists(p.features() / "off/ran"));
  EXPECT_EQ(c.post("/api/custom/off/toggle", "{}").json()["enabled"], false);
  EXPECT_EQ(c.get("/api/x/off/x").status, 404);
  // A descriptor switched off by hand counts at once too, even with the plug-in loaded.
  enable(p, "nohandle", false);
  // With a proper handle function on disk, the 404 below can come only from the switch. The
  // earlier file would have given the same answer for its own reason and proved nothing.
  p.feature_file("nohandle", "backend.py", ECHO_BACKEND);
  EXPECT_EQ(c.get("/api/x/nohandle/x").status, 404);
}

TEST(CustomPlugins, APrintingPluginWritesToTheServersLogAndAnswers) {
  Packaged p;
  enable(p, "talk");
  // Prints once while loading and once per call, with Korean text and a check mark, so both the
  // import and the call need an output stream that can encode them.
  p.feature_file("talk", "backend.py", R"py(
print("불러옴: 대화 기능")
def handle(method, subpath, payload, query):
    print("호출됨", subpath, "✓")
    return 200, {"said": subpath}
)py");
  p.start();
  Client c = p.client();
  EXPECT_EQ(c.get("/api/x/talk/%ED%95%98%EB%82%98").status, 200);
  EXPECT_EQ(c.get("/api/x/talk/two").json(), (Json{{"said", "two"}}));
  // Unbuffered: the lines are in the log as soon as the answers are.
  std::string out = p.server->output();
  EXPECT_NE(out.find("불러옴: 대화 기능"), std::string::npos) << out;
  // The log shows the subpath percent-encoded because handle receives it that way.
  EXPECT_NE(out.find("호출됨 %ED%95%98%EB%82%98 ✓"), std::string::npos) << out;
  EXPECT_NE(out.find("호출됨 two ✓"), std::string::npos) << out;
}

TEST(CustomPlugins, ConcurrentFirstCallsLoadThePluginOnce) {
  Packaged p;
  enable(p, "slow");
  // Its top-level code sleeps, so that every first call arrives while it loads.
  p.feature_file("slow", "backend.py", std::string("import time\ntime.sleep(0.5)\n") + SLOW_BACKEND);
  p.start();
  std::vector<std::future<Response>> calls;
  // Every thread makes its own client, so the eight requests are independent and can overlap.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&p, i] { return p.client().get("/api/x/slow/" + std::to_string(i)); }));
  // Each call expects its own number back, which would also reveal answers mixed up between
  // concurrent requests.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get().json(), (Json{{"done", std::to_string(i)}}));
  // The file is opened for appending, so a second load would have left a second line.
  EXPECT_EQ(read_file(p.features() / "slow/loads.txt"), "loaded\n");
}

TEST(CustomPlugins, APluginThatLoopsForEverHoldsUpNoOtherRequestAndSigtermEndsTheServer) {
  Packaged p;
  enable(p, "loop");
  p.feature_file("loop", "backend.py", LOOPING_BACKEND);
  enable(p, "echo");
  p.feature_file("echo", "backend.py", ECHO_BACKEND);
  enable(p, "other");
  // This feature has a script but no descriptor. It still counts as a feature: the list below has
  // three entries and the delete route finds it.
  p.feature_file("other", "feature.js", "console.log('other')");
  p.start();
  const int port = p.server->port();
  // Two calls that never end, each holding its connection's thread.
  std::vector<std::thread> stuck;
  for (int i = 0; i < 2; ++i) stuck.emplace_back([port] { Client(port).raw(get_raw(port, "/api/x/loop/spin"), 60); });
  wait_started(p.features() / "loop");

  // Runs a request on another thread so that a delay can be reported while it is still waiting.
  // The failed expectation does not abandon the request: get() still waits for the answer, so no
  // call outlives the local objects it refers to.
  auto prompt = [&](std::function<Response()> f) {
    auto r = std::async(std::launch::async, std::move(f));
    EXPECT_EQ(r.wait_for(PROMPT), std::future_status::ready) << "a request waited behind the looping plug-in";
    return r.get();
  };
  Client c = p.client();
  EXPECT_EQ(prompt([&] { return c.get("/api/config"); }).status, 200);
  EXPECT_EQ(prompt([&] { return c.get("/api/custom"); }).json().size(), 3u);
  EXPECT_EQ(prompt([&] { return c.get("/custom/bundle.js"); }).status, 200);
  // Other plug-ins still run while the loop holds the interpreter between its switches.
  EXPECT_EQ(prompt([&] { return c.get("/api/x/echo/x"); }).status, 201);
  // Switching the looping feature off and deleting another never wait for the interpreter.
  EXPECT_EQ(prompt([&] { return c.post("/api/custom/loop/toggle", "{}"); }).json()["enabled"], false);
  // Refused although two calls are still spinning inside the same plug-in: the switch is checked
  // before anything has to wait for them.
  EXPECT_EQ(prompt([&] { return c.get("/api/x/loop/spin"); }).status, 404);
  EXPECT_EQ(prompt([&] { return c.post("/api/custom/other/delete", "{}"); }).json(), (Json{{"ok", true}, {"id", "other"}}));

  ASSERT_EQ(::kill(p.server->pid(), SIGTERM), 0);
  EXPECT_TRUE(p.server->wait_exit(8).has_value()) << "the server did not end within 8 s of SIGTERM";
  // The stuck calls get no answer of their own; their connections end with the server process. A
  // std::thread has to be joined before it is destroyed, or the whole test program is terminated.
  for (auto& t : stuck) t.join();
}

TEST(CustomPlugins, SigintEndsTheServerWhileAPluginLoops) {
  Packaged p;
  enable(p, "loop");
  p.feature_file("loop", "backend.py", LOOPING_BACKEND);
  p.start();
  const int port = p.server->port();
  std::thread stuck([port] { Client(port).raw(get_raw(port, "/api/x/loop/spin"), 60); });
  wait_started(p.features() / "loop");
  ASSERT_EQ(::kill(p.server->pid(), SIGINT), 0);
  auto code = p.server->wait_exit(8);
  ASSERT_TRUE(code.has_value()) << "the server did not end within 8 s of SIGINT";
  // Asks for more than the SIGTERM test, which checks only that the process ends: here the exit
  // code has to be 0 as well.
  EXPECT_EQ(*code, 0);
  stuck.join();
}

TEST(CustomPlugins, ToggleAndDeleteWhileACallRuns) {
  Packaged p;
  enable(p, "slow");
  p.feature_file("slow", "backend.py", SLOW_BACKEND);
  enable(p, "gone");
  p.feature_file("gone", "backend.py", SLOW_BACKEND);
  p.start();
  Client c = p.client();
  // Loads both plug-ins beforehand with a subpath that leaves no mark. The "started" file that
  // wait_started finds later therefore belongs to the call under test, and the load is not part of
  // its running time.
  ASSERT_EQ(c.get("/api/x/slow/warm").status, 200);
  ASSERT_EQ(c.get("/api/x/gone/warm").status, 200);

  // Switched off mid-call: the call that runs ends normally, the next one is refused.
  auto running = std::async(std::launch::async, [&p] { return p.client().get("/api/x/slow/slow"); });
  wait_started(p.features() / "slow");
  EXPECT_EQ(c.post("/api/custom/slow/toggle", "{}").json()["enabled"], false);
  // The call sleeps for two seconds after leaving its mark. If its result were ready here, the
  // toggle would have returned only after the call had ended.
  EXPECT_NE(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the toggle waited for the call";
  EXPECT_EQ(running.get().json(), (Json{{"done", "slow"}}));
  EXPECT_EQ(c.get("/api/x/slow/x").status, 404);
  // Switched on again, the plug-in is loaded anew.
  EXPECT_EQ(c.post("/api/custom/slow/toggle", "{}").json()["enabled"], true);
  EXPECT_EQ(c.get("/api/x/slow/x").status, 200);
  // One line is from the warm call and one from the call after switching on again. The refused
  // call in between loaded nothing.
  EXPECT_EQ(read_file(p.features() / "slow/loads.txt"), "loaded\nloaded\n");

  // Deleted mid-call: the folder goes at once, the call still ends, the next one is refused.
  running = std::async(std::launch::async, [&p] { return p.client().get("/api/x/gone/slow"); });
  wait_started(p.features() / "gone");
  EXPECT_EQ(c.post("/api/custom/gone/delete", "{}").json(), (Json{{"ok", true}, {"id", "gone"}}));
  EXPECT_FALSE(fs::exists(p.features() / "gone"));
  EXPECT_NE(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the delete waited for the call";
  // The loaded module lives in memory and touches no file after its sleep, so it can answer
  // although its folder has gone.
  EXPECT_EQ(running.get().json(), (Json{{"done", "slow"}}));
  EXPECT_EQ(c.get("/api/x/gone/x").status, 404);
  EXPECT_EQ(c.post("/api/custom/gone/delete", "{}").json(), (Json{{"error", "not found"}}));
}

TEST(CustomFeatures, IdsThatAreNotOnePathComponentTouchNothing) {
  Packaged p;
  const std::string marker = "import os\nopen(os.path.join(os.path.dirname(__file__), 'ran'), 'w').close()\n";
  enable(p, "zeta");
  p.feature_file("zeta", "backend.py", marker + ECHO_BACKEND);
  const std::string inner_meta = R"({"name":"안쪽","enabled":true})";
  p.feature_file("zeta", "inner/meta.json", inner_meta);
  p.feature_file("zeta", "inner/backend.py", marker + ECHO_BACKEND);
  // A folder beside the features folder, in the data directory.
  write_file(p.home / "data/outside/meta.json", inner_meta);
  write_file(p.home / "data/outside/backend.py", marker + ECHO_BACKEND);
  p.start();
  Client c = p.client();

  // Covers encoded slashes in both cases, plain and encoded dots, a backslash, a null byte and an
  // empty id. Decoded and joined to the features folder, zeta%2Finner would name zeta/inner and
  // ..%2Foutside would name data/outside. Both exist with a valid descriptor and backend, so a
  // wrong lookup would find something to run, switch or delete.
  for (const char* id : {"zeta%2Finner", "zeta%2finner", "%2E%2E", "..", ".", "%2E", "..%2Foutside", "%2E%2E%2Foutside",
                         "zeta%5Cinner", "zeta%00", ""}) {
    for (const std::string method : {"GET", "POST"}) {
      std::string path = std::string("/api/x/") + id + "/ping";
      Response r = method == "GET" ? c.get(path) : c.post(path, "{}");
      EXPECT_EQ(r.status, 404) << method << " " << path;
    }
    for (const char* op : {"toggle", "delete"}) {
      std::string path = std::string("/api/custom/") + id + "/" + op;
      Response r = c.post(path, "{}");
      EXPECT_EQ(r.json(), (Json{{"error", "not found"}})) << path << " " << r.body;
    }
  }
  EXPECT_FALSE(fs::exists(p.features() / "zeta/ran"));
  EXPECT_FALSE(fs::exists(p.features() / "zeta/inner/ran"));
  EXPECT_FALSE(fs::exists(p.home / "data/outside/ran"));
  // A toggle that reached this folder would have rewritten the descriptor, and a delete would have
  // removed it.
  EXPECT_EQ(read_file(p.features() / "zeta/inner/meta.json"), inner_meta);
  EXPECT_EQ(read_file(p.home / "data/outside/meta.json"), inner_meta);
  EXPECT_TRUE(fs::exists(p.features() / "zeta/meta.json"));
  EXPECT_TRUE(fs::exists(p.features()));
  // Either file shows that the data directory itself is still there, which a delete resolving ".."
  // would have taken away.
  EXPECT_TRUE(fs::exists(p.home / "data/console_config.json") || fs::exists(p.home / "data/console.db"));
  // The feature itself still answers by its own name.
  EXPECT_EQ(c.get("/api/x/zeta/ping").status, 201);
}

TEST(CustomFeatures, ListBundleAndTheirRoutes) {
  Packaged p;
  p.feature_file("b-two", "meta.json", R"({"name":"둘째","desc":"두 번째 기능","enabled":true})");
  p.feature_file("b-two", "feature.js", "window.two = 2;");
  p.feature_file("a-one", "meta.json", R"({"name":"첫째"})");
  p.feature_file("a-one", "feature.js", "window.one = 1;");
  p.feature_file("c-off", "meta.json", R"({"enabled":false})");
  p.feature_file("c-off", "feature.js", "window.off = true;");
  p.start();
  Client c = p.client();
  Response b = c.get("/custom/bundle.js");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.header("content-type"), "application/javascript; charset=utf-8");
  // Scripts come in order of id, not of creation, and the disabled c-off is left out. Each one has
  // its own function and try block, so an exception in one is logged under its id and the next
  // still runs.
  EXPECT_EQ(b.body,
            "// Mossdeck — 커스텀 기능 번들 (자동 생성)\n"
            "\n;(function(){ try {\nwindow.one = 1;\n} catch(e){ console.error('[커스텀 기능 오류] a-one', e); } })();\n"
            "\n;(function(){ try {\nwindow.two = 2;\n} catch(e){ console.error('[커스텀 기능 오류] b-two', e); } })();");
  Json list = c.get("/api/custom").json();
  ASSERT_EQ(list.size(), 3u);
  // The descriptor has only a name, so this pins the defaults: an empty description, switched on,
  // and no sessions. The frontend and backend flags follow from the files in the folder.
  EXPECT_EQ(list[0], (Json{{"id", "a-one"}, {"name", "첫째"}, {"desc", ""}, {"enabled", true}, {"frontend", true},
                           {"backend", false}, {"sessions", Json::array()}}));
  EXPECT_EQ(list[1]["desc"], "두 번째 기능");
  EXPECT_EQ(list[2]["enabled"], false);
  // The bundle is built per request: a switch shows at the next load of the page.
  c.post("/api/custom/a-one/toggle", "{}");
  // a-one was on by default, so this single toggle switched it off.
  EXPECT_EQ(c.get("/custom/bundle.js").body.find("window.one"), std::string::npos);
}

TEST(CustomFeatures, LinkingRecordsTheSessionAndLeavesAnInvalidDescriptorByteForByte) {
  Packaged p;
  const std::string broken = "{\"name\": \"고장\", \n";
  p.feature_file("good", "meta.json", R"({"name":"좋음","extra":{"keep":1}})");
  p.feature_file("broken", "meta.json", broken);
  p.feature_file("bare", "feature.js", "");
  const std::string sid = "5b1c2d3e-0000-4000-8000-000000000001";
  fs::path transcript = p.home / ".claude/projects/-home-me-work" / (sid + ".jsonl");
  // The user line supplies the preview. The assistant line names four features, one with
  // backslashes: the raw literal keeps the JSON escape, so the parsed text reads
  // custom_features\broken\x.
  write_file(transcript,
             Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "기능 만들어줘"}}}}.dump() + "\n" +
                 R"({"type":"assistant","message":{"content":[{"type":"text","text":"wrote custom_features/good/feature.js, custom_features\\broken\\x and custom_features/bare/meta.json; custom_features/none/x"}]}})"
                 "\n");
  p.start();
  Client c = p.client();
  Json linked = c.post_json("/api/custom/link", {{"session_id", sid}}).json();
  ASSERT_TRUE(linked["linked"].is_array()) << linked;
  // Gathered into a set because the order of the linked ids is not part of what is tested.
  std::set<std::string> ids(linked["linked"].begin(), linked["linked"].end());
  // "broken" is named in the transcript but its descriptor does not parse, and "none" has no
  // folder, so neither is linked.
  EXPECT_EQ(ids, (std::set<std::string>{"good", "bare"}));
  EXPECT_EQ(read_file(p.features() / "broken/meta.json"), broken);
  Json good = Json::parse(read_file(p.features() / "good/meta.json"));
  EXPECT_EQ(good["extra"], (Json{{"keep", 1}}));
  ASSERT_EQ(good["sessions"].size(), 1u);
  EXPECT_EQ(good["sessions"][0]["id"], sid);
  EXPECT_EQ(good["sessions"][0]["preview"], "기능 만들어줘");
  EXPECT_EQ(good["sessions"][0]["project"], "-home-me-work");
  EXPECT_TRUE(good["sessions"][0]["ts"].is_number());
  // Written with two spaces and the Korean text as it is.
  EXPECT_NE(read_file(p.features() / "good/meta.json").find("\n  \"name\": \"좋음\""), std::string::npos);
  // "bare" had only a script; linking created its descriptor.
  EXPECT_EQ(Json::parse(read_file(p.features() / "bare/meta.json"))["sessions"][0]["id"], sid);
  // Twice: still one element for the session.
  c.post_json("/api/custom/link", {{"session_id", sid}});
  EXPECT_EQ(Json::parse(read_file(p.features() / "good/meta.json"))["sessions"].size(), 1u);
  // An empty, a missing and an unknown session id all give an empty list rather than an error.
  for (const Json& body : {Json{{"session_id", ""}}, Json::object(), Json{{"session_id", "no-such-session"}}})
    EXPECT_EQ(c.post_json("/api/custom/link", body).json(), (Json{{"linked", Json::array()}})) << body;
}

TEST(CustomFeatures, SeedRefreshKeepsTheSwitchesAndTheUsersOwnModules) {
  Packaged p;
  write_file(p.seed() / "notes/meta.json", R"({"name":"메모","enabled":true})");
  write_file(p.seed() / "notes/feature.js", "// v1");
  write_file(p.seed() / "notes/backend.py", "def handle(m, s, p, q):\n    return 200, {'v': 1}\n");
  write_file(p.seed() / "multiaccount/meta.json", R"({"name":"멀티 계정","enabled":false})");
  p.start();
  Client c = p.client();
  EXPECT_EQ(c.get("/api/x/notes/x").json(), (Json{{"v", 1}}));
  // Both switches are set against their shipped values, notes to off and multiaccount to on, so
  // after the restart a kept switch cannot be mistaken for a freshly copied one.
  EXPECT_EQ(c.post("/api/custom/notes/toggle", "{}").json()["enabled"], false);
  EXPECT_EQ(c.post("/api/custom/multiaccount/toggle", "{}").json()["enabled"], true);
  p.feature_file("mine", "meta.json", R"({"name":"내 기능"})");
  p.feature_file("mine", "feature.js", "// mine");
  p.server->stop();

  // The application is updated: new shipped scripts.
  write_file(p.seed() / "notes/feature.js", "// v2");
  write_file(p.seed() / "notes/backend.py", "def handle(m, s, p, q):\n    return 200, {'v': 2}\n");
  write_file(p.seed() / "notes/meta.json", R"({"name":"메모","enabled":true,"new":1})");
  p.start();
  // The old client was made for the server process that has been stopped.
  c = p.client();
  Json list = c.get("/api/custom").json();
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["id"], "mine");
  EXPECT_EQ(list[1]["id"], "multiaccount");
  EXPECT_EQ(list[1]["enabled"], true);
  EXPECT_EQ(list[2]["id"], "notes");
  EXPECT_EQ(list[2]["enabled"], false);
  EXPECT_EQ(read_file(p.features() / "notes/feature.js"), "// v2");
  EXPECT_EQ(read_file(p.features() / "mine/feature.js"), "// mine");
  EXPECT_EQ(c.post("/api/custom/notes/toggle", "{}").json()["enabled"], true);
  // Answering 2 shows that the refreshed backend is the one executed, not just that its file was
  // replaced.
  EXPECT_EQ(c.get("/api/x/notes/x").json(), (Json{{"v", 2}}));
  // The checkout's own seed folder is not where these live.
  EXPECT_FALSE(fs::exists(source_dir() / "custom_features/notes"));
}

TEST(CustomPlugins, RunOnTheDistributionsPythonWhateverPython3IsFirstOnPath) {
  Packaged p;
  enable(p, "echo");
  p.feature_file("echo", "backend.py", "import sys\ndef handle(m, s, p, q):\n    return 200, {'prefix': sys.prefix}\n");
  // A version manager's python3 first on PATH, with a standard library of its own that
  // would refuse to start.
  TempDir other;
  write_file(other / "bin/python3", "#!/bin/sh\nexit 1\n");
  // Without the execute permission a search of PATH would pass over this file, and the test would
  // prove nothing.
  fs::permissions(other / "bin/python3", fs::perms::owner_all);
  // Python recognises its installation by lib/python3.11/os.py and lib-dynload near the program it
  // takes for itself. This folder offers both, so an interpreter that worked out its prefix from
  // the first python3 on PATH could settle here and fail on this os.py.
  write_file(other / "lib/python3.11/os.py", "raise SystemExit('the wrong python')\n");
  fs::create_directories(other / "lib/python3.11/lib-dynload");
  p.start({(other / "bin").string()});
  Response r = p.client().get("/api/x/echo/x");
  ASSERT_EQ(r.status, 200) << r.body << p.server->output();
  EXPECT_NE(r.json()["prefix"], other.path().string());
}
