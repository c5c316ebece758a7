// What the browser tests share: the orvex-sim and Chromium of a test file, the dashboard opened in a
// page with its spies and fake pads, waits on conditions, and screenshots. The processes themselves
// (processes.js) and the raw peer (raw-peer.js) are exported from here too, so that a test imports
// from one place.

import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { OUTPUT_DIR, TIMEOUT, launchBrowser, startSim } from './processes.js';

export {
  DSQX_JOYSTICKS, DSQX_PLUGIN, ORVEX_SIM, OUTPUT_DIR, PUBLIC_DIR, QX, TIMEOUT, holdsQx, launchBrowser,
  launchFreezableBrowser, qx, restartSim, startSim, waitQx,
} from './processes.js';
export { rawPeer } from './raw-peer.js';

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

// Records every message the page receives, in order, as window.__received (a batch's messages one by
// one): the tests wait on the plug-in's answers there, and check that nothing else came in between.
// It runs in the page, so it unwraps batches itself (raw-peer.js has the same rule for its peer).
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
