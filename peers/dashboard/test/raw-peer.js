// A peer on a bare socket, beside the page: for what a browser will not do (stop reading with its
// connection open).

import { randomBytes } from 'node:crypto';
import net from 'node:net';

import { TIMEOUT } from './processes.js';

// The messages one text message carries: those of a batch, in order, or itself.
function unbatched(msg) {
  return msg?.kind === 'batch' && Array.isArray(msg.messages) ? msg.messages : [msg];
}

// A peer on a bare TCP socket that speaks just enough WebSocket for the tests: it answers the
// server's pings until freeze(), after which it neither reads nor answers, like a peer whose
// machine has hung with the connection still open.
export async function rawPeer(port) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const key = randomBytes(16).toString('base64');
  socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
    + `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  const peer = { messages: [], frozen: false, closed: false };
  const frame = (opcode, payload) => {
    const mask = randomBytes(4);
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len])
      : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 0xff]);
    const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
    socket.write(Buffer.concat([head, mask, body]));
  };
  let buf = Buffer.alloc(0);
  let upgraded = false;
  let text = [];
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    if (!upgraded) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      if (!/^HTTP\/1\.1 101/.test(buf.subarray(0, end).toString())) {
        peer.closed = true;
        socket.destroy();
        return;
      }
      upgraded = true;
      buf = buf.subarray(end + 4);
    }
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      if (buf.length < at + len) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      const payload = buf.subarray(at, at + len);
      buf = buf.subarray(at + len);
      if (opcode === 9 && !peer.frozen) frame(10, [...payload]);
      if (opcode === 8) peer.closed = true;
      if (opcode === 1 || opcode === 0) {
        text.push(payload);
        if (fin) {
          peer.messages.push(...unbatched(JSON.parse(Buffer.concat(text).toString('utf8'))));
          text = [];
        }
      }
    }
  });
  socket.on('close', () => { peer.closed = true; });
  socket.on('error', () => { peer.closed = true; });
  peer.send = (obj) => frame(1, [...Buffer.from(JSON.stringify(obj), 'utf8')]);
  // Resolves with the first message received that satisfies pred.
  peer.wait = async (pred, what) => {
    const deadline = Date.now() + TIMEOUT;
    for (;;) {
      const found = peer.messages.find(pred);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`the raw peer waited ${TIMEOUT} ms for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  peer.freeze = () => {
    peer.frozen = true;
    socket.pause();
  };
  peer.destroy = () => socket.destroy();
  await peer.wait((m) => m.kind === 'snapshot', 'the snapshot');
  return peer;
}
