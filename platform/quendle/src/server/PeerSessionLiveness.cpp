// The peer session's liveness: its role's idle timeout, the check of its silence (Liveness.h) on the
// session's timer, and its pings. Every function here runs on the session's thread.
#include "PeerSession.h"

#include <string>

namespace quendle::detail {
namespace {

Liveness::Pings PingsOf(const ServerSettings& settings) {
  if (!settings.keepAlivePings) return Liveness::Pings::kNever;
  return settings.keepAlivePingsOnBeat ? Liveness::Pings::kOnBeat : Liveness::Pings::kAtHalf;
}

}  // namespace

template <class Transport>
Liveness PeerSession<Transport>::FirstLiveness(const ServerSettings& settings) {
  return Liveness(settings.viewerIdleTimeout, PingsOf(settings), Liveness::Clock::now());
}

template <class Transport>
std::chrono::milliseconds PeerSession<Transport>::IdleTimeout() const {
  return console_ ? shared_.settings.peerIdleTimeout : shared_.settings.viewerIdleTimeout;
}

template <class Transport>
void PeerSession<Transport>::Watch(Liveness::Clock::time_point at) {
  checkDue_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (!ec) self->OnCheck();
  });
}

template <class Transport>
void PeerSession<Transport>::OnCheck() {
  if (state_ != State::kOpen || outbox_.Closing()) return;
  const Liveness::Step step = liveness_.Check(checkDue_, Liveness::Clock::now(), shared_.stalls);
  if (step.drop) {
    const std::string silence = std::to_string(liveness_.timeout().count()) + " ms";
    EndsBecause(paused_ ? "took none of its messages for " + silence : "sent nothing for " + silence);
    return End();
  }
  // While paused nothing is read: a pong would go unseen, and taking a message is the sign of life.
  if (step.ping && !paused_) Ping();
  Watch(step.next);
}

template <class Transport>
void PeerSession<Transport>::Ping() {
  if (pinging_) return;
  pinging_ = true;
  ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code) { self->pinging_ = false; });
}

template <class Transport>
void PeerSession<Transport>::OnBytesRead() {
  const auto now = Liveness::Clock::now();
  liveness_.Heard(now);
  NoteHeard(now);
}

template <class Transport>
void PeerSession<Transport>::SetConsole(bool console) {
  if (console == console_) return;
  console_ = console;
  shared_.hub.CountConsole(*this, console);
  // Its silence so far counts against its new role's timeout.
  liveness_.SetTimeout(IdleTimeout());
  if (state_ == State::kOpen && !outbox_.Closing()) Watch(Liveness::Clock::now());
}

// The rest of the session is instantiated in PeerSession.cpp; these are its members defined here.
#define QUENDLE_PEER_SESSION_LIVENESS(Transport)                                                  \
  template Liveness PeerSession<Transport>::FirstLiveness(const ServerSettings&);                 \
  template std::chrono::milliseconds PeerSession<Transport>::IdleTimeout() const;                 \
  template void PeerSession<Transport>::Watch(Liveness::Clock::time_point);                       \
  template void PeerSession<Transport>::OnCheck();                                                \
  template void PeerSession<Transport>::Ping();                                                   \
  template void PeerSession<Transport>::OnBytesRead();                                            \
  template void PeerSession<Transport>::SetConsole(bool);
QUENDLE_PEER_SESSION_LIVENESS(PlainTransport)
QUENDLE_PEER_SESSION_LIVENESS(TlsTransport)
#undef QUENDLE_PEER_SESSION_LIVENESS

}  // namespace quendle::detail
