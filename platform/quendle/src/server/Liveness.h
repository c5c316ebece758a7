// When a silent peer is dropped. Design: a peer is judged by its own silence, the time since the last
// byte it sent, against the idle timeout of its role (a console's is short: it is what disables a robot
// whose console is gone; everyone else's is longer). At half of it the server pings (every WebSocket
// client answers by itself); at the whole of it, the peer is dropped, exactly the idle timeout after its
// last byte. The server's own stalls do not count against a peer: a check that runs the whole timeout
// late means the host itself was frozen (SIGSTOP, a suspended laptop), and every peer is then pinged
// and given a fresh timeout from the moment the host ran again (HostStalls keeps that moment for all);
// a check that runs a quarter of the timeout late may come before what the peer sent meanwhile has been
// read, and drops nobody: it pings and looks again a little later.
//
// The beat (Pings::kOnBeat, the server's default). Pinged exactly half a timeout after its last byte,
// each peer would wake its network thread twice a half timeout (its ping, its pong) on a phase of its
// own, which drifts by a round trip every time: ten silent consoles, forty wakeups a second. On the
// beat, a peer that has settled into silence (it answered two pings in a row and sent nothing else) is
// pinged at the last moment that is a whole multiple of half its timeout on the clock (the same
// moments for every peer of that timeout, on every thread, whatever their phase) no later than half a
// timeout after its last byte, and no sooner than a quarter after it: never later than without the
// beat, so an answer has at least as long to come. Until it has settled (just connected, or it has
// just sent something of its own), it is pinged exactly at half, as without the beat, so that a peer
// that freezes then is dropped just as soon. A settled peer is then pinged every half timeout, on the
// beat, as often as without it (the move onto the beat brings one ping forward once). The drop stays
// exactly the timeout after the last byte.
//
// Cost: one timer per peer, armed at most twice per half timeout while the peer is silent (on the beat,
// its expiries are the other silent peers' too: a thread wakes once for all of them), and one clock read
// per read of its socket. No sockets: the peer session feeds it the times; any clock the caller likes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quendle::detail {

/// The last moment the server ran again after a stall of its own, for every peer of a server. Any
/// thread.
class HostStalls {
 public:
  using Clock = std::chrono::steady_clock;
  void Resumed(Clock::time_point at) {
    auto seen = resumed_.load(std::memory_order_relaxed);
    const auto now = at.time_since_epoch().count();
    while (seen < now && !resumed_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  Clock::time_point LastResumed() const { return Clock::time_point(Clock::duration(resumed_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<Clock::rep> resumed_{Clock::time_point::min().time_since_epoch().count()};
};

/// One peer's silence. The peer's thread only.
class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;
  /// When a silent peer is pinged.
  enum class Pings : uint8_t {
    kNever,   ///< a peer must send on its own
    kAtHalf,  ///< exactly half its timeout after its last byte
    kOnBeat,  ///< on the beat every peer shares, no later than that (see above)
  };

  /// `timeout` zero never drops.
  Liveness(Duration timeout, Pings pings, Clock::time_point now) : timeout_(timeout), pings_(pings), lastHeard_(now) {}
  /// `pings` false never pings; true pings exactly at half the timeout.
  Liveness(Duration timeout, bool pings, Clock::time_point now)
      : Liveness(timeout, pings ? Pings::kAtHalf : Pings::kNever, now) {}

  /// The peer sent something at `now`.
  void Heard(Clock::time_point now) {
    lastHeard_ = now;
    // What follows a ping is taken for its answer.
    answered_ = pinged_ ? std::min(answered_ + 1, kSettled) : 0;
    pinged_ = false;
  }
  /// Its role changed; the silence so far counts against the new timeout.
  void SetTimeout(Duration timeout) { timeout_ = timeout; }
  Duration timeout() const { return timeout_; }
  Clock::time_point lastHeard() const { return lastHeard_; }

  struct Step {
    bool ping = false;  ///< ping the peer now
    bool drop = false;  ///< drop it now (then nothing else counts)
    Clock::time_point next;  ///< when to check again
  };
  /// The check that was due at `due` runs at `now`; `resumed` is the host's last stall's end (HostStalls),
  /// which a check that finds a stall of its own updates.
  Step Check(Clock::time_point due, Clock::time_point now, HostStalls& stalls) {
    Step step;
    if (timeout_.count() <= 0) {
      step.next = Clock::time_point::max();
      return step;
    }
    const Clock::duration late = now - due;
    if (late >= timeout_) {
      // The host itself did not run: a fresh timeout from now, and a ping to show who still answers.
      stalls.Resumed(now);
      Heard(now);
      answered_ = 0;
      step.ping = Ping();
      step.next = now + timeout_ / 2;
      return step;
    }
    // Silence from before the host's last stall is not the peer's.
    if (stalls.LastResumed() > lastHeard_) {
      lastHeard_ = stalls.LastResumed();
      pinged_ = false;
    }
    const Clock::duration silence = now - lastHeard_;
    if (late >= timeout_ / 4 && late < timeout_ && silence >= timeout_) {
      // Ran late: what the peer sent meanwhile may still wait to be read. Look again soon.
      step.ping = Ping();
      step.next = now + timeout_ / 4;
      return step;
    }
    if (silence >= timeout_) {
      step.drop = true;
      return step;
    }
    if (pings_ != Pings::kOnBeat) {
      if (silence >= timeout_ / 2) step.ping = Ping();
      step.next = lastHeard_ + (silence >= timeout_ / 2 ? timeout_ : timeout_ / 2);
      return step;
    }
    if (now >= BeatPingAt()) step.ping = Ping();
    // Pinged: the drop, unless an answer comes first; then its next ping is due on the next beat.
    step.next = pinged_ ? std::min(lastHeard_ + timeout_, BeatAtOrBefore(now) + Half()) : BeatPingAt();
    return step;
  }

 private:
  bool Ping() {
    if (pings_ == Pings::kNever || pinged_) return false;
    pinged_ = true;
    return true;
  }
  // Half the timeout, the beat's period.
  Clock::duration Half() const { return Clock::duration(timeout_) / 2; }
  Clock::time_point BeatAtOrBefore(Clock::time_point t) const {
    Clock::duration into = t.time_since_epoch() % Half();
    if (into < Clock::duration::zero()) into += Half();
    return t - into;
  }
  // On the beat: when this peer is pinged unless it is heard first. Until it has settled into answering
  // pings, exactly half a timeout after its last byte.
  Clock::time_point BeatPingAt() const {
    if (answered_ < kSettled) return lastHeard_ + Half();
    return std::max(BeatAtOrBefore(lastHeard_ + Half()), lastHeard_ + Half() / 2);
  }
  // Pings answered in a row, with nothing else heard between, before a peer's pings move onto the beat.
  static constexpr int kSettled = 2;

  Duration timeout_;
  Pings pings_;
  Clock::time_point lastHeard_;
  bool pinged_ = false;  // since the last byte heard
  int answered_ = 0;     // pings answered in a row, up to kSettled
};

}  // namespace quendle::detail
