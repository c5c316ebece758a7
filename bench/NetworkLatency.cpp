// Latency of a peer's write through the real table server, over loopback. A WebSocket peer sets
// "enabled?", and we time (a) until the host's enabled setter runs, (b) until the refreshed panel is back
// at the writer, (c) until the last of the other peers has the write; against the floors of any such
// exchange on this machine: a raw TCP echo of a message of the same size, and a raw TCP fan-out to as
// many readers.
//
// This executable is the host: it defines the driver-station functions (the plug-in binds to them),
// stamps the time in the enabled setter, and runs the table server on 127.0.0.1 on the default instance.
// Every peer is a blocking Beast WebSocket client (WsPeer.h): the writer on the benchmark's thread, each other peer
// on a thread of its own, which stamps the time as soon as its read returns a message.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

using bench_host::IdleGap;
using bench_host::kDeadlineNs;
using bench_host::NowNs;
using bench_host::ReportPercentiles;
using bench_host::WaitUntil;
using bench_host::WsPeer;
using bench_host::enabledAt;
using bench_host::enabledCalls;
using bench_host::enabledValue;

const char* const kEnabled = "/sim/DS_CONTROL/mode/enabled?";

// Room for the largest run (the writer and 100 others) while the previous run's peers are still closing.
constexpr std::size_t kMaxPeers = 512;
constexpr int kIterations = 3000;

struct Host : bench_host::ServedPlugin {
  Host() : ServedPlugin(kMaxPeers) {}
};

// Started by the first benchmark that needs it (benchmarks run on the main thread); stopped by main.
Host* host = nullptr;

Host& TheHost() {
  if (!host) host = new Host;
  return *host;
}

// Every write of the process flips "enabled?", so that every sample changes the robot's state.
uint64_t lastWriteId = 0;

std::string SetMessage(bool value, uint64_t id) {
  return json{{"kind", "set"}, {"name", kEnabled}, {"value", value}, {"id", id}}.dump();
}

// Where a peer is in one sample: the broadcast of the write comes first, then the writer's ack (the
// writer only), then the refreshed panel, which may come in more than one update when the periodic flush
// takes part of it.
enum class Stage { kWrite, kAck, kPanel, kDone };

// What the plug-in writes back into a panel entry after "enabled?" is set to `enabled` (the mode stays
// teleop); nothing for an entry that is not part of the refresh.
std::optional<bool> PanelValue(std::string_view name, bool enabled) {
  if (name == kEnabled) return enabled;
  if (name == "/sim/DS_CONTROL/mode/teleop?") return true;
  if (name == "/sim/DS_CONTROL/mode/auto?" || name == "/sim/DS_CONTROL/mode/test?") return false;
  return std::nullopt;
}

// Checks one message of the sample that wrote `value` with `id` and advances `stage`; returns what was
// wrong, or nothing.
std::string Advance(const json& m, bool value, uint64_t id, bool writer, Stage& stage) {
  try {
    const std::string kind = m.at("kind").get<std::string>();
    if (stage == Stage::kAck) {
      if (kind == "ack" && m.at("id").get<uint64_t>() == id) {
        stage = Stage::kPanel;
        return {};
      }
    } else if (stage == Stage::kWrite && kind == "update") {
      const json& entries = m.at("entries");
      if (entries.size() == 1 && entries[0].at("name") == kEnabled && entries[0].at("type") == "boolean" &&
          entries[0].at("value") == value) {
        stage = writer ? Stage::kAck : Stage::kPanel;
        return {};
      }
    } else if (stage == Stage::kPanel && kind == "update") {
      bool right = !m.at("entries").empty();
      bool settled = false;
      for (const json& e : m.at("entries")) {
        const std::string name = e.at("name").get<std::string>();
        const std::optional<bool> expected = PanelValue(name, value);
        right = right && expected && e.at("type") == "boolean" && e.at("value") == *expected;
        settled = settled || name == kEnabled;
      }
      if (right) {
        if (settled) stage = Stage::kDone;
        return {};
      }
    }
  } catch (const json::exception&) {
  }
  return "unexpected message after setting \"enabled?\" to " + std::string(value ? "true" : "false") + ": " + m.dump();
}

// Advance over every message of one WebSocket message (a batch's in order); what was wrong, or nothing.
std::string AdvanceAll(const std::string& text, bool value, uint64_t id, bool writer, Stage& stage) {
  const std::vector<json> messages = bench_host::MessagesOf(text);
  if (messages.empty()) return "not a server message: " + text;
  for (const json& m : messages) {
    if (std::string why = Advance(m, value, id, writer, stage); !why.empty()) return why;
  }
  return {};
}

// Connects a peer (bench_host::WsPeer) and checks that its snapshot has "enabled?"; returns what failed, or
// nothing.
std::string Connect(WsPeer& peer, uint16_t port) {
  std::vector<json> entries;
  if (std::string why = peer.Connect(port, &entries); !why.empty()) return why;
  for (const json& e : entries) {
    if (e.is_object() && e.value("name", json()) == kEnabled) return {};
  }
  return "the snapshot has no \"enabled?\"";
}

struct Times {
  int64_t setterNs = 0;     // (a) until the host's enabled setter ran
  int64_t panelNs = 0;      // (b) until the refreshed panel was back at the writer
  int64_t firstPeerNs = 0;  // until the first of the other peers had the write
  int64_t lastPeerNs = 0;   // (c) until the last of them had it
  int64_t lastPanelNs = 0;  // until the last of them had the refreshed panel
};

// The fixture of one run: `count` connected peers, peer 0 the writer; it takes the samples.
class Peers {
 public:
  Peers(uint16_t port, std::size_t count);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  std::string error();
  // The benchmark's thread: one write of "enabled?" and everything it brings back; false (see error())
  // if anything was wrong or missing.
  bool Sample(Times& times);

 private:
  // What one of the other peers has read, written by its thread, read by the benchmark's.
  struct alignas(64) Slot {
    std::atomic<int64_t> wroteAt{0};  // when it read the write of the sample it has last settled
    std::atomic<uint64_t> settled{0};  // the last sample whose refreshed panel it has read
    std::atomic<int64_t> settledAt{0};
  };

  void Listen(std::size_t index);
  bool Fail(std::string why);

  net::io_context ioc_;  // never run: every operation here is a blocking one
  std::vector<std::unique_ptr<WsPeer>> clients_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> sample_{0};  // the id of the write being measured
  std::atomic<int64_t> deadline_{0};  // when the sample's answers are missing; 0 between samples
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};

  std::mutex errorMutex_;
  std::string error_;  // the first failure; guarded by errorMutex_

  // Cuts every connection once a deadline passes, so that a missing answer ends the writer's read.
  std::mutex watchMutex_;  // guards nothing but the wait of the watchdog
  std::condition_variable watchWake_;
  std::thread watchdog_;
  std::vector<std::thread> listeners_;
};

Peers::Peers(uint16_t port, std::size_t count) : slots_(new Slot[count]) {
  for (std::size_t i = 0; i < count; ++i) {
    clients_.push_back(std::make_unique<WsPeer>(ioc_));
    if (std::string why = Connect(*clients_.back(), port); !why.empty()) {
      Fail(why);
      return;
    }
  }
  for (std::size_t i = 1; i < count; ++i) listeners_.emplace_back([this, i] { Listen(i); });
  watchdog_ = std::thread([this] {
    std::unique_lock lock(watchMutex_);
    // Checks four times a second, not once per sample: a wake-up per sample would be measured.
    while (!watchWake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_.load(); })) {
      const int64_t deadline = deadline_.load();
      if (deadline != 0 && NowNs() > deadline) {
        Fail("an answer of the server is missing after " + std::to_string(kDeadlineNs / 1'000'000'000) + " s");
        for (auto& client : clients_) client->Cut();
        return;
      }
    }
  });
}

Peers::~Peers() {
  {
    std::lock_guard lock(watchMutex_);
    stopping_ = true;
  }
  watchWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& client : clients_) client->Cut();
  for (auto& listener : listeners_) listener.join();
}

std::string Peers::error() {
  std::lock_guard lock(errorMutex_);
  return error_;
}

bool Peers::Fail(std::string why) {
  std::lock_guard lock(errorMutex_);
  if (error_.empty()) error_ = std::move(why);
  failed_ = true;
  return false;
}

void Peers::Listen(std::size_t index) {
  WsPeer& client = *clients_[index];
  Slot& slot = slots_[index];
  uint64_t current = 0;
  Stage stage = Stage::kDone;
  for (;;) {
    std::string text;
    int64_t at = 0;
    if (std::string why = client.Read(text, &at); !why.empty()) {
      if (!stopping_) Fail("peer " + std::to_string(index) + " " + why);
      return;
    }
    const uint64_t id = sample_.load();
    if (id != current) {
      current = id;
      stage = Stage::kWrite;
    }
    const Stage before = stage;
    if (std::string why = AdvanceAll(text, id & 1, id, false, stage); !why.empty()) {
      Fail("peer " + std::to_string(index) + ": " + why);
      continue;
    }
    if (before == Stage::kWrite) slot.wroteAt.store(at);
    if (stage == Stage::kDone) {
      slot.settledAt.store(at);
      slot.settled.store(id);
    }
  }
}

bool Peers::Sample(Times& times) {
  if (failed_) return false;
  IdleGap();
  const uint64_t id = ++lastWriteId;
  const bool value = id & 1;
  const std::string message = SetMessage(value, id);
  sample_.store(id);
  const uint64_t calls = enabledCalls.load();
  WsPeer& writer = *clients_[0];
  deadline_.store(NowNs() + kDeadlineNs);
  const int64_t t0 = NowNs();
  if (std::string why = writer.Write(message); !why.empty()) return Fail("the writer " + why);
  Stage stage = Stage::kWrite;
  int64_t panelAt = 0;
  while (stage != Stage::kDone) {
    std::string text;
    int64_t at = 0;
    if (std::string why = writer.Read(text, &at); !why.empty()) return Fail("the writer " + why);
    if (std::string why = AdvanceAll(text, value, id, true, stage); !why.empty()) return Fail("the writer: " + why);
    panelAt = at;
  }
  if (!WaitUntil([&] { return enabledCalls.load() != calls; })) return Fail("the host's enabled setter never ran");
  if (enabledValue.load() != int(value)) {
    return Fail("the host's enabled setter got " + std::to_string(enabledValue.load()) + ", not " + std::to_string(value));
  }
  int64_t first = INT64_MAX, last = t0, lastPanel = t0;
  for (std::size_t i = 1; i < clients_.size(); ++i) {
    if (!WaitUntil([&] { return slots_[i].settled.load() == id || failed_; }) || failed_) {
      return Fail("peer " + std::to_string(i) + " did not get the write and its refreshed panel");
    }
    first = std::min(first, slots_[i].wroteAt.load());
    last = std::max(last, slots_[i].wroteAt.load());
    lastPanel = std::max(lastPanel, slots_[i].settledAt.load());
  }
  deadline_.store(0);
  if (failed_) return false;
  times.setterNs = enabledAt.load() - t0;
  times.panelNs = panelAt - t0;
  times.firstPeerNs = clients_.size() > 1 ? first - t0 : 0;
  times.lastPeerNs = last - t0;
  times.lastPanelNs = lastPanel - t0;
  return true;
}

enum class Measure { kSetter, kPanel, kLastPeer };

void RunPeers(benchmark::State& state, std::size_t peers, Measure measure) {
  Host& h = TheHost();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  Peers fixture(h.server->port(), peers);
  if (std::string why = fixture.error(); !why.empty()) return state.SkipWithError(why.c_str());
  std::vector<double> samples, spreads, panels;
  for (auto _ : state) {
    Times times;
    if (!fixture.Sample(times)) {
      state.SkipWithError(fixture.error().c_str());
      break;
    }
    const int64_t ns = measure == Measure::kSetter  ? times.setterNs
                       : measure == Measure::kPanel ? times.panelNs
                                                    : times.lastPeerNs;
    const double us = double(ns) / 1000.0;
    samples.push_back(us);
    spreads.push_back(double(times.lastPeerNs - times.firstPeerNs) / 1000.0);
    panels.push_back(double(times.lastPanelNs) / 1000.0);
    state.SetIterationTime(us / 1e6);
  }
  ReportPercentiles(state, samples);
  // How long the server takes to reach every other peer once it has reached the first, and until every
  // other peer has the refreshed panel too.
  if (measure == Measure::kLastPeer) {
    ReportPercentiles(state, spreads, "spread_");
    ReportPercentiles(state, panels, "panel_");
  }
}

// The floor: a message of the size of the writer's set goes over loopback TCP to a thread blocked in
// its read, which echoes it back to the sender, blocked in its read too. The round trip is the floor the
// targets refer to; the one-way figure (sent until the echo thread's read returned) is reported beside it.
void BM_TcpEchoFloor(benchmark::State& state) {
  const std::string message = SetMessage(true, 1000);
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::atomic<int64_t> arrivedAt{0};
  std::atomic<uint64_t> arrivals{0};
  std::thread echo([&] {
    beast::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    std::string buffer(message.size(), '\0');
    while (!ec) {
      net::read(socket, net::buffer(buffer), ec);
      arrivedAt.store(NowNs());
      arrivals.fetch_add(1);
      if (!ec) net::write(socket, net::buffer(buffer), ec);
    }
  });
  tcp::socket client(ioc);
  beast::error_code ec;
  client.connect(acceptor.local_endpoint(), ec);
  if (!ec) client.set_option(tcp::no_delay(true), ec);
  std::vector<double> roundTrips, oneWay;
  std::string reply(message.size(), '\0');
  for (auto _ : state) {
    if (ec) {
      state.SkipWithError(("the echo's connection: " + ec.message()).c_str());
      break;
    }
    IdleGap();
    const uint64_t before = arrivals.load();
    const int64_t t0 = NowNs();
    net::write(client, net::buffer(message), ec);
    if (!ec) net::read(client, net::buffer(reply), ec);
    const int64_t t1 = NowNs();
    if (ec) {
      state.SkipWithError(("the echo's connection: " + ec.message()).c_str());
      break;
    }
    if (reply != message || arrivals.load() != before + 1) {
      state.SkipWithError("the echo is not the message sent");
      break;
    }
    const double us = double(t1 - t0) / 1000.0;
    roundTrips.push_back(us);
    oneWay.push_back(double(arrivedAt.load() - t0) / 1000.0);
    state.SetIterationTime(us / 1e6);
  }
  client.shutdown(tcp::socket::shutdown_both, ec);
  client.close(ec);
  echo.join();
  ReportPercentiles(state, roundTrips);
  ReportPercentiles(state, oneWay, "oneway_");
  state.counters["bytes"] = double(message.size());
}

// The floor of (c): `senders` threads write a message of the size of a write's broadcast to `receivers`
// loopback TCP connections, each thread to its share in turn, each connection read by a thread of its
// own blocked in its read; until the last of them has it. With one sender, what any server with one
// network thread pays for the fan-out on this machine; with more, what sending from several threads
// would save (the benchmark's thread is one of them and wakes the others, as a server posting the sends
// to a pool of threads would).
void BM_TcpFanOutFloor(benchmark::State& state) {
  const std::string message =
      json{{"kind", "update"}, {"entries", {{{"name", kEnabled}, {"type", "boolean"}, {"value", true}}}}}.dump();
  const std::size_t count = state.range(0);
  const std::size_t senderCount = state.range(1);
  struct alignas(64) Receiver {
    std::atomic<uint64_t> arrivals{0};
    std::atomic<int64_t> at{0};
    std::atomic<bool> right{true};
  };
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> outs;
  std::vector<tcp::socket> ins;
  beast::error_code ec;
  for (std::size_t i = 0; i < count && !ec; ++i) {
    outs.emplace_back(ioc);
    outs.back().connect(acceptor.local_endpoint(), ec);
    if (!ec) outs.back().set_option(tcp::no_delay(true), ec);
    if (!ec) ins.push_back(acceptor.accept(ec));
  }
  if (ec) return state.SkipWithError(("cannot connect the fan-out's sockets: " + ec.message()).c_str());

  std::unique_ptr<Receiver[]> receivers(new Receiver[count]);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::string buffer(message.size(), '\0');
      for (;;) {
        beast::error_code readEc;
        net::read(ins[i], net::buffer(buffer), readEc);
        if (readEc) return;
        receivers[i].at.store(NowNs());
        if (buffer != message) receivers[i].right.store(false);
        receivers[i].arrivals.fetch_add(1);
      }
    });
  }
  // Sender `first` writes to every `senderCount`th connection from `first` on; false on a failed write.
  auto sendShare = [&](std::size_t first) {
    bool sent = true;
    for (std::size_t i = first; i < count; i += senderCount) {
      beast::error_code writeEc;
      net::write(outs[i], net::buffer(message), writeEc);
      sent = sent && !writeEc;
    }
    return sent;
  };
  std::atomic<uint64_t> go{0};  // one more per sample; the helpers sleep on it between samples
  std::atomic<bool> stop{false};
  std::atomic<bool> sendFailed{false};
  std::vector<std::thread> helpers;
  for (std::size_t j = 1; j < senderCount; ++j) {
    helpers.emplace_back([&, j] {
      for (uint64_t seen = 0;; ++seen) {
        go.wait(seen);
        if (stop) return;
        if (!sendShare(j)) sendFailed = true;
      }
    });
  }

  std::vector<double> samples;
  for (auto _ : state) {
    IdleGap();
    const uint64_t sample = receivers[0].arrivals.load() + 1;
    const int64_t t0 = NowNs();
    go.fetch_add(1);
    go.notify_all();
    if (!sendShare(0)) sendFailed = true;
    int64_t last = t0;
    bool right = true;
    for (std::size_t i = 0; i < count && right && !sendFailed; ++i) {
      right = WaitUntil([&] { return receivers[i].arrivals.load() == sample; }) && receivers[i].right.load();
      last = std::max(last, receivers[i].at.load());
    }
    if (sendFailed) {
      state.SkipWithError("the fan-out cannot send");
      break;
    }
    if (!right) {
      state.SkipWithError("a receiver of the fan-out got nothing or something else");
      break;
    }
    const double us = double(last - t0) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  stop = true;
  go.fetch_add(1);
  go.notify_all();
  for (std::thread& helper : helpers) helper.join();
  for (tcp::socket& out : outs) out.shutdown(tcp::socket::shutdown_both, ec);
  for (std::thread& thread : threads) thread.join();
  ReportPercentiles(state, samples);
  state.counters["bytes"] = double(message.size());
}

// (a) With `peers` peers connected, the writer included.
void BM_SetToEnabledSetter(benchmark::State& state) { RunPeers(state, state.range(0), Measure::kSetter); }
// (b) With `peers` peers connected, the writer included.
void BM_SetToPanelAtWriter(benchmark::State& state) { RunPeers(state, state.range(0), Measure::kPanel); }
// (c) With the writer and `others` more peers connected: the last of the others.
void BM_SetToLastOtherPeer(benchmark::State& state) { RunPeers(state, state.range(0) + 1, Measure::kLastPeer); }

BENCHMARK(BM_TcpEchoFloor)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpFanOutFloor)
    ->ArgNames({"receivers", "senders"})->Args({1, 1})->Args({16, 1})->Args({100, 1})->Args({100, 4})
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetToEnabledSetter)
    ->ArgName("peers")->Arg(1)->Arg(16)->Arg(100)
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetToPanelAtWriter)
    ->ArgName("peers")->Arg(1)->Arg(16)->Arg(100)
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetToLastOtherPeer)
    ->ArgName("others")->Arg(1)->Arg(16)->Arg(100)
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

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
