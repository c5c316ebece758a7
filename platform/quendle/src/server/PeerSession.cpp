#include "PeerSession.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "Protocol.h"

namespace quendle::detail {
namespace {

// "127.0.0.1:50312", "[::1]:50312"; empty if the socket no longer knows.
std::string AddressOf(const Socket& socket) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return {};
  const std::string host = remote.address().to_string();
  return (remote.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
}

}  // namespace

template <class Transport>
PeerSession<Transport>::PeerSession(const Shared& shared, Stream&& stream)
    : shared_(shared),
      ws_(std::move(stream)),
      in_(shared.settings.maxMessageBytes + 1),
      timer_(ws_.get_executor()),
      liveness_(FirstLiveness(shared.settings)),
      outbox_(OutboxLimits{shared.settings.maxQueuedBytes, shared.settings.pauseReadingBytes,
                           shared.settings.resumeReadingBytes}),
      address_(AddressOf(Transport::RawPeer(ws_.next_layer().next_layer()))) {
  ws_.next_layer().set_read_wait_listener(this);
}

template <class Transport>
void PeerSession<Transport>::SetState(State next) {
  // Forward only: a state once left never comes back.
  if (next > state_) state_ = next;
}

template <class Transport>
websocket::stream_base::timeout PeerSession<Transport>::Timeouts(bool upgrading) const {
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = upgrading ? shared_.settings.requestTimeout : shared_.settings.closeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  return timeouts;
}

template <class Transport>
void PeerSession<Transport>::Evict() {
  net::post(ws_.get_executor(), [self = this->shared_from_this()] {
    self->BeginClose(CloseFor(CloseCause::kMadeRoom, self->shared_.settings.maxPeers), true);
  });
}

template <class Transport>
void PeerSession<Transport>::Start(http::request<http::empty_body> request) {
  ws_.set_option(Timeouts(true));
  // Beast's own limit would close a big message with 1009 before we could say why; ReadMore bounds the
  // message instead, and answers it with an error and a reason.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  // The 101 carries the headers of every other answer. Beast names itself unless a Server header is
  // set: it gets ours, without a library or a version.
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "quendle");
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-cache");
  }));
  ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

template <class Transport>
void PeerSession<Transport>::OnAccepted(beast::error_code ec) {
  if (ec || state_ == State::kEnded) return End();
  ws_.set_option(Timeouts(false));
  if (shared_.connections.Stopping()) return BeginClose(CloseFor(CloseCause::kServerStopping), true);
  // Heard before it joins: a newcomer must not be taken for the peer silent the longest.
  const auto now = Liveness::Clock::now();
  liveness_.Heard(now);
  NoteHeard(now);
  if (!shared_.hub.Join(this->shared_from_this(), address_)) {
    return BeginClose(CloseFor(CloseCause::kTooManyPeers, shared_.settings.maxPeers), true);
  }
  SetState(State::kOpen);
  // A check now says when the first is due (on the beat, or half a timeout from now).
  Watch(now);
  ContinueReading();
}

template <class Transport>
void PeerSession<Transport>::NextPiece() {
  piecePosted_ = false;
  if (state_ == State::kEnded || outbox_.Closing()) return;
  shared_.hub.QueueNextPiece(*this);
}

template <class Transport>
void PeerSession<Transport>::ContinueReading() {
  if (state_ == State::kEnded || outbox_.Closing()) return;
  if (outbox_.OverPauseMark()) return Pause();
  ReadMore();
}

template <class Transport>
void PeerSession<Transport>::ReadMore() {
  // Between messages the read has no room: Beast completes it, with no byte, once a message has begun,
  // and takes control frames (pongs, pings, the close) meanwhile in a buffer of its own. Empty, but not
  // null: Beast's UTF-8 check steps through the pointer of the room it is given.
  static char noRoom;
  // Never more than one byte past the limit: that byte tells a message that is too big.
  const std::size_t maxBytes = shared_.settings.maxMessageBytes;
  const net::mutable_buffer room = betweenMessages_ ? net::mutable_buffer(&noRoom, 0)
                                                    : in_.prepare(std::min(maxBytes + 1 - in_.size(), readSize_));
  inReadMore_ = true;
  ws_.async_read_some(room, [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) { self->OnRead(ec, bytes); });
  inReadMore_ = false;
  // The read went to the socket: every message read so far is answered, and what they queued goes.
  if (!holding_ && pumpOwed_) {
    pumpOwed_ = false;
    if (!betweenMessages_) return Pump();
    // After the last message read, once this turn is over: a set this turn handled has just started a
    // write to each other peer of this thread, and a write of the answers started now would complete
    // behind all of them. Whatever came for this peer meanwhile (the host's write-back of the entry it
    // set, flushed on another thread) would then wait for each of those peers to be written to again.
    // Started from a turn of its own, the answers' write takes that write-back along.
    StartWritingLater();
  }
}

template <class Transport>
void PeerSession<Transport>::Pause() {
  paused_ = true;
  // No read is pending: nothing more would come to end the hold.
  holding_ = pumpOwed_ = false;
  Pump();
  // Its silence counts from now: taking a message is what it can do while it is not read.
  liveness_.Heard(Liveness::Clock::now());
}

template <class Transport>
void PeerSession<Transport>::Resume() {
  paused_ = false;
  // Read again: its silence counts afresh.
  liveness_.Heard(Liveness::Clock::now());
  ReadMore();
}

template <class Transport>
void PeerSession<Transport>::OnRead(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    // During our own close handshake the close operation ends the session.
    if (state_ == State::kCloseSent) return;
    if (ec == websocket::error::closed && state_ == State::kOpen) {
      const websocket::close_reason& reason = ws_.reason();
      EndsBecause("closed it (" + std::to_string(reason.code) + (reason.reason.empty() ? "" : ": " + std::string(reason.reason)) + ")",
                  true);
    } else {
      EndsBecause("its connection failed: " + ec.message());
    }
    return End();
  }
  in_.commit(bytes);
  if (state_ == State::kEnded || outbox_.Closing()) return;
  if (betweenMessages_) {
    betweenMessages_ = false;
    // A message has begun; unless it is empty and done, its bytes are read into room of ours.
    if (!ws_.is_message_done()) return ReadMore();
  }
  // A read that came full is a large message: read it in larger pieces.
  if (bytes == readSize_) readSize_ = std::min(readSize_ * 2, kReadChunk);
  if (in_.size() > shared_.settings.maxMessageBytes) {
    CloseReason reason = CloseFor(CloseCause::kMessageTooBig, shared_.settings.maxMessageBytes);
    Deliver(MakeMessage(ErrorMessage(std::nullopt, reason.text + "; send smaller messages")), Delivery::kPosted);
    return BeginClose(std::move(reason), false);
  }
  if (!ws_.is_message_done()) return ReadMore();
  // Until the next read of the socket (OnReadWait), what this peer is sent waits for the answers to
  // the rest of the messages read with this one.
  holding_ = true;
  if (ws_.got_binary()) {
    Deliver(MakeMessage(ErrorMessage(std::nullopt, "binary frames are not accepted; send JSON in text frames")),
            Delivery::kOwnAnswer);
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

template <class Transport>
void PeerSession<Transport>::HandleText(std::string_view text) {
  PeerMessage message;
  try {
    const ServerSettings& settings = shared_.settings;
    message = ParsePeerMessage(text, {settings.maxNameBytes, settings.maxArrayElements, settings.maxValueBytes});
  } catch (const std::exception& e) {
    // Nothing a peer sends may end its network thread.
    message.error = std::string("message could not be read: ") + e.what();
  }
  if (!message.error.empty()) {
    return Deliver(MakeMessage(ErrorMessage(message.id, message.error)), Delivery::kOwnAnswer);
  }
  using Kind = PeerMessage::Kind;
  if (message.kind == Kind::kPing) return Deliver(MakeMessage(PongMessage(message.id)), Delivery::kOwnAnswer);
  if (message.kind == Kind::kHello) {
    shared_.hub.Tell(PeerEvent{PeerEvent::Kind::kHello, number(), message.console ? "console" : "viewer", {}, {}});
    SetConsole(message.console);
    if (message.id) Deliver(MakeMessage(AckMessage(*message.id)), Delivery::kOwnAnswer);
    return;
  }
  if (message.kind == Kind::kPeriod) {
    if (!shared_.hub.SetPeriod(*this, std::move(message.prefix), std::chrono::milliseconds(message.periodMs))) {
      const std::string why = "too many periods: a peer may give at most " + std::to_string(Hub::kMaxPeriods) +
                              " prefixes one; set a new period for one of them instead";
      return Deliver(MakeMessage(ErrorMessage(message.id, why)), Delivery::kOwnAnswer);
    }
    if (message.id) Deliver(MakeMessage(AckMessage(*message.id)), Delivery::kOwnAnswer);
    return;
  }
  shared_.hub.Set(*this, message);
}

template <class Transport>
void PeerSession<Transport>::Deliver(const Message& message, Delivery how) {
  switch (outbox_.Push(message)) {
    case Outbox::Queued::kQueued:
      if (how == Delivery::kOwnAnswer) {
        // Its writing starts when the read that follows goes to the socket (see holding_).
        pumpOwed_ = true;
      } else if (how == Delivery::kBroadcast && RunsHere()) {
        StartWriting();
      } else {
        StartWritingLater();
      }
      break;
    case Outbox::Queued::kOverLimit:
      net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->OnClosing(); });
      break;
    case Outbox::Queued::kHeld:
    case Outbox::Queued::kClosing:
      break;
  }
}

template <class Transport>
void PeerSession<Transport>::Pump() {
  if (state_ == State::kEnded) return;
  // Held while more of the peer's messages wait to be answered.
  Outbox::Write write = outbox_.TakeWrite(holding_, state_ == State::kClosing);
  switch (write.kind) {
    case Outbox::Write::Kind::kNothing:
      break;
    case Outbox::Write::Kind::kHeld:
      pumpOwed_ = true;
      break;
    case Outbox::Write::Kind::kMessages:
      if (write.messages.size() == 1) {
        ws_.async_write(net::buffer(*write.messages.front()),
                        [self = this->shared_from_this(), message = write.messages.front()](beast::error_code ec, std::size_t) {
                          self->OnWritten(ec);
                        });
        break;
      }
      Outbox::JoinBatch(write.messages, batch_);
      ws_.async_write(net::buffer(batch_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        std::string().swap(self->batch_);
        self->OnWritten(ec);
      });
      break;
    case Outbox::Write::Kind::kClose:
      SetState(State::kCloseSent);
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(write.reason.code), write.reason.text),
                      [self = this->shared_from_this()](beast::error_code) { self->End(); });
      break;
  }
}

template <class Transport>
void PeerSession<Transport>::OnReadWait() {
  holding_ = false;
  // ReadMore writes once Beast's read has started; from within Beast's own handler (after a control
  // frame, or in the middle of a message) the writing is posted.
  if (inReadMore_ || !pumpOwed_) return;
  pumpOwed_ = false;
  StartWritingLater();
}

template <class Transport>
void PeerSession<Transport>::OnWritten(beast::error_code ec) {
  const Outbox::AfterWrite after = outbox_.Written();
  if (ec) {
    EndsBecause("its connection failed: " + ec.message());
    return End();
  }
  if (!after.closing && after.mayResume) {
    if (paused_) Resume();
    // The next piece waits its turn behind what is ready already (another peer's message, say), so
    // that snapshots being sent to several peers hold up the others a piece at a time.
    if (!SnapshotDone() && !piecePosted_) {
      piecePosted_ = true;
      net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->NextPiece(); });
    }
  } else if (paused_ && !after.closing) {
    liveness_.Heard(Liveness::Clock::now());  // it took a message: not silent
  }
  // What waits goes from a turn of its own, behind the completions ready already. After a broadcast
  // this thread wrote to each of its peers, and their completions come in the order of those writes:
  // written from here, the next message to each would go in that order too, and the peer written to
  // last (the writer of a set, whose answers go after the others' updates) would wait for every other
  // peer of this thread to be written to again (the host's write-back of what it set, say).
  if (after.more) return StartWritingLater();
  Pump();
}

template <class Transport>
void PeerSession<Transport>::BeginClose(CloseReason reason, bool dropQueued) {
  EndsBecause(reason.text);
  if (outbox_.Close(std::move(reason), !dropQueued)) OnClosing();
}

template <class Transport>
void PeerSession<Transport>::OnClosing() {
  if (state_ == State::kEnded) return;
  EndsBecause(outbox_.Reason().text);  // the outbox's own, when it went over its limit
  // A peer being closed is lost already: its last messages may take up to the close timeout.
  TellGone();
  SetConsole(false);
  if (state_ < State::kClosing) {
    // A peer that takes neither its last messages nor the close frame is dropped. The wait of a
    // paused peer, if any, ends here: it would find the peer closing anyway.
    SetState(State::kClosing);
    timer_.expires_after(shared_.settings.closeTimeout);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->End();
    });
  }
  Pump();
}

template <class Transport>
void PeerSession<Transport>::Shutdown() {
  net::post(ws_.get_executor(), [self = this->shared_from_this()] {
    if (self->state_ == State::kUpgrading) return self->End();
    self->BeginClose(CloseFor(CloseCause::kServerStopping), true);
  });
}

template <class Transport>
void PeerSession<Transport>::End() {
  if (state_ == State::kEnded) return;
  SetState(State::kEnded);
  shared_.hub.Leave(*this);
  outbox_.Drop();
  timer_.cancel();
  beast::error_code ignored;
  Socket& socket = Transport::RawPeer(ws_.next_layer().next_layer());
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  TellGone();
  SetConsole(false);
  shared_.connections.Forget(*this);
}

template <class Transport>
void PeerSession<Transport>::EndsBecause(std::string why, bool byPeer) {
  if (!endWhy_.empty() || why.empty()) return;
  endWhy_ = std::move(why);
  endByPeer_ = byPeer;
}

template <class Transport>
void PeerSession<Transport>::TellGone() {
  if (toldGone_ || number() == 0) return;
  toldGone_ = true;
  shared_.hub.Tell(PeerEvent{endByPeer_ ? PeerEvent::Kind::kLeave : PeerEvent::Kind::kLost, number(), {}, {},
                             endWhy_.empty() ? "its connection ended" : endWhy_});
}

template class PeerSession<PlainTransport>;
template class PeerSession<TlsTransport>;

}  // namespace quendle::detail
