// What every side of dsqx_mosquitto_bench shares: the bytes written and read, a subscriber's slot, the
// run's first failure, a fan-out side's interface and the writers' threads. Ours (Ours.h), the floor
// (Floor.h) and mosquitto (Mosquitto.h) are each a side of every figure (FanOutFigures.cpp, WritesFigure.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Messages.h"
#include "Samples.h"
#include "TimedHost.h"

namespace bench_mosquitto {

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
inline std::string UpdateText(uint64_t value) {
  return json{{"kind", "update"},
              {"entries", {{{"name", kValueName}, {"type", "double"}, {"value", double(kValueBase + value)}}}}}
      .dump();
}

// The number after "value": in `text`, or nothing.
inline std::optional<uint64_t> ValueIn(std::string_view text) {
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
inline int CountKind(std::string_view text, std::string_view kind) {
  const std::string needle = "\"kind\":\"" + std::string(kind) + "\"";
  int count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The value of `name` in the update `m`, if it has that entry.
inline const json* EntryValue(const json& m, std::string_view name) {
  if (m.value("kind", json()) != "update" || !m.contains("entries")) return nullptr;
  for (const json& e : m["entries"]) {
    if (e.is_object() && e.value("name", json()) == name && e.contains("value")) return &e["value"];
  }
  return nullptr;
}

// A peer's "set" of `name` with an id, as our writers and the floor's send it.
inline std::string SetText(std::string_view name, const json& value, uint64_t id) {
  return json{{"kind", "set"}, {"name", name}, {"value", value}, {"id", id}}.dump();
}

// What one subscriber has read, written by its thread, read by the benchmark's.
struct alignas(64) Slot {
  std::atomic<uint64_t> sample{0};  // the last sample it has (for the panel: has settled)
  std::atomic<int64_t> at{0};       // when its read of it returned
  std::atomic<int64_t> wroteAt{0};  // the panel: when its read of the write itself returned
  std::atomic<int> hits{0};         // messages of the current sample so far (the panel: write and panel)
  uint64_t counting = 0;            // the sample `hits` counts; its thread's own
};

/// Any thread: records the run's first failure (later ones are dropped).
void Fail(const std::string& why);
bool Failed();
/// The run's first failure; empty if none.
std::string Failure();

/// The 1-minute load average, printed with each figure.
double LoadAverage();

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

// A side of the throughput figure has `Run(window, perWriter)`: its writers each keep `window` writes in
// flight until they have `perWriter` acknowledged; it returns the writes acknowledged per second, or a
// negative number on a failure.

// Runs `writer(i)` on a thread per writer; the writes per second of all of them.
double RunWriters(std::size_t writers, int perWriter, const std::function<bool(std::size_t)>& writer);

}  // namespace bench_mosquitto
