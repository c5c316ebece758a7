// Mosquitto: Debian's broker as a child process on a free loopback port with a configuration of its own,
// and libmosquitto clients (built only where libmosquitto is found: DSQX_HAVE_MOSQUITTO). QoS 0 for the
// fan-out, QoS 1 for the writes.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef DSQX_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif

#include "Common.h"

extern char** environ;

namespace bench_mosquitto {

// A free port of 127.0.0.1 (bound, read back and closed: the broker binds it right after).
inline uint16_t FreePort() {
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

inline bool Connectable(uint16_t port) {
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
inline volatile sig_atomic_t brokerPid = 0;

inline void StopBrokerAndExit(int) {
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

#endif  // DSQX_HAVE_MOSQUITTO

}  // namespace bench_mosquitto
