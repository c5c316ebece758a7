import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Connection } from '../public/connection.js';
import { PANEL } from '../public/table.js';

// A scripted stand-in for the browser's WebSocket and timer.
function harness() {
  const sockets = [];
  const timers = [];
  const models = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      sockets.push(this);
    }
    send(text) { this.sent.push(JSON.parse(text)); }
    message(obj) { this.onmessage({ data: typeof obj === 'string' ? obj : JSON.stringify(obj) }); }
    close() { this.onclose({}); }
  }
  const connection = new Connection('ws://h/ws', {
    WebSocketImpl: FakeSocket,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    onChange: (m) => models.push({ ...m }),
  });
  const fire = () => timers.shift().fn();
  return { connection, sockets, timers, models, fire };
}

const snap = (value) => ({ kind: 'snapshot', entries: [{ name: PANEL.enabled, type: 'boolean', value }] });

test('writes go out only once the snapshot has arrived, each with a new id', () => {
  const { connection, sockets, models } = harness();
  connection.start();
  assert.equal(sockets[0].url, 'ws://h/ws');
  assert.equal(models.at(-1).state, 'connecting');
  assert.equal(connection.set(PANEL.enabled, true), false);
  // An update before the snapshot cannot be placed and is not applied.
  sockets[0].message({ kind: 'update', entries: [{ name: '/x', type: 'boolean', value: true }] });
  assert.equal(connection.table.entries.has('/x'), false);
  sockets[0].message(snap(false));
  assert.equal(models.at(-1).state, 'connected');
  assert.equal(connection.set(PANEL.enabled, true), true);
  assert.equal(connection.set(PANEL.rate, 250), true);
  assert.deepEqual(sockets[0].sent, [
    { kind: 'set', name: PANEL.enabled, value: true, id: 1 },
    { kind: 'set', name: PANEL.rate, value: 250, id: 2 },
  ]);
});

test('a lost connection retries with a doubling delay, reset by the next snapshot', () => {
  const { connection, sockets, timers, models, fire } = harness();
  connection.start();
  const delays = [];
  for (let i = 0; i < 7; i += 1) {
    sockets.at(-1).close();
    assert.equal(models.at(-1).state, 'waiting');
    assert.equal(connection.set(PANEL.enabled, false), false);
    delays.push(timers[0].ms);
    fire();
  }
  assert.deepEqual(delays, [250, 500, 1000, 2000, 4000, 5000, 5000]);
  assert.equal(sockets.length, 8);
  sockets.at(-1).message(snap(true));
  assert.equal(connection.table.boolean(PANEL.enabled), true);
  sockets.at(-1).close();
  assert.equal(timers[0].ms, 250);
});

test('a fresh snapshot after reconnecting replaces what the old server had', () => {
  const { connection, sockets, fire } = harness();
  connection.start();
  sockets[0].message({ kind: 'snapshot', entries: [{ name: '/gone', type: 'double', value: 1 }] });
  sockets[0].close();
  fire();
  sockets[1].message(snap(false));
  assert.deepEqual([...connection.table.entries.keys()], [PANEL.enabled]);
});

test('events of a replaced socket are ignored', () => {
  const { connection, sockets, timers, fire } = harness();
  connection.start();
  const first = sockets[0];
  first.close();
  fire();
  first.close();
  first.message(snap(true));
  assert.equal(timers.length, 0);
  assert.equal(connection.state, 'connecting');
});

test('server errors are shown until the next acknowledged write; unreadable frames too', () => {
  const { connection, sockets, models } = harness();
  connection.start();
  sockets[0].message(snap(false));
  sockets[0].message({ kind: 'error', id: 1, message: 'value must be a boolean' });
  assert.equal(models.at(-1).error, 'value must be a boolean');
  sockets[0].message({ kind: 'ack', id: 2 });
  assert.equal(models.at(-1).error, undefined);
  sockets[0].message('not json');
  assert.match(models.at(-1).error, /unreadable/);
  assert.equal(connection.state, 'connected');
});
