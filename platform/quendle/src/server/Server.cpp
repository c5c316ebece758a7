// The network side of the server: every use of Boost.Beast and Boost.Asio lives in this one file.
//
// Threads. ServerSettings::networkThreads threads each run an io_context of their own; connections are
// given to them eight at a time (a few peers share one thread and reach each other with no thread woken
// in between; many spread over all). Each connection lives on its thread's context, which that thread
// alone runs: its socket, its session's fields and its timers are touched by one thread at a time, with
// no strand (which would cost each peer memory and buy nothing). A broadcast writes to the peers of the
// thread it runs on at once and wakes each other thread once. The core's strand runs the acceptor,
// Stop's shutdown and the broadcasts of flushes and log lines, which come in from whichever thread
// flushed or posted (OnFlush, OnLog): that thread copies what it was given and posts it, so that no JSON
// is built there. What sessions share is locked: `peersMutex` (the peers, the console count, a peer
// write with its broadcast), a session's `outMutex_` (its queue), the core's
// `connMutex_` (the live connections and the pending ones).
//
// Writes. A peer has at most one write in flight. What is queued for it meanwhile goes out in the next
// write: one message alone as itself, several joined into one "batch" message (their text as it was
// serialized, in order, at most kBatchBytes in all; a message larger than that goes alone). A broadcast
// is serialized once and shared by every peer's queue. Messages a peer sent together (in one TCP read)
// are all answered before its next write starts: Beast hands them on one at a time from its buffer, and
// only once it reads the socket again (FrameCheck's ReadWaitListener) has every one been handled; until
// then, and never past a batch's worth or once closing, the peer's writing is held.
//
// Order. Every peer must see updates in the order the store applied them. A peer's write and its
// broadcast happen together under `peersMutex`, and a flush's broadcast holds it too and reads the
// entries' values afresh when it runs on the core's strand, so a flush taken before a peer's write can never overwrite that write at the
// peers. Messages go into each peer's own queue at once (under its `outMutex`), so the order of the
// queue is the order of the broadcasts. A snapshot is read in pieces (in name order), each read and
// queued under `peersMutex` too: a piece holds values no older than any update queued before it, and
// every update queued after it is newer, so a peer that applies pieces and updates in order holds the
// table. Updates may come between pieces; a new entry whose name the pieces have passed arrives as one.
//
// Flow control. Every message a peer is sent counts in its queue. While the queue holds more than
// pauseReadingBytes, the peer's messages are not read (they wait in TCP); Beast's idle timeout is off
// meanwhile (an unread pong is no sign of silence), and a peer that takes none of its messages for the
// idle timeout instead is dropped. The snapshot's next piece is read only once the queue is down to
// resumeReadingBytes, so that a snapshot costs a peer no more than a piece at a time.
//
// Connections. A connection is pending until it has sent a complete request header: it must do so
// within requestTimeout, and the oldest pending connection is closed when there are too many, so that
// connections which never finish cannot keep a newcomer (the operator's page) out. What a request is
// answered is decided in HttpAnswer.cpp, which tests and the fuzzer call without sockets.
//
// Liveness and consoles. Beast's own timeout pings a silent peer and closes the socket of one that stays
// silent; the pending read then fails and the session ends, as for any error. The console count is kept
// under `peersMutex`; the session whose loss drops it to zero runs the host's loss action on its thread,
// as peer writes made and broadcast under that lock like a peer's own.
//
// Memory. An idle peer holds little of its own: no read buffer between messages (the pending read has no
// room until a message begins; room starts at kReadFirst bytes and is released after each message), no
// strand, no TCP-stream state of Beast's under the WebSocket stream, one timer; a batch's text exists
// only while it is being written. Most of what remains is Beast's WebSocket state (its read buffer is
// inline) and the pending read's handlers.
#include "quendle/Server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "FrameCheck.h"
#include "HttpAnswer.h"
#include "Protocol.h"
#include "StaticFiles.h"
#include "quendle/Peer.h"

namespace quendle {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using Message = std::shared_ptr<const std::string>;
using Strand = net::strand<net::io_context::executor_type>;
// A connection's socket and timers name its context's executor type: smaller than a type-erased one, in
// each of them and in every pending operation's handler.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;

// Peers that answer a close frame do so within milliseconds; Stop waits no longer than this for them.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// After a failed accept (out of file descriptors, say), wait a little before the next one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A message is read in pieces: the first of kReadFirst bytes (a set fits), each next one twice the last
// that came full, up to kReadChunk. Between messages there is no buffer: the pending read has no room
// and completes, with no byte, once Beast holds the next message's first frame.
constexpr std::size_t kReadFirst = 256;
constexpr std::size_t kReadChunk = 16384;
// Largest batch, its wrapper included: what a peer reads in one WebSocket message is never larger,
// unless it is one message alone (docs/protocol.md).
constexpr std::size_t kBatchBytes = 64 << 10;
constexpr std::string_view kBatchHead = R"({"kind":"batch","messages":[)";
constexpr std::string_view kBatchTail = "]}";

Message MakeMessage(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string Endpoint(const std::string& address, uint16_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class Core;

// A peer's queue of messages, first in first out. Unlike std::deque it holds nothing while empty, and it
// gives back what a burst made it take once it has drained.
class MessageQueue {
 public:
  bool empty() const { return first_ == items_.size(); }
  std::size_t size() const { return items_.size() - first_; }
  const Message& front() const { return items_[first_]; }
  const Message& operator[](std::size_t i) const { return items_[first_ + i]; }
  const Message& back() const { return items_.back(); }
  void push_back(Message message) { items_.push_back(std::move(message)); }
  void pop_back() {
    items_.pop_back();
    if (empty()) Reset();
  }
  void pop_front() {
    items_[first_++].reset();
    if (empty()) {
      Reset();
    } else if (first_ >= kKeep && first_ * 2 >= items_.size()) {
      // A queue that never drains must not grow by what it took: move the rest to the front.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }

 private:
  void Reset() {
    first_ = 0;
    if (items_.capacity() > kKeep) {
      std::vector<Message>().swap(items_);
    } else {
      items_.clear();
    }
  }
  static constexpr std::size_t kKeep = 8;
  std::vector<Message> items_;
  std::size_t first_ = 0;  // items_ before it are taken
};

// A TCP connection the core knows about, for the connection limit and for Stop.
class Connection {
 public:
  virtual ~Connection() = default;
  // Any thread: the server stops, or needs the room; the connection closes soon, on its own thread.
  virtual void Shutdown() = 0;
};

// One WebSocket peer, from its upgrade request on.
class PeerSession final : public Connection,
                          public detail::ReadWaitListener,
                          public std::enable_shared_from_this<PeerSession> {
 public:
  PeerSession(Core& core, Socket&& socket);
  ~PeerSession() { ws_.next_layer().set_read_wait_listener(nullptr); }

  // The session's thread: answers the upgrade; then snapshot and read loop, or the peer-limit close.
  void Start(http::request<http::empty_body> request);
  // Any thread (a broadcast holds core.peersMutex): queues a message for this peer.
  void Enqueue(Message message);
  // Any thread: queues a message as Enqueue does, but leaves a due start of the writing to the caller:
  // true if it must call StartWriting or StartWritingLater.
  bool EnqueueOnly(Message message);
  // Any thread: starts the writing on the session's thread, at once if this thread runs the session's
  // io_context (no thread is woken for it).
  void StartWriting() { net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->Pump(); }); }
  // The session's thread, while it answers a message it read: queues a message whose writing starts
  // when the read that follows goes to the socket (see holding_).
  void EnqueueOwn(Message message) {
    if (EnqueueOnly(std::move(message))) OwePump();
  }
  void OwePump() { pumpOwed_ = true; }
  // Any thread: starts the writing once the current handler of the session's thread is over.
  void StartWritingLater() { net::post(ws_.get_executor(), [self = shared_from_this()] { self->Pump(); }); }
  // Whether this thread runs the session's io_context. A broadcast from within the session's own
  // handler names the session as its `from`, which leaves its writing for after the handler.
  bool OnItsThread() { return ws_.get_executor().running_in_this_thread(); }
  // With core.peersMutex held: the snapshot's last piece is queued.
  bool SnapshotDoneLocked() const { return snapshotDone_; }
  void Shutdown() override;
  // The session's thread, from within a read: every message read so far has been handled; the writing
  // held meanwhile starts.
  void OnReadWait() override;

 private:
  // Beast's timeouts: the handshake's while the upgrade is answered, then the close's; the idle timeout
  // unless `reading` is false.
  websocket::stream_base::timeout Timeouts(bool upgrading, bool reading) const;
  void OnAccepted(beast::error_code ec);
  // Every member function below runs on the session's thread.
  // With core.peersMutex held: reads the snapshot's next piece from the table and queues it.
  void QueueSnapshotPieceLocked();
  // Posted: queues the next piece unless the snapshot is done or the peer is closing.
  void NextPiece();
  // Reads the next message, unless the queue is too full to take its answers (then pauses).
  void ContinueReading();
  void ReadMore();
  void Pause();
  void Resume();
  // While paused: a peer that takes none of its messages for the idle timeout is dropped.
  void WatchPaused();
  void OnRead(beast::error_code ec, std::size_t bytes);
  void HandleText(std::string_view text);
  // This peer is a console or not; losing the last console runs the loss action.
  void SetConsole(bool console);
  // Writes what is queued (one message, or a batch of several), or the close frame once closing.
  void Pump();
  void OnWritten(beast::error_code ec);
  // No more messages are queued; once what is kept is written, the close frame goes.
  void BeginClose(websocket::close_code code, std::string why, bool dropQueued);
  void OnClosing();
  void End();
  // With outMutex held: forget every queued message but the one being written.
  void DropQueuedLocked();
  bool Closing();
  std::size_t QueuedBytes();

  Core& core_;
  // No permessage-deflate: less code, no compression bombs. FrameCheck refuses lengths Beast takes.
  // A plain socket below it: Beast's WebSocket timeouts are the only ones a peer needs.
  websocket::stream<detail::FrameCheck<Socket>, false> ws_;
  beast::flat_buffer in_;
  // While paused, the wait for a silent peer (WatchPaused); once closing, the close timeout. Never both:
  // a closing peer is not watched.
  Timer timer_;
  // The session's thread only.
  std::size_t readSize_ = kReadFirst;  // the next read's room
  bool betweenMessages_ = true;        // the next read waits, with no room, for a message to begin
  std::string batch_;                  // the batch being written; empty otherwise
  bool accepted_ = false;
  bool registered_ = false;
  bool closeTimerStarted_ = false;
  bool closeStarted_ = false;
  bool ended_ = false;
  bool console_ = false;
  bool paused_ = false;         // no read is pending: the queue is over pauseReadingBytes
  bool piecePosted_ = false;    // NextPiece is posted
  // A message was handled and Beast may hold more of this peer's messages read already: the writing
  // waits until they are handled too, so that their answers go out in one write. pumpOwed_: a Pump is
  // due once the hold ends (what the answers queued, or a Pump that found the hold).
  bool holding_ = false;
  bool pumpOwed_ = false;
  bool inReadMore_ = false;  // ReadMore is starting a read
  std::string snapshotAfter_;   // the last name the snapshot's pieces have looked at

  // The last piece of the snapshot is queued: written on the session's thread under core.peersMutex, so
  // that this thread may read it without.
  bool snapshotDone_ = false;

  // Guards the fields below: the queue is filled from any thread and drained on the session's thread.
  std::mutex outMutex_;
  MessageQueue out_;
  std::size_t outBytes_ = 0;  // bytes of every message in out_, those being written included
  std::size_t writing_ = 0;   // the first `writing_` messages of out_ are being written
  bool pumpPosted_ = false;
  bool closing_ = false;      // nothing more is queued; the close frame follows what is left
  websocket::close_code closeCode_ = websocket::close_code::normal;
  std::string closeWhy_;      // the close frame's reason; empty until closing
};

// A plain HTTP connection: static files, or the upgrade request that becomes a PeerSession.
class HttpConnection final : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Core& core, Socket socket);
  // The connection's thread (the one its socket was accepted for): the first request must be complete
  // within the request timeout from now.
  void Start();
  void Shutdown() override;
  net::any_io_executor executor() { return stream_.get_executor(); }

  // Guarded by the core's connMutex_: whether the connection is in the core's pending list, and where.
  bool pending = false;
  std::list<std::weak_ptr<HttpConnection>>::iterator pendingAt;

 private:
  // Kept alive: waits for the next request's first byte, then reads it.
  void AwaitRequest();
  void ReadRequest();
  void OnHeader(beast::error_code ec);
  void Upgrade();
  void Send(detail::HttpAnswer answer);
  void End();

  Core& core_;
  beast::basic_stream<tcp, Executor> stream_;
  beast::flat_buffer buffer_;
  std::optional<detail::HttpRequestParser> parser_;
  std::shared_ptr<detail::HttpResponse> response_;  // the response being written
  bool ended_ = false;
};

class Core final : public FlushReceiver, public LogReceiver {
 public:
  Core(QuendleInstance instance, ServerSettings settings);
  ~Core() override { Stop(); }

  uint16_t port() const { return port_; }
  void Stop();
  // The flushing thread: copies the changes and posts their broadcast to the core's strand.
  void OnFlush(const std::vector<EntryInfo>& changes) override;
  // The posting thread: a new line of the message log goes to every peer, from the core's strand.
  void OnLog(const LogLine& line) override;
  // With peersMutex held: the "log" message of the history for a new peer, or null if it is empty.
  Message LogHistoryLocked() const;

  // Any thread: the live-connection registry.
  void Track(const std::shared_ptr<Connection>& connection);
  void Forget(Connection* connection);
  // Any thread: connections that have not sent a complete request, oldest first.
  void AddPending(const std::shared_ptr<HttpConnection>& connection);
  void RemovePending(HttpConnection& connection);
  // With peersMutex held.
  // In the peers' order, as a single-threaded broker would: this thread writes to each of its own peers
  // as it reaches it, and wakes the threads of the others (each once, however many of its peers are
  // due). `from`, the peer whose message this answers (called from its OnRead, on its thread), starts
  // its writing with the read that follows, so that its answers join the same write.
  void BroadcastLocked(const Message& message, PeerSession* from = nullptr) {
    for (const auto& peer : peers) {
      if (!peer->EnqueueOnly(message)) continue;
      if (peer.get() == from) {
        from->OwePump();
      } else if (peer->OnItsThread()) {
        peer->StartWriting();
      } else {
        peer->StartWritingLater();
      }
    }
  }
  // With peersMutex held, right after the store applied it: a peer's write (or the host's) to every peer.
  void BroadcastPeerWriteLocked(const std::string& name, const std::shared_ptr<Value>& value, PeerSession* from = nullptr);
  // With peersMutex held, on the thread of `from`, the session that lost the last console: the host's
  // writes for a lost console.
  void ApplyConsoleLossLocked(PeerSession* from);
  // Any thread: ends every network thread's run().
  void StopContexts() {
    for (const auto& context : contexts) context->stop();
  }
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(std::size_t count) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) made.push_back(std::make_unique<net::io_context>(1));
    return made;
  }
  static std::vector<net::executor_work_guard<net::io_context::executor_type>> KeepRunning(
      const std::vector<std::unique_ptr<net::io_context>>& of) {
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (const auto& context : of) guards.push_back(net::make_work_guard(*context));
    return guards;
  }

  // Declared first, destroyed last: handlers still queued when they go own sessions, and destroying
  // those needs the io_contexts' services. One io_context per network thread, run by that thread alone
  // (concurrency hint 1): every handler of a connection runs on the thread of its context, and a handler
  // never wakes another thread to take over the reactor.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keeps each context's run() going while it has no connection yet.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  const ServerSettings settings;
  const QuendleInstance instance;
  const detail::StaticFiles files;
  const detail::HttpSite site{files, settings.allowedOrigins, settings.maxHeaderBytes};
  std::atomic<bool> stopping{false};  // set on the core's strand, read anywhere

  // Guards `peers`, `consoles` and `logSent`, and holds a peer's write together with its broadcast, and
  // a flush's broadcast (see the top of this file). Lock order: peersMutex, then a session's outMutex_.
  std::mutex peersMutex;
  std::vector<std::shared_ptr<PeerSession>> peers;  // accepted, open peers, in the order they came
  std::atomic<std::size_t> peerCount{0};            // peers.size(), for the flushing thread's glance
  std::size_t consoles = 0;  // open peers whose role is console
  uint64_t logSent = 0;  // seq of the last log line broadcast, or posted before we listened
  // Peer writes broadcast so far and snapshot pieces read so far (written under peersMutex, read
  // anywhere), and the count when each name was last written by a peer: a flush's broadcast tells from
  // them whether the values it took may still go out as they are.
  std::atomic<uint64_t> peerWrites{0};
  std::atomic<uint64_t> piecesRead{0};
  std::unordered_map<std::string, uint64_t> peerWrittenAt;

 private:
  void Accept();
  // With connMutex_ held: closes the oldest pending connection; false if there is none.
  bool EvictPendingLocked();
  // The core's strand.
  void Shutdown();
  // `changes` as the flush took them (a null value: written again before it was handed over), and the
  // counts of peer writes and pieces taken before their values were looked at again.
  void BroadcastFlush(std::vector<EntryInfo>& changes, uint64_t peerWritesSeen, uint64_t piecesSeen);
  void BroadcastLog(const LogLine& line);

  Strand strand_{net::make_strand(*contexts.front())};
  // On strand_: connections accepted so far. They go to the network threads eight at a time, so that a
  // few peers (a page, qx, a script) share one thread and a write reaches them with no thread woken in
  // between, while a large fan-out still spreads over every thread.
  std::size_t nextContext_ = 0;
  static constexpr std::size_t kPeersPerThreadGroup = 8;
  tcp::acceptor acceptor_{strand_};
  net::steady_timer acceptRetry_{strand_};
  net::steady_timer stopTimer_{strand_};
  uint16_t port_ = 0;
  // Guards the two fields below and every HttpConnection's `pending` and `pendingAt`.
  std::mutex connMutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  std::list<std::weak_ptr<HttpConnection>> pending_;

  std::mutex stopMutex_;  // serializes Stop
  std::vector<std::thread> threads_;
};

PeerSession::PeerSession(Core& core, Socket&& socket)
    : core_(core), ws_(std::move(socket)), in_(core.settings.maxMessageBytes + 1), timer_(ws_.get_executor()) {
  ws_.next_layer().set_read_wait_listener(this);
}

websocket::stream_base::timeout PeerSession::Timeouts(bool upgrading, bool reading) const {
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = upgrading ? core_.settings.requestTimeout : core_.settings.closeTimeout;
  timeouts.idle_timeout = reading && core_.settings.peerIdleTimeout.count() > 0
                              ? std::chrono::duration_cast<websocket::stream_base::duration>(core_.settings.peerIdleTimeout)
                              : websocket::stream_base::none();
  timeouts.keep_alive_pings = core_.settings.keepAlivePings;
  return timeouts;
}

void PeerSession::Start(http::request<http::empty_body> request) {
  ws_.set_option(Timeouts(true, true));
  // Beast's own limit would close a big message with 1009 before we could say why; ReadMore bounds the
  // message instead, and answers it with an error and a reason.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

void PeerSession::OnAccepted(beast::error_code ec) {
  if (ec || ended_) return End();
  accepted_ = true;
  ws_.set_option(Timeouts(false, true));
  if (core_.stopping) return BeginClose(websocket::close_code::going_away, "server stopping", true);
  bool full = false;
  {
    std::lock_guard lock(core_.peersMutex);
    full = core_.peers.size() >= core_.settings.maxPeers;
    if (!full) {
      core_.peers.push_back(shared_from_this());
      core_.peerCount = core_.peers.size();
      registered_ = true;
      QueueSnapshotPieceLocked();
    }
  }
  if (full) {
    return BeginClose(websocket::close_code::try_again_later,
                      "too many peers: the limit is " + std::to_string(core_.settings.maxPeers), true);
  }
  ContinueReading();
}

void PeerSession::QueueSnapshotPieceLocked() {
  EntryPiece piece = GetEntryPiece(core_.instance, snapshotAfter_, core_.settings.snapshotPieceBytes);
  ++core_.piecesRead;
  snapshotAfter_ = std::move(piece.last);
  snapshotDone_ = piece.done;
  if (snapshotDone_) std::string().swap(snapshotAfter_);
  Enqueue(MakeMessage(detail::SnapshotMessage(piece.entries, !piece.done)));
  // The log's history follows the snapshot; the lines posted meanwhile are in it.
  if (snapshotDone_) {
    if (Message history = core_.LogHistoryLocked()) Enqueue(std::move(history));
  }
}

void PeerSession::NextPiece() {
  piecePosted_ = false;
  if (ended_ || Closing()) return;
  std::lock_guard lock(core_.peersMutex);
  if (!snapshotDone_) QueueSnapshotPieceLocked();
}

void PeerSession::ContinueReading() {
  if (ended_ || Closing()) return;
  if (QueuedBytes() > core_.settings.pauseReadingBytes) return Pause();
  ReadMore();
}

void PeerSession::ReadMore() {
  // Between messages the read has no room: Beast completes it, with no byte, once a message has begun,
  // and takes control frames (pongs, pings, the close) meanwhile in a buffer of its own. Empty, but not
  // null: Beast's UTF-8 check steps through the pointer of the room it is given.
  static char noRoom;
  // Never more than one byte past the limit: that byte tells a message that is too big.
  const net::mutable_buffer room = betweenMessages_
                                       ? net::mutable_buffer(&noRoom, 0)
                                       : in_.prepare(std::min(core_.settings.maxMessageBytes + 1 - in_.size(), readSize_));
  inReadMore_ = true;
  ws_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) { self->OnRead(ec, bytes); });
  inReadMore_ = false;
  // The read went to the socket: every message read so far is answered, and what they queued goes now.
  if (!holding_ && pumpOwed_) {
    pumpOwed_ = false;
    Pump();
  }
}

void PeerSession::Pause() {
  paused_ = true;
  // No read is pending: nothing more would come to end the hold.
  holding_ = pumpOwed_ = false;
  Pump();
  // No read is pending, so a pong would not be seen: the idle timeout would drop a peer that answers.
  ws_.set_option(Timeouts(false, false));
  WatchPaused();
}

void PeerSession::Resume() {
  paused_ = false;
  timer_.cancel();
  // The next read arms Beast's idle timer afresh.
  ws_.set_option(Timeouts(false, true));
  ReadMore();
}

void PeerSession::WatchPaused() {
  if (core_.settings.peerIdleTimeout.count() <= 0) return;
  timer_.expires_after(core_.settings.peerIdleTimeout);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->paused_ && !self->Closing()) self->End();
  });
}

void PeerSession::OnRead(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    // During our own close handshake the close operation ends the session.
    if (!closeStarted_) End();
    return;
  }
  in_.commit(bytes);
  if (ended_ || Closing()) return;
  if (betweenMessages_) {
    betweenMessages_ = false;
    // A message has begun; unless it is empty and done, its bytes are read into room of ours.
    if (!ws_.is_message_done()) return ReadMore();
  }
  // A read that came full is a large message: read it in larger pieces.
  if (bytes == readSize_) readSize_ = std::min(readSize_ * 2, kReadChunk);
  if (in_.size() > core_.settings.maxMessageBytes) {
    const std::string why = "message over " + std::to_string(core_.settings.maxMessageBytes) + " bytes";
    Enqueue(MakeMessage(detail::ErrorMessage(std::nullopt, why + "; send smaller messages")));
    return BeginClose(websocket::close_code::too_big, why, false);
  }
  if (!ws_.is_message_done()) return ReadMore();
  // Until the next read of the socket (OnReadWait), what this peer is sent waits for the answers to
  // the rest of the messages read with this one.
  holding_ = true;
  if (ws_.got_binary()) {
    EnqueueOwn(MakeMessage(detail::ErrorMessage(std::nullopt, "binary frames are not accepted; send JSON in text frames")));
  } else {
    HandleText(std::string_view(static_cast<const char*>(in_.data().data()), in_.size()));
  }
  in_.consume(in_.size());
  // An idle peer keeps no room for a message.
  in_.shrink_to_fit();
  readSize_ = kReadFirst;
  betweenMessages_ = true;
  // Answering may have overfilled this peer's queue; then the close takes over the reading.
  ContinueReading();
}

void PeerSession::HandleText(std::string_view text) {
  detail::PeerMessage message;
  try {
    message = detail::ParsePeerMessage(text, core_.settings.maxNameBytes);
  } catch (const std::exception& e) {
    // Nothing a peer sends may end the network thread.
    message.error = std::string("message could not be read: ") + e.what();
  }
  if (!message.error.empty()) return EnqueueOwn(MakeMessage(detail::ErrorMessage(message.id, message.error)));
  using Kind = detail::PeerMessage::Kind;
  if (message.kind == Kind::kPing) return EnqueueOwn(MakeMessage(detail::PongMessage(message.id)));
  if (message.kind == Kind::kHello) {
    SetConsole(message.console);
    if (message.id) EnqueueOwn(MakeMessage(detail::AckMessage(*message.id)));
    return;
  }

  std::lock_guard lock(core_.peersMutex);
  const PeerWriteResult result = PeerWrite(core_.instance, message.name, message.value, {.retype = message.retype});
  if (!result.ok()) {
    const std::string why = result.message.empty() ? "the table refused the write" : result.message;
    return EnqueueOwn(MakeMessage(detail::ErrorMessage(message.id, why)));
  }
  core_.BroadcastPeerWriteLocked(message.name, message.value, this);
  if (message.id) EnqueueOwn(MakeMessage(detail::AckMessage(*message.id)));
}

void PeerSession::SetConsole(bool console) {
  if (console == console_) return;
  console_ = console;
  std::lock_guard lock(core_.peersMutex);
  if (console) {
    ++core_.consoles;
  } else if (--core_.consoles == 0) {
    core_.ApplyConsoleLossLocked(this);
  }
}

void PeerSession::Enqueue(Message message) {
  if (EnqueueOnly(std::move(message))) StartWritingLater();
}

bool PeerSession::EnqueueOnly(Message message) {
  bool overflow = false;
  bool pump = false;
  {
    std::lock_guard lock(outMutex_);
    if (closing_) return false;
    outBytes_ += message->size();
    out_.push_back(std::move(message));
    if (outBytes_ > core_.settings.maxQueuedBytes && out_.size() > 1) {
      overflow = closing_ = true;
      closeCode_ = websocket::close_code::policy_error;
      closeWhy_ = "peer reads too slowly: over " + std::to_string(core_.settings.maxQueuedBytes) +
                  " bytes wait to be sent";
      DropQueuedLocked();
    } else if (writing_ == 0 && !pumpPosted_) {
      pump = pumpPosted_ = true;
    }
  }
  if (overflow) net::post(ws_.get_executor(), [self = shared_from_this()] { self->OnClosing(); });
  return pump;
}

void PeerSession::DropQueuedLocked() {
  while (out_.size() > writing_) {
    outBytes_ -= out_.back()->size();
    out_.pop_back();
  }
}

bool PeerSession::Closing() {
  std::lock_guard lock(outMutex_);
  return closing_;
}

std::size_t PeerSession::QueuedBytes() {
  std::lock_guard lock(outMutex_);
  return outBytes_;
}

void PeerSession::Pump() {
  std::vector<Message> next;  // what this write carries, in order
  bool close = false;
  websocket::close_reason reason;
  {
    std::lock_guard lock(outMutex_);
    pumpPosted_ = false;
    if (ended_ || writing_ > 0) return;
    // Held while more of the peer's messages wait to be answered; never past a batch's worth, nor
    // once closing.
    if (holding_ && !closing_ && !out_.empty() && outBytes_ < kBatchBytes) {
      pumpOwed_ = true;
      return;
    }
    if (!out_.empty()) {
      // As many messages as fit one batch; a first one too large for a batch goes alone.
      std::size_t batchBytes = kBatchHead.size() + kBatchTail.size() + out_.front()->size();
      next.push_back(out_.front());
      while (next.size() < out_.size() && batchBytes + 1 + out_[next.size()]->size() <= kBatchBytes) {
        batchBytes += 1 + out_[next.size()]->size();
        next.push_back(out_[next.size()]);
      }
      writing_ = next.size();
    } else if (closing_ && !closeStarted_) {
      closeStarted_ = close = true;
      reason = websocket::close_reason(closeCode_, closeWhy_);
    }
  }
  if (next.size() == 1) {
    ws_.async_write(net::buffer(*next.front()), [self = shared_from_this(), message = next.front()](
                                                    beast::error_code ec, std::size_t) { self->OnWritten(ec); });
  } else if (!next.empty()) {
    // The messages' own text, joined: nothing is parsed or serialized again.
    std::size_t size = kBatchHead.size() + kBatchTail.size() + next.size() - 1;
    for (const Message& message : next) size += message->size();
    batch_.reserve(size);
    batch_.append(kBatchHead);
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i > 0) batch_.push_back(',');
      batch_.append(*next[i]);
    }
    batch_.append(kBatchTail);
    ws_.async_write(net::buffer(batch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      std::string().swap(self->batch_);
      self->OnWritten(ec);
    });
  } else if (close) {
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->End(); });
  }
}

void PeerSession::OnReadWait() {
  holding_ = false;
  // ReadMore writes once Beast's read has started; from within Beast's own handler (after a control
  // frame, or in the middle of a message) the writing is posted.
  if (inReadMore_ || !pumpOwed_) return;
  pumpOwed_ = false;
  StartWritingLater();
}

void PeerSession::OnWritten(beast::error_code ec) {
  std::size_t queued = 0;
  bool closing = false;
  {
    std::lock_guard lock(outMutex_);
    for (; writing_ > 0; --writing_) {
      outBytes_ -= out_.front()->size();
      out_.pop_front();
    }
    queued = outBytes_;
    closing = closing_;
  }
  if (ec) return End();
  if (!closing && queued <= core_.settings.resumeReadingBytes) {
    if (paused_) Resume();
    // The next piece waits its turn behind what is ready already (another peer's message, say), so
    // that snapshots being sent to several peers hold up the others a piece at a time.
    if (!snapshotDone_ && !piecePosted_) {
      piecePosted_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->NextPiece(); });
    }
  } else if (paused_ && !closing) {
    WatchPaused();  // it took a message: not silent
  }
  Pump();
}

void PeerSession::BeginClose(websocket::close_code code, std::string why, bool dropQueued) {
  {
    std::lock_guard lock(outMutex_);
    if (closing_) return;
    closing_ = true;
    closeCode_ = code;
    closeWhy_ = std::move(why);
    if (dropQueued) DropQueuedLocked();
  }
  OnClosing();
}

void PeerSession::OnClosing() {
  if (ended_) return;
  // A peer being closed is lost already: its last messages may take up to the close timeout.
  SetConsole(false);
  if (!closeTimerStarted_) {
    // A peer that takes neither its last messages nor the close frame is dropped. The wait of a
    // paused peer, if any, ends here: it would find the peer closing anyway.
    closeTimerStarted_ = true;
    timer_.expires_after(core_.settings.closeTimeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->End();
    });
  }
  Pump();
}

void PeerSession::Shutdown() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->accepted_) return self->End();
    self->BeginClose(websocket::close_code::going_away, "server stopping", true);
  });
}

void PeerSession::End() {
  if (ended_) return;
  ended_ = true;
  if (registered_) {
    std::lock_guard lock(core_.peersMutex);
    std::erase(core_.peers, shared_from_this());
    core_.peerCount = core_.peers.size();
  }
  {
    std::lock_guard lock(outMutex_);
    closing_ = true;
    DropQueuedLocked();
  }
  timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
  SetConsole(false);
  core_.Forget(this);
}

HttpConnection::HttpConnection(Core& core, Socket socket)
    : core_(core), stream_(std::move(socket)), buffer_(core.settings.maxHeaderBytes) {}

void HttpConnection::Shutdown() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->End(); });
}

void HttpConnection::Start() {
  ReadRequest();  // the acceptor has counted it pending already, in the order connections came
}

void HttpConnection::AwaitRequest() {
  core_.AddPending(shared_from_this());
  // Bytes of the next request may have come with the last one.
  if (buffer_.size() > 0) return ReadRequest();
  stream_.expires_after(core_.settings.httpIdleTimeout);
  const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 1024);
  stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
    if (ec || self->ended_ || self->core_.stopping) return self->End();
    self->buffer_.commit(bytes);
    self->ReadRequest();
  });
}

void HttpConnection::ReadRequest() {
  parser_.emplace();
  detail::PrepareParser(*parser_, core_.site);
  stream_.expires_after(core_.settings.requestTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void HttpConnection::OnHeader(beast::error_code ec) {
  core_.RemovePending(*this);
  if (ended_ || core_.stopping) return End();
  if (ec) return detail::IsRequestError(ec) ? Send(detail::AnswerUnreadable(ec, parser_->get())) : End();
  detail::HttpAnswer answer = detail::Answer(parser_->get(), !parser_->is_done(), core_.site);
  if (!answer.response) return Upgrade();
  Send(std::move(answer));
}

void HttpConnection::Upgrade() {
  // The connection becomes a peer: the session takes over the socket and the live-connection slot.
  auto session = std::make_shared<PeerSession>(core_, stream_.release_socket());
  ended_ = true;
  // Tracked first: a stopping server that finds no connection left stops its threads.
  core_.Track(session);
  core_.Forget(this);
  session->Start(parser_->release());
}

void HttpConnection::Send(detail::HttpAnswer answer) {
  response_ = std::make_shared<detail::HttpResponse>(std::move(*answer.response));
  stream_.expires_after(core_.settings.httpIdleTimeout);
  std::visit(
      [&](auto& response) {
        http::async_write(stream_, response,
                          [self = shared_from_this(), keepAlive = answer.keepAlive](beast::error_code ec, std::size_t) {
                            self->response_.reset();
                            if (ec || !keepAlive || self->core_.stopping) return self->End();
                            self->AwaitRequest();
                          });
      },
      *response_);
}

void HttpConnection::End() {
  if (ended_) return;
  ended_ = true;
  core_.RemovePending(*this);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  core_.Forget(this);
}

Core::Core(QuendleInstance instance_, ServerSettings settings_)
    : contexts(MakeContexts(settings_.networkThreads)),
      keepRunning(KeepRunning(contexts)),
      settings(std::move(settings_)),
      instance(instance_),
      files(settings.staticDir.empty() ? detail::StaticFiles() : detail::StaticFiles(settings.staticDir)) {
  const std::string where = Endpoint(settings.address, settings.port);
  beast::error_code ec;
  const auto address = net::ip::make_address(settings.address == "localhost" ? "127.0.0.1" : settings.address, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": '" + settings.address + "' is not an IP address");
  const tcp::endpoint endpoint(address, settings.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();

  // Before the first peer can come, so that it gets every line posted so far. OnLog may already run.
  const uint64_t posted = AddLogReceiver(instance, this);
  {
    std::lock_guard lock(peersMutex);
    logSent = std::max(logSent, posted);
  }
  net::post(strand_, [this] { Accept(); });
  for (std::size_t i = 0; i < contexts.size(); ++i) threads_.emplace_back([this, i] { contexts[i]->run(); });
  AddFlushReceiver(instance, this);
}

void Core::Accept() {
  // Each connection runs on one thread's context, which its session keeps.
  net::io_context& context = *contexts[(nextContext_++ / kPeersPerThreadGroup) % contexts.size()];
  acceptor_.async_accept(context.get_executor(), [this](beast::error_code ec, Socket socket) {
    if (stopping) return;
    if (ec) {
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && !stopping) Accept();
      });
      return;
    }
    bool room = true;
    {
      std::lock_guard lock(connMutex_);
      const bool full = live_.size() >= settings.maxConnections || pending_.size() >= settings.maxPendingConnections;
      room = !full || EvictPendingLocked();
    }
    if (!room) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
      Track(connection);
      // Pending from now, here on the core's strand: the oldest is the one that came first, whichever
      // network thread each connection runs on.
      AddPending(connection);
      // On the connection's thread, as everything it does.
      net::post(connection->executor(), [connection] { connection->Start(); });
    }
    Accept();
  });
}

bool Core::EvictPendingLocked() {
  while (!pending_.empty()) {
    auto oldest = pending_.front().lock();
    if (oldest) oldest->pending = false;
    pending_.pop_front();
    if (oldest) {
      // It leaves live_ once closed, on its own thread: until then the count may be one over.
      oldest->Shutdown();
      return true;
    }
  }
  return false;
}

void Core::Track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connMutex_);
  live_[connection.get()] = connection;
}

void Core::AddPending(const std::shared_ptr<HttpConnection>& connection) {
  std::lock_guard lock(connMutex_);
  if (connection->pending) return;
  connection->pendingAt = pending_.insert(pending_.end(), connection);
  connection->pending = true;
}

void Core::RemovePending(HttpConnection& connection) {
  std::lock_guard lock(connMutex_);
  if (!connection.pending) return;
  pending_.erase(connection.pendingAt);
  connection.pending = false;
}

void Core::Forget(Connection* connection) {
  std::lock_guard lock(connMutex_);
  live_.erase(connection);
  // Beast's own timers may still be pending for a while; once every connection is gone there is
  // nothing left worth running.
  if (stopping && live_.empty()) StopContexts();
}

void Core::BroadcastPeerWriteLocked(const std::string& name, const std::shared_ptr<Value>& value, PeerSession* from) {
  peerWrittenAt[name] = ++peerWrites;
  BroadcastLocked(MakeMessage(detail::UpdateMessage({EntryInfo{0, name, value}})), from);
}

void Core::OnFlush(const std::vector<EntryInfo>& changes) {
  // The caller may hold its own lock: the JSON is built on the network side.
  if (peerCount == 0) return;
  // Counted before the values are looked at: a peer write or a piece that the look misses counts past.
  const uint64_t writesSeen = peerWrites;
  const uint64_t piecesSeen = piecesRead;
  std::vector<EntryInfo> taken = changes;
  for (EntryInfo& change : taken) {
    if (QuendleEntry(change.entry).GetValue() != change.value) change.value = nullptr;
  }
  net::post(strand_, [this, taken = std::move(taken), writesSeen, piecesSeen]() mutable {
    BroadcastFlush(taken, writesSeen, piecesSeen);
  });
}

void Core::BroadcastFlush(std::vector<EntryInfo>& changes, uint64_t peerWritesSeen, uint64_t piecesSeen) {
  std::lock_guard lock(peersMutex);
  if (peers.empty()) return;
  // A value the flush took goes out as it was, unless a peer may have written the entry since (that
  // write is broadcast already) or a snapshot piece may hold a newer value: then an older local value
  // must not overwrite it at the peers, and the value as it is now goes, never older than anything sent.
  const bool piecesSince = piecesRead != piecesSeen;
  std::vector<EntryInfo> current;
  current.reserve(changes.size());
  for (EntryInfo& change : changes) {
    const auto written = peerWrittenAt.find(change.name);
    if (!change.value || piecesSince || (written != peerWrittenAt.end() && written->second > peerWritesSeen)) {
      change.value = QuendleEntry(change.entry).GetValue();
    }
    if (change.value && change.value->type() != QX_UNASSIGNED) current.push_back(std::move(change));
  }
  if (!current.empty()) BroadcastLocked(MakeMessage(detail::UpdateMessage(current)));
}

void Core::ApplyConsoleLossLocked(PeerSession* from) {
  for (const EntryWrite& write : settings.onConsoleLoss) {
    // Never refused for a full or busy table: a peer that filled it must not keep the robot enabled.
    const PeerWriteResult result = PeerWrite(instance, write.name, write.value, {.fromHost = true});
    if (!result.ok()) {
      std::fprintf(stderr, "quendle: the write of %s for a lost console was refused: %s\n", write.name.c_str(),
                   result.message.c_str());
      continue;
    }
    BroadcastPeerWriteLocked(write.name, write.value, from);
  }
}

void Core::OnLog(const LogLine& line) {
  net::post(strand_, [this, line] { BroadcastLog(line); });
}

void Core::BroadcastLog(const LogLine& line) {
  std::lock_guard lock(peersMutex);
  logSent = line.seq;
  if (peers.empty()) return;
  // A peer still taking its snapshot gets this line with the history that follows it.
  const Message message = MakeMessage(detail::LogMessage({line}));
  for (const auto& peer : peers) {
    if (peer->SnapshotDoneLocked()) peer->Enqueue(message);
  }
}

Message Core::LogHistoryLocked() const {
  // Lines past logSent are still on their way to OnLog, which hands them to every peer, a new one too.
  std::vector<LogLine> history = instance.GetLog();
  std::erase_if(history, [this](const LogLine& line) { return line.seq > logSent; });
  return history.empty() ? nullptr : MakeMessage(detail::LogMessage(history));
}

void Core::Shutdown() {
  stopping = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(connMutex_);
    if (live_.empty()) return StopContexts();
    for (const auto& [raw, weak] : live_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (const auto& connection : open) connection->Shutdown();
  stopTimer_.expires_after(kStopGrace);
  stopTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) StopContexts();
  });
}

void Core::Stop() {
  std::lock_guard lock(stopMutex_);
  if (threads_.empty()) return;
  RemoveFlushReceiver(instance, this);
  RemoveLogReceiver(instance, this);
  net::post(strand_, [this] { Shutdown(); });
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Sessions still registered (dropped at the grace's end) go now, while the core is whole.
  std::lock_guard peersLock(peersMutex);
  peers.clear();
  peerCount = 0;
}

}  // namespace

struct Server::Impl {
  Impl(QuendleInstance instance, ServerSettings settings) : core(instance, std::move(settings)) {}
  Core core;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::unique_ptr<Server> Server::Start(QuendleInstance instance, ServerSettings settings) {
  if (!instance) throw std::invalid_argument("quendle: Server::Start needs an instance; it was given none");
  if (settings.resumeReadingBytes > settings.pauseReadingBytes) {
    throw std::invalid_argument("quendle: resumeReadingBytes is over pauseReadingBytes; give a resume mark at or below the pause mark");
  }
  if (settings.networkThreads == 0) {
    throw std::invalid_argument("quendle: networkThreads is 0; give the server at least one network thread");
  }
  if (settings.maxPendingConnections == 0) {
    throw std::invalid_argument("quendle: maxPendingConnections is 0; no connection could make its request");
  }
  for (const EntryWrite& write : settings.onConsoleLoss) {
    if (write.name.empty() || !write.value || write.value->type() == QX_UNASSIGNED) {
      throw std::invalid_argument("quendle: a write of onConsoleLoss needs a name and a value; \"" + write.name +
                                  "\" lacks one");
    }
  }
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(instance, std::move(settings))));
}

std::size_t DefaultNetworkThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

uint16_t Server::port() const { return impl_->core.port(); }

void Server::Stop() { impl_->core.Stop(); }

}  // namespace quendle
