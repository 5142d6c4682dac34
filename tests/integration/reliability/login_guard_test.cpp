// The login guard of the real server: a guesser that takes a new client name for every try
// meets the bound on the failures of all clients together, and is then refused without its
// password being checked, as is everyone until the window frees. A login that came through
// the tunnel over https gets a cookie for https only.
#include "reliability.hpp"

using namespace reliability;

namespace {

constexpr const char* PASSWORD = "a long secret pw";
constexpr const char* WRONG = "비밀번호가 틀렸습니다.";
constexpr const char* TOO_MANY = "시도가 너무 많습니다. ";  //!< followed by the seconds to wait
constexpr int WINDOW_FAILS = 30;
constexpr int WINDOW_SECONDS = 60;

}  // namespace

TEST(LoginGuard, FreshClientNamesMeetTheBoundOfAllClients) {
  ServerProcess srv;
  Client local = srv.client();
  ASSERT_EQ(local.post_json("/api/access-password", Json{{"password", PASSWORD}}).json()["ok"], true);

  Client phone = srv.client();
  phone.defaults = {{"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-Proto", "https"}};
  Response ok = phone.post_json("/api/login", Json{{"password", PASSWORD}});
  ASSERT_EQ(ok.json()["ok"], true) << ok.body;
  EXPECT_NE(ok.header("set-cookie").find("; HttpOnly; SameSite=Lax; Secure"), std::string::npos)
      << ok.header("set-cookie");

  // Guesses under a new name each (both headers a client names itself by), several at once.
  std::vector<std::string> answers(WINDOW_FAILS);
  std::atomic<int> next{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 6; ++t)
    guessers.emplace_back([&] {
      for (int i; (i = next++) < WINDOW_FAILS;) {
        Client c = srv.client();
        const char* header = i % 2 ? "X-Forwarded-For" : "Cf-Connecting-Ip";
        Response r = c.post_json("/api/login", Json{{"password", "guess " + std::to_string(i)}},
                                 {{header, "198.51.100." + std::to_string(i)}});
        answers[i] = r.json().value("error", r.body);
      }
    });
  for (auto& t : guessers) t.join();
  for (int i = 0; i < WINDOW_FAILS; ++i) EXPECT_EQ(answers[i], WRONG) << i;

  // The window is full: another new name is refused, and so is the right password.
  for (const std::string pw : {"guess again", PASSWORD}) {
    Client c = srv.client();
    Response r = c.post_json("/api/login", Json{{"password", pw}}, {{"X-Forwarded-For", "203.0.113.77"}});
    Json answer = r.json();
    EXPECT_EQ(answer["ok"], false) << pw;
    std::string error = answer.value("error", "");
    ASSERT_EQ(error.rfind(TOO_MANY, 0), 0u) << pw << ": " << error;
    int wait = std::atoi(error.c_str() + std::strlen(TOO_MANY));
    EXPECT_GE(wait, 1) << error;
    EXPECT_LE(wait, WINDOW_SECONDS) << error;
    EXPECT_EQ(r.header("set-cookie"), "");
  }
  // A browser that logged in before keeps its access.
  EXPECT_EQ(phone.post("/api/model", R"({"model":"opus"})").json()["ok"], true);
}
