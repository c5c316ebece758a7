// What a test watches of a table instance: the batches its flushes deliver, and the moment its
// dispatcher has delivered everything queued before. Any thread may call these.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dsqx/testing/Deadline.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace quendle {
/// Readable values in failure messages: `boolean true`, `double 2.5`, `string "text"`.
void PrintTo(const Value& value, std::ostream* os);
}  // namespace quendle

namespace dsqx::testing {

/// Returns once every notification queued before the call has been delivered: the dispatcher runs them
/// in order, so the notification of a peer write made now ("/test/drain") comes after all of them.
/// `dispatcher`, if given, gets the thread that delivered it.
::testing::AssertionResult Drain(quendle::QuendleInstance instance, std::thread::id* dispatcher = nullptr);

/// One flushed change, reduced to what tests compare.
struct Change {
  std::string name;
  quendle::Value value;
  bool operator==(const Change&) const = default;
};
void PrintTo(const Change& change, std::ostream* os);

/// Every batch that a flush of the instance delivers, in order; registered as a flush receiver while it
/// lives.
class FlushRecorder : public quendle::FlushReceiver {
 public:
  explicit FlushRecorder(quendle::QuendleInstance instance);
  ~FlushRecorder() override;
  FlushRecorder(const FlushRecorder&) = delete;
  FlushRecorder& operator=(const FlushRecorder&) = delete;

  void OnFlush(const std::vector<quendle::EntryInfo>& changes) override;

  /// The batches delivered after the first `from`.
  std::vector<std::vector<Change>> Batches(std::size_t from = 0) const;
  std::size_t Count() const;
  /// Waits until `count` batches have come in all.
  ::testing::AssertionResult WaitFor(std::size_t count);

 private:
  quendle::QuendleInstance instance_;
  mutable std::mutex mutex_;  // guards batches_
  std::condition_variable changed_;
  std::vector<std::vector<Change>> batches_;
};

}  // namespace dsqx::testing
