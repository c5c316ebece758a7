// Latency of a joystick frame from a peer to the host, through the real table server over loopback: a
// WebSocket peer sets "/sim/joysticks/0/axes" (1, 6 or 12 axes, one double[]) and we time until the host's
// ORVEX_SetJoystickAxes runs. In the same run, sample by sample in turn, the same peer's write of
// "enabled?" until the enabled setter runs (the path both share: the server's parse and peer write, the
// dispatcher, a listener, a setter), and the floor: a message of the axes write's size over loopback TCP
// until a thread blocked in its read has it.
//
// This executable is the host: it defines the driver-station functions (the plug-in and the joystick
// extension bind to them), stamps the time in the enabled and the axes setters, and runs the table server
// on 127.0.0.1 on the default instance. The peer is a blocking Beast WebSocket client (WsPeer.h) on the
// benchmark's thread; after each sample it reads what the server sent back for it (the write's update, the ack, and
// for "enabled?" the refreshed panel), so that every sample starts with nothing in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <nlohmann/json.hpp>

#include "Messages.h"
#include "Samples.h"
#include "ServedPlugin.h"
#include "TimedHost.h"
#include "WsPeer.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

using bench_host::IdleGap;
using bench_host::NowNs;
using bench_host::ReportPercentiles;
using bench_host::WaitUntil;

const char* const kEnabled = "/sim/DS_CONTROL/mode/enabled?";
const char* const kAxes = "/sim/joysticks/0/axes";
// The `count` axes of sample `id`: each a different value, the first one the host's stamp checks.
std::vector<double> AxesOf(uint64_t id, int count) {
  std::vector<double> axes;
  const double x = double(id % 2000) / 1000.0 - 1.0;
  for (int i = 0; i < count; ++i) axes.push_back(i % 2 ? -x : x);
  return axes;
}

std::string AxesMessage(uint64_t id, int count) {
  return json{{"kind", "set"}, {"name", kAxes}, {"value", AxesOf(id, count)}, {"id", id}}.dump();
}

std::string EnabledMessage(bool value, uint64_t id) {
  return json{{"kind", "set"}, {"name", kEnabled}, {"value", value}, {"id", id}}.dump();
}

// Reads `writer`'s messages until the ack of `id`, then, if `panel`, until an update that holds
// "enabled?" (the plug-in's refreshed panel); an error refuses the sample. What failed, or nothing.
std::string ReadAnswers(bench_host::WsPeer& writer, uint64_t id, bool panel) {
  bool acked = false;
  while (!acked || panel) {
    std::string text;
    if (std::string why = writer.Read(text); !why.empty()) return "the writer " + why;
    for (const json& m : bench_host::MessagesOf(text)) {
      const std::string kind = m.value("kind", "");
      if (kind == "error") return "the server refused a write: " + m.dump();
      if (kind == "ack" && m.value("id", uint64_t{0}) == id) {
        acked = true;
      } else if (acked && kind == "update" && m.contains("entries")) {
        for (const json& e : m["entries"]) panel = panel && !(e.is_object() && e.value("name", "") == kEnabled);
      }
    }
  }
  return {};
}

// The floor: `size` bytes over loopback TCP to a thread blocked in its read, which stamps when its read
// returns.
class TcpFloor {
 public:
  explicit TcpFloor(std::size_t size) : acceptor_(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)), client_(ioc_) {
    reader_ = std::thread([this, size] {
      beast::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (!ec) socket.set_option(tcp::no_delay(true), ec);
      std::string buffer(size, '\0');
      while (!ec) {
        net::read(socket, net::buffer(buffer), ec);
        arrivedAt_.store(NowNs());
        arrivals_.fetch_add(1);
      }
    });
    beast::error_code ec;
    client_.connect(acceptor_.local_endpoint(), ec);
    if (!ec) client_.set_option(tcp::no_delay(true), ec);
    if (ec) error = "the floor's connection: " + ec.message();
  }
  ~TcpFloor() {
    beast::error_code ec;
    client_.shutdown(tcp::socket::shutdown_both, ec);
    client_.close(ec);
    reader_.join();
  }
  TcpFloor(const TcpFloor&) = delete;
  TcpFloor& operator=(const TcpFloor&) = delete;

  // One message; its one-way time in ns, or -1 (see error).
  int64_t Sample(const std::string& message) {
    const uint64_t before = arrivals_.load();
    const int64_t t0 = NowNs();
    beast::error_code ec;
    net::write(client_, net::buffer(message), ec);
    if (ec) {
      error = "the floor's connection: " + ec.message();
      return -1;
    }
    if (!WaitUntil([&] { return arrivals_.load() != before; })) {
      error = "the floor's reader never had the message";
      return -1;
    }
    return arrivedAt_.load() - t0;
  }

  std::string error;

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  std::atomic<int64_t> arrivedAt_{0};
  std::atomic<uint64_t> arrivals_{0};
  std::thread reader_;
};

struct Host : bench_host::ServedPlugin {
  Host() : ServedPlugin(4, DSQX_JOYSTICKS_PATH) {}
};

// The three kinds of a round, each in turn first: none always follows the same one.
enum Kind { kFloor, kEnabledWrite, kAxesWrite };

// Started by the first run (benchmarks run on the main thread), since each extension starts once;
// stopped by main.
Host* host = nullptr;

// With `axes` axes in a frame (6: a gamepad's two sticks and two triggers; 1 and 12, to tell what an
// element costs from what an array does).
void BM_JoystickFrameToSetter(benchmark::State& state) {
  const int count = int(state.range(0));
  if (!host) host = new Host;
  if (!host->error.empty()) return state.SkipWithError(host->error.c_str());
  net::io_context ioc;
  bench_host::WsPeer writer(ioc);
  if (std::string why = writer.Connect(host->server->port()); !why.empty()) return state.SkipWithError(why.c_str());
  // One message of the floor, of the size of an axes write, sent every time: the reader reads that size.
  const std::string floorMessage = AxesMessage(1001, count);
  TcpFloor floor(floorMessage.size());
  if (!floor.error.empty()) return state.SkipWithError(floor.error.c_str());

  std::vector<double> floorUs, enabledUs, axesUs;
  uint64_t id = 0;
  std::string failed;
  for (auto _ : state) {
    for (int k = 0; k < 3 && failed.empty(); ++k) {
      const Kind kind = Kind((k + id) % 3);
      IdleGap();
      ++id;
      if (kind == kFloor) {
        const int64_t ns = floor.Sample(floorMessage);
        if (ns < 0) failed = floor.error;
        floorUs.push_back(double(ns) / 1000.0);
        continue;
      }
      const bool axes = kind == kAxesWrite;
      const std::string message = axes ? AxesMessage(id, count) : EnabledMessage(id & 1, id);
      const uint64_t calls = axes ? bench_host::axesCalls.load() : bench_host::enabledCalls.load();
      const int64_t t0 = NowNs();
      if (std::string why = writer.Write(message); !why.empty()) {
        failed = "the writer " + why;
        break;
      }
      const bool called = WaitUntil([&] {
        return (axes ? bench_host::axesCalls.load() : bench_host::enabledCalls.load()) != calls;
      });
      const int64_t at = axes ? bench_host::axesAt.load() : bench_host::enabledAt.load();
      if (!called) {
        failed = axes ? "the host's axes setter never ran" : "the host's enabled setter never ran";
      } else if (axes && bench_host::axesFirst.load() != float(AxesOf(id, count)[0])) {
        failed = "the host's axes setter got another frame";
      } else if (!axes && bench_host::enabledValue.load() != int(id & 1)) {
        failed = "the host's enabled setter got another value";
      } else {
        failed = ReadAnswers(writer, id, !axes);
      }
      (axes ? axesUs : enabledUs).push_back(double(at - t0) / 1000.0);
      if (axes) state.SetIterationTime(double(at - t0) / 1e9);
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  ReportPercentiles(state, axesUs, "axes_");
  ReportPercentiles(state, enabledUs, "enabled_");
  ReportPercentiles(state, floorUs, "floor_");
  if (!axesUs.empty() && !enabledUs.empty() && !floorUs.empty()) {
    state.counters["axes_vs_enabled_p50"] = state.counters["axes_p50_us"] / state.counters["enabled_p50_us"];
    state.counters["axes_vs_enabled_p99"] = state.counters["axes_p99_us"] / state.counters["enabled_p99_us"];
    state.counters["axes_vs_floor_p50"] = state.counters["axes_p50_us"] / state.counters["floor_p50_us"];
    state.counters["enabled_vs_floor_p50"] = state.counters["enabled_p50_us"] / state.counters["floor_p50_us"];
  }
  state.counters["axes_bytes"] = double(floorMessage.size());
}

BENCHMARK(BM_JoystickFrameToSetter)
    ->ArgName("axes")->Arg(1)->Arg(6)->Arg(12)
    ->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

// As the host does on shutdown: the table server first, then the instance's threads.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete host;
  return 0;
}
