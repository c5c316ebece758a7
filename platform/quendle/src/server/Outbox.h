// A peer's outgoing messages: the queue, the lock that guards it, which messages the next write carries,
// and the marks of flow control. Any thread queues; the peer's own thread takes what it writes. No I/O:
// the session writes what it is handed, and tests drive an outbox with no socket at all.
//
// Writes. A peer has at most one write in flight. What is queued for it meanwhile goes out in the next
// write: one message alone as itself, several joined into one "batch" message (their text as it was
// serialized, in order, at most kBatchBytes in all; a message larger than that goes alone). A broadcast
// is serialized once and shared by every peer's queue.
//
// Flow control. Every message a peer is sent counts in its queue, the ones being written included. Past
// maxQueuedBytes the peer is closed: it reads slower than the table changes (one message is always
// allowed, however large). While the queue holds more than pauseReadingBytes the session reads nothing
// more from the peer, until the queue is down to resumeReadingBytes (PeerSession.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CloseReasons.h"
#include "MessageQueue.h"

namespace quendle::detail {

struct OutboxLimits {
  std::size_t maxQueuedBytes = 0;
  std::size_t pauseReadingBytes = 0;
  std::size_t resumeReadingBytes = 0;
};

class Outbox {
 public:
  /// Largest batch, its wrapper included: what a peer reads in one WebSocket message is never larger,
  /// unless it is one message alone (docs/protocol.md).
  static constexpr std::size_t kBatchBytes = 64 << 10;
  static constexpr std::string_view kBatchHead = R"({"kind":"batch","messages":[)";
  static constexpr std::string_view kBatchTail = "]}";

  explicit Outbox(OutboxLimits limits) : limits_(limits) {}

  /// What Push did with a message.
  enum class Queued {
    kQueued,     ///< queued, and no write is in flight or due: the caller starts the writing
    kHeld,       ///< queued behind the write in flight (or one due already); it goes with the next
    kOverLimit,  ///< over maxQueuedBytes: the outbox is closing now and has dropped what was not being
                 ///< written (the reason says so); the caller starts the close
    kClosing,    ///< dropped: the outbox is closing already
  };
  /// Any thread.
  Queued Push(Message message);

  /// What the next write carries.
  struct Write {
    enum class Kind {
      kNothing,   ///< a write is in flight, or nothing is queued and no close is due
      kHeld,      ///< messages wait, but the caller holds them back (see TakeWrite)
      kMessages,  ///< `messages`, in order; more than one go as one batch (JoinBatch)
      kClose,     ///< everything is written: the close frame goes, with `reason`
    };
    Kind kind = Kind::kNothing;
    std::vector<Message> messages;
    CloseReason reason;
  };
  /// The peer's thread. `hold`: the caller would rather wait (more answers are coming), which it may
  /// only while it is not closing and less than a batch waits. `mayClose`: once nothing is left to
  /// write, the close frame is due (the caller is ready to send it); it is handed out once. The
  /// messages handed out count as being written until Written.
  Write TakeWrite(bool hold, bool mayClose);

  struct AfterWrite {
    bool closing = false;  ///< the outbox is closing
    bool mayResume = false;  ///< what is left is at or below resumeReadingBytes
    bool more = false;       ///< messages wait for the next write
  };
  /// The peer's thread: the write TakeWrite handed out is done (or failed); its messages leave the queue.
  AfterWrite Written();

  /// Any thread: closes the outbox with `reason` (nothing more is queued; the close is handed out once
  /// what is kept is written), dropping what waits unless `keepQueued`. False if it was closing already.
  bool Close(CloseReason reason, bool keepQueued);
  /// Any thread: the peer is gone; what is not being written is dropped, and nothing more is queued.
  void Drop();

  /// Any thread.
  bool Closing() const;
  /// Any thread: why it is closing (empty before).
  CloseReason Reason() const;
  /// Any thread: more than pauseReadingBytes wait (the session stops reading).
  bool OverPauseMark() const;
  /// Any thread: bytes of every queued message, those being written included.
  std::size_t QueuedBytes() const;

  /// `messages`' text joined into one batch message, as written: nothing is parsed or serialized again.
  static void JoinBatch(const std::vector<Message>& messages, std::string& into);

 private:
  void DropQueuedLocked();

  const OutboxLimits limits_;
  // Guards the fields below: the queue is filled from any thread and drained on the peer's thread.
  mutable std::mutex mutex_;
  MessageQueue queue_;
  std::size_t bytes_ = 0;     // bytes of every message in queue_, those being written included
  std::size_t writing_ = 0;   // the first `writing_` messages of queue_ are being written
  bool writeDue_ = false;     // a Push said kQueued and no TakeWrite has come since
  bool closing_ = false;      // nothing more is queued; the close follows what is left
  bool closeTaken_ = false;   // TakeWrite has handed out the close
  CloseReason reason_;        // the close frame's; empty until closing
};

}  // namespace quendle::detail
