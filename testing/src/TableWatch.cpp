/*
 * Lets a test wait for table changes delivered through callbacks. Drain writes one entry and
 * blocks until a listener has seen it, while FlushRecorder registers itself as a flush receiver
 * and keeps a copy of each batch in arrival order. Its mutex guards those batches, and each new
 * one wakes the threads blocked in WaitFor.
 */
#include "dsqx/testing/TableWatch.h"

#include <future>
#include <memory>

namespace quendle {
void PrintTo(const Value& value, std::ostream* os) {
  *os << TypeName(value.type());
  if (value.IsBoolean()) *os << ' ' << (value.GetBoolean() ? "true" : "false");
  if (value.IsDouble()) *os << ' ' << value.GetDouble();
  if (value.IsString()) *os << " \"" << value.GetString() << '"';
}
}  // namespace quendle

namespace dsqx::testing {

::testing::AssertionResult Drain(quendle::QuendleInstance instance, std::thread::id* dispatcher) {
  const std::string name = "/test/drain";
  auto reached = std::make_shared<std::promise<std::thread::id>>();
  auto future = reached->get_future();
  // Listening starts before the write so that its notification cannot be missed. The callback
  // shares ownership of the promise, which therefore outlives this function if a notification runs
  // late.
  const QX_Listener listener = instance.GetEntry(name).AddListener(
      [reached](const quendle::EntryNotification&) {
        try {
          reached->set_value(std::this_thread::get_id());
        } catch (const std::future_error&) {
          // A later notification of a write that was queued twice.
        }
      },
      QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);
  const quendle::PeerWriteResult written = quendle::PeerWrite(instance, name, quendle::Value::MakeBoolean(true));
  // A refused write skips the wait and fails at once.
  const bool ok = written.ok() && future.wait_for(kDeadline) == std::future_status::ready;
  instance.RemoveListener(listener);
  if (!written.ok()) return ::testing::AssertionFailure() << "drain write refused: " << written.message;
  if (!ok) return ::testing::AssertionFailure() << "the dispatcher did not reach the drain notification";
  if (dispatcher) *dispatcher = future.get();
  return ::testing::AssertionSuccess();
}

void PrintTo(const Change& change, std::ostream* os) {
  *os << change.name << " = ";
  quendle::PrintTo(change.value, os);
}

FlushRecorder::FlushRecorder(quendle::QuendleInstance instance) : instance_(instance) {
  // Registered by address, so the recorder must stay in place until its destructor removes it. The
  // instance must still be usable then.
  quendle::AddFlushReceiver(instance_, this);
}

FlushRecorder::~FlushRecorder() { quendle::RemoveFlushReceiver(instance_, this); }

void FlushRecorder::OnFlush(const std::vector<quendle::EntryInfo>& changes) {
  std::vector<Change> batch;
  batch.reserve(changes.size());
  // Values are copied before the lock is taken, so readers are held up only for the push.
  for (const quendle::EntryInfo& info : changes) batch.push_back({info.name, *info.value});
  {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

std::vector<std::vector<Change>> FlushRecorder::Batches(std::size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= batches_.size()) return {};
  return {batches_.begin() + static_cast<std::ptrdiff_t>(from), batches_.end()};
}

std::size_t FlushRecorder::Count() const {
  std::lock_guard lock(mutex_);
  return batches_.size();
}

::testing::AssertionResult FlushRecorder::WaitFor(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The count is a total since construction: with 3 batches recorded, wait for 4 to see the next
  // one, then read it with Batches(3).
  if (changed_.wait_for(lock, kDeadline, [&] { return batches_.size() >= count; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << batches_.size() << " flushed batches, want " << count;
}

}  // namespace dsqx::testing
