// How long the robot stays enabled once its console's link dies: from the moment the console closes,
// drops its socket, or freezes (stops reading, so that it answers no ping), until the host's enabled
// setter is called with 0 by the server's console-loss write. Against, in the same run, the floor of
// that write: the console itself setting "enabled?" to false, until the setter runs with 0.
//
// This executable is the host: it defines the driver-station functions (the plug-in binds to them),
// stamps the time in the enabled setter, and runs the real table server on 127.0.0.1 on the default
// instance, its loss action set as orvex-sim sets it. The console is a Beast WebSocket client whose reads
// run on a thread of its own, so that it answers pings until it is made to go.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "Messages.h"
#include "Samples.h"
#include "TimedHost.h"
#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

using bench_host::kDeadlineNs;
using bench_host::NowNs;
using bench_host::WaitUntil;
using bench_host::enabledAt;
using bench_host::enabledCalls;
using bench_host::enabledValue;

const char* const kEnabled = "/sim/DS_CONTROL/mode/enabled?";
std::string SetEnabled(bool value) { return json{{"kind", "set"}, {"name", kEnabled}, {"value", value}}.dump(); }

// Waits until the enabled setter has run since `calls` with `value`; false if the deadline passed first.
// Polls every 200 µs: the setter stamps its own time, so the poll's granularity does not enter the figure,
// and a wait of a second leaves the cores to the server.
bool WaitForSetter(uint64_t calls, int value, int64_t deadlineNs) {
  return WaitUntil([&] { return enabledCalls.load() != calls && enabledValue.load() == value; }, deadlineNs,
                   std::chrono::microseconds(200));
}

// The plug-in, loaded and started once, on the default instance; what failed, or empty.
const std::string& PluginError() {
  static const std::string error = bench_host::StartPlugin(DSQX_PLUGIN_PATH);
  return error;
}

// A peer, connected, its hello acknowledged (as a console, or as a viewer for the floor, whose end must
// not disable the robot once more) and the robot enabled by it; then its reads run on its own thread
// until it goes.
class Console {
 public:
  Console(uint16_t port, bool console) {
    try {
      beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
      ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      ws_.text(true);
      ws_.write(net::buffer(json{{"kind", "hello"}, {"role", console ? "console" : "viewer"}, {"id", 1}}.dump()));
      // The snapshot, maybe updates, then the ack.
      for (bool acked = false; !acked;) {
        buffer_.clear();
        ws_.read(buffer_);
        for (const json& message : bench_host::MessagesOf(beast::buffers_to_string(buffer_.data()))) {
          acked = acked || message == json{{"kind", "ack"}, {"id", 1}};
        }
      }
      const uint64_t calls = enabledCalls.load();
      ws_.write(net::buffer(SetEnabled(true)));
      alive_ = true;
      ReadMore();
      thread_ = std::thread([this] { ioc_.run(); });
      if (!WaitForSetter(calls, 1, kDeadlineNs)) error_ = "the console's write did not enable the robot";
    } catch (const std::exception& e) {
      error_ = std::string("the console cannot connect: ") + e.what();
    }
  }

  ~Console() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  const std::string& error() const { return error_; }
  bool alive() const { return alive_.load(); }

  // Each returns when the console went: the moment its link died.
  int64_t Close() {
    return OnItsThread([this] { ws_.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  }
  int64_t Drop() {
    return OnItsThread([this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }
  int64_t Freeze() {
    const int64_t at = NowNs();
    ioc_.stop();
    thread_.join();
    return at;
  }
  // Not a loss: the floor, the console's own write.
  int64_t Disable() {
    return OnItsThread([this] {
      auto text = std::make_shared<std::string>(SetEnabled(false));
      ws_.async_write(net::buffer(*text), [text](beast::error_code, std::size_t) {});
    });
  }

 private:
  void ReadMore() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      buffer_.clear();
      if (ec) {
        alive_ = false;
        return;
      }
      ReadMore();
    });
  }

  // Runs `act` on the console's thread and returns when it started.
  template <typename Act>
  int64_t OnItsThread(Act act) {
    std::atomic<int64_t> at{0};
    net::post(ioc_, [&] {
      at.store(NowNs());
      act();
    });
    while (at.load() == 0) std::this_thread::yield();
    return at.load();
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buffer_;
  std::atomic<bool> alive_{false};
  std::thread thread_;
  std::string error_;
};

enum How { kClose, kDrop, kFreeze, kOwnWrite };

// One server per run, with the idle timeout of the run and orvex-sim's loss action.
void RunLoss(benchmark::State& state, How how) {
  if (!PluginError().empty()) return state.SkipWithError(PluginError().c_str());
  const auto idle = std::chrono::milliseconds(state.range(0));
  quendle::ServerSettings settings;
  settings.peerIdleTimeout = idle;
  settings.onConsoleLoss = {{kEnabled, quendle::Value::MakeBoolean(false)}};
  const quendle::QuendleInstance instance = quendle::QuendleInstance::GetDefault();
  std::unique_ptr<quendle::Server> server = quendle::Server::Start(instance, settings);
  std::mt19937 random(7);
  std::vector<double> samplesMs;
  for (auto _ : state) {
    Console console(server->port(), how != kOwnWrite);
    if (!console.error().empty()) {
      state.SkipWithError(console.error().c_str());
      break;
    }
    // A frozen console stops at any point of the server's ping cycle: the last thing it answered may be
    // a ping or its own write.
    if (how == kFreeze) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, idle.count())(random)));
      if (!console.alive()) {
        state.SkipWithError("the console was dropped while it answered pings");
        break;
      }
    }
    const uint64_t calls = enabledCalls.load();
    const int64_t t0 = how == kClose  ? console.Close()
                       : how == kDrop ? console.Drop()
                       : how == kFreeze ? console.Freeze()
                                        : console.Disable();
    if (!WaitForSetter(calls, 0, idle.count() * 1'000'000 + kDeadlineNs)) {
      state.SkipWithError("the host's enabled setter was not called with 0");
      break;
    }
    const double ms = double(enabledAt.load() - t0) / 1e6;
    samplesMs.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  server->Stop();
  if (samplesMs.empty()) return;
  std::sort(samplesMs.begin(), samplesMs.end());
  const double p50 = samplesMs[samplesMs.size() / 2];
  const double max = samplesMs.back();
  state.counters["p50_ms"] = p50;
  state.counters["max_ms"] = max;
  state.counters["timeout_ms"] = double(idle.count());
  state.counters["max_to_timeout"] = max / double(idle.count());
}

void BM_ConsoleOwnWriteFloor(benchmark::State& state) { RunLoss(state, kOwnWrite); }
void BM_ConsoleClosesToDisabled(benchmark::State& state) { RunLoss(state, kClose); }
void BM_ConsoleDropsToDisabled(benchmark::State& state) { RunLoss(state, kDrop); }
void BM_ConsoleFreezesToDisabled(benchmark::State& state) { RunLoss(state, kFreeze); }

BENCHMARK(BM_ConsoleOwnWriteFloor)->ArgName("idle_ms")->Arg(1000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleClosesToDisabled)->ArgName("idle_ms")->Arg(1000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleDropsToDisabled)->ArgName("idle_ms")->Arg(1000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleFreezesToDisabled)
    ->ArgName("idle_ms")->Arg(250)->Arg(1000)
    ->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

// As the host does on shutdown: each run stopped its server; then the instance's threads.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quendle::QuendleInstance::GetDefault().Stop();
  return 0;
}
