// A peer's message queue, without the server: order, and the room it keeps once drained.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/server/MessageQueue.h"

namespace quendle::testing {
namespace {

using quendle::detail::MakeMessage;
using quendle::detail::MessageQueue;

std::vector<std::string> Drain(MessageQueue& queue) {
  std::vector<std::string> texts;
  for (; !queue.empty(); queue.pop_front()) texts.push_back(*queue.front());
  return texts;
}

TEST(MessageQueue, FirstInFirstOutAndTheLastCanBeTakenBack) {
  MessageQueue queue;
  EXPECT_TRUE(queue.empty());
  for (const char* text : {"a", "b", "c", "d"}) queue.push_back(MakeMessage(text));
  queue.pop_back();
  queue.pop_front();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(*queue.front(), "b");
  EXPECT_EQ(*queue[1], "c");
  EXPECT_EQ(*queue.back(), "c");
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"b", "c"}));
  // Emptied from the back as well as from the front, it is as new.
  queue.push_back(MakeMessage("e"));
  queue.pop_back();
  EXPECT_TRUE(queue.empty());
  queue.push_back(MakeMessage("f"));
  EXPECT_EQ(Drain(queue), std::vector<std::string>{"f"});
}

// A burst must not leave an idle peer holding its room: once drained the queue keeps at most kKeep.
TEST(MessageQueue, ADrainedQueueGivesBackWhatABurstTook) {
  MessageQueue queue;
  for (int i = 0; i < 1000; ++i) queue.push_back(MakeMessage(std::to_string(i)));
  EXPECT_GE(queue.capacity(), 1000u);
  const std::vector<std::string> texts = Drain(queue);
  ASSERT_EQ(texts.size(), 1000u);
  EXPECT_EQ(texts.front(), "0");
  EXPECT_EQ(texts.back(), "999");
  EXPECT_LE(queue.capacity(), MessageQueue::kKeep);
}

// A peer that always has a message waiting never drains its queue: what it took must not pile up.
TEST(MessageQueue, AQueueThatNeverDrainsDoesNotGrowByWhatItTook) {
  MessageQueue queue;
  queue.push_back(MakeMessage("0"));
  for (int i = 1; i <= 100000; ++i) {
    queue.push_back(MakeMessage(std::to_string(i)));
    ASSERT_EQ(*queue.front(), std::to_string(i - 1));
    queue.pop_front();
  }
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_LE(queue.capacity(), 4 * MessageQueue::kKeep);
}

}  // namespace
}  // namespace quendle::testing
