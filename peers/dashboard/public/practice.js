// The practice match: autonomous for a while, a short pause disabled, teleoperated for a while, then
// disabled. It drives only the control panel's entries, as a user clicking would, and publishes its
// state under /dashboard/practice/ so that every page shows the same period and countdown.
// Pure apart from the clock and the write function it is given, so node --test can drive it.

import { PANEL, ROBOT, panelState, robotState } from './table.js';

export const PRACTICE = Object.freeze({
  // "auto", "pause", "teleop", "ended" (ran to the end) or "stopped"; absent before the first match.
  period: '/dashboard/practice/period',
  // Milliseconds left of the period when written; rewritten every half second while it runs.
  remaining: '/dashboard/practice/remaining',
  // Why it stopped; empty otherwise.
  reason: '/dashboard/practice/reason',
  // The lengths of the match, in seconds, written when it starts: every page shows them.
  lengths: Object.freeze({
    auto: '/dashboard/practice/lengths/auto',
    pause: '/dashboard/practice/lengths/pause',
    teleop: '/dashboard/practice/lengths/teleop',
  }),
});
const LENGTH_NAMES = Object.values(PRACTICE.lengths);
const ROBOT_NAMES = new Set(Object.values(ROBOT));
const followed = (name) => name.startsWith('/sim/DS_CONTROL/') || ROBOT_NAMES.has(name) || name.startsWith('/dashboard/practice/');

export const RUNNING = Object.freeze(['auto', 'pause', 'teleop']);
// Seconds.
export const DEFAULT_DURATIONS = Object.freeze({ auto: 15, pause: 1, teleop: 135 });
export const MAX_SECONDS = 999;

// Milliseconds. A page that sees no new "remaining" for staleAfter while a period runs takes the page
// running it for gone, disables the robot and says the match stopped.
export const PRACTICE_TIMING = Object.freeze({ beatEvery: 500, staleAfter: 2000 });

export const GONE = 'the page running it went away';

// What each period wants the robot to be, and what follows it.
const WANT = {
  auto: { mode: 'auto', enabled: true },
  pause: { mode: 'teleop', enabled: false },
  teleop: { mode: 'teleop', enabled: true },
};
const NEXT = { auto: 'pause', pause: 'teleop', teleop: null };

// Whether a period of a match with these lengths (ms) is left out: one of 0 s, and the pause unless
// it comes between an autonomous and a teleop that both run.
function skipped(period, durations) {
  if (durations[period] === 0) return true;
  return period === 'pause' && (durations.auto === 0 || durations.teleop === 0);
}

// Why these durations cannot run, or null. Seconds, as typed in the page's fields.
export function checkDurations(durations) {
  for (const period of RUNNING) {
    const s = durations[period];
    if (typeof s !== 'number' || !Number.isFinite(s) || s < 0 || s > MAX_SECONDS) {
      return `${period} must be a number of seconds from 0 to ${MAX_SECONDS}`;
    }
  }
  if (durations.auto + durations.teleop === 0) return 'autonomous and teleop cannot both be 0 s';
  return null;
}

export class Practice {
  // write(name, value) sends a write and returns something truthy if it went out. onChange() runs
  // when what shown() returns changes other than by the passing of time.
  constructor({ clock, write, onChange = () => {}, timing = PRACTICE_TIMING }) {
    this.clock = clock;
    this.write = write;
    this.onChange = onChange;
    this.timing = timing;
    this.panel = null;
    this.robot = null;
    // The match this page runs: {durations (ms), period, endsAt, armed, enableSent}, or null.
    this.run = null;
    // How this page's last match ended, until the table says otherwise: {period, reason, at}.
    this.ended = null;
    // The published state as last received: {period, remaining, reason, at}.
    this.published = null;
    // The lengths (s) of the match last started by any page, as published: {auto, pause, teleop}, or
    // null while none is known.
    this.lengths = null;
    this.timers = { period: null, beat: null, stale: null };
    this.tookOver = false;
  }

  get running() {
    return this.run !== null;
  }

  // Whether another page runs a match that still shows signs of life.
  runningElsewhere() {
    return !this.run && this.published !== null && RUNNING.includes(this.published.period) && !this.tookOver;
  }

  // Starts a match; returns why it cannot, or null.
  start(durations) {
    if (this.run) return 'a practice match is already running';
    if (!this.panel) return 'not connected';
    if (!this.panel.present) return 'this table has no driver-station panel';
    if (this.panel.estop === true) return 'the emergency stop is raised: clear it first';
    if (this.runningElsewhere()) return 'a practice match is running on another page: Disable stops it';
    const why = checkDurations(durations);
    if (why) return why;
    const ms = {};
    for (const period of RUNNING) ms[period] = durations[period] * 1000;
    this.run = { durations: ms };
    this.ended = null;
    this.lengths = { ...durations };
    for (const period of RUNNING) this.write(PRACTICE.lengths[period], durations[period]);
    this.timers.beat = this.clock.setTimeout(() => this.beat(), this.timing.beatEvery);
    this.enter('auto');
    return null;
  }

  // Stops this page's match at once and disables the robot. Returns whether one was running.
  stop(reason) {
    if (!this.run) return false;
    this.write(PANEL.enabled, false);
    this.end('stopped', reason, true);
    return true;
  }

  // The link is gone: nothing can be written, and nothing this page knows of the table holds.
  // On the server's side, the console-loss action disables the robot when this was the last
  // console, and any other page takes over the disabling when the match's updates stop.
  linkLost(reason) {
    if (this.run) this.end('stopped', reason, false);
    this.published = null;
    this.panel = null;
    this.robot = null;
    this.clearTimer('stale');
    this.onChange();
  }

  // Takes the table after every applied snapshot or update; `changed` are the names it touched. The
  // match follows only the panel, the robot's view and its own entries: once it has seen a table, a
  // message that touches none of them (a joystick's frame, a value of the entry browser) changes
  // nothing here.
  update(table, changed) {
    if (this.panel !== null && !changed.some(followed)) return;
    this.panel = panelState(table);
    this.robot = robotState(table);
    if (changed.some((name) => LENGTH_NAMES.includes(name))) {
      const lengths = {};
      for (const period of RUNNING) lengths[period] = table.number(PRACTICE.lengths[period]);
      this.lengths = checkDurations(lengths) === null ? lengths : null;
      this.onChange();
    }
    if (changed.some((name) => name === PRACTICE.period || name === PRACTICE.remaining || name === PRACTICE.reason)) {
      const period = table.string(PRACTICE.period);
      const remaining = table.number(PRACTICE.remaining);
      const before = this.published;
      // A new period comes before its countdown: until that arrives, the old period's is no good.
      const fresh = changed.includes(PRACTICE.remaining) || (before !== null && before.period === period && before.fresh);
      this.published = period === undefined ? null : {
        period,
        remaining: Number.isFinite(remaining) ? remaining : 0,
        reason: table.string(PRACTICE.reason) ?? '',
        at: this.clock.now(),
        fresh,
      };
      this.tookOver = false;
      if (this.ended && this.published?.period === this.ended.period) this.ended.echoed = true;
      this.watchPublished();
      this.onChange();
    }
    if (this.run) this.check();
  }

  // What the page shows: {period, remaining (ms; NaN while not known), reason, mine (this page runs
  // it)}. `period` is "idle" when no match is known. `lengths` says the lengths of the match.
  shown() {
    const now = this.clock.now();
    if (this.run) return { period: this.run.period, remaining: Math.max(0, this.run.endsAt - now), reason: '', mine: true };
    const p = this.published;
    // Until the table has this page's own end, older updates of the match still on their way do
    // not bring it back; a match another page starts later does.
    if (this.ended && !this.ended.echoed && (!p || p.at - this.ended.at < this.timing.staleAfter)) return { period: this.ended.period, remaining: 0, reason: this.ended.reason, mine: false };
    if (!p || !['idle', 'ended', 'stopped', ...RUNNING].includes(p.period)) return { period: 'idle', remaining: 0, reason: '', mine: false };
    let remaining = 0;
    if (RUNNING.includes(p.period)) remaining = p.fresh ? Math.max(0, p.remaining - (now - p.at)) : NaN;
    return { period: p.period, remaining, reason: p.reason, mine: false };
  }

  enter(period) {
    const run = this.run;
    if (skipped(period, run.durations)) {
      // Nothing of it is written: a period of 0 s neither changes the mode nor enables the robot.
      if (NEXT[period]) {
        this.enter(NEXT[period]);
      } else {
        this.write(PANEL.enabled, false);
        this.end('ended', '', true);
      }
      return;
    }
    const now = this.clock.now();
    Object.assign(run, { period, endsAt: now + run.durations[period], armed: false, enableSent: false });
    this.publish(period, '', run.durations[period]);
    const want = WANT[period];
    if (!want.enabled) this.write(PANEL.enabled, false);
    if (this.robot.mode !== want.mode) {
      // Changing the mode disables the robot; enabling waits for the plug-in to settle the new mode.
      this.write(PANEL[want.mode], true);
    } else if (want.enabled) {
      this.write(PANEL.enabled, true);
      run.enableSent = true;
    }
    this.clearTimer('period');
    this.timers.period = this.clock.setTimeout(() => {
      const next = NEXT[period];
      if (next) {
        this.enter(next);
      } else {
        this.write(PANEL.enabled, false);
        this.end('ended', '', true);
      }
    }, run.durations[period]);
    this.onChange();
  }

  // Follows the robot's view during the period; anything that is not what the period wants, once it
  // has been reached, stops the match: a disable or a mode change from any peer, or the e-stop.
  // The robot's view, not the panel: the plug-in writes the whole panel back after each write it
  // handles, so while several writes are on their way the panel can show an older mode again.
  check() {
    const { panel, robot, run } = this;
    const want = WANT[run.period];
    if (panel.estop === true || robot.estop === true) {
      this.stop('the emergency stop was raised');
      return;
    }
    if (!run.armed) {
      if (robot.mode === want.mode && want.enabled && !run.enableSent) {
        this.write(PANEL.enabled, true);
        run.enableSent = true;
      }
      run.armed = robot.mode === want.mode && robot.enabled === want.enabled;
      return;
    }
    if (robot.mode !== want.mode) this.stop('the mode was changed');
    else if (robot.enabled !== want.enabled) this.stop(want.enabled ? 'the robot was disabled' : 'the robot was enabled during the pause');
  }

  beat() {
    if (!this.run) return;
    this.write(PRACTICE.remaining, Math.max(0, Math.round(this.run.endsAt - this.clock.now())));
    this.timers.beat = this.clock.setTimeout(() => this.beat(), this.timing.beatEvery);
  }

  // Each entry arrives as an update of its own: the period first, so that no page shows the new
  // countdown against the old period.
  publish(period, reason, remaining) {
    this.write(PRACTICE.period, period);
    this.write(PRACTICE.reason, reason);
    this.write(PRACTICE.remaining, Math.round(remaining));
  }

  end(period, reason, publish) {
    this.clearTimer('period');
    this.clearTimer('beat');
    this.run = null;
    this.ended = { period, reason, at: this.clock.now(), echoed: false };
    if (publish) this.publish(period, reason, 0);
    this.onChange();
  }

  // Another page's match: if its updates stop, that page is gone and nobody will end the match.
  watchPublished() {
    this.clearTimer('stale');
    if (this.run || !this.published || !RUNNING.includes(this.published.period)) return;
    this.timers.stale = this.clock.setTimeout(() => {
      this.timers.stale = null;
      if (this.run || this.tookOver) return;
      this.tookOver = true;
      this.write(PANEL.enabled, false);
      this.publish('stopped', GONE, 0);
      this.onChange();
    }, this.timing.staleAfter);
  }

  clearTimer(name) {
    if (this.timers[name] !== null) this.clock.clearTimeout(this.timers[name]);
    this.timers[name] = null;
  }
}
