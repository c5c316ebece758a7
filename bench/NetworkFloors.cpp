// The floors of dsqx_net_bench: what any exchange over loopback TCP costs on this machine, without a
// WebSocket or a server: an echo of a message of the writer's set's size, and a fan-out to as many readers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <nlohmann/json.hpp>

#include "NetworkLatency.h"
#include "Samples.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

using bench_host::IdleGap;
using bench_host::NowNs;
using bench_host::ReportPercentiles;
using bench_host::WaitUntil;
using net_bench::kEnabled;
using net_bench::SetMessage;

constexpr int kIterations = 3000;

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

BENCHMARK(BM_TcpEchoFloor)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpFanOutFloor)
    ->ArgNames({"receivers", "senders"})->Args({1, 1})->Args({16, 1})->Args({100, 1})->Args({100, 4})
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
