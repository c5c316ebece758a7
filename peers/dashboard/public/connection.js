// The page's one WebSocket to the table server: keeps a Table current, and reconnects by itself.
// The socket constructor and the timer are passed in, so node --test can drive it with fakes.

import { Table, parseMessage, reconnectDelay, setMessage } from './table.js';

// States: 'connecting' (socket opening or waiting for the snapshot), 'connected' (snapshot applied,
// writes go through), 'waiting' (closed; the next attempt is scheduled).
export class Connection {
  // onChange({state, table, changed, error, retryIn}) runs after every state change or applied message.
  constructor(url, {
    WebSocketImpl = globalThis.WebSocket,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    onChange = () => {},
  } = {}) {
    this.url = url;
    this.WebSocketImpl = WebSocketImpl;
    this.setTimer = setTimer;
    this.onChange = onChange;
    this.table = new Table();
    this.state = 'connecting';
    this.attempt = 0;
    this.nextId = 1;
    this.lastError = undefined;
    this.socket = null;
  }

  start() {
    this.open();
  }

  open() {
    this.state = 'connecting';
    const socket = new this.WebSocketImpl(this.url);
    this.socket = socket;
    socket.onmessage = (ev) => {
      if (socket === this.socket) this.receive(ev.data);
    };
    // A socket that fails to open fires error and then close, so close alone schedules the retry.
    socket.onclose = () => {
      if (socket === this.socket) this.lost();
    };
    this.notify([]);
  }

  receive(data) {
    if (typeof data !== 'string') return;
    const msg = parseMessage(data);
    if (msg.kind === 'snapshot') {
      this.state = 'connected';
      this.attempt = 0;
      this.lastError = undefined;
    } else if (this.state !== 'connected') {
      // Nothing counts before the snapshot that every connection starts with.
      return;
    }
    if (msg.kind === 'error') this.lastError = msg.message;
    else if (msg.kind === 'ack') this.lastError = undefined;
    else if (msg.kind === 'invalid') this.lastError = `unreadable message from the server: ${msg.message}`;
    this.notify(this.table.apply(msg));
  }

  lost() {
    this.socket = null;
    this.state = 'waiting';
    const delay = reconnectDelay(this.attempt);
    this.attempt += 1;
    this.retryIn = delay;
    this.setTimer(() => this.open(), delay);
    this.notify([]);
  }

  // Sends a set; returns false (and sends nothing) unless connected.
  set(name, value) {
    if (this.state !== 'connected' || !this.socket) return false;
    this.socket.send(setMessage(name, value, this.nextId++));
    return true;
  }

  notify(changed) {
    this.onChange({ state: this.state, table: this.table, changed, error: this.lastError, retryIn: this.retryIn });
  }
}
