// The link's health as the page's own pings measure it: the round-trip time of the last answered
// ping, and how many pings went unanswered (no pong within a second) in the last minute. Pure: it is
// given the times, so node --test can drive it.

export const LINK_TIMING = Object.freeze({ answerWithin: 1000, window: 60_000 });

export class LinkStats {
  constructor(timing = LINK_TIMING) {
    this.timing = timing;
    // Pings of this connection still waiting for their pong: id -> time sent, oldest first.
    this.pending = new Map();
    // Those of them already counted as unanswered.
    this.counted = new Set();
    // When each unanswered ping was counted, oldest first; kept across connections.
    this.misses = [];
    // Milliseconds; undefined until a pong of this connection has come.
    this.rtt = undefined;
  }

  sent(id, t) {
    this.pending.set(id, t);
  }

  // The time the oldest unanswered ping was sent, or undefined.
  oldestWaiting() {
    const first = this.pending.values().next();
    return first.done ? undefined : first.value;
  }

  // A pong (or an error answering a ping). Pongs come in order: pings sent before this one that are
  // still waiting will get none. Returns whether `id` was a ping of this connection.
  answered(id, t) {
    if (!this.pending.has(id)) return false;
    for (const [pending, at] of [...this.pending]) {
      this.pending.delete(pending);
      if (pending === id) {
        this.rtt = t - at;
        this.counted.delete(pending);
        break;
      }
      this.miss(pending, t);
      this.counted.delete(pending);
    }
    return true;
  }

  // Counts the pings that have waited longer than they should.
  check(t) {
    for (const [id, at] of this.pending) {
      if (t - at > this.timing.answerWithin) this.miss(id, t);
    }
  }

  // The connection is gone: what it still waited for is unanswered.
  lost(t) {
    for (const id of this.pending.keys()) this.miss(id, t);
    this.pending.clear();
    this.counted.clear();
    this.rtt = undefined;
  }

  miss(id, t) {
    if (this.counted.has(id)) return;
    this.counted.add(id);
    this.misses.push(t);
  }

  // Unanswered pings counted within the last minute before t.
  missed(t) {
    while (this.misses.length > 0 && this.misses[0] <= t - this.timing.window) this.misses.shift();
    return this.misses.length;
  }
}
