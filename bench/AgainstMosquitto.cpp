// Our table server and Debian's mosquitto side by side, in one run, against the raw TCP relay floor
// (a publisher -> one relay thread -> N sockets). Every figure takes its samples in rounds, one sample of
// each side in turn (ours, mosquitto, the floor), so that a slow moment of the machine falls on all three.
//
// Ours: the real quendle::Server in this process, with the plug-in loaded (this executable is the host it
// binds to, as in NetworkLatency.cpp). Mosquitto: started here as a child process on a free loopback port
// with a minimal configuration written to a temporary file; QoS 0 unless said. The client shape is the
// same on every side: a thread per subscriber blocked in its read (Beast sync WebSocket clients for ours,
// libmosquitto clients each in mosquitto_loop_forever on a thread of its own, plain blocking sockets for
// the floor), each stamping the time as soon as the message is read, and the same bytes on the wire: the
// update our subscribers get is the payload of mosquitto's publish and the floor's message.
//
// Our peers read a batch ({"kind":"batch","messages":[...]}) as the messages it holds, in order.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#ifdef DSQX_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif

#include "Messages.h"
#include "Samples.h"
#include "ServedPlugin.h"
#include "TimedHost.h"
#include "quendle/Quendle.h"
#include "quendle/Server.h"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

using bench_host::IdleGap;
using bench_host::kDeadlineNs;
using bench_host::NowNs;
using bench_host::WaitUntil;

const char* const kEnabled = "/sim/DS_CONTROL/mode/enabled?";
const char* const kValueName = "/bench/value";
const char* const kTopic = "bench/value";
// Values of the written double: seven digits, so that every message of a figure has the same size.
constexpr uint64_t kValueBase = 1'000'000;

// The update every subscriber reads for the write of `value`: ours sends it, mosquitto carries it as the
// payload of its publish, the floor relays it.
std::string UpdateText(uint64_t value) {
  return json{{"kind", "update"},
              {"entries", {{{"name", kValueName}, {"type", "double"}, {"value", double(kValueBase + value)}}}}}
      .dump();
}

// The number after "value": in `text`, or nothing.
std::optional<uint64_t> ValueIn(std::string_view text) {
  const std::size_t at = text.find("\"value\":");
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  const char* first = text.data() + at + 8;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || v < kValueBase) return std::nullopt;
  return v - kValueBase;
}

// Calls `each` with every message of `text` in order (bench_host::MessagesOf); false if it held none.
template <typename Each>
bool ForEachMessage(const std::string& text, Each each) {
  std::vector<json> messages = bench_host::MessagesOf(text);
  for (const json& m : messages) each(m);
  return !messages.empty();
}

// How many of the server messages in `text` (one, or a batch) are of this kind. The writers count acks
// this way instead of parsing every message, as a broker's client reads a PUBACK's four bytes: what the
// figure measures is the server, not a JSON parser in the benchmark. The server's own text carries
// "kind" once per message and nowhere inside a value here (names and doubles only).
int CountKind(std::string_view text, std::string_view kind) {
  const std::string needle = "\"kind\":\"" + std::string(kind) + "\"";
  int count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The value of `name` in the update `m`, if it has that entry.
const json* EntryValue(const json& m, std::string_view name) {
  if (m.value("kind", json()) != "update" || !m.contains("entries")) return nullptr;
  for (const json& e : m["entries"]) {
    if (e.is_object() && e.value("name", json()) == name && e.contains("value")) return &e["value"];
  }
  return nullptr;
}

// What one subscriber has read, written by its thread, read by the benchmark's.
struct alignas(64) Slot {
  std::atomic<uint64_t> sample{0};  // the last sample it has (for the panel: has settled)
  std::atomic<int64_t> at{0};       // when its read of it returned
  std::atomic<int> hits{0};         // messages of the current sample so far (the panel: write and panel)
  uint64_t counting = 0;            // the sample `hits` counts; its thread's own
};

std::string failure;  // the first failure of the run; the benchmark's thread only
std::mutex failMutex;  // guards failure

void Fail(const std::string& why) {
  std::lock_guard lock(failMutex);
  if (failure.empty()) failure = why;
}

bool Failed() {
  std::lock_guard lock(failMutex);
  return !failure.empty();
}

double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// A side of a fan-out figure: a writer and `count` subscribers.
class FanOut {
 public:
  virtual ~FanOut() = default;
  // The benchmark's thread: one write of sample `n` (from 1 up); the first and last subscriber's time,
  // in ns after the send. False if anything was wrong or missing (see Fail).
  virtual bool Sample(uint64_t n, int64_t& first, int64_t& last) = 0;

 protected:
  // Waits for every slot to have sample `n`; their first and last time after `t0`.
  bool Gather(const Slot* slots, std::size_t count, uint64_t n, int64_t t0, int64_t& first, int64_t& last,
              const char* side) {
    first = INT64_MAX;
    last = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!WaitUntil([&] { return slots[i].sample.load() == n || Failed(); }) || Failed()) {
        Fail(std::string(side) + ": subscriber " + std::to_string(i) + " did not get write " + std::to_string(n));
        return false;
      }
      first = std::min(first, slots[i].at.load() - t0);
      last = std::max(last, slots[i].at.load() - t0);
    }
    return true;
  }
};

// ---- ours

constexpr std::size_t kOurMaxPeers = 700;

struct Host : bench_host::ServedPlugin {
  Host() : ServedPlugin(kOurMaxPeers) {}
};

// A blocking WebSocket client of our server.
struct WsClient {
  explicit WsClient(net::io_context& ioc) : ws(ioc) {}

  // Any thread: ends a blocking read on another (a shutdown(2) of the descriptor it never changes).
  void Cut() { ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR); }

  // Connects and reads until the last piece of the snapshot; what failed, or nothing.
  std::string Connect(uint16_t port) {
    beast::error_code ec;
    tcp::socket& socket = ws.next_layer();
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) return "cannot connect a peer to our server on port " + std::to_string(port) + ": " + ec.message();
    ws.text(true);
    bool snapshot = false;
    while (!snapshot) {
      std::string text;
      if (std::string why = Read(text); !why.empty()) return why;
      const bool parsed = ForEachMessage(text, [&](const json& m) {
        snapshot = snapshot || (m.value("kind", json()) == "snapshot" && !m.value("more", false));
      });
      if (!parsed) return "our server sent what is not a JSON object: " + text;
    }
    return {};
  }

  std::string Read(std::string& text) {
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return "a peer of ours lost its connection: " + ec.message();
    text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    return {};
  }

  std::string Write(const std::string& text) {
    beast::error_code ec;
    ws.write(net::buffer(text), ec);
    return ec ? "a peer of ours cannot send: " + ec.message() : std::string();
  }

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

std::string SetText(std::string_view name, const json& value, uint64_t id) {
  return json{{"kind", "set"}, {"name", name}, {"value", value}, {"id", id}}.dump();
}

// Ours: a writer and `count` subscribers, each on a thread of its own. With `panel`, the write is
// "enabled?" and the writer's time is until the refreshed panel is back (the subscribers settle once they
// have both the write and the panel); otherwise the write is a double.
class OurFanOut : public FanOut {
 public:
  OurFanOut(Host& host, std::size_t count, bool panel)
      : writer_(ioc_), slots_(new Slot[count]), count_(count), panel_(panel) {
    const uint16_t port = host.server->port();
    if (std::string why = writer_.Connect(port); !why.empty()) {
      Fail(why);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      subscribers_.push_back(std::make_unique<WsClient>(ioc_));
      if (std::string why = subscribers_.back()->Connect(port); !why.empty()) {
        Fail(why);
        return;
      }
    }
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { Listen(i); });
  }

  ~OurFanOut() override {
    stopping_ = true;
    for (auto& s : subscribers_) s->Cut();
    for (auto& t : threads_) t.join();
  }

  bool Sample(uint64_t n, int64_t& first, int64_t& last) override {
    if (panel_) return false;
    sample_.store(n);
    const std::string message = SetText(kValueName, double(kValueBase + n), ++lastId_);
    const int64_t t0 = NowNs();
    if (std::string why = writer_.Write(message); !why.empty()) return Fail(why), false;
    if (!Gather(slots_.get(), count_, n, t0, first, last, "ours")) return false;
    return DrainWriter(lastId_);
  }

  // The writer sets "enabled?" to the parity of `n`; until its refreshed panel is back, in ns.
  bool PanelSample(uint64_t n, int64_t& atWriter) {
    const bool value = n & 1;
    sample_.store(n);
    const uint64_t calls = bench_host::enabledCalls.load();
    const uint64_t id = ++lastId_;
    const std::string message = SetText(kEnabled, value, id);
    const int64_t t0 = NowNs();
    if (std::string why = writer_.Write(message); !why.empty()) return Fail(why), false;
    // The update of the write, the ack, then the panel: the next update that carries "enabled?".
    int seen = 0;
    bool acked = false;
    while (seen < 2 || !acked) {
      std::string text;
      if (std::string why = writer_.Read(text); !why.empty()) return Fail(why), false;
      const int64_t at = NowNs();
      ForEachMessage(text, [&](const json& m) {
        if (m.value("kind", json()) == "ack" && m.value("id", uint64_t(0)) == id) acked = true;
        const json* v = EntryValue(m, kEnabled);
        if (v && *v == value && ++seen == 2) atWriter = at - t0;
      });
    }
    if (!WaitUntil([&] { return bench_host::enabledCalls.load() != calls; })) {
      return Fail("the host's enabled setter never ran"), false;
    }
    int64_t first = 0, last = 0;
    return Gather(slots_.get(), count_, n, t0, first, last, "ours (panel)");
  }

 private:
  // Reads the writer's own messages until the ack of `id`.
  bool DrainWriter(uint64_t id) {
    bool acked = false;
    while (!acked) {
      std::string text;
      if (std::string why = writer_.Read(text); !why.empty()) return Fail(why), false;
      ForEachMessage(text, [&](const json& m) {
        acked = acked || (m.value("kind", json()) == "ack" && m.value("id", uint64_t(0)) == id);
      });
    }
    return true;
  }

  void Listen(std::size_t index) {
    WsClient& client = *subscribers_[index];
    Slot& slot = slots_[index];
    for (;;) {
      beast::error_code ec;
      client.ws.read(client.buffer, ec);
      const int64_t at = NowNs();
      if (ec) {
        if (!stopping_) Fail("ours: subscriber " + std::to_string(index) + " lost its connection: " + ec.message());
        return;
      }
      const std::string text = beast::buffers_to_string(client.buffer.data());
      client.buffer.clear();
      const uint64_t n = sample_.load();
      if (slot.counting != n) {
        slot.counting = n;
        slot.hits = 0;
      }
      ForEachMessage(text, [&](const json& m) {
        if (panel_) {
          const json* v = EntryValue(m, kEnabled);
          if (v && *v == bool(n & 1) && ++slot.hits == 2) {
            slot.at.store(at);
            slot.sample.store(n);
          }
        } else if (const json* v = EntryValue(m, kValueName); v && v->is_number() &&
                                                               v->get<double>() == double(kValueBase + n)) {
          slot.at.store(at);
          slot.sample.store(n);
        }
      });
    }
  }

  net::io_context ioc_;  // never run: every operation here is a blocking one
  WsClient writer_;
  std::vector<std::unique_ptr<WsClient>> subscribers_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  bool panel_;
  uint64_t lastId_ = 0;
  std::atomic<uint64_t> sample_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// ---- the floor

// A connected pair of loopback TCP sockets, Nagle off on both.
bool SocketPair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  fds[0] = ok ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && fds[0] >= 0 && ::connect(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  fds[1] = ok ? ::accept(listener, nullptr, nullptr) : -1;
  ok = ok && fds[1] >= 0;
  if (listener >= 0) ::close(listener);
  const int one = 1;
  for (int i = 0; i < 2 && ok; ++i) ok = ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  return ok;
}

bool ReadExactly(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, to, size);
    if (got <= 0) return false;
    to += got;
    size -= std::size_t(got);
  }
  return true;
}

bool WriteAll(int fd, const char* from, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, from, size);
    if (put < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (put <= 0) return false;
    from += put;
    size -= std::size_t(put);
  }
  return true;
}

// The floor: the publisher writes to the relay's socket; one relay thread, blocked in its read, writes
// the message to each of `count` sockets in turn; each is read by a thread of its own.
class RelayFanOut : public FanOut {
 public:
  explicit RelayFanOut(std::size_t count) : slots_(new Slot[count]), count_(count), size_(UpdateText(0).size()) {
    if (!SocketPair(in_)) {
      Fail("the floor cannot open loopback sockets");
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      int pair[2];
      if (!SocketPair(pair)) {
        Fail("the floor cannot open loopback sockets");
        return;
      }
      outs_.push_back(pair[0]);
      ins_.push_back(pair[1]);
    }
    relay_ = std::thread([this] {
      std::string buffer(size_, '\0');
      while (ReadExactly(in_[1], buffer.data(), size_)) {
        for (int out : outs_) WriteAll(out, buffer.data(), size_);
      }
    });
    for (std::size_t i = 0; i < count; ++i) {
      readers_.emplace_back([this, i] {
        std::string buffer(size_, '\0');
        while (ReadExactly(ins_[i], buffer.data(), size_)) {
          const int64_t at = NowNs();
          if (const auto v = ValueIn(buffer)) {
            slots_[i].at.store(at);
            slots_[i].sample.store(*v);
          }
        }
      });
    }
  }

  ~RelayFanOut() override {
    if (in_[0] >= 0) ::shutdown(in_[0], SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    for (int out : outs_) ::shutdown(out, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int fd : outs_) ::close(fd);
    for (int fd : ins_) ::close(fd);
    for (int fd : in_) if (fd >= 0) ::close(fd);
  }

  bool Sample(uint64_t n, int64_t& first, int64_t& last) override {
    const std::string message = UpdateText(n);
    const int64_t t0 = NowNs();
    if (!WriteAll(in_[0], message.data(), message.size())) return Fail("the floor cannot send"), false;
    return Gather(slots_.get(), count_, n, t0, first, last, "the floor");
  }

 private:
  int in_[2] = {-1, -1};
  std::vector<int> outs_, ins_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  std::size_t size_;
  std::thread relay_;
  std::vector<std::thread> readers_;
};

// ---- mosquitto

// A free port of 127.0.0.1 (bound, read back and closed: the broker binds it right after).
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool Connectable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The broker's process while it runs, for the signal handler: an interrupted run stops it too.
volatile sig_atomic_t brokerPid = 0;

void StopBrokerAndExit(int) {
  if (brokerPid > 0) ::kill(brokerPid, SIGTERM);
  ::_exit(1);
}

// The mosquitto broker, a child process on a free port of 127.0.0.1 with a configuration of its own.
class Broker {
 public:
  explicit Broker(const std::string& executable) {
    port_ = FreePort();
    char dir[] = "/tmp/dsqx-mosquitto-XXXXXX";
    if (!::mkdtemp(dir)) {
      error_ = "cannot make a temporary folder for mosquitto's configuration";
      return;
    }
    dir_ = dir;
    const std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n"
                        << "max_queued_messages 100000\nset_tcp_nodelay true\n";
    std::string c = "-c";
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), c.data(), const_cast<char*>(conf.c_str()), nullptr};
    if (::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      error_ = "cannot start " + executable;
      std::filesystem::remove_all(dir_);
      return;
    }
    brokerPid = pid_;
    if (!WaitUntil([&] { return Connectable(port_); }, kDeadlineNs, std::chrono::milliseconds(20))) {
      error_ = executable + " does not listen on 127.0.0.1:" + std::to_string(port_) + " within 10 s";
    }
    // Read once at the start: nothing is left behind, even if this process is killed.
    std::filesystem::remove_all(dir_);
  }
  ~Broker() {
    brokerPid = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  std::string dir_;
  std::string error_;
};

#ifdef DSQX_HAVE_MOSQUITTO

// A libmosquitto client, connected (CONNACK read) with Nagle off; null with Fail() on an error.
struct MqttClient {
  struct mosquitto* mosq = nullptr;
  std::atomic<int> acked{0};      // PUBACKs read (QoS 1)
  std::atomic<bool> ready{false};  // CONNACK (and SUBACK when subscribing) read
  std::function<void(const mosquitto_message*)> onMessage;
  std::string topic;  // what it subscribes to once connected; empty: nothing

  ~MqttClient() {
    if (mosq) mosquitto_destroy(mosq);
  }

  bool Open(uint16_t port, const char* subscribe, const char* subscribeAll = nullptr) {
    topic = subscribe ? subscribe : subscribeAll ? subscribeAll : "";
    mosq = mosquitto_new(nullptr, true, this);
    if (!mosq) return Fail("mosquitto_new failed"), false;
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, 65535);
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* self, int) { static_cast<MqttClient*>(self)->acked++; });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      if (auto& f = static_cast<MqttClient*>(self)->onMessage) f(m);
    });
    if (!topic.empty()) {
      mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* self, int) {
        mosquitto_subscribe(m, nullptr, static_cast<MqttClient*>(self)->topic.c_str(), 0);
      });
      mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
        static_cast<MqttClient*>(self)->ready = true;
      });
    } else {
      mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int) { static_cast<MqttClient*>(self)->ready = true; });
    }
    // Keepalive long past any run: no PINGREQ in a sample.
    if (mosquitto_connect(mosq, "127.0.0.1", port, 3600) != MOSQ_ERR_SUCCESS) {
      return Fail("cannot connect a client to mosquitto on port " + std::to_string(port)), false;
    }
    const int64_t until = NowNs() + kDeadlineNs;
    while (!ready) {
      if (NowNs() > until || mosquitto_loop(mosq, 100, 1) != MOSQ_ERR_SUCCESS) {
        return Fail("mosquitto does not answer a client's CONNECT or SUBSCRIBE"), false;
      }
    }
    return true;
  }
};

// Mosquitto, QoS 0: the publisher (writing from the benchmark's thread) and `count` subscribers, each in
// mosquitto_loop_forever on a thread of its own.
class MqttFanOut : public FanOut {
 public:
  MqttFanOut(uint16_t port, std::size_t count) : slots_(new Slot[count]), count_(count) {
    if (!publisher_.Open(port, nullptr)) return;
    for (std::size_t i = 0; i < count; ++i) {
      subscribers_.push_back(std::make_unique<MqttClient>());
      MqttClient& c = *subscribers_.back();
      c.onMessage = [this, i](const mosquitto_message* m) {
        const int64_t at = NowNs();
        if (const auto v = ValueIn(std::string_view(static_cast<const char*>(m->payload), std::size_t(m->payloadlen)))) {
          slots_[i].at.store(at);
          slots_[i].sample.store(*v);
        }
      };
      if (!c.Open(port, kTopic)) return;
      mosquitto_threaded_set(c.mosq, true);
    }
    for (auto& s : subscribers_) threads_.emplace_back([m = s->mosq] { mosquitto_loop_forever(m, -1, 1); });
  }

  ~MqttFanOut() override {
    for (auto& s : subscribers_) {
      if (s->mosq) {
        mosquitto_disconnect(s->mosq);
        ::shutdown(mosquitto_socket(s->mosq), SHUT_RDWR);
      }
    }
    for (auto& t : threads_) t.join();
  }

  bool Sample(uint64_t n, int64_t& first, int64_t& last) override {
    const std::string message = UpdateText(n);
    const int64_t t0 = NowNs();
    if (mosquitto_publish(publisher_.mosq, nullptr, kTopic, int(message.size()), message.data(), 0, false) !=
        MOSQ_ERR_SUCCESS) {
      return Fail("mosquitto's publisher cannot send"), false;
    }
    return Gather(slots_.get(), count_, n, t0, first, last, "mosquitto");
  }

 private:
  MqttClient publisher_;
  std::vector<std::unique_ptr<MqttClient>> subscribers_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  std::vector<std::thread> threads_;
};

#endif  // DSQX_HAVE_MOSQUITTO

// ---- sets per second

// A side of the throughput figure: `writers` writers, each keeping `window` writes in flight until it has
// `perWriter` acknowledged; returns the writes acknowledged per second, or a negative number on a failure.
using Throughput = std::function<double(std::size_t writers, int window, int perWriter)>;

// Runs `writer(i)` on a thread per writer; the writes per second of all of them.
double RunWriters(std::size_t writers, int perWriter, const std::function<bool(std::size_t)>& writer) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const int64_t t0 = NowNs();
  for (std::size_t i = 0; i < writers; ++i) threads.emplace_back([&, i] { ok = writer(i) && ok; });
  for (auto& t : threads) t.join();
  const int64_t t1 = NowNs();
  return ok ? double(writers) * perWriter * 1e9 / double(t1 - t0) : -1;
}

// Ours: each writer a WebSocket peer sending "set" of its own double with an id, counting the acks of its
// ids (every writer also gets every writer's update: our server sends each write to every peer).
class OurWriters {
 public:
  OurWriters(Host& host, std::size_t writers) {
    for (std::size_t i = 0; i < writers; ++i) {
      clients_.push_back(std::make_unique<WsClient>(ioc_));
      if (std::string why = clients_.back()->Connect(host.server->port()); !why.empty()) {
        Fail(why);
        return;
      }
    }
  }

  double Run(int window, int perWriter) {
    return RunWriters(clients_.size(), perWriter, [&](std::size_t i) {
      WsClient& c = *clients_[i];
      const std::string name = "/bench/writer" + std::to_string(i);
      uint64_t& value = values_[i % values_.size()];
      const uint64_t firstId = nextId_[i % nextId_.size()];
      uint64_t sent = 0, acked = 0;
      auto send = [&] {
        ++sent;
        return c.Write(SetText(name, double(++value), firstId + sent));
      };
      while (sent < uint64_t(window) && sent < uint64_t(perWriter)) {
        if (std::string why = send(); !why.empty()) return Fail(why), false;
      }
      while (acked < uint64_t(perWriter)) {
        std::string text;
        if (std::string why = c.Read(text); !why.empty()) return Fail(why), false;
        int newAcks = CountKind(text, "ack");
        if (CountKind(text, "error") > 0) Fail("ours refused a write: " + text.substr(0, 200));
        acked += newAcks;
        while (newAcks-- > 0 && sent < uint64_t(perWriter)) {
          if (std::string why = send(); !why.empty()) return Fail(why), false;
        }
      }
      nextId_[i % nextId_.size()] = firstId + sent;
      return !Failed();
    });
  }

 private:
  net::io_context ioc_;
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::array<uint64_t, 64> values_{};
  std::array<uint64_t, 64> nextId_{};
};

// The floor: each writer sends the bytes of a set to one relay thread, which answers each with the bytes
// of an ack.
class RelayWriters {
 public:
  explicit RelayWriters(std::size_t writers) : set_(SetText("/bench/writer0", double(kValueBase), 1)),
                                               ack_(json{{"kind", "ack"}, {"id", 1}}.dump()) {
    for (std::size_t i = 0; i < writers; ++i) {
      int pair[2];
      if (!SocketPair(pair)) {
        Fail("the floor cannot open loopback sockets");
        return;
      }
      writers_.push_back(pair[0]);
      relayed_.push_back(pair[1]);
      ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    }
    relay_ = std::thread([this] { Relay(); });
  }
  ~RelayWriters() {
    for (int fd : writers_) ::shutdown(fd, SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    for (int fd : writers_) ::close(fd);
    for (int fd : relayed_) ::close(fd);
  }

  double Run(int window, int perWriter) {
    return RunWriters(writers_.size(), perWriter, [&](std::size_t i) {
      std::string ack(ack_.size(), '\0');
      int sent = 0;
      for (; sent < window && sent < perWriter; ++sent) {
        if (!WriteAll(writers_[i], set_.data(), set_.size())) return false;
      }
      for (int acked = 0; acked < perWriter; ++acked) {
        if (!ReadExactly(writers_[i], ack.data(), ack.size())) return false;
        if (sent < perWriter && !WriteAll(writers_[i], set_.data(), set_.size())) return false;
        sent += sent < perWriter;
      }
      return true;
    });
  }

 private:
  void Relay() {
    std::vector<pollfd> fds;
    for (int fd : relayed_) fds.push_back({fd, POLLIN, 0});
    std::vector<std::size_t> partial(fds.size(), 0);
    std::vector<char> buffer(64 * 1024);
    std::size_t open = fds.size();
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          fds[i].fd = -1;
          --open;
          continue;
        }
        partial[i] += std::size_t(got);
        for (; partial[i] >= set_.size(); partial[i] -= set_.size()) WriteAll(relayed_[i], ack_.data(), ack_.size());
      }
    }
  }

  std::string set_, ack_;
  std::vector<int> writers_, relayed_;
  std::thread relay_;
};

#ifdef DSQX_HAVE_MOSQUITTO
// Mosquitto: each writer a client publishing QoS 1 to a topic of its own, the same bytes as our update,
// with the same window of messages in flight, counting PUBACKs; each runs its own loop on its thread.
class MqttWriters {
 public:
  // With `hearAll`, each writer also subscribes to every writer's topic, as each of our peers gets every
  // write: the broker then sends what ours sends.
  MqttWriters(uint16_t port, std::size_t writers, bool hearAll) {
    for (std::size_t i = 0; i < writers; ++i) {
      clients_.push_back(std::make_unique<MqttClient>());
      if (!clients_.back()->Open(port, nullptr, hearAll ? "bench/#" : nullptr)) return;
    }
  }

  double Run(int window, int perWriter) {
    const std::string payload = UpdateText(0);
    return RunWriters(clients_.size(), perWriter, [&](std::size_t i) {
      MqttClient& c = *clients_[i];
      const std::string topic = "bench/writer" + std::to_string(i);
      const int base = c.acked.load();
      int sent = 0;
      while (c.acked.load() - base < perWriter) {
        while (sent < perWriter && sent - (c.acked.load() - base) < window) {
          if (mosquitto_publish(c.mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, false) !=
              MOSQ_ERR_SUCCESS) {
            return Fail("mosquitto's writer cannot publish"), false;
          }
          ++sent;
        }
        if (mosquitto_loop(c.mosq, 1000, 1) != MOSQ_ERR_SUCCESS) return Fail("mosquitto's writer lost its connection"), false;
      }
      return true;
    });
  }

 private:
  std::vector<std::unique_ptr<MqttClient>> clients_;
};
#endif

// ---- the figures

struct Percentiles {
  double p50 = 0, p90 = 0;
};

Percentiles Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
  return {at(0.5), at(0.9)};
}

std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

// One line of a figure: ours, mosquitto's and the floor's p50 and p90 (0: not measured), and the ratios.
struct Row {
  std::string figure;
  Percentiles ours, mosquitto, floor;
  double targetVsMosquitto = 0;  // ours / mosquitto at p50 must be at most this (0: no target)
  bool higherIsBetter = false;   // for rates: ours / mosquitto must be at least the target
};

std::vector<Row> rows;

void Print(const Row& r, const char* unit) {
  std::printf("%-40s %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %6s %6s | %6s %6s   (%s)\n", r.figure.c_str(), r.ours.p50,
              r.ours.p90, r.mosquitto.p50, r.mosquitto.p90, r.floor.p50, r.floor.p90, Ratio(r.ours.p50, r.mosquitto.p50).c_str(),
              Ratio(r.ours.p90, r.mosquitto.p90).c_str(), Ratio(r.ours.p50, r.floor.p50).c_str(),
              Ratio(r.ours.p90, r.floor.p90).c_str(), unit);
  std::fflush(stdout);
}

void Header(const char* title) {
  std::printf("\n%s (load %.2f)\n%-40s %9s %9s | %9s %9s | %9s %9s | %13s | %13s\n", title, LoadAverage(), "figure",
              "ours p50", "p90", "mosq p50", "p90", "floor p50", "p90", "ours/mosq", "ours/floor");
}

struct Options {
  int samples = 1000;        // samples of each side per fan-out figure
  int rounds = 7;            // rounds of the throughput figure
  int window = 16;           // writes in flight per writer
  int perWriter = 16000;     // writes of a round, shared among the writers
  std::string mosquitto = "/usr/sbin/mosquitto";
  bool noMosquitto = false;
};

// The fan-out figure with `count` subscribers: the first and the last subscriber's time.
bool FanOutFigure(Host& host, Broker* broker, std::size_t count, const Options& o) {
  // Mosquitto's clients first: libmosquitto's loop select(2)s, which takes no descriptor past 1023.
  std::unique_ptr<FanOut> mosquitto;
#ifdef DSQX_HAVE_MOSQUITTO
  if (broker) mosquitto = std::make_unique<MqttFanOut>(broker->port(), count);
#else
  (void)broker;
#endif
  OurFanOut ours(host, count, false);
  RelayFanOut floor(count);
  if (Failed()) return false;
  std::vector<double> first[3], last[3];
  FanOut* sides[3] = {&ours, mosquitto.get(), &floor};
  static uint64_t n = 0;
  for (int s = 0; s < o.samples; ++s) {
    for (int side = 0; side < 3; ++side) {
      if (!sides[side]) continue;
      IdleGap();
      int64_t f = 0, l = 0;
      if (!sides[side]->Sample(++n, f, l)) return false;
      first[side].push_back(double(f) / 1000.0);
      last[side].push_back(double(l) / 1000.0);
    }
  }
  const std::string peers = std::to_string(count);
  rows.push_back({"first subscriber, " + peers + " subscribers", Of(first[0]), Of(first[1]), Of(first[2]),
                  count <= 100 ? 1.1 : 0.0});
  Print(rows.back(), "us");
  if (count > 1) {
    rows.push_back({"last subscriber, " + peers + " subscribers", Of(last[0]), Of(last[1]), Of(last[2]),
                    count >= 100 ? 0.6 : count >= 16 ? 1.0 : 0.0});
    Print(rows.back(), "us");
  }
  return true;
}

// Ours: the refreshed panel back at the writer after an "enabled?" write, `peers` peers in all; against
// mosquitto's and the floor's last subscriber of `peers`.
bool PanelFigure(Host& host, Broker* broker, std::size_t peers, const Options& o) {
  std::unique_ptr<FanOut> mosquitto;
#ifdef DSQX_HAVE_MOSQUITTO
  if (broker) mosquitto = std::make_unique<MqttFanOut>(broker->port(), peers);
#else
  (void)broker;
#endif
  OurFanOut ours(host, peers - 1, true);
  RelayFanOut floor(peers);
  if (Failed()) return false;
  std::vector<double> panel, last[2];
  static uint64_t n = 1'000'000;
  for (int s = 0; s < o.samples; ++s) {
    IdleGap();
    int64_t at = 0, f = 0, l = 0;
    if (!ours.PanelSample(++n, at)) return false;
    panel.push_back(double(at) / 1000.0);
    if (mosquitto) {
      IdleGap();
      if (!mosquitto->Sample(++n, f, l)) return false;
      last[0].push_back(double(l) / 1000.0);
    }
    IdleGap();
    if (!floor.Sample(++n, f, l)) return false;
    last[1].push_back(double(l) / 1000.0);
  }
  rows.push_back({"panel at writer, " + std::to_string(peers) + " peers (vs last sub.)", Of(panel), Of(last[0]),
                  Of(last[1]), 1.0});
  Print(rows.back(), "us");
  return true;
}

// Writes acknowledged per second from `writers` writers; p50 is the median round, "p90" the round that 90%
// of the rounds reach (the slow end of the rates).
bool ThroughputFigure(Host& host, Broker* broker, std::size_t writers, const Options& o) {
  OurWriters ours(host, writers);
  RelayWriters floor(writers);
#ifdef DSQX_HAVE_MOSQUITTO
  std::unique_ptr<MqttWriters> mosquitto, hearing;
  if (broker) mosquitto = std::make_unique<MqttWriters>(broker->port(), writers, false);
  if (broker && writers > 1) hearing = std::make_unique<MqttWriters>(broker->port(), writers, true);
#else
  (void)broker;
#endif
  if (Failed()) return false;
  const int perWriter = std::max(o.window, o.perWriter / int(writers));
  std::vector<double> rate[3], heard;
  for (int r = 0; r < o.rounds; ++r) {
    rate[0].push_back(ours.Run(o.window, perWriter));
#ifdef DSQX_HAVE_MOSQUITTO
    if (mosquitto) rate[1].push_back(mosquitto->Run(o.window, perWriter));
    if (hearing) heard.push_back(hearing->Run(o.window, perWriter));
    if (!heard.empty() && heard.back() < 0) return Fail("a writer failed"), false;
#endif
    rate[2].push_back(floor.Run(o.window, perWriter));
    for (auto& side : rate) {
      if (!side.empty() && side.back() < 0) return Fail("a writer failed"), false;
    }
  }
  auto slowEnd = [](std::vector<double> v) {
    Percentiles p = Of(v);
    if (!v.empty()) {
      std::sort(v.begin(), v.end());
      p.p90 = v[std::size_t(0.1 * double(v.size()))];
    }
    return p;
  };
  rows.push_back({"sets/s, " + std::to_string(writers) + " writer(s), window " + std::to_string(o.window),
                  slowEnd(rate[0]), slowEnd(rate[1]), slowEnd(rate[2]), writers == 1 ? 1.5 : 3.0, true});
  Print(rows.back(), "writes/s");
  if (!heard.empty()) {
    rows.push_back({"sets/s, " + std::to_string(writers) + " writers, mosq. writers hear all", slowEnd(rate[0]),
                    slowEnd(heard), slowEnd(rate[2]), 0.0, true});
    Print(rows.back(), "writes/s");
  }
  return true;
}

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::size_t> fanOuts{1, 16, 100, 256};
  CLI::App app("Our table server and mosquitto side by side, against the raw TCP relay floor");
  app.add_option("--samples", o.samples, "samples of each side per latency figure")->check(CLI::PositiveNumber);
  app.add_option("--rounds", o.rounds, "rounds of each throughput figure")->check(CLI::PositiveNumber);
  app.add_option("--window", o.window, "writes in flight per writer")->check(CLI::Range(1, 1000));
  app.add_option("--writes", o.perWriter, "writes per round, shared among the writers")->check(CLI::PositiveNumber);
  app.add_option("--subscribers", fanOuts, "subscriber counts of the fan-out figures")->check(CLI::Range(1, 600));
  app.add_option("--mosquitto", o.mosquitto, "the mosquitto executable");
  app.add_flag("--no-mosquitto", o.noMosquitto, "measure ours and the floor only");
  std::vector<std::string> figures{"fan-out", "panel", "writes"};
  app.add_option("--figures", figures, "the figures to measure (default all)")
      ->check(CLI::IsMember({"fan-out", "panel", "writes"}));
  CLI11_PARSE(app, argc, argv);

  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, StopBrokerAndExit);
  ::signal(SIGTERM, StopBrokerAndExit);
  std::unique_ptr<Broker> broker;
#ifdef DSQX_HAVE_MOSQUITTO
  if (!o.noMosquitto) {
    if (::access(o.mosquitto.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "dsqx_mosquitto_bench: %s is not there (install Debian's mosquitto, or give --mosquitto); "
                   "measuring ours and the floor only\n", o.mosquitto.c_str());
    } else {
      broker = std::make_unique<Broker>(o.mosquitto);
      if (!broker->error().empty()) {
        std::fprintf(stderr, "dsqx_mosquitto_bench: %s\n", broker->error().c_str());
        return 1;
      }
      mosquitto_lib_init();
    }
  }
#else
  std::fprintf(stderr, "dsqx_mosquitto_bench: built without libmosquitto (install libmosquitto-dev and configure "
               "again); measuring ours and the floor only\n");
#endif
  auto host = std::make_unique<Host>();
  if (!host->error.empty()) {
    std::fprintf(stderr, "dsqx_mosquitto_bench: the host cannot start: %s\n", host->error.c_str());
    return 1;
  }
  std::printf("%d samples of each side per latency figure, interleaved; %d rounds per throughput figure; load %.2f\n",
              o.samples, o.rounds, LoadAverage());
  bool ok = true;
  auto wanted = [&](const char* figure) { return std::find(figures.begin(), figures.end(), figure) != figures.end(); };
  if (wanted("fan-out")) {
    Header("Fan-out: a write until the first and the last subscriber has it, us");
    for (std::size_t count : fanOuts) ok = ok && FanOutFigure(*host, broker.get(), count, o);
  }
  if (ok && wanted("panel")) {
    Header("The refreshed panel back at the writer after an \"enabled?\" write, us");
    ok = PanelFigure(*host, broker.get(), 100, o);
  }
  if (ok && wanted("writes")) {
    Header("Writes acknowledged per second (p90 column: the slow end, 10th percentile of the rounds)");
    ok = ThroughputFigure(*host, broker.get(), 1, o) && ThroughputFigure(*host, broker.get(), 16, o);
  }
  if (!ok) {
    std::fprintf(stderr, "dsqx_mosquitto_bench: %s\n", failure.c_str());
    return 1;
  }
  std::printf("\nTargets (ours / mosquitto at p50), load %.2f:\n", LoadAverage());
  for (const Row& r : rows) {
    if (r.targetVsMosquitto == 0) continue;
    if (r.mosquitto.p50 <= 0) {
      std::printf("  %-44s not measured (no mosquitto)\n", r.figure.c_str());
      continue;
    }
    const double ratio = r.ours.p50 / r.mosquitto.p50;
    const bool met = r.higherIsBetter ? ratio >= r.targetVsMosquitto : ratio <= r.targetVsMosquitto;
    std::printf("  %-44s %.3f, target %s %.1f: %s\n", r.figure.c_str(), ratio, r.higherIsBetter ? ">=" : "<=",
                r.targetVsMosquitto, met ? "met" : "NOT met");
  }
  host.reset();
#ifdef DSQX_HAVE_MOSQUITTO
  if (broker) mosquitto_lib_cleanup();
#endif
  return 0;
}
