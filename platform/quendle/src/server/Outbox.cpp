/*
 * Tracks a peer's messages from Push until Written; those being written stay at the front of the
 * same queue. Push answers kQueued once, then kHeld until TakeWrite and Written have run. Closing
 * cuts only what lies behind the messages being written, so their bytes stay counted until
 * Written.
 */
#include "Outbox.h"

#include <utility>

namespace quendle::detail {

Outbox::Queued Outbox::Push(Message message) {
  std::lock_guard lock(mutex_);
  if (closing_) return Queued::kClosing;
  bytes_ += message->size();
  queue_.push_back(std::move(message));
  // With a limit of 100 and 60 bytes being written, a push of 50 makes 110: the 50 are dropped,
  // the 60 stay.
  if (bytes_ > limits_.maxQueuedBytes && queue_.size() > 1) {
    closing_ = true;
    reason_ = CloseFor(CloseCause::kReadsTooSlowly, limits_.maxQueuedBytes);
    DropQueuedLocked();
    return Queued::kOverLimit;
  }
  if (writing_ > 0 || writeDue_) return Queued::kHeld;
  writeDue_ = true;
  return Queued::kQueued;
}

Outbox::Write Outbox::TakeWrite(bool hold, bool mayClose) {
  Write write;
  std::lock_guard lock(mutex_);
  // Cleared even if nothing is handed out. After kHeld, the next Push may therefore answer kQueued
  // again.
  writeDue_ = false;
  if (writing_ > 0) return write;
  if (hold && !closing_ && !queue_.empty() && bytes_ < kBatchBytes) {
    write.kind = Write::Kind::kHeld;
    return write;
  }
  if (!queue_.empty()) {
    // As many messages as fit one batch; a first one too large for a batch goes alone.
    std::size_t batchBytes = kBatchHead.size() + kBatchTail.size() + queue_.front()->size();
    write.messages.push_back(queue_.front());
    // The 1 is the comma. The wrapper takes 30 bytes, so messages of 40000 and 25000 make 65031,
    // and a third fits up to 504.
    while (write.messages.size() < queue_.size() &&
           batchBytes + 1 + queue_[write.messages.size()]->size() <= kBatchBytes) {
      batchBytes += 1 + queue_[write.messages.size()]->size();
      write.messages.push_back(queue_[write.messages.size()]);
    }
    writing_ = write.messages.size();
    write.kind = Write::Kind::kMessages;
  } else if (closing_ && mayClose && !closeTaken_) {
    closeTaken_ = true;
    write.kind = Write::Kind::kClose;
    write.reason = reason_;
  }
  return write;
}

Outbox::AfterWrite Outbox::Written() {
  std::lock_guard lock(mutex_);
  for (; writing_ > 0; --writing_) {
    bytes_ -= queue_.front()->size();
    queue_.pop_front();
  }
  return AfterWrite{closing_, bytes_ <= limits_.resumeReadingBytes, !queue_.empty()};
}

bool Outbox::Close(CloseReason reason, bool keepQueued) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  closing_ = true;
  reason_ = std::move(reason);
  if (!keepQueued) DropQueuedLocked();
  return true;
}

// Leaves reason_ as it was; a later Close returns false and cannot set it.
void Outbox::Drop() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  DropQueuedLocked();
}

bool Outbox::Closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool Outbox::OverPauseMark() const {
  std::lock_guard lock(mutex_);
  return bytes_ > limits_.pauseReadingBytes;
}

std::size_t Outbox::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void Outbox::JoinBatch(const std::vector<Message>& messages, std::string& into) {
  // One comma fewer than messages, so there must be at least one. The text is appended: `into`
  // must arrive empty.
  std::size_t size = kBatchHead.size() + kBatchTail.size() + messages.size() - 1;
  for (const Message& message : messages) size += message->size();
  into.reserve(size);
  into.append(kBatchHead);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) into.push_back(',');
    into.append(*messages[i]);
  }
  into.append(kBatchTail);
}

void Outbox::DropQueuedLocked() {
  // From the back, because the first writing_ messages must stay for Written to pop.
  while (queue_.size() > writing_) {
    bytes_ -= queue_.back()->size();
    queue_.pop_back();
  }
}

CloseReason Outbox::Reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace quendle::detail
