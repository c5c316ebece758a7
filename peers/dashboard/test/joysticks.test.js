// The joysticks' pure parts: a pad's frame, the keyboard joystick, which device drives which slot, and
// what goes to the table (only what changed; neutral when a slot is no longer driven).

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { axisValue, dpadAngle, frameOf } from '../public/gamepads.js';
import { Joysticks, deviceKeys, entryName } from '../public/joysticks.js';
import { KeyboardJoystick } from '../public/keyboard-joystick.js';
import { formatValue, parseArray, setMessage } from '../public/table.js';

const standardPad = ({ axes = [0, 0, 0, 0], pressed = [], values = {} } = {}) => ({
  id: 'Pad', mapping: 'standard', axes,
  buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: values[i] ?? (pressed.includes(i) ? 1 : 0) })),
});

test('a standard pad is laid out as a driver station lays out such a controller', () => {
  const frame = frameOf(standardPad({ axes: [0.5, -1, 0.25, 2], pressed: [0, 5, 9, 12, 15], values: { 7: 0.5 } }));
  assert.deepEqual(frame.axes, [0.5, -1, 0, 0.5, 0.25, 1]);
  // A, B, X, Y, LB, RB, back, start, left stick, right stick.
  assert.deepEqual(frame.buttons, [true, false, false, false, false, true, false, true, false, false]);
  assert.deepEqual(frame.povs, [45]);
  assert.equal(frame.name, 'Pad');
});

test('any other pad is taken as it reports itself, within the host\'s counts', () => {
  const frame = frameOf({ id: 'Wheel', mapping: '', axes: Array(14).fill(0.1), buttons: Array.from({ length: 40 }, (_, i) => ({ pressed: i % 2 === 0 })) });
  assert.equal(frame.axes.length, 12);
  assert.equal(frame.buttons.length, 32);
  assert.deepEqual(frame.buttons.slice(0, 3), [true, false, true]);
  assert.deepEqual(frame.povs, []);
});

test('axes are clamped, NaN is centred, noise past four decimals is dropped; the d-pad is one hat', () => {
  assert.deepEqual([2, -3, NaN, 0.123456, -0.00001, undefined].map(axisValue), [1, -1, 0, 0.1235, 0, 0]);
  const table = [[[1, 0, 0, 0], 0], [[0, 0, 0, 1], 90], [[0, 1, 0, 0], 180], [[0, 0, 1, 0], 270], [[1, 0, 1, 0], 315],
    [[0, 1, 0, 1], 135], [[1, 1, 0, 0], -1], [[0, 0, 0, 0], -1]];
  for (const [[up, down, left, right], angle] of table) assert.equal(dpadAngle(up, down, left, right), angle, `${up}${down}${left}${right}`);
});

test('the keyboard joystick: two sticks and four buttons, opposite keys cancel, release lets go of all', () => {
  const keys = new KeyboardJoystick();
  assert.equal(keys.key('Space', true), false);
  assert.equal(keys.key('Enter', true), false);
  for (const code of ['KeyW', 'KeyD', 'KeyJ', 'Digit3']) assert.equal(keys.key(code, true), true);
  assert.deepEqual(keys.frame().axes, [1, -1, -1, 0]);
  assert.deepEqual(keys.frame().buttons, [false, false, true, false]);
  keys.key('KeyA', true);
  keys.key('KeyW', false);
  assert.deepEqual(keys.frame().axes, [0, 0, -1, 0]);
  keys.release();
  assert.deepEqual(keys.frame(), { ...keys.frame(), axes: [0, 0, 0, 0], buttons: [false, false, false, false] });
});

// A Joysticks whose writes are recorded; `link` false makes every send fail as without a connection.
function recorded(storage = null) {
  const writes = [];
  const state = { link: true };
  const joysticks = new Joysticks({ storage, send: (name, value) => (state.link ? writes.push([name, value]) : 0) });
  return { joysticks, writes, state };
}
const frame = (x, pressed = false) => ({ name: 'Pad', axes: [x, 0], buttons: [pressed], povs: [-1] });

test('a frame goes out kind by kind, only what changed, nothing when nothing did', () => {
  const { joysticks, writes } = recorded();
  joysticks.update([{ key: 'Pad', frame: frame(0.5) }]);
  assert.deepEqual(writes.splice(0), [[entryName(0, 'axes'), [0.5, 0]], [entryName(0, 'buttons'), [false]],
    [entryName(0, 'povs'), [-1]], [entryName(0, 'name'), 'Pad']]);
  joysticks.update([{ key: 'Pad', frame: frame(0.5) }]);
  assert.deepEqual(writes, []);
  joysticks.update([{ key: 'Pad', frame: frame(0.5, true) }]);
  assert.deepEqual(writes.splice(0), [[entryName(0, 'buttons'), [true]]]);
});

test('a slot no longer driven goes neutral once; without a link it is released when the link is back', () => {
  const { joysticks, writes, state } = recorded();
  joysticks.update([{ key: 'A', frame: frame(1) }, { key: 'B', frame: frame(-1) }]);
  writes.splice(0);
  joysticks.update([{ key: 'B', frame: frame(-1) }]);  // A unplugged: B keeps slot 1
  assert.deepEqual(writes.splice(0), [[entryName(0, 'axes'), []], [entryName(0, 'buttons'), []], [entryName(0, 'povs'), []],
    [entryName(0, 'name'), '']]);
  joysticks.update([{ key: 'B', frame: frame(-1) }]);
  assert.deepEqual(writes, []);

  state.link = false;
  joysticks.update([]);  // B unplugged while the link is down
  state.link = true;
  joysticks.resync();
  joysticks.update([{ key: 'A', frame: frame(0.25) }]);
  assert.deepEqual(writes.map(([name]) => name), [entryName(0, 'axes'), entryName(0, 'buttons'), entryName(0, 'povs'),
    entryName(0, 'name'), entryName(1, 'axes'), entryName(1, 'buttons'), entryName(1, 'povs'), entryName(1, 'name')]);
  assert.deepEqual(writes[4][1], []);
  writes.splice(0);
  joysticks.releaseAll();
  assert.deepEqual(writes.map(([name, value]) => [name, value]).slice(0, 1), [[entryName(0, 'axes'), []]]);
});

test('identical pads get keys of their own; a device moved and locked keeps its slot across reloads', () => {
  assert.deepEqual(deviceKeys(['X', 'Y', 'X', 'X']), ['X', 'Y', 'X #2', 'X #3']);
  const saved = new Map();
  const storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v) };
  const first = recorded(storage).joysticks;
  first.update([{ key: 'X', frame: frame(0) }, { key: 'X #2', frame: frame(0) }]);
  first.move('X #2', 0);  // swaps with X
  first.lock('X #2', true);
  first.update([{ key: 'X', frame: frame(0) }, { key: 'X #2', frame: frame(0) }]);
  assert.deepEqual(first.slots.slice(0, 2).map((s) => [s.key, s.locked]), [['X #2', true], ['X', false]]);
  first.move('X #2', 4);
  // A new page: the lock is remembered, wherever the pads come in the browser's order.
  const second = recorded(storage).joysticks;
  second.update([{ key: 'X', frame: frame(0) }, { key: 'X #2', frame: frame(0) }]);
  assert.equal(second.slots[4].key, 'X #2');
  assert.equal(second.slots[0].key, 'X');
  // Nonsense in storage is ignored.
  saved.set('dsqx.joystickLocks', '{"X": 9, "Y": "a"');
  assert.equal(recorded(storage).joysticks.locks.size, 0);
});

test('arrays in messages and the entry view', () => {
  assert.equal(setMessage('/a', [0.5, -1], 1), '{"kind":"set","name":"/a","value":[0.5,-1],"id":1}');
  assert.equal(setMessage('/a', [], 2), '{"kind":"set","name":"/a","value":[],"id":2}');
  assert.throws(() => setMessage('/a', [1, 'x'], 3), TypeError);
  assert.throws(() => setMessage('/a', [NaN], 3), TypeError);
  assert.equal(formatValue('string[]', ['a', 'b c']), '["a", "b c"]');
  assert.equal(formatValue('double[]', [0.5, NaN]), '[0.5, NaN]');
  assert.deepEqual(parseArray('[0.5, -1]', 'double[]'), { value: [0.5, -1] });
  assert.deepEqual(parseArray('true, false', 'boolean[]'), { value: [true, false] });
  assert.deepEqual(parseArray(' [] ', 'string[]'), { value: [] });
  assert.match(parseArray('[1, "a"]', 'double[]').error, /finite numbers only/);
  assert.match(parseArray('[1,', 'double[]').error, /JSON array/);
});

test('array entries from the server are read with their type; malformed ones are dropped', async () => {
  const { parseMessage } = await import('../public/table.js');
  const msg = parseMessage(JSON.stringify({ kind: 'update', entries: [
    { name: '/a', type: 'double[]', value: [1, 'NaN', '-Infinity'] },
    { name: '/b', type: 'boolean[]', value: [] },
    { name: '/c', type: 'string[]', value: ['x'] },
    { name: '/bad1', type: 'double[]', value: [true] },
    { name: '/bad2', type: 'boolean[]', value: true },
    { name: '/bad3', type: 'string[]', value: [null] },
  ] }));
  assert.deepEqual(msg.entries.map((e) => e.name), ['/a', '/b', '/c']);
  assert.deepEqual(msg.entries[0].value, [1, NaN, -Infinity]);
});
