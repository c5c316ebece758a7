import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Connection, NO_ANSWER, TIMING } from '../public/connection.js';
import { PANEL } from '../public/table.js';
import { formatWallTime } from '../public/log.js';
import { FakeClock } from './fake-clock.js';

// A scripted stand-in for the browser's WebSocket, on a fake clock.
// `onLog` replaces the recording of log messages.
function harness({ onLog, explainRefusal } = {}) {
  const sockets = [];
  const models = [];
  const logs = [];
  const clock = new FakeClock(1000);
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closed = false;
      sockets.push(this);
    }
    send(text) { this.sent.push(JSON.parse(text)); }
    open() { this.onopen({}); }
    message(obj) { this.onmessage({ data: typeof obj === 'string' ? obj : JSON.stringify(obj) }); }
    // The server's close (or the browser's, for a socket that never opened).
    serverClose(code, reason = '') { this.onclose({ code, reason }); }
    close() { this.closed = true; }
    // What this socket carried besides pings.
    sets() { return this.sent.filter((m) => m.kind === 'set'); }
    pings() { return this.sent.filter((m) => m.kind === 'ping'); }
    // Answers every ping sent so far.
    pong() { for (const { id } of this.pings()) this.message({ kind: 'pong', id }); }
  }
  const connection = new Connection('ws://h/ws', {
    WebSocketImpl: FakeSocket,
    clock,
    onChange: (m) => models.push({ ...m }),
    onLog: onLog ?? ((lines, resync) => logs.push({ lines, resync })),
    explainRefusal,
  });
  // Opens the next socket and brings it to the snapshot.
  const connect = (value = false) => {
    const socket = sockets.at(-1);
    socket.open();
    socket.message(snap(value));
    return socket;
  };
  return { connection, sockets, models, logs, clock, connect, last: () => models.at(-1) };
}

const snap = (value) => ({ kind: 'snapshot', entries: [{ name: PANEL.enabled, type: 'boolean', value }] });

test('each connection says hello as a console first, and writes go out only after the snapshot', () => {
  const { connection, sockets, last, clock, connect } = harness();
  connection.start();
  assert.equal(sockets[0].url, 'ws://h/ws');
  assert.equal(last().state, 'connecting');
  assert.equal(connection.set(PANEL.enabled, true), 0);
  sockets[0].open();
  assert.deepEqual(sockets[0].sent[0], { kind: 'hello', role: 'console', id: 1 });
  // An update before the snapshot cannot be placed and is not applied.
  sockets[0].message({ kind: 'update', entries: [{ name: '/x', type: 'boolean', value: true }] });
  assert.equal(connection.table.entries.has('/x'), false);
  sockets[0].message(snap(false));
  assert.equal(last().state, 'connected');
  sockets[0].message({ kind: 'ack', id: 1 });
  assert.equal(last().console, true);
  assert.ok(connection.set(PANEL.enabled, true) > 0);
  assert.ok(connection.set(PANEL.rate, 250) > 0);
  connection.set('/dashboard/note', 'red 2');
  assert.deepEqual(sockets[0].sets().map(({ name, value }) => [name, value]),
    [[PANEL.enabled, true], [PANEL.rate, 250], ['/dashboard/note', 'red 2']]);
  const ids = sockets[0].sent.map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length, 'every message has its own id');

  // The next connection says hello again.
  sockets[0].serverClose(1006);
  clock.advance(250);
  connect();
  assert.equal(sockets[1].sent[0].kind, 'hello');
  assert.equal(last().console, false, 'not a console until this connection\'s hello is taken');
});

test('each connection asks for the display-only entries at most once a period, and an orvex-sim that refuses that is no error', () => {
  const { connection, sockets, last } = harness();
  connection.start();
  sockets[0].open();
  const periods = sockets[0].sent.filter((m) => m.kind === 'period');
  assert.deepEqual(periods.map(({ prefix, period }) => [prefix, period]),
    [['', 250], ['/sim/DS_CONTROL/', 0], ['/sim/robot/', 0], ['/sim/robot/joysticks/', 250], ['/dashboard/', 0]]);
  sockets[0].message(snap(false));
  sockets[0].message({ kind: 'ack', id: periods[0].id });
  for (const { id } of periods.slice(1)) sockets[0].message({ kind: 'error', id, message: 'unknown kind "period"' });
  assert.equal(last().state, 'connected');
  assert.equal(connection.lastError, undefined);
});

test('a lost connection retries with a doubling delay, reset by the next snapshot, and says when', () => {
  const { connection, sockets, last, clock, connect } = harness();
  connection.start();
  const delays = [];
  for (let i = 0; i < 7; i += 1) {
    sockets.at(-1).serverClose(1006);
    assert.equal(last().state, 'waiting');
    assert.equal(connection.set(PANEL.enabled, false), 0);
    delays.push(last().retryAt - clock.now());
    assert.deepEqual(clock.pending(), [delays.at(-1)]);
    clock.advance(delays.at(-1));
  }
  assert.deepEqual(delays, [250, 500, 1000, 2000, 4000, 5000, 5000]);
  assert.equal(sockets.length, 8);
  connect(true);
  assert.equal(connection.table.boolean(PANEL.enabled), true);
  assert.equal(last().retryAt, undefined);
  sockets.at(-1).serverClose(1006);
  assert.equal(last().retryAt - clock.now(), 250);
});

test('a fresh snapshot after reconnecting replaces what the old server had', () => {
  const { connection, sockets, clock } = harness();
  connection.start();
  sockets[0].open();
  sockets[0].message({ kind: 'snapshot', entries: [{ name: '/gone', type: 'double', value: 1 }] });
  sockets[0].serverClose(1001);
  clock.advance(250);
  sockets[1].open();
  sockets[1].message(snap(false));
  assert.deepEqual([...connection.table.entries.keys()], [PANEL.enabled]);
});

test('between the pieces of a snapshot, updates and answers count; a new connection starts a new snapshot', () => {
  const { connection, sockets, last, clock } = harness();
  connection.start();
  sockets[0].open();
  sockets[0].message({ kind: 'snapshot', entries: [{ name: '/a', type: 'double', value: 1 }], more: true });
  assert.equal(last().state, 'connected');
  sockets[0].message({ kind: 'ack', id: 1 });
  assert.equal(last().console, true);
  sockets[0].message({ kind: 'update', entries: [{ name: '/a', type: 'double', value: 2 }] });
  sockets[0].message({ kind: 'snapshot', entries: [{ name: '/b', type: 'double', value: 3 }] });
  assert.deepEqual([...connection.table.entries].map(([n, { value }]) => [n, value]), [['/a', 2], ['/b', 3]]);

  // Cut short in the middle of its snapshot, the next connection's replaces what the page had.
  sockets[0].serverClose(1006);
  clock.advance(250);
  sockets[1].open();
  sockets[1].message({ kind: 'snapshot', entries: [{ name: '/c', type: 'double', value: 4 }], more: true });
  sockets[1].serverClose(1006);
  clock.advance(500);
  sockets[2].open();
  sockets[2].message(snap(true));
  assert.deepEqual([...connection.table.entries.keys()], [PANEL.enabled]);
});

test('events of a replaced socket are ignored', () => {
  const { connection, sockets, clock } = harness();
  connection.start();
  const first = sockets[0];
  first.serverClose(1006);
  clock.advance(250);
  first.serverClose(1006);
  first.message(snap(true));
  assert.deepEqual(clock.pending(), [TIMING.openWithin]);
  assert.equal(connection.state, 'connecting');
});

test('the close reason says what the server said, or what happened', () => {
  const cases = [
    [{ code: 1001, reason: 'server stopping' }, true, 'orvex-sim is stopping (orvex-sim: server stopping)'],
    [{ code: 1013, reason: 'too many peers: the limit is 64' }, true,
      'refused: orvex-sim has its limit of peers (orvex-sim: too many peers: the limit is 64)'],
    [{ code: 1008, reason: 'peer does not read' }, true,
      'dropped by orvex-sim: this page did not read fast enough (orvex-sim: peer does not read)'],
    [{ code: 1009, reason: '' }, true, 'dropped by orvex-sim: a message was too big'],
    [{ code: 1006, reason: '' }, true, 'the link to orvex-sim was lost'],
    [{ code: 1006, reason: '' }, false, 'cannot reach orvex-sim'],
    [{ code: 4000, reason: 'bye' }, true, 'closed by orvex-sim with code 4000 (orvex-sim: bye)'],
  ];
  for (const [ev, opened, reason] of cases) {
    const { connection, sockets, last } = harness();
    connection.start();
    if (opened) sockets[0].open();
    sockets[0].serverClose(ev.code, ev.reason);
    assert.equal(last().reason, reason, JSON.stringify(ev));
  }
  // The reason stays while the page tries again, and goes with the next snapshot.
  const { connection, sockets, last, clock, connect } = harness();
  connection.start();
  connect();
  const lostAt = clock.wallNow();
  sockets[0].serverClose(1001, 'server stopping');
  clock.advance(250);
  assert.equal(last().state, 'connecting');
  assert.equal(last().reason, 'orvex-sim is stopping (orvex-sim: server stopping)');
  for (let i = 1; i < 4; i += 1) {
    sockets[i].serverClose(1006);
    clock.advance(last().retryAt - clock.now());
  }
  assert.equal(last().reason, `orvex-sim is stopping (orvex-sim: server stopping); cannot reach orvex-sim since ${formatWallTime(lostAt)}`);
  connect();
  assert.equal(last().reason, undefined);
});

test('a server that stops answering pings is dropped as "no answer", though its socket stays open', () => {
  const { connection, sockets, last, clock, connect } = harness();
  connection.start();
  const socket = connect();
  // Answered pings keep the link up for as long as they come.
  for (let i = 0; i < 20; i += 1) {
    clock.advance(TIMING.pingEvery);
    socket.pong();
  }
  assert.equal(last().state, 'connected');
  assert.equal(socket.pings().length, 21);
  const lastAnswer = clock.now();
  // Silence: no pong, no close event.
  clock.advance(TIMING.answerWithin - TIMING.pingEvery);
  assert.equal(connection.state, 'connected');
  clock.advance(TIMING.pingEvery * 2);
  assert.equal(last().state, 'waiting');
  assert.equal(last().reason, NO_ANSWER);
  assert.ok(clock.now() - lastAnswer <= TIMING.answerWithin + TIMING.pingEvery);
  assert.equal(socket.closed, true);
  // Its late messages change nothing; the next socket is on its way.
  socket.message(snap(true));
  assert.equal(connection.table.boolean(PANEL.enabled), false);
  clock.advance(250);
  assert.equal(sockets.length, 2);
});

test('an error answering a ping counts as an answer (a server that does not know ping)', () => {
  const { connection, clock, last, connect } = harness();
  connection.start();
  const socket = connect();
  let answered = 0;
  for (let i = 0; i < 10; i += 1) {
    clock.advance(TIMING.pingEvery);
    for (const { id } of socket.pings().slice(answered)) socket.message({ kind: 'error', id, message: 'unknown kind "ping"' });
    answered = socket.pings().length;
  }
  assert.equal(last().state, 'connected');
  assert.equal(last().error, undefined);
});

test('a socket that never opens, or opens and never sends its snapshot, is given up on', () => {
  for (const opens of [false, true]) {
    const { connection, sockets, models, clock } = harness();
    connection.start();
    if (opens) sockets[0].open();
    clock.advance(TIMING.openWithin);
    const given = models.find((m) => m.state === 'waiting');
    assert.equal(given?.reason, NO_ANSWER, `opens: ${opens}`);
    assert.equal(sockets[0].closed, true);
  }
});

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

test('the link\'s round trip and its unanswered pings of the last minute', () => {
  const { connection, sockets, last, clock, connect } = harness();
  // Ping, 30 ms, pong.
  connection.start();
  const socket = connect();
  clock.advance(30);
  socket.pong();
  assert.equal(last().link.rtt, 30);
  assert.equal(last().link.missed(clock.now()), 0);
  // Two pings wait over a second; then an answer comes for the later one only.
  clock.advance(TIMING.pingEvery - 30);
  clock.advance(TIMING.pingEvery * 3);
  // The first of them has waited 1.5 s.
  assert.equal(connection.link.missed(clock.now()), 1);
  // Pongs come in order: the two before the one answered get none.
  socket.message({ kind: 'pong', id: socket.pings().at(-1).id });
  assert.equal(connection.link.missed(clock.now()), 3);
  // A lost link counts what it waited for; a minute later none of it counts.
  clock.advance(TIMING.pingEvery);
  sockets[0].serverClose(1006);
  const missed = connection.link.missed(clock.now());
  assert.ok(missed >= 4, String(missed));
  assert.equal(connection.link.rtt, undefined);
  clock.advance(60_000);
  assert.equal(connection.link.missed(clock.now()), 0);
});

test('a refused hello is shown for as long as the connection lasts: this page does not protect the robot then', () => {
  const { connection, sockets, last, connect, clock } = harness();
  connection.start();
  connect();
  sockets[0].message({ kind: 'error', id: 1, message: 'unknown kind "hello"' });
  assert.equal(last().console, false);
  assert.match(last().consoleProblem, /did not take this page as a console.*closing it will not disable the robot/);
  // A confirmed write clears errors, not this.
  const id = connection.set(PANEL.enabled, true);
  sockets[0].message({ kind: 'ack', id });
  assert.equal(last().error, undefined);
  assert.match(last().consoleProblem, /did not take this page as a console/);
  sockets[0].serverClose(1006);
  clock.advance(250);
  assert.equal(last().consoleProblem, undefined);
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

test('a socket refused for want of a token says so until a connection succeeds; a dropped one is not asked about', async () => {
  let answer = 'wants a token';
  let asked = 0;
  const { connection, sockets, last, clock, connect } = harness({
    explainRefusal: async () => { asked += 1; return answer; },
  });
  connection.start();
  sockets[0].serverClose(1006);
  await new Promise(setImmediate);
  assert.equal(last().state, 'waiting');
  assert.equal(last().reason, 'wants a token');
  // The next attempt fails too: the reason stays.
  clock.advance(250);
  sockets[1].serverClose(1006);
  await new Promise(setImmediate);
  assert.equal(last().reason, 'wants a token');
  // The token is right again: connected, and a later loss of an open connection is not explained.
  answer = undefined;
  clock.advance(500);
  connect();
  assert.equal(last().state, 'connected');
  assert.equal(last().reason, undefined);
  const before = asked;
  sockets[2].serverClose(1001, 'server stopping');
  await new Promise(setImmediate);
  assert.equal(asked, before);
  assert.match(last().reason, /server stopping/);
});
