import { test } from 'node:test';
import assert from 'node:assert/strict';

import { LogBuffer, MAX_TEXT, formatLogTime } from '../public/log.js';

const line = (time, text = `robot: line ${time}`) => ({ time, text });
const texts = (buffer) => buffer.lines.map((l) => l.text);

test('lines are kept in order and bounded: the oldest go first', () => {
  const buffer = new LogBuffer(3);
  assert.deepEqual(buffer.add([line(1), line(2)]), { added: [line(1), line(2)], dropped: 0 });
  assert.deepEqual(buffer.add([line(3), line(4)]), { added: [line(3), line(4)], dropped: 1 });
  assert.deepEqual(texts(buffer), ['robot: line 2', 'robot: line 3', 'robot: line 4']);
  // More at once than the bound: only the newest are kept, and only those are reported added.
  const burst = buffer.add([line(5), line(6), line(7), line(8)]);
  assert.deepEqual(burst.added.map((l) => l.time), [6, 7, 8]);
  assert.equal(burst.dropped, 4);
  assert.deepEqual(buffer.lines.map((l) => l.time), [6, 7, 8]);
});

test('the history a reconnection repeats is not doubled; what is newer is added', () => {
  const buffer = new LogBuffer();
  buffer.add([line(1), line(2), line(2, 'robot: same time')], true);
  buffer.add([line(3)]);
  // The server's history again, and a line that came while the link was down.
  const { added } = buffer.add([line(1), line(2), line(2, 'robot: same time'), line(3), line(4)], true);
  assert.deepEqual(added, [line(4)]);
  assert.deepEqual(buffer.lines.map((l) => l.time), [1, 2, 2, 3, 4]);
  // A new line at the newest time that was not there before still counts.
  assert.deepEqual(buffer.add([line(4, 'robot: also at 4'), line(5)], true).added, [line(4, 'robot: also at 4'), line(5)]);
  // Outside a resync, repeats are the robot's own: every line counts.
  assert.equal(buffer.add([line(5), line(5)]).added.length, 2);
});

test('clear empties the pane, and the next history does not bring the lines back', () => {
  const buffer = new LogBuffer();
  buffer.add([line(1), line(2)], true);
  buffer.clear();
  assert.deepEqual(buffer.lines, []);
  assert.deepEqual(buffer.add([line(1), line(2), line(3)], true).added, [line(3)]);
});

test('a line over the length bound is cut', () => {
  const buffer = new LogBuffer();
  const { added } = buffer.add([line(1, 'x'.repeat(MAX_TEXT + 50))]);
  assert.equal(added[0].text.length, MAX_TEXT + 1);
  assert.ok(added[0].text.endsWith('…'));
});

test('formatLogTime shows hours, minutes, seconds and milliseconds', () => {
  assert.equal(formatLogTime(Date.UTC(2025, 11, 22, 8, 2, 32, 7), 'UTC'), '08:02:32.007');
  assert.equal(formatLogTime(Date.UTC(2025, 11, 22, 23, 59, 59, 999), 'UTC'), '23:59:59.999');
  assert.equal(formatLogTime(NaN, 'UTC'), '--:--:--.---');
});
