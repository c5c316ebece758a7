import { test } from 'node:test';
import assert from 'node:assert/strict';

import { DEFAULT_DURATIONS, GONE, PRACTICE, PRACTICE_TIMING, Practice, checkDurations } from '../public/practice.js';
import { PANEL, ROBOT, Table } from '../public/table.js';
import { FakeClock } from './fake-clock.js';

const MODE_NAMES = [PANEL.teleop, PANEL.auto, PANEL.test];
const DEFAULTS = [
  [PANEL.rate, 'double', 50], [PANEL.teleop, 'boolean', true], [PANEL.auto, 'boolean', false],
  [PANEL.test, 'boolean', false], [PANEL.enabled, 'boolean', false], [PANEL.estop, 'boolean', false],
  [PANEL.station, 'double', 1], [PANEL.red, 'boolean', true],
].map(([name, type, value]) => ({ name, type, value }));

const typeOf = (v) => (typeof v === 'boolean' ? 'boolean' : typeof v === 'number' ? 'double' : 'string');

// The table server, the plug-in and the robot program as the pages see them. The server applies and
// echoes each write at once; the plug-in handles them later, one by one, each time writing the whole
// panel back as it stands after that write (so a burst of writes is followed by panels that are
// older than the last echo); the robot program then publishes what it sees.
function rig(pageCount = 1) {
  const clock = new FakeClock();
  const table = new Table();
  table.apply({ kind: 'snapshot', entries: [...DEFAULTS, ...robotEntries('teleop', false, false)] });
  const plugin = { mode: 'teleop', enabled: false, estop: false };
  const queue = [];
  const panelWrites = [];
  // What the robot saw, one line per change: "auto enabled".
  const robot = ['teleop disabled'];
  const pages = [];
  const links = [];
  for (let i = 0; i < pageCount; i += 1) {
    links.push(true);
    const page = new Practice({
      clock,
      write: (name, value) => {
        if (!links[i]) return 0;
        queue.push({ name, value });
        if (name.startsWith('/sim/')) panelWrites.push([i, name, value]);
        return 1;
      },
    });
    pages.push(page);
  }
  const shown = pages.map(() => []);
  const apply = (entries) => {
    table.apply({ kind: 'update', entries: entries.map(([name, value]) => ({ name, type: typeOf(value), value })) });
    pages.forEach((p, i) => {
      if (!links[i]) return;
      p.update(table, entries.map(([name]) => name));
      shown[i].push(p.shown());
    });
  };
  const handle = ({ name, value }) => {
    const mode = ['teleop', 'auto', 'test'].find((m) => PANEL[m] === name);
    if (mode && value === true) {
      plugin.mode = mode;
      plugin.enabled = false;
    } else if (name === PANEL.enabled) {
      plugin.enabled = value === true && !plugin.estop;
    } else if (name === PANEL.estop) {
      plugin.estop = value === true;
      if (plugin.estop) plugin.enabled = false;
    } else {
      return;
    }
    apply([...['teleop', 'auto', 'test'].map((m) => [PANEL[m], m === plugin.mode]), [PANEL.enabled, plugin.enabled],
      [PANEL.estop, plugin.estop]]);
    apply(robotEntries(plugin.mode, plugin.enabled, plugin.estop).map((e) => [e.name, e.value]));
    const line = `${plugin.mode} ${plugin.enabled ? 'enabled' : 'disabled'}`;
    if (robot.at(-1) !== line) robot.push(line);
  };
  const deliver = () => {
    while (queue.length) {
      const batch = queue.splice(0);
      for (const w of batch) apply([[w.name, w.value]]);
      for (const w of batch) handle(w);
    }
  };
  pages.forEach((p) => p.update(table, [...table.entries.keys()]));
  return {
    clock, table, pages, page: pages[0], robot, panelWrites, links, deliver,
    // What each page showed after each update it took.
    shown,
    // Another peer's write (qx, a script, another page's control).
    peer(name, value) {
      queue.push({ name, value });
      deliver();
    },
    // Time passes in steps of 10 ms, each step's writes delivered before the next.
    advance(ms) {
      for (let t = 0; t < ms; t += 10) {
        clock.advance(Math.min(10, ms - t));
        deliver();
      }
    },
    published: () => [table.string(PRACTICE.period), table.number(PRACTICE.remaining), table.string(PRACTICE.reason)],
  };
}

function robotEntries(mode, enabled, estop) {
  return [
    { name: ROBOT.mode, type: 'string', value: mode },
    { name: ROBOT.enabled, type: 'boolean', value: enabled },
    { name: ROBOT.estop, type: 'boolean', value: estop },
  ];
}

test('a practice match runs auto, a disabled pause, teleop, then disables; the countdown follows', () => {
  const r = rig();
  assert.deepEqual(r.page.shown(), { period: 'idle', remaining: 0, reason: '', mine: false });
  assert.equal(r.page.start(DEFAULT_DURATIONS), null);
  r.deliver();
  assert.deepEqual(r.page.shown(), { period: 'auto', remaining: 15000, reason: '', mine: true });
  assert.deepEqual(r.published(), ['auto', 15000, '']);
  const checks = [
    // [time after start, period, remaining]
    [5000, 'auto', 10000], [14990, 'auto', 10], [15000, 'pause', 1000], [15500, 'pause', 500],
    [16000, 'teleop', 135000], [100000, 'teleop', 51000], [150990, 'teleop', 10],
  ];
  let at = 0;
  for (const [time, period, remaining] of checks) {
    r.advance(time - at);
    at = time;
    const shown = r.page.shown();
    assert.deepEqual([shown.period, shown.remaining], [period, remaining], `at ${time} ms`);
  }
  // The page publishes the countdown every half second for the other pages.
  assert.equal(r.published()[0], 'teleop');
  assert.ok(Math.abs(r.published()[1] - 10) <= PRACTICE_TIMING.beatEvery);
  r.advance(10);
  assert.deepEqual(r.page.shown(), { period: 'ended', remaining: 0, reason: '', mine: false });
  assert.deepEqual(r.published(), ['ended', 0, '']);
  assert.equal(r.page.running, false);
  assert.deepEqual(r.robot, ['teleop disabled', 'auto disabled', 'auto enabled', 'auto disabled', 'teleop disabled',
    'teleop enabled', 'teleop disabled']);
  // Nothing more is written once it has ended.
  const writes = r.panelWrites.length;
  r.advance(5000);
  assert.equal(r.panelWrites.length, writes);
});

test('disable, a mode change by anyone, the e-stop, enabling in the pause, or a stop ends it disabled', () => {
  const cases = [
    // [what, when (ms after start), cause, reason shown]
    ['another peer disables', 5000, (r) => r.peer(PANEL.enabled, false), 'the robot was disabled'],
    ['another peer picks test', 20000, (r) => r.peer(PANEL.test, true), 'the mode was changed'],
    ['another peer picks teleop in auto', 3000, (r) => r.peer(PANEL.teleop, true), 'the mode was changed'],
    ['the e-stop in the pause', 15500, (r) => r.peer(PANEL.estop, true), 'the emergency stop was raised'],
    ['enabling in the pause', 15500, (r) => r.peer(PANEL.enabled, true), 'the robot was enabled during the pause'],
    ['Disable on this page', 30000, (r) => r.page.stop('Disable was pressed'), 'Disable was pressed'],
  ];
  for (const [what, when, cause, reason] of cases) {
    const r = rig();
    r.page.start(DEFAULT_DURATIONS);
    r.advance(when);
    cause(r);
    r.deliver();
    assert.equal(r.page.running, false, what);
    assert.deepEqual(r.page.shown(), { period: 'stopped', remaining: 0, reason, mine: false }, what);
    assert.deepEqual(r.published(), ['stopped', 0, reason], what);
    assert.equal(r.table.boolean(PANEL.enabled), false, what);
    // The next period does not come: nothing enables the robot again.
    const seen = r.robot.length;
    r.advance(200000);
    assert.deepEqual(r.robot.slice(seen), [], what);
  }
});

test('a lost link stops the match without a write; another page disables the robot when the updates stop', () => {
  const r = rig(2);
  const [owner, other] = r.pages;
  owner.start({ auto: 2, pause: 1, teleop: 2 });
  r.advance(3500);
  assert.equal(r.table.boolean(PANEL.enabled), true);
  // The other page shows the same period and countdown, within a beat.
  assert.equal(other.shown().period, 'teleop');
  assert.ok(Math.abs(other.shown().remaining - owner.shown().remaining) <= PRACTICE_TIMING.beatEvery);
  assert.equal(other.runningElsewhere(), true);
  assert.match(other.start(DEFAULT_DURATIONS), /running on another page/);
  // At no moment did it show a countdown longer than the period it showed.
  const longest = { auto: 2000, pause: 1000, teleop: 2000 };
  for (const { period, remaining } of r.shown[1]) {
    if (period in longest) assert.ok(!(remaining > longest[period]), `${period} with ${remaining} ms left`);
  }

  r.links[0] = false;
  owner.linkLost('the link to orvex-sim was lost');
  assert.deepEqual(owner.shown(), { period: 'stopped', remaining: 0, reason: 'the link to orvex-sim was lost', mine: false });
  // The other page counts on until the updates have been missing for a while, then ends the match.
  r.advance(PRACTICE_TIMING.staleAfter - 100);
  assert.equal(r.table.boolean(PANEL.enabled), true);
  r.advance(PRACTICE_TIMING.beatEvery + 100);
  assert.equal(r.table.boolean(PANEL.enabled), false);
  assert.deepEqual(r.published(), ['stopped', 0, GONE]);
  assert.deepEqual(other.shown(), { period: 'stopped', remaining: 0, reason: GONE, mine: false });
  assert.deepEqual(r.panelWrites.filter(([page]) => page === 1), [[1, PANEL.enabled, false]], 'once');
  r.advance(10000);
  assert.equal(r.panelWrites.filter(([page]) => page === 1).length, 1);
});

test('a page that finds a match in its snapshot that nobody runs any more ends it; a live one it leaves alone', () => {
  const r = rig(2);
  const [owner, late] = r.pages;
  owner.start(DEFAULT_DURATIONS);
  r.advance(PRACTICE_TIMING.staleAfter * 4);
  assert.equal(late.runningElsewhere(), true);
  assert.equal(r.table.boolean(PANEL.enabled), true, 'updates every half second: the match is alive');
  assert.equal(r.published()[0], 'auto');

  // A page opened after the runner went away, with only the stale entries to go on.
  const stale = rig();
  stale.peer(PRACTICE.period, 'teleop');
  stale.peer(PRACTICE.remaining, 9000);
  stale.peer(PANEL.enabled, true);
  assert.equal(stale.page.shown().period, 'teleop');
  stale.advance(1000);
  assert.equal(stale.page.shown().remaining, 8000);
  stale.advance(PRACTICE_TIMING.staleAfter);
  assert.equal(stale.table.boolean(PANEL.enabled), false);
  assert.deepEqual(stale.published(), ['stopped', 0, GONE]);
});

test('a period of 0 s is skipped cleanly: its mode is never picked, its robot never enabled', () => {
  const cases = [
    // [lengths, mode before, what the robot went through, periods shown]
    [{ auto: 0, pause: 1, teleop: 2 }, 'teleop', ['teleop disabled', 'teleop enabled', 'teleop disabled'], ['teleop', 'ended']],
    [{ auto: 0, pause: 1, teleop: 2 }, 'auto', ['auto disabled', 'teleop disabled', 'teleop enabled', 'teleop disabled'], ['teleop', 'ended']],
    // No pause: the change of mode is what disables the robot between the two.
    [{ auto: 2, pause: 0, teleop: 2 }, 'teleop',
      ['teleop disabled', 'auto disabled', 'auto enabled', 'teleop disabled', 'teleop enabled', 'teleop disabled'],
      ['auto', 'teleop', 'ended']],
    [{ auto: 2, pause: 1, teleop: 0 }, 'teleop', ['teleop disabled', 'auto disabled', 'auto enabled', 'auto disabled'], ['auto', 'ended']],
  ];
  for (const [lengths, mode, robot, periods] of cases) {
    const what = `${JSON.stringify(lengths)} from ${mode}`;
    const r = rig();
    if (mode !== 'teleop') r.peer(PANEL[mode], true);
    r.robot.splice(0, r.robot.length - 1);
    assert.equal(r.page.start(lengths), null, what);
    r.deliver();
    r.advance(5000);
    assert.deepEqual(r.robot, robot, what);
    const shown = r.shown[0].map((s) => s.period).filter((p, i, all) => p !== 'idle' && p !== all[i - 1]);
    assert.deepEqual(shown, periods, what);
    assert.deepEqual(r.published(), ['ended', 0, ''], what);
  }
});

test('every page shows the lengths of the match that runs, not its own', () => {
  const r = rig(2);
  const [owner, other] = r.pages;
  assert.equal(other.lengths, null);
  owner.start({ auto: 3, pause: 0.5, teleop: 40 });
  r.deliver();
  assert.deepEqual(other.lengths, { auto: 3, pause: 0.5, teleop: 40 });
  assert.deepEqual(owner.lengths, other.lengths);
  // A peer that writes nonsense there is not believed.
  r.peer(PRACTICE.lengths.teleop, -5);
  assert.equal(other.lengths, null);
});

test('start is refused during an e-stop, without a panel, twice, or with durations that cannot run', () => {
  const r = rig();
  r.peer(PANEL.estop, true);
  assert.match(r.page.start(DEFAULT_DURATIONS), /emergency stop/);
  r.peer(PANEL.estop, false);
  assert.equal(r.page.start({ auto: 0, pause: 0, teleop: 1 }), null);
  assert.match(r.page.start(DEFAULT_DURATIONS), /already running/);
  r.deliver();
  // Zero-length periods are skipped through at once: straight to teleop.
  r.advance(10);
  assert.equal(r.page.shown().period, 'teleop');
  assert.equal(r.table.boolean(PANEL.enabled), true);

  const bare = new Practice({ clock: new FakeClock(), write: () => 1 });
  assert.equal(bare.start(DEFAULT_DURATIONS), 'not connected');
  bare.update(new Table(), []);
  assert.match(bare.start(DEFAULT_DURATIONS), /no driver-station panel/);

  const cases = [
    [{ auto: 15, pause: 1, teleop: 135 }, null],
    [{ auto: 0, pause: 0, teleop: 0.5 }, null],
    [{ auto: 0, pause: 3, teleop: 0 }, /both be 0/],
    [{ auto: -1, pause: 1, teleop: 1 }, /auto must be/],
    [{ auto: 1, pause: NaN, teleop: 1 }, /pause must be/],
    [{ auto: 1, pause: 1, teleop: 1000 }, /teleop must be/],
    [{ auto: 1, pause: 1 }, /teleop must be/],
  ];
  for (const [durations, why] of cases) {
    const got = checkDurations(durations);
    if (why === null) assert.equal(got, null, JSON.stringify(durations));
    else assert.match(got, why, JSON.stringify(durations));
  }
});
