// A clock for unit tests: time moves only when the test says so, and timers fire in time order.
export class FakeClock {
  constructor(start = 0) {
    this.time = start;
    this.timers = new Map();
    this.nextHandle = 1;
    this.now = () => this.time;
    // The wall clock moves with the monotonic one, from a fixed day.
    this.wallNow = () => Date.UTC(2025, 11, 22, 9, 0, 0) + this.time;
    this.setTimeout = (fn, ms) => {
      const handle = this.nextHandle++;
      this.timers.set(handle, { at: this.time + Math.max(0, ms), fn });
      return handle;
    };
    this.clearTimeout = (handle) => { this.timers.delete(handle); };
  }

  // Delays of the timers still waiting, from now, in time order.
  pending() {
    return [...this.timers.values()].map((t) => t.at - this.time).sort((a, b) => a - b);
  }

  // Moves time on by `ms`, firing every timer that comes due on the way (also those set meanwhile).
  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let next = null;
      for (const [handle, t] of this.timers) {
        if (t.at <= end && (next === null || t.at < next[1].at)) next = [handle, t];
      }
      if (next === null) break;
      this.timers.delete(next[0]);
      this.time = next[1].at;
      next[1].fn();
    }
    this.time = end;
  }
}
