// Ours: the real quendle::Server in this process with the plug-in loaded (the executable is the host it
// binds to, as in NetworkLatency.cpp); every peer a blocking Beast WebSocket client (bench_host::WsPeer).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Common.h"
#include "ServedPlugin.h"
#include "WsPeer.h"

namespace bench_mosquitto {

constexpr std::size_t kOurMaxPeers = 700;

struct Host : bench_host::ServedPlugin {
  Host() : ServedPlugin(kOurMaxPeers) {}
};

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
      subscribers_.push_back(std::make_unique<bench_host::WsPeer>(ioc_));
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
    if (std::string why = writer_.Write(message); !why.empty()) return Fail("ours: the writer " + why), false;
    if (!Gather(slots_.get(), count_, n, t0, first, last, "ours")) return false;
    return DrainWriter(lastId_);
  }

  // The writer sets "enabled?" to the parity of `n`; until its refreshed panel is back, until the first of
  // the others has the write, and until the first of them has the plug-in's write-back, in ns.
  bool PanelSample(uint64_t n, int64_t& atWriter, int64_t& firstWrite, int64_t& firstWriteBack) {
    const bool value = n & 1;
    sample_.store(n);
    const uint64_t calls = bench_host::enabledCalls.load();
    const uint64_t id = ++lastId_;
    const std::string message = SetText(kEnabled, value, id);
    const int64_t t0 = NowNs();
    if (std::string why = writer_.Write(message); !why.empty()) return Fail("ours: the writer " + why), false;
    // The update of the write, the ack, then the panel: the next update that carries "enabled?".
    int seen = 0;
    bool acked = false;
    while (seen < 2 || !acked) {
      std::string text;
      if (std::string why = writer_.Read(text); !why.empty()) return Fail("ours: the writer " + why), false;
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
    int64_t last = 0;
    if (!Gather(slots_.get(), count_, n, t0, firstWriteBack, last, "ours (panel)")) return false;
    firstWrite = INT64_MAX;
    for (std::size_t i = 0; i < count_; ++i) firstWrite = std::min(firstWrite, slots_[i].wroteAt.load() - t0);
    return true;
  }

 private:
  // Reads the writer's own messages until the ack of `id`.
  bool DrainWriter(uint64_t id) {
    bool acked = false;
    while (!acked) {
      std::string text;
      if (std::string why = writer_.Read(text); !why.empty()) return Fail("ours: the writer " + why), false;
      ForEachMessage(text, [&](const json& m) {
        acked = acked || (m.value("kind", json()) == "ack" && m.value("id", uint64_t(0)) == id);
      });
    }
    return true;
  }

  void Listen(std::size_t index) {
    bench_host::WsPeer& client = *subscribers_[index];
    Slot& slot = slots_[index];
    for (;;) {
      std::string text;
      int64_t at = 0;
      if (std::string why = client.Read(text, &at); !why.empty()) {
        if (!stopping_) Fail("ours: subscriber " + std::to_string(index) + " " + why);
        return;
      }
      const uint64_t n = sample_.load();
      if (slot.counting != n) {
        slot.counting = n;
        slot.hits = 0;
      }
      ForEachMessage(text, [&](const json& m) {
        if (panel_) {
          const json* v = EntryValue(m, kEnabled);
          if (v && *v == bool(n & 1) && ++slot.hits <= 2) {
            if (slot.hits == 1) slot.wroteAt.store(at);
            if (slot.hits == 2) {
              slot.at.store(at);
              slot.sample.store(n);
            }
          }
        } else if (const json* v = EntryValue(m, kValueName); v && v->is_number() &&
                                                               v->get<double>() == double(kValueBase + n)) {
          slot.at.store(at);
          slot.sample.store(n);
        }
      });
    }
  }

  boost::asio::io_context ioc_;  // never run: every operation here is a blocking one
  bench_host::WsPeer writer_;
  std::vector<std::unique_ptr<bench_host::WsPeer>> subscribers_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  bool panel_;
  uint64_t lastId_ = 0;
  std::atomic<uint64_t> sample_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Ours: each writer a WebSocket peer sending "set" of its own double with an id, counting the acks of its
// ids (every writer also gets every writer's update: our server sends each write to every peer).
class OurWriters {
 public:
  OurWriters(Host& host, std::size_t writers) {
    for (std::size_t i = 0; i < writers; ++i) {
      clients_.push_back(std::make_unique<bench_host::WsPeer>(ioc_));
      if (std::string why = clients_.back()->Connect(host.server->port()); !why.empty()) {
        Fail(why);
        return;
      }
    }
  }

  double Run(int window, int perWriter) {
    return RunWriters(clients_.size(), perWriter, [&](std::size_t i) {
      bench_host::WsPeer& c = *clients_[i];
      const std::string name = "/bench/writer" + std::to_string(i);
      uint64_t& value = values_[i % values_.size()];
      const uint64_t firstId = nextId_[i % nextId_.size()];
      uint64_t sent = 0, acked = 0;
      auto send = [&] {
        ++sent;
        return c.Write(SetText(name, double(++value), firstId + sent));
      };
      while (sent < uint64_t(window) && sent < uint64_t(perWriter)) {
        if (std::string why = send(); !why.empty()) return Fail("ours: a writer " + why), false;
      }
      while (acked < uint64_t(perWriter)) {
        std::string text;
        if (std::string why = c.Read(text); !why.empty()) return Fail("ours: a writer " + why), false;
        int newAcks = CountKind(text, "ack");
        if (CountKind(text, "error") > 0) Fail("ours refused a write: " + text.substr(0, 200));
        acked += newAcks;
        while (newAcks-- > 0 && sent < uint64_t(perWriter)) {
          if (std::string why = send(); !why.empty()) return Fail("ours: a writer " + why), false;
        }
      }
      nextId_[i % nextId_.size()] = firstId + sent;
      return !Failed();
    });
  }

 private:
  boost::asio::io_context ioc_;
  std::vector<std::unique_ptr<bench_host::WsPeer>> clients_;
  std::array<uint64_t, 64> values_{};
  std::array<uint64_t, 64> nextId_{};
};

}  // namespace bench_mosquitto
