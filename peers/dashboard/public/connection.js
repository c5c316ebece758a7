// The page's one WebSocket to the table server: keeps a Table current, says it is a console, checks
// that the server still answers, and reconnects by itself. The socket constructor and the clock are
// passed in, so node --test can drive it with fakes.

import {
  PERIODS, Table, describeClose, describeWrite, helloMessage, parseMessage, periodMessage, pingMessage, reconnectDelay,
  setMessage,
} from './table.js';
import { realClock } from './clock.js';
import { LinkStats } from './link-stats.js';
import { formatWallTime } from './log.js';

// Milliseconds. The server drops a peer that has sent nothing for 1 s; a ping every half second
// keeps this page well inside that, and a server that has answered no ping for 2 s is taken for
// gone even though its socket may still look open.
export const TIMING = Object.freeze({
  pingEvery: 500,
  answerWithin: 2000,
  // From creating the socket to the snapshot.
  openWithin: 5000,
  // A write that the server has not answered by then is shown as not confirmed (it may still be done).
  ackWithin: 1000,
});

export const NO_ANSWER = 'no answer from orvex-sim';
export const TOKEN_WANTED = 'orvex-sim wants its token: open the dashboard URL it printed (the one with ?token=) on this device';
const SINCE = '; cannot reach orvex-sim since ';

// States: 'connecting' (socket opening or waiting for the snapshot), 'connected' (snapshot applied,
// writes go through), 'waiting' (closed; the next attempt is scheduled at retryAt).
export class Connection {
  // onChange({state, table, changed, error, notice, reason, retryAt, link, console, consoleProblem})
  // runs after every state change or applied message. error: the last problem, in words for the
  // user, until the next confirmed write; notice: what became of a write that was not confirmed in
  // time, when that is good news; link: the pings' LinkStats. onLog(lines, resync) for each "log"
  // message, resync being true for the first one of a connection (the server's history).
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
    this.lastNotice = undefined;
    // Why the last connection ended; kept while the page tries again.
    this.reason = undefined;
    this.retryAt = undefined;
    this.socket = null;
    // True once the server has taken this page's hello; why it did not, for as long as the connection lasts.
    this.console = false;
    this.consoleProblem = undefined;
    this.helloId = 0;
    this.periodIds = new Set();  // the ids of this connection's period messages not yet answered
    // The pings, their round trips and those that went unanswered.
    this.link = new LinkStats();
    // Writes not yet answered: id -> {name, value, onResult, late}.
    this.writes = new Map();
    // Writes whose connection was lost before they were answered: the next snapshot says what
    // became of them.
    this.unresolved = [];
    // Those of them that the snapshot did not hold: the old connection's bytes may still reach
    // orvex-sim after the new one's snapshot, so an update with the value says they were done.
    // Dropped when the page writes the entry again or the link is lost.
    this.doubtful = [];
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
    let opened = false;
    const socket = new this.WebSocketImpl(this.url);
    this.socket = socket;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      opened = true;
      this.lastRefused = undefined;
      this.helloId = this.nextId++;
      socket.send(helloMessage(this.helloId));
      // Fewer messages for what only feeds a display. An orvex-sim that does not know periods refuses
      // them, and sends every value: the page works the same, at more cost.
      this.periodIds = new Set();
      for (const [prefix, period] of PERIODS) {
        const id = this.nextId++;
        this.periodIds.add(id);
        socket.send(periodMessage(prefix, period, id));
      }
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
    const now = this.clock.now();
    this.link.check(now);
    const oldest = this.link.oldestWaiting();
    if (oldest !== undefined && now - oldest >= this.timing.answerWithin) {
      this.drop(NO_ANSWER);
      return;
    }
    const id = this.nextId++;
    this.link.sent(id, now);
    this.socket.send(pingMessage(id));
    this.pingTimer = this.after(this.timing.pingEvery, () => this.ping());
  }

  answered(id) {
    return this.link.answered(id, this.clock.now());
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
      this.lastNotice = undefined;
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
    const changed = this.table.apply(msg);
    if (msg.kind === 'snapshot' && !msg.more) this.resolve();
    else if (msg.kind === 'update' && this.doubtful.length > 0) this.doneAfterAll();
    this.notify(changed);
  }

  // An update has brought the value of a write that the snapshot after a lost link did not hold.
  doneAfterAll() {
    this.doubtful = this.doubtful.filter(({ name, value, onResult, message }) => {
      if (this.table.entries.get(name)?.value !== value) return true;
      if (this.lastError === message) this.lastError = undefined;
      this.lastNotice = `${describeWrite(name, value)} was not confirmed, but orvex-sim has it now`;
      onResult({ ok: true, late: true, message: this.lastNotice });
      return false;
    });
  }

  // The table is whole again after a lost link: what it holds says what became of the writes that
  // were on their way when the link went.
  resolve() {
    const writes = this.unresolved;
    this.unresolved = [];
    for (const { name, value, onResult } of writes) {
      const entry = this.table.entries.get(name);
      const wrote = describeWrite(name, value);
      if (entry && entry.value === value) {
        this.lastNotice = `${wrote} was not confirmed, but orvex-sim has it now`;
        onResult({ ok: true, late: true, message: this.lastNotice });
      } else {
        const has = entry ? `orvex-sim has ${describeWrite(name, entry.value)}` : `orvex-sim has no ${name}`;
        // It may have been done and clamped, or changed since by another peer: say what orvex-sim has.
        this.lastError = `${wrote} was not confirmed, and ${has}`;
        onResult({ ok: false, message: this.lastError });
        this.doubtful.push({ name, value, onResult, message: this.lastError });
      }
    }
  }

  acked(id) {
    if (id === this.helloId && this.helloId !== 0) {
      this.console = true;
      return;
    }
    if (this.periodIds.delete(id)) return;
    const write = this.writes.get(id);
    if (!write) return;
    this.writes.delete(id);
    this.cancel(write.timer);
    if (write.late) {
      // Done after all: the notice that it was not confirmed is no longer true.
      if (this.lastError === write.notice) this.lastError = undefined;
      this.lastNotice = `${describeWrite(write.name, write.value)} was done: orvex-sim answered late`;
    } else {
      this.lastError = undefined;
      this.lastNotice = undefined;
    }
    write.onResult({ ok: true, late: write.late });
  }

  refused(id, message) {
    // A server that does not know ping still answers it, with an error: the link is alive.
    if (this.answered(id)) return;
    if (id === this.helloId && this.helloId !== 0) {
      this.consoleProblem = `orvex-sim did not take this page as a console (${message}): closing it will not disable the robot`;
      return;
    }
    if (this.periodIds.delete(id)) return;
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
    const now = this.clock.now();
    if (reached) {
      this.lostAt = this.clock.wallNow();
    } else if (this.reason !== undefined) {
      reason = this.reason.includes(SINCE) ? this.reason : `${this.reason}${SINCE}${formatWallTime(this.lostAt)}`;
    }
    this.socket = null;
    for (const handle of [...this.timers]) this.cancel(handle);
    this.link.lost(now);
    this.doubtful = [];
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
      // It may have been done: the server may have applied it and been cut off before it answered.
      // One that was late already has said so.
      if (!write.late) {
        this.lastError = `not confirmed: ${reason} before it answered ${describeWrite(write.name, write.value)}`;
        write.onResult({ ok: false, unconfirmed: true, message: this.lastError });
      }
      this.unresolved.push(write);
    }
    this.notify([]);
  }

  // Sends a set; returns its id, or 0 (and sends nothing) unless connected. onResult({ok, message,
  // late, unconfirmed}) runs once with the server's answer; when none came within a second, or the
  // link was lost first, it runs with ok false and unconfirmed true, and then once more, late, with
  // what became of the write: the late answer, or (after a lost link) what the next snapshot holds;
  // when that snapshot did not hold it, a third time should an update then bring the value.
  set(name, value, onResult = () => {}) {
    if (this.state !== 'connected' || !this.socket) return 0;
    const id = this.nextId++;
    this.socket.send(setMessage(name, value, id));
    // A newer write of the entry: what became of an older one no longer matters.
    this.doubtful = this.doubtful.filter((d) => d.name !== name);
    const write = { name, value, onResult, late: false };
    write.timer = this.after(this.timing.ackWithin, () => {
      write.late = true;
      write.notice = `not confirmed: ${NO_ANSWER} within ${this.timing.ackWithin / 1000} s to ${describeWrite(name, value)}`;
      this.lastError = write.notice;
      write.onResult({ ok: false, unconfirmed: true, message: write.notice });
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
      notice: this.lastNotice,
      reason: this.refusal ?? this.reason,
      link: this.link,
      retryAt: this.retryAt,
      console: this.console,
      consoleProblem: this.consoleProblem,
    });
  }
}
