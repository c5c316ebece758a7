// What the browser tests share: a real orvex-sim with the plug-in, Debian's Chromium driven by
// playwright-core, waits on conditions, and screenshots.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DASHBOARD = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = path.resolve(DASHBOARD, '../../build-dashboard');

export const PUBLIC_DIR = path.join(DASHBOARD, 'public');
export const ORVEX_SIM = process.env.ORVEX_SIM || path.join(BUILD, 'bin/orvex-sim');
export const DSQX_PLUGIN = process.env.DSQX_PLUGIN || path.join(BUILD, 'lib/libdsqx.so');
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

export async function launchBrowser() {
  let playwright;
  try {
    playwright = await import('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core is not installed (${e.code || e.message}): run \`npm ci\` in peers/dashboard`);
  }
  return playwright.chromium.launch({ executablePath: findChromium(), args: CHROMIUM_ARGS });
}

// Starts orvex-sim with the plug-in, serving this page, on 127.0.0.1:port (0: a free port).
// Resolves once it listens: when its --port-file exists (it holds the port and a newline).
export async function startSim(port = 0) {
  for (const [file, env] of [[ORVEX_SIM, 'ORVEX_SIM'], [DSQX_PLUGIN, 'DSQX_PLUGIN']]) {
    try {
      accessSync(file, constants.R_OK);
    } catch {
      throw new Error(`${file} does not exist: build it (cmake --build build-dashboard) or set ${env}`);
    }
  }
  const folder = mkdtempSync(path.join(os.tmpdir(), 'orvex-sim-'));
  const portFile = path.join(folder, 'port');
  const child = spawn(ORVEX_SIM, ['--extension', DSQX_PLUGIN, '--listen', `127.0.0.1:${port}`, '--dashboard', PUBLIC_DIR,
    '--port-file', portFile], { stdio: ['ignore', 'ignore', 'pipe'] });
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
    stderr: () => stderr,
    // SIGTERM, as a user's Ctrl-C; SIGKILL if it does not stop in time. Resolves with the exit.
    // A clean stop exits 0; a sanitizer's report makes it fail.
    async stopCleanly() {
      const { code, signal } = await this.stop();
      assert.equal(code, 0, `orvex-sim exited with ${signal || code}; stderr:\n${stderr.slice(-4000)}`);
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// Starts orvex-sim again on a port that a previous one used. The port may still be held for a
// moment after the old process exits, so a start that fails is tried again until the deadline.
export async function restartSim(port) {
  const deadline = Date.now() + TIMEOUT;
  for (let delay = 50; ; delay = Math.min(delay * 2, 1000)) {
    try {
      return await startSim(port);
    } catch (e) {
      if (Date.now() + delay > deadline) throw e;
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  }
}

// Records every message the page receives, in order, as window.__received: the tests wait on the
// plug-in's answers there, and check that nothing else came in between.
function spyOnSocket() {
  window.__received = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        try {
          window.__received.push(JSON.parse(ev.data));
        } catch {
          window.__received.push({ kind: 'unparsed' });
        }
      });
    }
  };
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

// Opens the dashboard in a new page and waits until it shows the server's snapshot. Every console
// error, failed request and HTTP error of the page is collected in page.problems.
export async function openDashboard(browser, url, viewport = { width: 1000, height: 900 }) {
  const page = await browser.newPage({ viewport });
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => page.problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  await page.addInitScript(spyOnSocket);
  await page.addInitScript(defineShown);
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

export async function screenshot(page, name) {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`), fullPage: true });
}
