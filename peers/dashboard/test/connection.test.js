// The connection's link: hello and periods, snapshots, reconnecting, the close's reason, the pings that
// keep it alive, and a socket refused for want of a token.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { NO_ANSWER, TIMING } from '../public/connection.js';
import { PANEL } from '../public/table.js';
import { formatWallTime } from '../public/log.js';
import { harness, snap } from './fake-socket.js';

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
