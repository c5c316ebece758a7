// One WebSocket peer, from its upgrade request on: its reads, its writes and its close.
//
// Threads. The session lives on the io_context of the network thread its socket was accepted for, which
// that thread alone runs: its socket, its fields and its timer are touched by one thread at a time, with
// no strand (which would cost each peer memory and buy nothing). Other threads only queue messages in
// its outbox (Deliver) and ask it to shut down.
//
// Answers go together. Messages a peer sent together (in one TCP read) are all answered before its next
// write starts: Beast hands them on one at a time from its buffer, and only once it reads the socket
// again (FrameCheck's ReadWaitListener) has every one been handled; until then, and never past a batch's
// worth or once closing, the peer's writing is held.
//
// Flow control. While the outbox holds more than pauseReadingBytes, the peer's messages are not read (they
// wait in TCP); no ping goes meanwhile (an unread pong is no sign of silence), and what counts as the
// peer's sign of life is its taking a message: one that takes none for its idle timeout is dropped. The
// snapshot's next piece is read only once the queue is down to resumeReadingBytes, so that a snapshot
// costs a peer no more than a piece at a time.
//
// Liveness (Liveness.h). The session's timer checks the peer's silence (every byte read counts, through
// FrameCheck) against its role's idle timeout: a console's, or a viewer's until it says hello as one.
// Pinged on the beat (the default), a thread's silent peers have their timers expire at the same moment,
// which wakes the thread once for all of them. Beast's own idle timeout is off: it cannot tell the
// host's stalls from the peer's silence.
//
// Memory. An idle peer holds little of its own: no read buffer between messages (the pending read has no
// room until a message begins; room starts at kReadFirst bytes and is released after each message), no
// strand, no TCP-stream state of Beast's under a plain peer's WebSocket stream, one timer; a batch's text
// exists only while it is being written. Most of what remains is Beast's WebSocket state (its read buffer
// is inline) and the pending read's handlers. A TLS peer adds OpenSSL's session and Beast's TCP stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Connections.h"
#include "FrameCheck.h"
#include "Hub.h"
#include "Liveness.h"
#include "Net.h"
#include "Outbox.h"
#include "Shared.h"
#include "Transport.h"

namespace quendle::detail {

template <class Transport>
class PeerSession final : public Connection,
                          public HubPeer,
                          public ReadWaitListener,
                          public std::enable_shared_from_this<PeerSession<Transport>> {
 public:
  using Stream = typename Transport::PeerStream;
  PeerSession(const Shared& shared, Stream&& stream);
  ~PeerSession() override { ws_.next_layer().set_read_wait_listener(nullptr); }

  /// The session's thread: answers the upgrade; then snapshot and read loop, or the peer-limit close.
  void Start(http::request<http::empty_body> request);
  /// Any thread (the hub's lock held, or the session's own thread).
  void Deliver(const Message& message, Delivery how) override;
  bool RunsHere() override { return ws_.get_executor().running_in_this_thread(); }
  void Shutdown() override;
  /// The session's thread, from within a read: every message read so far has been handled; the writing
  /// held meanwhile starts.
  void OnReadWait() override;
  /// The session's thread: bytes came from the peer.
  void OnBytesRead() override;
  /// Any thread, the hub's lock held: it is no peer any more; it closes (1013) on its own thread.
  void Evict() override;

 private:
  // A session goes through these in order, skipping some (a peer refused for the peer limit is never
  // open; an error ends a session in any state); SetState is the one place that changes it.
  enum class State : uint8_t {
    kUpgrading,  // the upgrade request is being answered
    kOpen,       // a peer of the hub: it is sent its snapshot and updates, and read
    kClosing,    // the outbox takes no more; what it kept goes out, then the close frame; the close timer runs
    kCloseSent,  // the close frame is on its way: Beast's close ends the session
    kEnded,      // the socket is closed; every handler still to come returns at once
  };
  void SetState(State next);

  // Every member function below runs on the session's thread. Those of its liveness (its role, the
  // check of its silence, its pings) are in PeerSessionLiveness.cpp.
  // Beast's timeouts: the handshake's while the upgrade is answered, then the close's; never an idle
  // timeout (Liveness has that job).
  websocket::stream_base::timeout Timeouts(bool upgrading) const;
  // A viewer's liveness, from now, with the settings' pings.
  static Liveness FirstLiveness(const ServerSettings& settings);
  // The idle timeout of this peer's role.
  std::chrono::milliseconds IdleTimeout() const;
  // Arms the timer for the liveness check due at `at`; OnCheck runs it.
  void Watch(Liveness::Clock::time_point at);
  void OnCheck();
  void Ping();
  void OnAccepted(beast::error_code ec);
  // Posted: queues the next piece unless the snapshot is done or the peer is closing.
  void NextPiece();
  // Reads the next message, unless the queue is too full to take its answers (then pauses).
  void ContinueReading();
  void ReadMore();
  void Pause();
  void Resume();
  void OnRead(beast::error_code ec, std::size_t bytes);
  void HandleText(std::string_view text);
  // This peer is a console or not; losing the last console runs the loss action.
  void SetConsole(bool console);
  // Any thread: starts the writing on the session's thread, at once if this thread runs the session's
  // io_context (no thread is woken for it).
  void StartWriting() { net::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->Pump(); }); }
  // Any thread: starts the writing once the current handler of the session's thread is over.
  void StartWritingLater() { net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Pump(); }); }
  // Writes what is queued (one message, or a batch of several), or the close frame once closing.
  void Pump();
  void OnWritten(beast::error_code ec);
  // The outbox takes no more messages; once what it kept is written, the close frame goes.
  void BeginClose(CloseReason reason, bool dropQueued);
  // The outbox is closing (BeginClose, or it went over its limit).
  void OnClosing();
  void End();
  // Why the session ends, if nothing said so yet; `byPeer`: the peer closed it itself.
  void EndsBecause(std::string why, bool byPeer = false);
  // Tells the host, once, that this peer is gone (lost or left), before its console is counted out.
  void TellGone();

  // A message is read in pieces: the first of kReadFirst bytes (a set fits), each next one twice the last
  // that came full, up to kReadChunk. Between messages there is no buffer: the pending read has no room
  // and completes, with no byte, once Beast holds the next message's first frame.
  static constexpr std::size_t kReadFirst = 256;
  static constexpr std::size_t kReadChunk = 16384;

  const Shared& shared_;
  // No permessage-deflate: less code, no compression bombs. FrameCheck refuses lengths Beast takes (it
  // sees the bytes TLS has decrypted). A plain socket below it: Beast's WebSocket timeouts are the only
  // ones a plain peer needs.
  websocket::stream<FrameCheck<Stream>, false> ws_;
  beast::flat_buffer in_;
  // While open, the liveness check (Watch); once closing, the close timeout. Never both: a closing peer
  // is not watched.
  Timer timer_;
  Liveness liveness_;
  Liveness::Clock::time_point checkDue_;  // when the armed liveness check was due
  Outbox outbox_;
  // The session's thread only.
  State state_ = State::kUpgrading;
  std::size_t readSize_ = kReadFirst;  // the next read's room
  bool betweenMessages_ = true;        // the next read waits, with no room, for a message to begin
  std::string batch_;                  // the batch being written; empty otherwise
  bool console_ = false;
  bool paused_ = false;         // no read is pending: the queue is over pauseReadingBytes
  bool pinging_ = false;        // a ping is on its way
  bool piecePosted_ = false;    // NextPiece is posted
  // A message was handled and Beast may hold more of this peer's messages read already: the writing
  // waits until they are handled too, so that their answers go out in one write. pumpOwed_: a Pump is
  // due once the hold ends (what the answers queued, or a Pump that found the hold).
  bool holding_ = false;
  bool pumpOwed_ = false;
  bool inReadMore_ = false;  // ReadMore is starting a read
  const std::string address_;  // where the peer came from, for the host
  std::string endWhy_;         // why it ends, once known
  bool endByPeer_ = false;     // it sent the close itself
  bool toldGone_ = false;
};

}  // namespace quendle::detail
