// The message log: bounded history, posting order, receivers and cut lines.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

namespace quendle {
namespace {

using testing::TestInstance;

// Every line a receiver was handed, in the order it was handed them.
class LogRecorder : public LogReceiver {
 public:
  void OnLog(const LogLine& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  return texts;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Log, KeepsTheLastLinesWithinBothBounds) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxLogLines = 3;
  settings.maxLogBytes = 12;
  TestInstance instance(settings);
  EXPECT_TRUE(instance->GetLog().empty());

  const int64_t before = NowMs();
  for (const char* text : {"one", "two", "three", "four"}) instance->PostLog(text);
  const int64_t after = NowMs();
  const std::vector<LogLine> log = instance->GetLog();
  EXPECT_EQ(Texts(log), (std::vector<std::string>{"two", "three", "four"}));  // by count
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].seq, 2u);
  EXPECT_EQ(log[2].seq, 4u);
  for (const LogLine& line : log) {
    EXPECT_GE(line.time, before);
    EXPECT_LE(line.time, after);
  }

  instance->PostLog("0123456789");  // 10 bytes: with "four" 14, over 12
  EXPECT_EQ(Texts(instance->GetLog()), (std::vector<std::string>{"0123456789"}));
  instance->PostLog("");
  EXPECT_EQ(Texts(instance->GetLog()), (std::vector<std::string>{"0123456789", ""}));
}

TEST(Log, ALongLineIsCutWithoutSplittingACharacter) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxLogLineBytes = 5;
  TestInstance instance(settings);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcde", "abcde"},
      {"abcdef", "abcde"},
      {"abcd\xC3\xA9", "abcd"},          // é would straddle the limit
      {"ab\xE2\x82\xAC\xE2\x82\xAC", "ab\xE2\x82\xAC"},  // two euro signs: one fits
      {"\xff\xff\xff\xff\xff\xff", "\xff\xff\xff\xff\xff"},  // not UTF-8: cut at the limit
  };
  for (const auto& [posted, kept] : cases) {
    instance->PostLog(posted);
    EXPECT_EQ(instance->GetLog().back().text, kept) << posted;
  }
}

TEST(Log, ReceiversGetEachLineAfterTheyAreAddedInOrder) {
  TestInstance instance;
  instance->PostLog("before");
  LogRecorder first, second;
  EXPECT_EQ(AddLogReceiver(*instance, &first), 1u);
  instance->PostLog("a");
  EXPECT_EQ(AddLogReceiver(*instance, &second), 2u);
  instance->PostLog("b");
  RemoveLogReceiver(*instance, &first);
  instance->PostLog("c");
  RemoveLogReceiver(*instance, &second);
  instance->PostLog("d");

  EXPECT_EQ(Texts(first.Lines()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Texts(second.Lines()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(second.Lines().front(), instance->GetLog()[2]);
  EXPECT_THROW(AddLogReceiver(*instance, nullptr), std::invalid_argument);
  EXPECT_THROW(QuendleInstance().PostLog("x"), std::invalid_argument);
  EXPECT_TRUE(QuendleInstance().GetLog().empty());
}

// Posts from several threads at once reach a receiver one at a time in the order of their seq, and the
// history is the receiver's last lines: nothing lost, doubled or reordered between the two.
TEST(Log, PostsFromManyThreadsAreHandedOverInSeqOrder) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxLogLines = 100;
  TestInstance instance(settings);
  LogRecorder recorder;
  AddLogReceiver(*instance, &recorder);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) instance->PostLog(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (std::thread& poster : posters) poster.join();
  RemoveLogReceiver(*instance, &recorder);

  const std::vector<LogLine> handed = recorder.Lines();
  ASSERT_EQ(handed.size(), 2000u);
  for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i].seq, i + 1);
  EXPECT_EQ(instance->GetLog(), std::vector<LogLine>(handed.end() - 100, handed.end()));
}

}  // namespace
}  // namespace quendle
