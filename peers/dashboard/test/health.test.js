import { test } from 'node:test';
import assert from 'node:assert/strict';

import { HEALTH_TIMING, ProgramWatch, joystickLight, linkLight, programLight } from '../public/health.js';
import { HEALTH, Table } from '../public/table.js';

const table = (...entries) => {
  const t = new Table();
  t.apply({ kind: 'snapshot', entries: entries.map(([name, type, value]) => ({ name, type, value })) });
  return t;
};

test('the link light: its round trip and the pings unanswered in the last minute', () => {
  const cases = [
    [{ state: 'connected', rtt: 3.4, missed: 0 }, { level: 'ok', text: 'Connected', detail: '3 ms' }],
    [{ state: 'connected', rtt: undefined, missed: 0 }, { level: 'ok', text: 'Connected', detail: '… ms' }],
    [{ state: 'connected', rtt: 250, missed: 0 }, { level: 'warn', text: 'Connected', detail: '250 ms' }],
    [{ state: 'connected', rtt: 4, missed: 2 }, { level: 'warn', text: 'Connected', detail: '4 ms · 2 lost',
      title: 'round trip of the last ping 4 ms; 2 pings unanswered in the last minute' }],
    [{ state: 'connecting', missed: 0 }, { level: 'warn', text: 'Connecting…' }],
    [{ state: 'waiting', rtt: 4, missed: 5 }, { level: 'bad', text: 'Disconnected' }],
  ];
  for (const [link, light] of cases) {
    const { title, ...shown } = linkLight(link);
    const { title: expectedTitle, ...expected } = light;
    assert.deepEqual(shown, expected, JSON.stringify(link));
    if (expectedTitle) assert.equal(title, expectedTitle);
  }
});

test('the robot program light follows when this page last received a tick, not the host\'s clock', () => {
  const watch = new ProgramWatch();
  // The host's clock is a day ahead of the page's: its value is never compared with the page's time.
  const running = table([HEALTH.programRunning, 'boolean', true], [HEALTH.programTick, 'double', 86_400_000 + 5000]);
  assert.deepEqual(programLight(running, true, watch.tickAt, 1000), { level: 'bad', text: 'not ticking' });
  watch.update([HEALTH.programTick], 1000);
  assert.deepEqual(programLight(running, true, watch.tickAt, 1000 + HEALTH_TIMING.tickStaleAfter), { level: 'ok', text: 'running' });
  // Other changes are no tick.
  watch.update([HEALTH.programRunning, '/sim/robot/mode'], 3000);
  assert.equal(watch.tickAt, 1000);
  assert.deepEqual(programLight(running, true, watch.tickAt, 1001 + HEALTH_TIMING.tickStaleAfter), { level: 'bad', text: 'not ticking' });
  const stopped = table([HEALTH.programRunning, 'boolean', false], [HEALTH.programTick, 'double', 5000]);
  assert.deepEqual(programLight(stopped, true, 1000, 1000), { level: 'bad', text: 'stopped' });
  // A host that publishes no heartbeat, or no link: nothing is known.
  assert.deepEqual(programLight(table(), true, 1000, 1000), { level: 'off', text: 'unknown' });
  assert.deepEqual(programLight(running, false, 1000, 1000), { level: 'off', text: 'unknown' });
  watch.lost();
  assert.equal(watch.tickAt, undefined);
});

test('the joystick light: how many are in use once the host says, none until then', () => {
  assert.deepEqual(joystickLight(table(), true), { level: 'off', text: 'none' });
  assert.deepEqual(joystickLight(table([HEALTH.joysticks, 'double', 0]), true), { level: 'off', text: 'none' });
  assert.deepEqual(joystickLight(table([HEALTH.joysticks, 'double', 2]), true), { level: 'ok', text: '2' });
  assert.deepEqual(joystickLight(table([HEALTH.joysticks, 'string', '2']), true), { level: 'off', text: 'none' });
  assert.deepEqual(joystickLight(table([HEALTH.joysticks, 'double', 2]), false), { level: 'off', text: 'unknown' });
});
