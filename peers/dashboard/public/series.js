// The recent values of one double entry, for a plot: a bounded window of (time, value) points.
// Pure, for node --test.

// Milliseconds of history a plot shows, and the most points it keeps (the robot's match time
// changes at up to 100 Hz).
export const PLOT_WINDOW = 60_000;
export const MAX_POINTS = 8000;

export class Series {
  constructor(windowMs = PLOT_WINDOW, maxPoints = MAX_POINTS) {
    this.windowMs = windowMs;
    this.maxPoints = maxPoints;
    this.times = [];
    this.values = [];
    // How many points were ever pushed: changes whenever the series does.
    this.pushes = 0;
  }

  get length() {
    return this.times.length;
  }

  // A value taken at time t (the page's clock, milliseconds). A value that is not finite is a gap.
  push(t, value) {
    this.times.push(t);
    this.values.push(Number.isFinite(value) ? value : null);
    this.pushes += 1;
    this.prune(t);
  }

  // Drops what is older than the window, keeping the last point before it so that the line still
  // enters from the left edge.
  prune(now) {
    const start = now - this.windowMs;
    let keep = 0;
    while (keep + 1 < this.times.length && this.times[keep + 1] <= start) keep += 1;
    keep = Math.max(keep, this.times.length - this.maxPoints);
    if (keep > 0) {
      this.times.splice(0, keep);
      this.values.splice(0, keep);
    }
  }

  // uPlot's columns: seconds relative to now (so -60 to 0) and the values. With `hold`, the last
  // value is drawn on up to now: an entry is only sent when it changes. Without it (no link), the
  // line stops where the knowledge stops.
  data(now, hold) {
    this.prune(now);
    const xs = this.times.map((t) => (t - now) / 1000);
    const ys = [...this.values];
    if (hold && ys.length > 0 && this.times.at(-1) < now) {
      xs.push(0);
      ys.push(ys.at(-1));
    }
    return [xs, ys];
  }
}
