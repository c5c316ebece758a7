// The host's hooks through real sockets: its HTTP routes answer from any thread, a route that never
// answers or throws still gets its connection an answer, an answer after Stop is dropped harmlessly; and
// onPeerEvent tells each peer's life in its order.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

namespace fs = std::filesystem;
using Reply = std::function<void(quendle::HttpRouteResponse)>;

class ServerHooks : public ServerTest {
 protected:
  void TearDown() override {
    ServerTest::TearDown();
    for (std::thread& t : threads_) t.join();
  }

  // The events told so far, once `count` have come (or the deadline passed).
  std::vector<quendle::PeerEvent> EventsOnce(std::size_t count) {
    std::unique_lock lock(mutex_);
    told_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; });
    return events_;
  }

  quendle::ServerSettings HookedSettings() {
    quendle::ServerSettings settings = PatientSettings();
    settings.onPeerEvent = [this](const quendle::PeerEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      told_.notify_all();
    };
    settings.routes.push_back({"/api/", [this](const std::string& target, Reply reply) { Route(target, std::move(reply)); }});
    return settings;
  }

  void Route(const std::string& target, Reply reply) {
    if (target == "/api/later?x=1") {
      threads_.emplace_back([reply = std::move(reply), target] { reply({200, "application/json", R"({"target":")" + target + "\"}", -1, {}}); });
    } else if (target == "/api/throws") {
      throw std::runtime_error("no such thing");
    } else if (target == "/api/file") {
      const int fd = ::open(file_.c_str(), O_RDONLY);
      reply({200, "text/csv", {}, fd, "x.csv"});
    } else if (target == "/api/held") {
      std::lock_guard lock(mutex_);
      held_ = std::move(reply);
      told_.notify_all();
    }  // anything else: the reply is dropped unanswered
  }

  std::mutex mutex_;  // guards events_ and held_
  std::condition_variable told_;
  std::vector<quendle::PeerEvent> events_;
  Reply held_;
  std::vector<std::thread> threads_;  // only the network thread that runs Route adds to it
  fs::path file_ = fs::temp_directory_path() / ("quendle-hooks-" + std::to_string(::getpid()) + ".csv");
};

TEST_F(ServerHooks, RoutesAnswerFromAnyThreadAndEveryRequestGetsAnAnswer) {
  std::ofstream(file_) << "a,b\r\n1,2\r\n";
  Restart(HookedSettings());
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/later?x=1", 200, R"({"target":"/api/later?x=1"})"},
      {"GET", "/api/dropped", 500, "the host gave no answer\n"},
      {"GET", "/api/throws", 500, "the host's answer failed: no such thing\n"},
      {"GET", "/api/file", 200, "a,b\r\n1,2\r\n"},
      {"HEAD", "/api/file", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResult answer = HttpRequest(port(), c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
  }
  HttpResult head = HttpRequest(port(), "HEAD", "/api/file");
  EXPECT_EQ(head.headers["content-length"], "10");
  EXPECT_EQ(head.headers["content-disposition"], "attachment; filename=\"x.csv\"");
  fs::remove(file_);
}

// An answer that comes once the server has stopped goes nowhere, and breaks nothing (the sanitizers
// watch this one).
TEST_F(ServerHooks, AnAnswerAfterStopIsDropped) {
  Restart(HookedSettings());
  auto asked = std::async(std::launch::async, [port = port()] { return HttpRequest(port, "GET", "/api/held"); });
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(told_.wait_for(lock, kDeadline, [&] { return static_cast<bool>(held_); }));
  }
  server->Stop();
  EXPECT_EQ(asked.get().status, 0) << "the stopping server answered a request its host had not";
  std::lock_guard lock(mutex_);
  held_({200, "text/plain", "late", -1, {}});
}

TEST_F(ServerHooks, PeerEventsTellEachPeersLifeInItsOrder) {
  quendle::ServerSettings settings = HookedSettings();
  settings.onConsoleLoss = {{"/t/enabled", quendle::Value::MakeBoolean(false)}};
  Restart(settings);
  auto console = Peer();
  ASSERT_TRUE(console);
  console->Send(R"({"kind":"hello","role":"console","id":1})");
  EXPECT_EQ(console->ReadJson().value("kind", ""), "ack");
  auto viewer = Peer();
  ASSERT_TRUE(viewer);
  console->Close();
  EventsOnce(5);
  server->Stop();  // the viewer is lost as the server stops

  const std::vector<quendle::PeerEvent> events = EventsOnce(6);
  ASSERT_EQ(events.size(), 6u);
  using Kind = quendle::PeerEvent::Kind;
  EXPECT_EQ(events[0].kind, Kind::kConnect);
  EXPECT_EQ(events[0].peer, 1u);
  EXPECT_TRUE(events[0].address.starts_with("127.0.0.1:")) << events[0].address;
  EXPECT_EQ(events[1].kind, Kind::kHello);
  EXPECT_EQ(events[1].role, "console");
  EXPECT_EQ(events[2].kind, Kind::kConnect);
  EXPECT_EQ(events[2].peer, 2u);
  // The console closes: it leaves, then the loss of the last console and its writes.
  EXPECT_EQ(events[3].kind, Kind::kLeave);
  EXPECT_EQ(events[3].peer, 1u);
  EXPECT_TRUE(events[3].detail.starts_with("closed it (1000")) << events[3].detail;
  EXPECT_EQ(events[4].kind, Kind::kConsoleLoss);
  EXPECT_EQ(events[4].detail, "/t/enabled=false");
  EXPECT_EQ(events[5].kind, Kind::kLost);
  EXPECT_EQ(events[5].peer, 2u);
  EXPECT_EQ(events[5].detail, "server stopping");
  EXPECT_STREQ(quendle::PeerEventName(events[4].kind), "console_loss");
}

}  // namespace
}  // namespace quendle::testing
