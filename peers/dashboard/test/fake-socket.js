// A scripted stand-in for the browser's WebSocket, on a fake clock, and the Connection that uses it:
// what connection.test.js and connection-messages.test.js drive.

import { Connection } from '../public/connection.js';
import { PANEL } from '../public/table.js';
import { FakeClock } from './fake-clock.js';

// `onLog` replaces the recording of log messages.
export function harness({ onLog, explainRefusal } = {}) {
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

export const snap = (value) => ({ kind: 'snapshot', entries: [{ name: PANEL.enabled, type: 'boolean', value }] });
