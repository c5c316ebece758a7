// A large table and peers that never read it: another peer's write until its update comes back while
// eight such peers connect, against the same with none connecting; and what one piece of a snapshot
// costs, the longest a snapshot holds up the other peers' traffic.
//
// The table: 1,500 entries of 60 KB strings, 90 MB, each a write a peer may make, written locally before
// the server starts (on an instance of its own, its size limit raised to hold them all). The server runs
// on 127.0.0.1 with no idle timeout, so that the peers that never read stay for the whole sample; they are
// blocking sockets with a 4 KiB receive buffer that send the upgrade request and read nothing. The writer
// is a blocking Beast WebSocket client that has read its own snapshot.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "../platform/quendle/src/server/Protocol.h"
#include "Messages.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1500;
constexpr std::size_t kValueBytes = 60000;
// How long a sample measures the writer's round trips after the peers have sent their upgrades: long
// enough to span the building of their first pieces and what the sockets take of the rest.
constexpr auto kSampleSpan = std::chrono::milliseconds(300);

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
  state.counters["writes"] = static_cast<double>(us.size());
}

// The table, its server and the writer, made once for every benchmark of the run.
struct Fixture {
  quendle::QuendleInstance instance;
  std::unique_ptr<quendle::Server> server;
  net::io_context ioc;
  websocket::stream<tcp::socket> writer{ioc};
  beast::flat_buffer buffer;
  uint64_t lastId = 0;
  std::string error;

  Fixture() {
    quendle::QuendleInstance::Settings settings;
    settings.flushPeriod = std::chrono::milliseconds(0);
    settings.maxTableBytes = std::size_t{256} << 20;
    instance = quendle::QuendleInstance::Create(settings);
    for (int i = 0; i < kEntries; ++i) {
      instance.GetEntry("/bench/big/" + std::to_string(10000 + i)).ForceSetString(std::string(kValueBytes, 'x'));
    }
    quendle::ServerSettings serverSettings;
    serverSettings.peerIdleTimeout = std::chrono::milliseconds(0);
    server = quendle::Server::Start(instance, serverSettings);
    beast::error_code ec;
    writer.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), server->port()), ec);
    if (!ec) writer.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) writer.handshake("127.0.0.1", "/ws", ec);
    // Its own snapshot, every piece.
    for (bool more = true; more && !ec;) {
      writer.read(buffer, ec);
      if (ec) break;
      const std::vector<json> messages = bench_host::MessagesOf(beast::buffers_to_string(buffer.data()));
      buffer.clear();
      more = false;
      for (const json& m : messages) {
        if (m.value("kind", "") == "snapshot") more = m.value("more", false);
      }
    }
    if (ec) error = "the writer cannot connect and read its snapshot: " + ec.message();
    writer.text(true);
  }

  // One write of the writer's marker, until its update is back; false (and `error`) on anything else.
  bool RoundTrip(Clock::duration& took) {
    const uint64_t id = ++lastId;
    const std::string set = json{{"kind", "set"}, {"name", "/bench/marker"}, {"value", id}, {"id", id}}.dump();
    beast::error_code ec;
    const auto start = Clock::now();
    writer.write(net::buffer(set), ec);
    // Until its update is back (the time taken), then its ack, which may come in the same batch, so
    // that the next round trip starts clean.
    for (bool back = false, acked = false; !acked;) {
      if (!ec) writer.read(buffer, ec);
      if (ec) {
        error = "the writer lost its connection: " + ec.message();
        return false;
      }
      const auto at = Clock::now();
      for (const json& m : bench_host::MessagesOf(beast::buffers_to_string(buffer.data()))) {
        if (!back && m.value("kind", "") == "update" && m["entries"][0]["name"] == "/bench/marker" &&
            m["entries"][0]["value"] == id) {
          took = at - start;
          back = true;
        }
        acked = acked || (back && m == json{{"kind", "ack"}, {"id", id}});
      }
      buffer.clear();
    }
    return true;
  }
};

Fixture* fixture = nullptr;

// A peer that never reads: connected, upgrade requested, nothing read. Closed when the sample ends.
int NeverReading(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_WriteToUpdateWhilePeersConnect(benchmark::State& state) {
  if (!fixture) fixture = new Fixture;
  if (!fixture->error.empty()) return state.SkipWithError(fixture->error.c_str());
  const int peers = static_cast<int>(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<int> never;
    for (int i = 0; i < peers; ++i) {
      const int fd = NeverReading(fixture->server->port());
      if (fd < 0) return state.SkipWithError("a peer that never reads cannot connect");
      never.push_back(fd);
    }
    const auto until = Clock::now() + kSampleSpan;
    Clock::duration sampleTime{};
    while (Clock::now() < until) {
      Clock::duration took;
      if (!fixture->RoundTrip(took)) return state.SkipWithError(fixture->error.c_str());
      us.push_back(Microseconds(took));
      sampleTime += took;
    }
    for (const int fd : never) ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(sampleTime).count());
  }
  Report(state, us);
}

// Reading one piece of the table and making its message: what a snapshot holds up at a time.
void BM_SnapshotPiece(benchmark::State& state) {
  if (!fixture) fixture = new Fixture;
  if (!fixture->error.empty()) return state.SkipWithError(fixture->error.c_str());
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  std::string after;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    quendle::EntryPiece piece = quendle::GetEntryPiece(fixture->instance, after, bytes);
    const std::string message = quendle::detail::SnapshotMessage(piece.entries, !piece.done);
    const auto took = Clock::now() - start;
    benchmark::DoNotOptimize(message.data());
    after = piece.done ? std::string() : std::move(piece.last);
    us.push_back(Microseconds(took));
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  Report(state, us);
}

BENCHMARK(BM_WriteToUpdateWhilePeersConnect)->ArgName("never_reading")->Arg(0)->Arg(8)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotPiece)->ArgName("bytes")->Arg(64 << 10)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (fixture) {
    fixture->server->Stop();
    fixture->instance.Stop();
  }
  return 0;
}
