// A peer's outbox, without a socket: what each write carries, the batch bound, the send limit, the close
// and the marks of flow control. The test plays the session: it pushes, takes writes and says when they
// are written.
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../src/server/Outbox.h"

namespace quendle::testing {
namespace {

using quendle::detail::MakeMessage;
using quendle::detail::Message;
using quendle::detail::Outbox;
using quendle::detail::OutboxLimits;
using Queued = Outbox::Queued;
using Kind = Outbox::Write::Kind;

constexpr OutboxLimits kRoomy{1 << 20, 256 << 10, 64 << 10};

// A message of exactly `bytes` bytes (at least 8) that is a JSON object, as the server's are.
Message OfSize(std::size_t bytes, char fill = 'x') {
  const std::string head = R"({"k":")", tail = R"("})";
  return MakeMessage(head + std::string(bytes - head.size() - tail.size(), fill) + tail);
}

std::string Text(const Outbox::Write& write) {
  if (write.messages.size() == 1) return *write.messages[0];
  std::string joined;
  Outbox::JoinBatch(write.messages, joined);
  return joined;
}

TEST(Outbox, OneMessageGoesAloneAndWhatComesMeanwhileGoesNextAsOneBatch) {
  Outbox outbox(kRoomy);
  EXPECT_EQ(outbox.TakeWrite(false, false).kind, Kind::kNothing);
  EXPECT_EQ(outbox.Push(MakeMessage(R"({"a":1})")), Queued::kQueued);
  // The writing is due already: the next push only joins it.
  EXPECT_EQ(outbox.Push(MakeMessage(R"({"b":2})")), Queued::kHeld);
  Outbox::Write first = outbox.TakeWrite(false, false);
  ASSERT_EQ(first.kind, Kind::kMessages);
  EXPECT_EQ(Text(first), R"({"kind":"batch","messages":[{"a":1},{"b":2}]})");

  // While that write is in flight, nothing else goes; what is pushed meanwhile waits for it.
  EXPECT_EQ(outbox.Push(MakeMessage(R"({"c":3})")), Queued::kHeld);
  EXPECT_EQ(outbox.TakeWrite(false, false).kind, Kind::kNothing);
  EXPECT_EQ(outbox.QueuedBytes(), 21u);
  // The session starts the next write from a turn of its own only when something waits for it.
  EXPECT_TRUE(outbox.Written().more);
  EXPECT_EQ(outbox.QueuedBytes(), 7u);
  Outbox::Write second = outbox.TakeWrite(false, false);
  ASSERT_EQ(second.kind, Kind::kMessages);
  EXPECT_EQ(Text(second), R"({"c":3})");
  EXPECT_FALSE(outbox.Written().more);
  EXPECT_EQ(outbox.QueuedBytes(), 0u);
  EXPECT_EQ(outbox.TakeWrite(false, false).kind, Kind::kNothing);
  // Idle again: the next push starts the writing.
  EXPECT_EQ(outbox.Push(MakeMessage(R"({"d":4})")), Queued::kQueued);
}

// A batch, its wrapper included, is at most kBatchBytes: one that fills it exactly goes whole, one byte
// more leaves the last message for the next write; a message larger than a batch goes alone.
TEST(Outbox, ABatchIsAtMostTheBatchBoundAndALargerMessageGoesAlone) {
  const std::size_t wrapper = Outbox::kBatchHead.size() + Outbox::kBatchTail.size();
  const std::size_t half = (Outbox::kBatchBytes - wrapper - 1) / 2;  // two of these and a comma
  const std::size_t exact = Outbox::kBatchBytes - wrapper - 1 - half;
  // Messages of 40 bytes, each after the first with a comma: as many as fit, and what is left of 3000.
  const std::size_t fit = (Outbox::kBatchBytes - wrapper + 1) / 41;
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> writes;  // messages in each write, in order
  };
  const Case cases[] = {
      {"two filling a batch exactly", {half, exact}, {2}},
      {"two one byte over a batch", {half, exact + 1}, {1, 1}},
      {"many small ones", std::vector<std::size_t>(3000, 40), {fit, 3000 - fit}},
      {"one larger than a batch, between small ones", {40, Outbox::kBatchBytes + 1, 40, 40}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outbox outbox(kRoomy);
    for (const std::size_t size : c.sizes) outbox.Push(OfSize(size));
    std::size_t taken = 0;
    for (const std::size_t count : c.writes) {
      const Outbox::Write write = outbox.TakeWrite(false, false);
      ASSERT_EQ(write.kind, Kind::kMessages);
      ASSERT_EQ(write.messages.size(), count);
      const std::string text = Text(write);
      if (count > 1) {
        EXPECT_LE(text.size(), Outbox::kBatchBytes);
        // The batch holds the messages' own text, in order.
        const auto parsed = nlohmann::json::parse(text);
        ASSERT_EQ(parsed.at("messages").size(), count);
        EXPECT_EQ(parsed.at("messages")[0].dump(), *write.messages[0]);
      }
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(write.messages[i]->size(), c.sizes[taken + i]);
      taken += count;
      outbox.Written();
    }
    EXPECT_EQ(taken, c.sizes.size());
    EXPECT_EQ(outbox.TakeWrite(false, false).kind, Kind::kNothing);
  }
}

// The session holds its writing while more answers are coming, but never past a batch's worth or once
// the outbox is closing.
TEST(Outbox, AHoldLastsWhileLessThanABatchWaitsAndTheOutboxIsOpen) {
  Outbox outbox(kRoomy);
  outbox.Push(OfSize(Outbox::kBatchBytes / 2));
  EXPECT_EQ(outbox.TakeWrite(true, false).kind, Kind::kHeld);
  outbox.Push(OfSize(Outbox::kBatchBytes / 2));
  EXPECT_EQ(outbox.TakeWrite(true, false).kind, Kind::kMessages);
  outbox.Written();

  outbox.Push(OfSize(100));
  EXPECT_EQ(outbox.TakeWrite(true, false).kind, Kind::kHeld);
  outbox.Close({1001, "server stopping"}, true);
  EXPECT_EQ(outbox.TakeWrite(true, true).kind, Kind::kMessages);
}

// Everything queued counts toward the send limit, what is being written included; one message alone is
// always allowed. Over it, what waits is dropped at once, the write in flight finishes, and the close
// frame says why.
TEST(Outbox, OverTheSendLimitTheOutboxDropsWhatWaitsAndClosesWithTheReason) {
  const OutboxLimits limits{1000, 600, 200};
  {
    Outbox outbox(limits);
    EXPECT_EQ(outbox.Push(OfSize(5000)), Queued::kQueued);  // alone: allowed, however large
    outbox.Written();  // nothing was being written: the message stays
    EXPECT_FALSE(outbox.Closing());
  }
  Outbox outbox(limits);
  outbox.Push(OfSize(400));
  ASSERT_EQ(outbox.TakeWrite(false, true).messages.size(), 1u);  // in flight
  EXPECT_EQ(outbox.Push(OfSize(400)), Queued::kHeld);
  EXPECT_EQ(outbox.Push(OfSize(201)), Queued::kOverLimit);
  EXPECT_TRUE(outbox.Closing());
  EXPECT_EQ(outbox.QueuedBytes(), 400u);  // only the write in flight is left
  EXPECT_EQ(outbox.Push(OfSize(10)), Queued::kClosing);
  EXPECT_EQ(outbox.TakeWrite(false, true).kind, Kind::kNothing);  // the write is still in flight

  const Outbox::AfterWrite after = outbox.Written();
  EXPECT_TRUE(after.closing);
  EXPECT_EQ(outbox.TakeWrite(false, false).kind, Kind::kNothing);  // not ready to close yet
  const Outbox::Write close = outbox.TakeWrite(false, true);
  ASSERT_EQ(close.kind, Kind::kClose);
  EXPECT_EQ(close.reason.code, 1008);
  EXPECT_EQ(close.reason.text, "peer reads too slowly: over 1000 bytes wait to be sent");
  EXPECT_EQ(outbox.TakeWrite(false, true).kind, Kind::kNothing);  // the close is handed out once
}

TEST(Outbox, ACloseKeepsOrDropsWhatWaitsAndOnlyTheFirstCounts) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    Outbox outbox(kRoomy);
    outbox.Push(MakeMessage(R"({"a":1})"));
    outbox.Push(MakeMessage(R"({"b":2})"));
    EXPECT_TRUE(outbox.Close({1001, "server stopping"}, keep));
    EXPECT_FALSE(outbox.Close({1009, "message over 10 bytes"}, true));
    if (keep) {
      EXPECT_EQ(outbox.TakeWrite(false, true).messages.size(), 2u);
      outbox.Written();
    }
    const Outbox::Write close = outbox.TakeWrite(false, true);
    ASSERT_EQ(close.kind, Kind::kClose);
    EXPECT_EQ(close.reason.code, 1001);
  }
  // A peer that is gone is sent nothing more, not even a close frame.
  Outbox gone(kRoomy);
  gone.Push(MakeMessage(R"({"a":1})"));
  gone.Drop();
  EXPECT_EQ(gone.Push(MakeMessage(R"({"b":2})")), Queued::kClosing);
  EXPECT_EQ(gone.QueuedBytes(), 0u);
}

// The session stops reading a peer above pauseReadingBytes and reads again once a write leaves the queue
// at or below resumeReadingBytes.
TEST(Outbox, TheMarksOfFlowControlCountEveryQueuedByte) {
  const OutboxLimits limits{10000, 600, 200};
  Outbox outbox(limits);
  outbox.Push(OfSize(300));
  outbox.Push(OfSize(300));
  EXPECT_FALSE(outbox.OverPauseMark());
  outbox.Push(OfSize(10));
  EXPECT_TRUE(outbox.OverPauseMark());
  // The first write takes all three; a fourth waits behind it.
  outbox.TakeWrite(false, false);
  outbox.Push(OfSize(250));
  EXPECT_TRUE(outbox.OverPauseMark());
  EXPECT_FALSE(outbox.Written().mayResume);  // 250 left
  EXPECT_FALSE(outbox.OverPauseMark());
  outbox.TakeWrite(false, false);
  EXPECT_TRUE(outbox.Written().mayResume);
}

// Any thread pushes while the peer's thread writes: every message goes out once, each thread's in the
// order it pushed them (run under ThreadSanitizer in CI).
TEST(Outbox, PushesFromManyThreadsAllGoOutInEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 5000;
  Outbox outbox(OutboxLimits{std::size_t(1) << 30, std::size_t(1) << 30, 0});
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&outbox, t] {
      for (int i = 0; i < kEach; ++i) outbox.Push(MakeMessage(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  bool inOrder = true;
  while (seen < kThreads * kEach) {
    const Outbox::Write write = outbox.TakeWrite(false, false);
    for (const Message& message : write.messages) {
      const std::size_t colon = message->find(':');
      const int t = std::stoi(message->substr(0, colon));
      inOrder = inOrder && std::stoi(message->substr(colon + 1)) == next[t];
      ++next[t];
      ++seen;
    }
    if (write.kind == Kind::kMessages) outbox.Written();
    if (write.kind == Kind::kNothing) std::this_thread::yield();
  }
  for (std::thread& pusher : pushers) pusher.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(outbox.QueuedBytes(), 0u);
}

}  // namespace
}  // namespace quendle::testing
