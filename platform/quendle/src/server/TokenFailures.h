// Repeated wrong tokens from one address are slowed down. Design: the server counts the failures of each
// address (an IPv6 address by its /64, which one host may hold whole); past `allowed`, each failure's
// 401 is answered `delay` late, doubling with each failure more up to 64 times, and one at a time: a
// failure that comes while one of that address's answers waits is closed at once, unanswered. So an
// address gets at most one guess per delay whatever it opens, and holds at most one waiting connection.
// A right token is never delayed (the operator is never kept out by someone else's guesses) and clears
// its address. Cost: at most `maxAddresses` records (the one failed longest ago makes room), each
// forgotten `forgetAfter` after its last failure; nothing at all while no token fails. No sockets:
// the HTTP connection passes the address and the time. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace quendle::detail {

class TokenFailures {
 public:
  using Clock = std::chrono::steady_clock;
  /// An IPv4 address, or the first 64 bits of an IPv6 one (IPv4-mapped ones count as IPv4).
  using Key = std::array<unsigned char, 8>;

  struct Settings {
    std::size_t allowed = 5;
    std::chrono::milliseconds delay{250};
    std::chrono::milliseconds forgetAfter{60000};
    std::size_t maxAddresses = 1024;
  };
  explicit TokenFailures(Settings settings) : settings_(settings) {}

  /// What to do with a failure's 401.
  struct Verdict {
    enum Kind { kAnswer, kAnswerLater, kDrop } kind = kAnswer;
    std::chrono::milliseconds delay{0};  ///< for kAnswerLater; call Answered once it is written
  };
  /// A request from `address` failed the token check at `now`.
  Verdict Failed(const Key& address, Clock::time_point now);
  /// The late answer of a kAnswerLater went (or its connection ended): the next may wait its turn.
  void Answered(const Key& address);
  /// A request from `address` had the right token: its failures are forgotten.
  void Succeeded(const Key& address);

  std::size_t AddressesKept() const;

  /// The key of a textual or binary address: `bytes` of 4 (IPv4) or 16 (IPv6).
  static Key KeyOf(const unsigned char* bytes, std::size_t size);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Record {
    std::size_t failures = 0;
    Clock::time_point last;
    bool waiting = false;  // a late answer of this address is on its way
  };

  const Settings settings_;
  // Guards records_.
  mutable std::mutex mutex_;
  std::unordered_map<Key, Record, KeyHash> records_;
};

}  // namespace quendle::detail
