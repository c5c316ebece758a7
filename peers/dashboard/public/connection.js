// The page's one WebSocket to the table server: keeps a Table current, says it is a console, checks
// that the server still answers, and reconnects by itself. The socket constructor and the clock are
// passed in, so node --test can drive it with fakes.

import {
  Table, describeClose, describeWrite, helloMessage, parseMessage, pingMessage, reconnectDelay, setMessage,
} from './table.js';
import { realClock } from './clock.js';

// Milliseconds. The server drops a peer that has sent nothing for 1 s; a ping every half second
// keeps this page well inside that, and a server that has answered no ping for 2 s is taken for
// gone even though its socket may still look open.
export const TIMING = Object.freeze({
  pingEvery: 500,
  answerWithin: 2000,
  // From creating the socket to the snapshot.
  openWithin: 5000,
  // A write that the server has not confirmed by then is shown as not done.
  ackWithin: 1000,
});

export const NO_ANSWER = 'no answer from orvex-sim';
export const TOKEN_WANTED = 'orvex-sim wants its token: open the dashboard URL it printed (the one with ?token=) on this device';
const SINCE = '; cannot reach orvex-sim since';

// States: 'connecting' (socket opening or waiting for the snapshot), 'connected' (snapshot applied,
// writes go through), 'waiting' (closed; the next attempt is scheduled at retryAt).
export class Connection {
  // onChange({state, table, changed, error, reason, retryAt, console, consoleProblem}) runs after every state change
  // (error: the last problem, in words for the user, until the next confirmed write)
  // or applied message; onLog(lines, resync) for each "log" message, resync being true for the first
  // one of a connection (the server's history).
  constructor(url, {
    WebSocketImpl = globalThis.WebSocket,
    clock = realClock,
    timing = TIMING,
    onChange = () => {},
    onLog = () => {},
    explainRefusal = async () => undefined,
  } = {}) {
    this.url = url;
    this.WebSocketImpl = WebSocketImpl;
    this.clock = clock;
    this.timing = timing;
    this.onChange = onChange;
    this.onLog = onLog;
    // After a socket that never opened: resolves with why the server refused it (it wants a token),
    // or with nothing. That reason stands, in place of the close's, until a connection succeeds.
    this.explainRefusal = explainRefusal;
    this.refusal = undefined;
    this.table = new Table();
    this.state = 'connecting';
    this.attempt = 0;
    this.nextId = 1;
    this.lastError = undefined;
    // Why the last connection ended; kept while the page tries again.
    this.reason = undefined;
    this.retryAt = undefined;
    this.socket = null;
    // True once the server has taken this page's hello; why it did not, for as long as the connection lasts.
    this.console = false;
    this.consoleProblem = undefined;
    this.helloId = 0;
    // Unanswered pings of this connection: id -> time sent. Pongs come in order.
    this.pings = new Map();
    // Writes not yet answered: id -> {name, value, onResult, late}.
    this.writes = new Map();
    this.timers = new Set();
    this.logResync = false;
  }

  start() {
    this.open();
  }

  after(ms, fn) {
    const handle = this.clock.setTimeout(() => {
      this.timers.delete(handle);
      fn();
    }, ms);
    this.timers.add(handle);
    return handle;
  }

  cancel(handle) {
    this.clock.clearTimeout(handle);
    this.timers.delete(handle);
  }

  open() {
    this.state = 'connecting';
    this.table.restart();
    this.console = false;
    this.consoleProblem = undefined;
    this.pings.clear();
    let opened = false;
    const socket = new this.WebSocketImpl(this.url);
    this.socket = socket;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      opened = true;
      this.lastRefused = undefined;
      this.helloId = this.nextId++;
      socket.send(helloMessage(this.helloId));
      this.ping();
    };
    socket.onmessage = (ev) => this.receive(ev.data, socket);
    // A socket that fails to open fires error and then close, so close alone schedules the retry.
    socket.onclose = (ev) => {
      if (socket !== this.socket) return;
      this.lost(describeClose(ev, opened), opened);
      if (!opened) this.explain(socket);
    };
    this.openTimer = this.after(this.timing.openWithin, () => {
      if (socket === this.socket && this.state === 'connecting') this.drop(NO_ANSWER);
    });
    this.notify([]);
  }

  // Asks why `socket` was refused; the answer counts while no later socket has opened.
  explain(socket) {
    this.lastRefused = socket;
    Promise.resolve().then(() => this.explainRefusal()).then((why) => {
      if (this.lastRefused !== socket || this.state === 'connected') return;
      if (why === this.refusal) return;
      this.refusal = why;
      this.notify([]);
    }, () => {});
  }

  // Sends a ping, and gives up on the server when one has waited too long for its pong.
  ping() {
    const oldest = this.pings.values().next();
    if (!oldest.done && this.clock.now() - oldest.value >= this.timing.answerWithin) {
      this.drop(NO_ANSWER);
      return;
    }
    const id = this.nextId++;
    this.pings.set(id, this.clock.now());
    this.socket.send(pingMessage(id));
    this.pingTimer = this.after(this.timing.pingEvery, () => this.ping());
  }

  answered(id) {
    if (!this.pings.has(id)) return false;
    for (const pending of [...this.pings.keys()]) {
      this.pings.delete(pending);
      if (pending === id) break;
    }
    return true;
  }

  // One text frame of `socket`: its message, or a batch's messages one after another as if each had
  // come alone. Nothing more of it counts once the socket is no longer this connection's.
  receive(data, socket) {
    if (typeof data !== 'string') return;
    const msg = parseMessage(data);
    for (const one of msg.kind === 'batch' ? msg.messages : [msg]) {
      if (socket !== this.socket) return;
      this.handle(one);
    }
  }

  handle(msg) {
    if (msg.kind === 'pong') {
      this.answered(msg.id);
      return;
    }
    if (msg.kind === 'snapshot' && this.state !== 'connected') {
      // The snapshot's first piece: from here on every message counts, those between pieces too.
      this.state = 'connected';
      this.attempt = 0;
      this.lastError = undefined;
      this.reason = undefined;
      this.retryAt = undefined;
      this.refusal = undefined;
      this.lastRefused = undefined;
      this.logResync = true;
      this.cancel(this.openTimer);
    } else if (this.state !== 'connected') {
      // Nothing counts before the snapshot that every connection starts with.
      return;
    }
    if (msg.kind === 'log') {
      const resync = this.logResync;
      this.logResync = false;
      this.onLog(msg.lines, resync);
      return;
    }
    if (msg.kind === 'ack') this.acked(msg.id);
    else if (msg.kind === 'error') this.refused(msg.id, msg.message);
    else if (msg.kind === 'invalid') this.lastError = `unreadable message from orvex-sim: ${msg.message}`;
    else if (msg.kind === 'other') return;
    this.notify(this.table.apply(msg));
  }

  acked(id) {
    if (id === this.helloId && this.helloId !== 0) {
      this.console = true;
      return;
    }
    const write = this.writes.get(id);
    if (!write) return;
    this.writes.delete(id);
    this.cancel(write.timer);
    // Done after all: the notice that it was not is no longer true.
    if (!write.late || this.lastError === write.notice) this.lastError = undefined;
    write.onResult({ ok: true, late: write.late });
  }

  refused(id, message) {
    // A server that does not know ping still answers it, with an error: the link is alive.
    if (this.answered(id)) return;
    if (id === this.helloId && this.helloId !== 0) {
      this.consoleProblem = `orvex-sim did not take this page as a console (${message}): closing it will not disable the robot`;
      return;
    }
    this.lastError = `refused by orvex-sim: ${message}`;
    const write = this.writes.get(id);
    if (!write) return;
    this.writes.delete(id);
    this.cancel(write.timer);
    write.onResult({ ok: false, message });
  }

  // Ends a connection that is open but no longer answers, without waiting for a close handshake
  // that will not come.
  drop(reason) {
    const socket = this.socket;
    this.socket = null;
    try {
      socket?.close();
    } catch {
      // Already closing.
    }
    this.lost(reason);
  }

  // `reached`: whether this socket got as far as the server. Attempts that do not keep the reason
  // the last connection ended with: that is what the user needs to know.
  lost(reason, reached = true) {
    if (!reached && this.reason !== undefined) {
      reason = this.reason.endsWith(SINCE) ? this.reason : `${this.reason}${SINCE}`;
    }
    this.socket = null;
    for (const handle of [...this.timers]) this.cancel(handle);
    this.pings.clear();
    this.console = false;
    const writes = [...this.writes.values()];
    this.writes.clear();
    this.state = 'waiting';
    this.reason = reason;
    const delay = reconnectDelay(this.attempt);
    this.attempt += 1;
    this.retryAt = this.clock.now() + delay;
    this.after(delay, () => this.open());
    for (const write of writes) {
      if (!write.late) write.onResult({ ok: false, message: `not done: ${reason} before it was confirmed` });
    }
    this.notify([]);
  }

  // Sends a set; returns its id, or 0 (and sends nothing) unless connected. onResult({ok, message,
  // late}) runs once with the server's answer, or with ok false when none came within a second
  // (then once more, late, if the answer comes after all) or the link was lost first.
  set(name, value, onResult = () => {}) {
    if (this.state !== 'connected' || !this.socket) return 0;
    const id = this.nextId++;
    this.socket.send(setMessage(name, value, id));
    const write = { name, value, onResult, late: false };
    write.timer = this.after(this.timing.ackWithin, () => {
      write.late = true;
      write.notice = `not done: ${NO_ANSWER} within ${this.timing.ackWithin / 1000} s to ${describeWrite(name, value)}`;
      this.lastError = write.notice;
      write.onResult({ ok: false, message: write.notice });
      this.notify([]);
    });
    this.writes.set(id, write);
    return id;
  }

  notify(changed) {
    this.onChange({
      state: this.state,
      table: this.table,
      changed,
      error: this.lastError,
      reason: this.refusal ?? this.reason,
      retryAt: this.retryAt,
      console: this.console,
      consoleProblem: this.consoleProblem,
    });
  }
}
