// The status strip stays in view at 400 px and at 200% zoom, with the e-stop reachable; the tab's
// icon shows the state; the page follows a dark system theme; a fresh host is "waiting for the first
// command". This file starts its own orvex-sim, so the first test sees a host nobody has commanded.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { HEALTH_TIMING } from '../public/health.js';
import { HEALTH, PANEL } from '../public/table.js';
import {
  fakePad, mark, openDashboard, restartSim, screenshot, setPads, useSim, waitConnected, waitEntry, waitText, waitUntil,
} from './harness.js';

const env = useSim();

test('a fresh host says it is waiting for the first command, not that something is wrong', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  await waitText(page, '#robot-note', 'orvex-sim has had no driver-station data yet: waiting for the first command.');
  assert.equal(await page.locator('#robot-ds').textContent(), 'waiting for the first command');
  assert.equal(await page.locator('#robot-station').textContent(), 'not set');
  await screenshot(page, 'fresh-start');
  // The first command: the note goes.
  await page.locator('input[name=station][value="2"]').click();
  await waitText(page, '#robot-station', 'red 2');
  assert.equal(await page.locator('#robot-note').isHidden(), true);
  assert.equal(await page.locator('#robot-ds').textContent(), 'not attached');
  await page.close();
});

// Layouts to hold: a 400 px window, one just wide enough for the wide strip, and windows at 200%
// zoom (a CSS pixel is two device pixels, so the page has half the width and height in CSS pixels).
const LAYOUTS = [
  ['400 px', { viewport: { width: 400, height: 800 } }],
  ['740 px', { viewport: { width: 740, height: 800 } }],
  ['200% zoom of 1280x900', { viewport: { width: 640, height: 450 }, deviceScaleFactor: 2 }],
  ['200% zoom of 800x600', { viewport: { width: 400, height: 300 }, deviceScaleFactor: 2 }],
];

test('the strip and its e-stop stay in view, scrolled or not, at 400 px and at 200% zoom', async () => {
  for (const [name, options] of LAYOUTS) {
    const context = await env.browser.newContext(options);
    try {
      const page = await openDashboard(context, env.sim.url, options.viewport);
      await waitText(page, '#robot-status', 'DISABLED');
      const { width, height } = options.viewport;
      for (const where of ['top', 'bottom']) {
        await page.evaluate((w) => window.scrollTo(0, w === 'top' ? 0 : document.documentElement.scrollHeight), where);
        await page.waitForFunction((w) => (w === 'top' ? window.scrollY === 0 : window.scrollY > 0), where);
        for (const id of ['strip', 'estop', 'robot-status', 'light-link', 'light-program', 'light-joysticks', 'strip-countdown']) {
          const box = await page.locator(`#${id}`).boundingBox();
          assert.ok(box, `${name}: #${id} is not shown`);
          assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 && box.y + box.height <= height + 0.5,
            `${name}, scrolled to the ${where}: #${id} at ${JSON.stringify(box)} is outside the ${width}x${height} window`);
        }
        const strip = await page.locator('#strip').boundingBox();
        assert.ok(strip.height <= height * 0.5, `${name}: the strip takes ${strip.height} of ${height} px`);
        const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(widths[0] <= widths[1], `${name}: the page is ${widths[0]} px wide in a ${widths[1]} px window`);
      }
      // Scrolled to the bottom, the e-stop is a click away.
      const since = await mark(page);
      await page.locator('#estop').click();
      await waitEntry(page, since, PANEL.estop, true);
      await waitText(page, '#robot-status', 'EMERGENCY STOP');
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, `strip-${name.replace(/\W+/g, '-')}`);
      await page.locator('#clear-estop').click();
      await waitText(page, '#robot-status', 'DISABLED');
    } finally {
      await context.close();
    }
  }
});

test('the strip keeps one height in every state, at 400 px and at 200% zoom, and says the whole of why the link is down', async () => {
  const pages = [];
  for (const [name, options] of LAYOUTS) {
    const context = await env.browser.newContext(options);
    pages.push({ name, context, page: await openDashboard(context, env.sim.url, options.viewport) });
  }
  const heights = new Map();
  const same = async (state) => {
    for (const { name, page } of pages) {
      const { height } = await page.locator('#strip').boundingBox();
      if (!heights.has(name)) heights.set(name, height);
      assert.ok(Math.abs(height - heights.get(name)) <= 1, `${name}, ${state}: the strip is ${height} px high, not ${heights.get(name)}`);
      // Nothing in it is cut: the lights and the banner hold their text.
      const cut = await page.evaluate(() => ['.lights', '#robot-status', '.strip-practice']
        .filter((sel) => { const el = document.querySelector(sel); return el.scrollWidth > el.clientWidth + 1; }));
      assert.deepEqual(cut, [], `${name}, ${state}: cut`);
    }
  };
  try {
    for (const { page } of pages) await waitText(page, '#robot-status', 'DISABLED');
    await same('disabled');
    await pages[0].page.keyboard.press(' ');
    for (const { page } of pages) await waitText(page, '#robot-status', 'EMERGENCY STOP');
    await same('e-stop');
    await pages[0].page.locator('#clear-estop').click();
    for (const { page } of pages) await waitText(page, '#robot-status', 'DISABLED');

    const { port } = env.sim;
    await env.sim.stopCleanly();
    for (const { name, page } of pages) {
      await waitUntil(page, () => / since \d\d:\d\d:\d\d$/.test(document.querySelector('#link-reason').textContent), undefined,
        'the time since when orvex-sim cannot be reached');
      assert.match(await page.locator('#link-reason').textContent(), /^orvex-sim is stopping \(orvex-sim: server stopping\); cannot reach orvex-sim since/);
      const whole = await page.evaluate(() => {
        const notes = document.querySelector('.strip-notes');
        return notes.scrollHeight <= notes.clientHeight + 1 && notes.scrollWidth <= notes.clientWidth + 1;
      });
      assert.ok(whole, `${name}: the reason is cut`);
      await screenshot(page, `strip-disconnected-${name.replace(/\W+/g, '-')}`);
    }
    await same('disconnected');
    for (const { page } of pages) {
      await page.keyboard.press(' ');
      await waitText(page, '#message', 'Not connected: nothing was sent.');
    }
    await same('disconnected, with a notice');
    env.sim = await restartSim(port);
    for (const { page } of pages) await waitConnected(page);
    await same('connected again');
  } finally {
    for (const { context } of pages) await context.close();
  }
});

test('the lights: the link with its round trip, the robot program by its heartbeat, the joysticks in use', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  const light = (id) => page.locator(`#${id}`).getAttribute('data-level');
  await waitUntil(page, () => /^\d+ ms/.test(document.querySelector('#link-detail').textContent), undefined, 'the round trip');
  // Green for a quick answer, amber for a slow one or a lost ping (a loaded machine has either).
  const { detail, level } = await page.evaluate(() => ({
    detail: document.querySelector('#link-detail').textContent, level: document.querySelector('#light-link').dataset.level,
  }));
  const [, rtt, lost] = /^(\d+) ms(?: · (\d+) lost)?$/.exec(detail);
  assert.equal(level, Number(rtt) > HEALTH_TIMING.slowRoundTrip || lost ? 'warn' : 'ok', `the link's light beside "${detail}"`);
  // The host beats about once a second; the page counts it as alive while the beats come.
  await waitUntil(page, (n) => window.__received.filter((m) => m.kind === 'update' && m.entries.some((e) => e.name === n)).length >= 2,
    HEALTH.programTick, 'two heartbeats');
  await waitText(page, '#program-state', 'running');
  assert.equal(await light('light-program'), 'ok');
  // No joystick is in use until a pad drives one; then the light counts what the robot has.
  assert.equal(await page.locator('#joystick-count').textContent(), 'none');
  assert.equal(await light('light-joysticks'), 'off');
  await setPads(page, [fakePad({ axes: [0.5, 0, 0, 0] })]);
  await waitText(page, '#joystick-count', '1');
  assert.equal(await light('light-joysticks'), 'ok');
  await screenshot(page, 'lights');
  await setPads(page, []);
  await waitText(page, '#joystick-count', 'none');

  env.sim.freeze();
  try {
    await waitText(page, '#connection', 'Disconnected');
    assert.equal(await light('light-link'), 'bad');
    // Without a link nothing of the host is known.
    assert.equal(await light('light-program'), 'off');
    assert.equal((await page.locator('#program-state').textContent()).trim(), '— unknown');
  } finally {
    env.sim.thaw();
  }
  await waitConnected(page);
  await waitText(page, '#program-state', 'running');
  // The pings that went unanswered while orvex-sim was frozen are counted.
  await waitUntil(page, () => /^\d+ ms · \d+ lost$/.test(document.querySelector('#link-detail').textContent), undefined,
    'the unanswered pings');
  assert.equal(await light('light-link'), 'warn');
  assert.deepEqual(page.problems.filter((p) => !p.includes('/ws')), []);
  await page.close();
});

test('the tab\'s icon and title show the robot\'s state', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  const icon = () => page.locator('#favicon').getAttribute('href');
  const seen = new Set();
  const steps = [
    [() => page.locator('#disable').click(), 'DISABLED'],
    [() => page.locator('#enable').click(), 'ENABLED'],
    [() => page.keyboard.press(' '), 'EMERGENCY STOP'],
  ];
  for (const [act, status] of steps) {
    await act();
    await waitText(page, '#robot-status', status);
    await waitUntil(page, (s) => document.title.startsWith(`${s} · `), status, `the title to start with ${status}`);
    const href = await icon();
    assert.match(href, /^data:image\/svg\+xml,/);
    seen.add(href);
  }
  assert.equal(seen.size, 3, 'one icon for each state');
  await page.locator('#clear-estop').click();
  await waitText(page, '#robot-status', 'DISABLED');
  await page.close();
});

test('the page follows a dark system theme', async () => {
  const context = await env.browser.newContext({ colorScheme: 'dark' });
  try {
    const page = await openDashboard(context, env.sim.url);
    await waitText(page, '#robot-status', 'DISABLED');
    const [bg, ink] = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return [s.backgroundColor, s.color];
    });
    const light = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3;
    assert.ok(light(bg) < 60, `background ${bg} is not dark`);
    assert.ok(light(ink) > 180, `text ${ink} is not light`);
    await screenshot(page, 'dark');
    assert.deepEqual(page.problems, []);
  } finally {
    await context.close();
  }
});
