// What the server's messages do to the connection: the answers to the page's writes (in time, late,
// cut off by a lost link and settled by the next snapshot), log lines, and batches.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { NO_ANSWER, TIMING } from '../public/connection.js';
import { PANEL } from '../public/table.js';
import { harness } from './fake-socket.js';

test('writes: acked, refused with the server\'s message, not confirmed within a second, or cut off (not confirmed either)', () => {
  const { connection, sockets, last, clock, connect } = harness();
  const results = [];
  connection.start();
  const socket = connect();
  const write = (name, value) => connection.set(name, value, (r) => results.push([name, r]));
  const keepAlive = () => socket.pong();

  const a = write(PANEL.enabled, true);
  socket.message({ kind: 'ack', id: a });
  const b = write(PANEL.enabled, 'yes');
  socket.message({ kind: 'error', id: b, message: `${PANEL.enabled} is a boolean; send true or false` });
  assert.equal(last().error, `refused by orvex-sim: ${PANEL.enabled} is a boolean; send true or false`);
  const c = write(PANEL.rate, 20);
  clock.advance(TIMING.ackWithin - 1);
  keepAlive();
  assert.equal(results.length, 2);
  clock.advance(1);
  assert.equal(last().error, `not confirmed: ${NO_ANSWER} within 1 s to ${PANEL.rate} = 20`);
  // Done after all: the page says so.
  socket.message({ kind: 'ack', id: c });
  assert.equal(last().error, undefined);
  assert.equal(last().notice, `${PANEL.rate} = 20 was done: orvex-sim answered late`);
  assert.throws(() => connection.set(PANEL.rate, NaN), TypeError);
  write(PANEL.rate, 30);
  socket.serverClose(1001, 'server stopping');
  assert.deepEqual(results, [
    [PANEL.enabled, { ok: true, late: false }],
    [PANEL.enabled, { ok: false, message: `${PANEL.enabled} is a boolean; send true or false` }],
    [PANEL.rate, { ok: false, unconfirmed: true, message: `not confirmed: ${NO_ANSWER} within 1 s to ${PANEL.rate} = 20` }],
    [PANEL.rate, { ok: true, late: true }],
    [PANEL.rate, { ok: false, unconfirmed: true,
      message: `not confirmed: orvex-sim is stopping (orvex-sim: server stopping) before it answered ${PANEL.rate} = 30` }],
  ]);
});

test('a write cut off by a lost link is settled by the next snapshot: done after all, or not', () => {
  const { connection, sockets, last, clock, connect } = harness();
  const results = [];
  connection.start();
  let socket = connect();
  const rate = (value) => ({ kind: 'snapshot', entries: [{ name: PANEL.rate, type: 'double', value }] });
  for (const [sent, after, expected] of [
    [20, 20, { ok: true, late: true, message: `${PANEL.rate} = 20 was not confirmed, but orvex-sim has it now` }],
    [30, 50, { ok: false, message: `${PANEL.rate} = 30 was not confirmed, and orvex-sim has ${PANEL.rate} = 50` }],
  ]) {
    results.length = 0;
    connection.set(PANEL.rate, sent, (r) => results.push(r));
    // Frozen: no answer within a second, then no pong either; the link is dropped.
    const count = sockets.length;
    while (sockets.length === count) clock.advance(50);
    assert.deepEqual(results.map((r) => r.unconfirmed), [true]);
    socket = sockets.at(-1);
    socket.open();
    socket.message(rate(after));
    assert.deepEqual(results.at(-1), expected);
    assert.equal(expected.ok ? last().notice : last().error, expected.message);
    assert.equal(results.length, 2);
  }
});

test('a write the snapshot did not hold, which the old link then brings after all, is said to be done', () => {
  const { connection, sockets, last, clock, connect } = harness();
  connection.start();
  connect();
  const rate = (kind, value) => ({ kind, entries: [{ name: PANEL.rate, type: 'double', value }] });
  const cutOff = (value, results) => {
    connection.set(PANEL.rate, value, (r) => results.push(r));
    const count = sockets.length;
    while (sockets.length === count) clock.advance(50);
    const socket = sockets.at(-1);
    socket.open();
    socket.message(rate('snapshot', 50));
    return socket;
  };
  // orvex-sim read the old socket's write only after it had sent the new snapshot.
  const results = [];
  let socket = cutOff(30, results);
  assert.equal(results.at(-1).ok, false);
  socket.message(rate('update', 40));
  assert.equal(results.length, 2, 'another value is not this write');
  socket.message(rate('update', 30));
  assert.deepEqual(results.at(-1), { ok: true, late: true, message: `${PANEL.rate} = 30 was not confirmed, but orvex-sim has it now` });
  assert.equal(last().error, undefined);
  assert.equal(last().notice, results.at(-1).message);
  socket.message(rate('update', 40));
  socket.message(rate('update', 30));
  assert.equal(results.length, 3, 'said once');

  // A newer write of the entry, or another lost link, ends the wait.
  for (const after of ['write', 'lost']) {
    const older = [];
    socket = cutOff(20, older);
    if (after === 'write') {
      connection.set(PANEL.rate, 25);
    } else {
      socket.serverClose(1001, 'server stopping');
      while (sockets.at(-1) === socket) clock.advance(50);
      socket = sockets.at(-1);
      socket.open();
      socket.message(rate('snapshot', 50));
    }
    socket.message(rate('update', 20));
    assert.equal(older.length, 2, after);
  }
});

test('log messages go to onLog, the first of each connection marked as the history; unknown kinds are ignored', () => {
  const { connection, sockets, logs, last, clock, connect } = harness();
  connection.start();
  connect();
  const line = (time, text) => ({ time, text });
  sockets[0].message({ kind: 'log', lines: [line(1, 'robot: a'), { time: 'x', text: 'bad' }] });
  sockets[0].message({ kind: 'log', lines: [line(2, 'robot: b')] });
  sockets[0].message({ kind: 'weather', sunny: true });
  assert.equal(last().error, undefined);
  sockets[0].serverClose(1006);
  clock.advance(250);
  connect();
  sockets[1].message({ kind: 'log', lines: [line(1, 'robot: a'), line(2, 'robot: b')] });
  assert.deepEqual(logs, [
    { lines: [line(1, 'robot: a')], resync: true },
    { lines: [line(2, 'robot: b')], resync: false },
    { lines: [line(1, 'robot: a'), line(2, 'robot: b')], resync: true },
  ]);
  sockets[1].message('not json');
  assert.match(last().error, /unreadable/);
  assert.equal(connection.state, 'connected');
});

test('a batch is handled message by message, in order, as if each had come alone', () => {
  const { connection, sockets, models, logs, last, clock } = harness();
  connection.start();
  const socket = sockets[0];
  socket.open();
  const batch = (...messages) => socket.message({ kind: 'batch', messages });
  const update = (name, value) => ({ kind: 'update', entries: [{ name, type: 'double', value }] });
  const line = (time, text) => ({ time, text });
  const before = models.length;
  batch(
    update('/early', 1), // before the snapshot: not applied
    { kind: 'snapshot', entries: [{ name: '/a', type: 'double', value: 1 }], more: true },
    { kind: 'ack', id: 1 },
    { kind: 'pong', id: socket.pings()[0].id },
    update('/a', 2),
    { kind: 'snapshot', entries: [{ name: '/b', type: 'double', value: 3 }] },
    { kind: 'log', lines: [line(1, 'robot: history')] },
    { kind: 'log', lines: [line(2, 'robot: new')] },
  );
  assert.equal(last().state, 'connected');
  assert.equal(last().console, true);
  assert.equal(connection.link.pending.size, 0, 'the pong in the batch answered the ping');
  assert.deepEqual([...connection.table.entries].map(([n, { value }]) => [n, value]), [['/a', 2], ['/b', 3]]);
  assert.deepEqual(models.slice(before).map((m) => m.changed), [['/a'], [], ['/a'], ['/b']]);
  assert.deepEqual(logs, [{ lines: [line(1, 'robot: history')], resync: true }, { lines: [line(2, 'robot: new')], resync: false }]);

  // A write's update comes before its ack in the same batch: the table holds the value when the write is done.
  const seen = [];
  const id = connection.set(PANEL.rate, 20, (r) => seen.push([r.ok, connection.table.number(PANEL.rate)]));
  batch(update(PANEL.rate, 20), { kind: 'ack', id }, update(PANEL.rate, 21));
  assert.deepEqual(seen, [[true, 20]]);
  assert.equal(connection.table.number(PANEL.rate), 21);
  clock.advance(TIMING.ackWithin);
  assert.deepEqual(seen, [[true, 20]], 'the ack in the batch was taken');

  // A malformed message in a batch is one unreadable message; the others count.
  batch({ kind: 'batch', messages: [update('/c', 1)] }, update('/d', 4));
  assert.match(last().error, /unreadable message from orvex-sim: a batch inside a batch/);
  assert.equal(connection.table.entries.has('/c'), false);
  assert.equal(connection.table.number('/d'), 4);
  socket.message({ kind: 'batch', messages: 'x' });
  assert.match(last().error, /unreadable message from orvex-sim: batch without messages/);
  assert.equal(connection.state, 'connected');
});

test('the rest of a batch does not count once its socket is dropped', () => {
  let connection;
  const h = harness({ onLog: () => connection.drop('gone') });
  ({ connection } = h);
  connection.start();
  const socket = h.connect();
  socket.message({ kind: 'batch', messages: [
    { kind: 'log', lines: [{ time: 1, text: 'robot: x' }] },
    { kind: 'snapshot', entries: [{ name: '/late', type: 'double', value: 1 }] },
  ] });
  assert.equal(h.last().state, 'waiting');
  assert.equal(connection.table.entries.has('/late'), false);
});
