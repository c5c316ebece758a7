// A server that asks for a token, over its sockets: peers and files need it, and an address that keeps
// guessing gets its answers later and one at a time, while the right token is never kept waiting.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef";

class ServerToken : public ServerTest {
 protected:
  void Start(std::size_t failuresAllowed, std::chrono::milliseconds delay) {
    quendle::ServerSettings settings = PatientSettings();
    settings.accessToken = kToken;
    settings.tokenFailuresAllowed = failuresAllowed;
    settings.tokenFailureDelay = delay;
    Restart(settings);
  }
  HttpResult Get(const std::string& token) {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return HttpRequest(port(), "GET", "/", headers);
  }
};

TEST_F(ServerToken, PeersNeedTheTokenInAHeaderTheCookieOrTheUrl) {
  Start(100, 1000ms);
  int status = 0;
  EXPECT_FALSE(WsClient::Connect(port(), {}, &status));
  EXPECT_EQ(status, 401);
  ConnectOptions wrong;
  wrong.headers["Authorization"] = "Bearer " + kToken.substr(1) + "x";
  EXPECT_FALSE(WsClient::Connect(port(), wrong, &status));
  EXPECT_EQ(status, 401);

  std::vector<ConnectOptions> right(3);
  right[0].headers["Authorization"] = "Bearer " + kToken;
  right[1].headers["Cookie"] = "quendle-token-" + std::to_string(port()) + "=" + kToken;
  right[2].target = "/ws?token=" + kToken;
  for (const ConnectOptions& options : right) {
    auto peer = WsClient::Connect(port(), options, &status);
    ASSERT_TRUE(peer) << status;
    EXPECT_EQ(peer->ReadJson().value("kind", ""), "snapshot");
  }
  // No static folder: a file asked for with the token is simply not there.
  EXPECT_EQ(Get("").status, 401);
  EXPECT_EQ(Get(kToken).status, 404);
}

TEST_F(ServerToken, RepeatedGuessesAreAnsweredLateAndOneAtATimeButTheRightTokenIsNot) {
  Start(1, 1500ms);
  EXPECT_EQ(Get("wrong-guess-number-one").status, 401);
  // Two more guesses at once: one waits for its late answer, the other is closed unanswered.
  struct Outcome {
    int status;
    Clock::time_point sent, answered;
  };
  const auto guess = [this](const char* token) {
    const auto sent = Clock::now();
    const int status = Get(token).status;
    return Outcome{status, sent, Clock::now()};
  };
  auto a = std::async(std::launch::async, guess, "wrong-guess-number-two");
  auto b = std::async(std::launch::async, guess, "wrong-guess-number-three");
  // Once one of them is dropped, the other is the one waiting.
  while (a.wait_for(10ms) != std::future_status::ready && b.wait_for(10ms) != std::future_status::ready) {
  }
  const bool aFirst = a.wait_for(0ms) == std::future_status::ready;
  const Outcome dropped = aFirst ? a.get() : b.get();
  EXPECT_EQ(dropped.status, 0) << "a guess while another waits gets nothing";
  // The operator, from the same address, gets in meanwhile.
  EXPECT_EQ(Get(kToken).status, 404);
  ConnectOptions options;
  options.headers["Authorization"] = "Bearer " + kToken;
  EXPECT_TRUE(WsClient::Connect(port(), options));
  const auto operatorDone = Clock::now();
  const Outcome held = aFirst ? b.get() : a.get();
  EXPECT_EQ(held.status, 401);
  EXPECT_GE(held.answered - held.sent, 1500ms);
  EXPECT_LT(operatorDone, held.answered) << "the right token waited for a guess's answer";
}

}  // namespace
}  // namespace quendle::testing
