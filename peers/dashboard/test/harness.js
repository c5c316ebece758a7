// What the browser tests share: a real orvex-sim with the plug-in, Debian's Chromium driven by
// playwright-core, waits on conditions, and screenshots.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { randomBytes } from 'node:crypto';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DASHBOARD = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = path.resolve(DASHBOARD, '../../build-dashboard');

export const PUBLIC_DIR = path.join(DASHBOARD, 'public');
export const ORVEX_SIM = process.env.ORVEX_SIM || path.join(BUILD, 'bin/orvex-sim');
export const DSQX_PLUGIN = process.env.DSQX_PLUGIN || path.join(BUILD, 'lib/libdsqx.so');
export const DSQX_JOYSTICKS = process.env.DSQX_JOYSTICKS || path.join(BUILD, 'lib/libdsqx_joysticks.so');
// qx is built beside orvex-sim.
export const QX = process.env.QX || path.join(path.dirname(ORVEX_SIM), 'qx');
export const OUTPUT_DIR = process.env.DSQX_TEST_OUTPUT || path.join(DASHBOARD, 'test-results');

// Generous: the suite also runs on a loaded two-core machine and under sanitizers.
export const TIMEOUT = 15_000;

const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function findChromium() {
  if (process.env.DSQX_CHROMIUM) {
    if (!executable(process.env.DSQX_CHROMIUM)) throw new Error(`DSQX_CHROMIUM=${process.env.DSQX_CHROMIUM} is not an executable file`);
    return process.env.DSQX_CHROMIUM;
  }
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir || '.', 'chromium');
    if (executable(file)) return file;
  }
  throw new Error('chromium is not on PATH: install Debian\'s chromium (apt-get install chromium) or set DSQX_CHROMIUM');
}

async function playwrightCore() {
  try {
    return await import('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core is not installed (${e.code || e.message}): run \`npm ci\` in peers/dashboard`);
  }
}

export async function launchBrowser() {
  const playwright = await playwrightCore();
  return playwright.chromium.launch({ executablePath: findChromium(), args: CHROMIUM_ARGS });
}

// A Chromium of its own whose processes the test can freeze, as a hung machine would be: freeze() stops
// the browser and every process it started (SIGSTOP), thaw() lets them go on; close() ends it.
export async function launchFreezableBrowser() {
  const playwright = await playwrightCore();
  const server = await playwright.chromium.launchServer({ executablePath: findChromium(), args: CHROMIUM_ARGS });
  const browser = await playwright.chromium.connect(server.wsEndpoint());
  const tree = () => {
    const pids = [server.process().pid];
    for (let i = 0; i < pids.length; i += 1) {
      try {
        for (const task of readdirSync(`/proc/${pids[i]}/task`)) {
          const children = readFileSync(`/proc/${pids[i]}/task/${task}/children`, 'utf8').trim();
          if (children) pids.push(...children.split(/\s+/).map(Number));
        }
      } catch {
        // Gone meanwhile.
      }
    }
    return pids;
  };
  const signal = (name) => {
    for (const pid of tree()) {
      try {
        process.kill(pid, name);
      } catch {
        // Gone meanwhile.
      }
    }
  };
  return {
    browser,
    pids: tree,
    freeze: () => signal('SIGSTOP'),
    thaw: () => signal('SIGCONT'),
    async close() {
      signal('SIGCONT');
      await browser.close().catch(() => {});
      await server.close();
    },
  };
}

// Starts orvex-sim with the plug-in, serving this page, on 127.0.0.1:port (0: a free port), with
// any further options. Resolves once it listens: when its --port-file exists (it holds the port).
// Its recordings go to `stateHome`'s orvex-sim folder (XDG_STATE_HOME), by default one of its own;
// it serves `dashboard`, by default this page.
export async function startSim(port = 0, options = [], { stateHome, dashboard = PUBLIC_DIR } = {}) {
  for (const [file, env] of [[ORVEX_SIM, 'ORVEX_SIM'], [DSQX_PLUGIN, 'DSQX_PLUGIN'], [DSQX_JOYSTICKS, 'DSQX_JOYSTICKS']]) {
    try {
      accessSync(file, constants.R_OK);
    } catch {
      throw new Error(`${file} does not exist: build it (cmake --build build-dashboard) or set ${env}`);
    }
  }
  const folder = mkdtempSync(path.join(os.tmpdir(), 'orvex-sim-'));
  const portFile = path.join(folder, 'port');
  const child = spawn(ORVEX_SIM, ['--extension', DSQX_PLUGIN, '--extension', DSQX_JOYSTICKS, '--listen', `127.0.0.1:${port}`,
    '--dashboard', dashboard, '--port-file', portFile, ...options], {
    stdio: ['ignore', 'ignore', 'pipe'],
    // Its recordings go to the folder, not to the user's state folder.
    env: { ...process.env, XDG_STATE_HOME: stateHome ?? folder },
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  let ended = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    ended = { code, signal };
    rmSync(folder, { recursive: true, force: true });
    resolve(ended);
  }));
  // orvex-sim renames the file into place whole, so a file that exists can be read.
  let bound = null;
  for (const deadline = Date.now() + TIMEOUT; bound === null && !ended && Date.now() < deadline;) {
    try {
      bound = Number(readFileSync(portFile, 'utf8'));
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }
  if (bound === null) {
    const why = ended ? `exited (${ended.signal || ended.code}) before it listened` : `did not listen within ${TIMEOUT} ms`;
    child.kill('SIGKILL');
    await exited;
    throw new Error(`orvex-sim ${why}; stderr:\n${stderr}`);
  }
  const url = `http://127.0.0.1:${bound}/`;
  return {
    url,
    port: bound,
    pid: child.pid,
    stderr: () => stderr,
    // SIGTERM, as a user's Ctrl-C; SIGKILL if it does not stop in time. Resolves with the exit.
    // A clean stop exits 0; a sanitizer's report makes it fail.
    async stopCleanly() {
      const { code, signal } = await this.stop();
      assert.equal(code, 0, `orvex-sim exited with ${signal || code}; stderr:\n${stderr.slice(-4000)}`);
    },
    // SIGKILL, as a crash would end it. Resolves with the exit.
    kill() {
      child.kill('SIGKILL');
      return exited;
    },
    // Freezes the whole process, as a hung host would be: its sockets stay open, nothing answers.
    freeze() { child.kill('SIGSTOP'); },
    thaw() { child.kill('SIGCONT'); },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGCONT');
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// Runs qx against the server on `port`; resolves with its stdout, trimmed.
export function qx(port, ...args) {
  return new Promise((resolve, reject) => {
    execFile(QX, ['--url', `ws://127.0.0.1:${port}/ws`, ...args], { timeout: TIMEOUT }, (err, stdout, stderr) => {
      if (err) reject(new Error(`qx ${args.join(' ')} failed: ${err.message}\n${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

// Waits until `qx get name` prints `want`; qx is a viewer, not a console.
export async function waitQx(port, name, want, timeout = TIMEOUT) {
  const deadline = Date.now() + timeout;
  let got;
  for (;;) {
    got = await qx(port, 'get', name);
    if (got === want) return;
    if (Date.now() > deadline) throw new Error(`qx get ${name} still says ${got}, not ${want}, after ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Checks that `qx get name` keeps printing `want` for `ms`: for what must not happen.
export async function holdsQx(port, name, want, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    assert.equal(await qx(port, 'get', name), want, `${name} changed within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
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

// The orvex-sim and Chromium of one test file: started before its tests, stopped after them (a clean
// stop: a sanitizer's report fails the file). `setup(env)` runs once both are up; a test that
// restarts orvex-sim puts the new one in env.sim. `options` go to orvex-sim.
export function useSim(setup = async () => {}, options = []) {
  const env = { sim: null, browser: null };
  before(async () => {
    env.sim = await startSim(0, options);
    env.browser = await launchBrowser();
    await setup(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.sim?.stopCleanly();
  });
  return env;
}

// Starts orvex-sim again on a port that a previous one used. The port may still be held for a
// moment after the old process exits, so a start that fails is tried again until the deadline.
export async function restartSim(port, options = []) {
  const deadline = Date.now() + TIMEOUT;
  for (let delay = 50; ; delay = Math.min(delay * 2, 1000)) {
    try {
      return await startSim(port, options);
    } catch (e) {
      if (Date.now() + delay > deadline) throw e;
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  }
}

// The messages one text message carries: those of a batch, in order, or itself.
function unbatched(msg) {
  return msg?.kind === 'batch' && Array.isArray(msg.messages) ? msg.messages : [msg];
}

// Records every message the page receives, in order, as window.__received (a batch's messages one by
// one): the tests wait on the plug-in's answers there, and check that nothing else came in between.
// It runs in the page, so it unwraps batches itself rather than by unbatched.
function spyOnSocket() {
  window.__received = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        try {
          const msg = JSON.parse(ev.data);
          window.__received.push(...(msg?.kind === 'batch' && Array.isArray(msg.messages) ? msg.messages : [msg]));
        } catch {
          window.__received.push({ kind: 'unparsed' });
        }
      });
    }
  };
}

// Fake gamepads: the page reads pads only through navigator.getGamepads(), which returns window.__pads
// here (a test sets it with setPads).
function fakeGamepads() {
  window.__pads = [];
  Object.defineProperty(Navigator.prototype, 'getGamepads', { value: () => window.__pads.slice(), configurable: true });
}

// A pad as the Gamepad API shows one: {id, index, connected, mapping, axes, buttons: [{pressed, value}]}.
export function fakePad({ id = 'Fake pad (STANDARD GAMEPAD Vendor: 045e Product: 028e)', index = 0, mapping = 'standard',
  axes = [0, 0, 0, 0], pressed = [] } = {}) {
  const count = mapping === 'standard' ? 17 : Math.max(pressed.length ? Math.max(...pressed) + 1 : 0, 8);
  const buttons = Array.from({ length: count }, (_, i) => ({ pressed: pressed.includes(i), value: pressed.includes(i) ? 1 : 0 }));
  return { id, index, connected: true, mapping, axes, buttons, timestamp: 0 };
}

export function setPads(page, pads) {
  return page.evaluate((p) => { window.__pads = p; }, pads);
}

// The page's state as a user reads it, for comparing two pages; defined in every page.
function defineShown() {
  window.__shown = () => {
    const checked = (name) => document.querySelector(`input[name=${name}]:checked`)?.value ?? null;
    const text = (id) => document.getElementById(id).textContent.trim();
    return {
      mode: checked('mode'),
      alliance: checked('alliance'),
      station: checked('station'),
      enabled: document.getElementById('enable').getAttribute('aria-pressed'),
      estop: document.getElementById('estop').getAttribute('aria-pressed'),
      rate: document.getElementById('rate').value,
      robot: [text('robot-status'), text('robot-mode'), text('robot-station')],
    };
  };
}

export function shown(page) {
  return page.evaluate(() => window.__shown());
}

// Waits until the page shows `want`, as shown() reads it.
export async function waitShown(page, want) {
  try {
    await page.waitForFunction((w) => JSON.stringify(window.__shown()) === w, JSON.stringify(want), { timeout: TIMEOUT });
  } catch {
    assert.deepEqual(await shown(page), want, `the page did not come to show this within ${TIMEOUT} ms`);
  }
}

// Opens the dashboard in a new page of a browser (or of a browser context, with its own viewport
// and scale) and waits until it shows the server's snapshot. Every console error, failed request
// and HTTP error of the page is collected in page.problems.
// `spy: false` leaves the page's socket as it is (window.__received stays undefined), for measuring the
// page's own cost.
export async function openDashboard(browser, url, viewport = { width: 1000, height: 900 }, { spy = true } = {}) {
  const page = 'newContext' in browser ? await browser.newPage({ viewport }) : await browser.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => page.problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  if (spy) await page.addInitScript(spyOnSocket);
  await page.addInitScript(defineShown);
  await page.addInitScript(fakeGamepads);
  await page.goto(url);
  await waitConnected(page);
  return page;
}

export async function waitConnected(page) {
  await waitUntil(page, () => document.body.dataset.connection === 'connected', undefined, 'the page to be connected');
}

// Waits until fn(arg) is truthy in the page; the error says what was awaited.
export async function waitUntil(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: TIMEOUT });
  } catch (e) {
    throw new Error(`waited ${TIMEOUT} ms for ${what}: ${e.message.split('\n')[0]}`);
  }
}

// Waits until the element's text is `expected`; the error shows what it was instead.
export async function waitText(page, selector, expected) {
  try {
    await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.textContent.trim() === text,
      [selector, expected], { timeout: TIMEOUT });
  } catch {
    const actual = await page.evaluate((sel) => document.querySelector(sel)?.textContent.trim(), selector);
    throw new Error(`${selector} shows ${JSON.stringify(actual)}, not ${JSON.stringify(expected)}, after ${TIMEOUT} ms`);
  }
}

// How many messages the page has received so far: a mark to wait or look after.
export function mark(page) {
  return page.evaluate(() => window.__received.length);
}

// Waits until a message after `since` sets entry `name` to `value`; returns its index.
export async function waitEntry(page, since, name, value) {
  const find = ([from, n, v]) => {
    for (let i = from; i < window.__received.length; i += 1) {
      const msg = window.__received[i];
      if (msg.kind === 'update' && msg.entries.some((e) => e.name === n && e.value === v)) return i + 1;
    }
    return 0;
  };
  await waitUntil(page, find, [since, name, value], `${name} = ${JSON.stringify(value)} from the server`);
  return (await page.evaluate(find, [since, name, value])) - 1;
}

// The values entry `name` took in the updates received after `since`, in order.
export function valuesSince(page, since, name) {
  return page.evaluate(([from, n]) => window.__received.slice(from)
    .flatMap((msg) => (msg.kind === 'update' ? msg.entries : []))
    .filter((e) => e.name === n)
    .map((e) => e.value), [since, name]);
}

// The whole page; its status strip, which stays at the top of the window, is drawn at the top.
export async function screenshot(page, name) {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  const style = await page.addStyleTag({ content: '.strip { position: relative !important; }' });
  try {
    await page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`), fullPage: true });
  } finally {
    await style.evaluate((el) => el.remove());
  }
}
