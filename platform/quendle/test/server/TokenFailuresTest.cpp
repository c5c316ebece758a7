// The slow-down of repeated wrong tokens, on a clock of the test's own: no sockets, no waiting.
#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "../../src/server/TokenFailures.h"

namespace quendle::testing {
namespace {

using quendle::detail::TokenFailures;
using Verdict = TokenFailures::Verdict;
using namespace std::chrono_literals;

TokenFailures::Key V4(unsigned char last) {
  const std::array<unsigned char, 4> bytes{192, 168, 1, last};
  return TokenFailures::KeyOf(bytes.data(), bytes.size());
}

TEST(TokenFailures, PastTheAllowedFailuresEachAnswerComesLaterOneAtATime) {
  TokenFailures failures(TokenFailures::Settings{.allowed = 2, .delay = 100ms});
  const auto t0 = TokenFailures::Clock::time_point{} + 1h;
  EXPECT_EQ(failures.Failed(V4(1), t0).kind, Verdict::kAnswer);
  EXPECT_EQ(failures.Failed(V4(1), t0).kind, Verdict::kAnswer);
  Verdict third = failures.Failed(V4(1), t0);
  EXPECT_EQ(third.kind, Verdict::kAnswerLater);
  EXPECT_EQ(third.delay, 100ms);
  // While that answer waits, another guess from the address is not answered at all; another address is
  // not slowed by it.
  EXPECT_EQ(failures.Failed(V4(1), t0 + 10ms).kind, Verdict::kDrop);
  EXPECT_EQ(failures.Failed(V4(2), t0 + 10ms).kind, Verdict::kAnswer);
  failures.Answered(V4(1));
  // Doubling with each failure, up to 64 times.
  std::chrono::milliseconds last{};
  for (int i = 0; i < 10; ++i) {
    const Verdict v = failures.Failed(V4(1), t0 + 1s);
    ASSERT_EQ(v.kind, Verdict::kAnswerLater);
    EXPECT_GT(v.delay, last);
    if (v.delay == 6400ms) break;
    last = v.delay;
    failures.Answered(V4(1));
  }
  failures.Answered(V4(1));
  EXPECT_EQ(failures.Failed(V4(1), t0 + 2s).delay, 6400ms);
  failures.Answered(V4(1));
}

TEST(TokenFailures, ARightTokenClearsItsAddressAndOldFailuresAreForgotten) {
  TokenFailures failures(TokenFailures::Settings{.allowed = 1, .delay = 100ms, .forgetAfter = 60s});
  const auto t0 = TokenFailures::Clock::time_point{} + 1h;
  failures.Failed(V4(1), t0);
  EXPECT_EQ(failures.Failed(V4(1), t0).kind, Verdict::kAnswerLater);
  failures.Answered(V4(1));
  failures.Succeeded(V4(1));
  EXPECT_EQ(failures.Failed(V4(1), t0).kind, Verdict::kAnswer);

  failures.Failed(V4(2), t0);
  EXPECT_EQ(failures.Failed(V4(2), t0 + 61s).kind, Verdict::kAnswer);
}

TEST(TokenFailures, MemoryIsBoundedAndAnIpv6HostCountsAsOneAddress) {
  TokenFailures failures(TokenFailures::Settings{.allowed = 1, .delay = 100ms, .maxAddresses = 8});
  const auto t0 = TokenFailures::Clock::time_point{} + 1h;
  for (unsigned char i = 0; i < 100; ++i) failures.Failed(V4(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(failures.AddressesKept(), 8u);

  // Two addresses of one /64 are one host; the IPv4-mapped form of an IPv4 address is that address.
  std::array<unsigned char, 16> a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  std::array<unsigned char, 16> b = a;
  b[15] = 0x42;
  EXPECT_EQ(TokenFailures::KeyOf(a.data(), 16), TokenFailures::KeyOf(b.data(), 16));
  const std::array<unsigned char, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 7};
  EXPECT_EQ(TokenFailures::KeyOf(mapped.data(), 16), V4(7));
  EXPECT_NE(V4(7), V4(8));
}

}  // namespace
}  // namespace quendle::testing
