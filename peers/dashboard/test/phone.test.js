// A phone-sized touch screen: the e-stop large and always in view, and hold to enable, with real touch
// events (Chromium's own, through the DevTools protocol). On a desktop, hold to enable is an option.
// The robot's state is read back from orvex-sim, where the plug-in settled it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { PANEL, ROBOT } from '../public/table.js';
import {
  OUTPUT_DIR, holdsQx, openDashboard, useSim, waitQx, waitText, waitUntil,
} from './harness.js';

const env = useSim();

const PHONE = { viewport: { width: 390, height: 760 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };

// Every message the page sends, with the type of the event whose handler sent it (null outside one).
function spyOnSends() {
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function spied(data) {
    window.__sent.push({ msg: JSON.parse(data), during: window.event ? window.event.type : null });
    return send.call(this, data);
  };
}

async function phonePage() {
  const context = await env.browser.newContext(PHONE);
  await context.addInitScript(spyOnSends);
  const page = await openDashboard(context, env.sim.url, PHONE.viewport);
  await waitText(page, '#robot-status', 'DISABLED');
  const touch = await context.newCDPSession(page);
  return { context, page, touch };
}

// The writes of the enable entry the page sent after `since`, with the event each was sent from.
async function enableWrites(page, since = 0) {
  const sent = await page.evaluate(() => window.__sent);
  return sent.slice(since).filter((s) => s.msg.kind === 'set' && s.msg.name === PANEL.enabled)
    .map((s) => ({ value: s.msg.value, during: s.during }));
}

async function touchStart(page, touch, selector) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const box = await page.locator(selector).boundingBox();
  await touch.send('Input.dispatchTouchEvent', {
    type: 'touchStart', touchPoints: [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }],
  });
}

// Holds Enable until the robot is enabled; resolves with the count of sends before the release.
async function hold(page, touch) {
  await touchStart(page, touch, '#enable');
  await waitText(page, '#robot-status', 'ENABLED');
  await waitQx(env.sim.port, ROBOT.enabled, 'true');
  return page.evaluate(() => window.__sent.length);
}

test('on a phone the e-stop is large and stays in view, and Enable says to hold it', async () => {
  const { context, page } = await phonePage();
  try {
    assert.equal(await page.evaluate(() => document.body.dataset.layout), 'phone');
    assert.equal((await page.locator('#enable').innerText()).trim(), 'Hold to enable');
    assert.equal(await page.locator('#hold-option').isVisible(), false);
    const { width, height } = PHONE.viewport;
    for (const where of ['top', 'bottom']) {
      await page.evaluate((w) => window.scrollTo(0, w === 'top' ? 0 : document.documentElement.scrollHeight), where);
      await page.waitForFunction((w) => (w === 'top' ? window.scrollY === 0 : window.scrollY > 0), where);
      const box = await page.locator('#estop').boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= height, `scrolled to the ${where}: the e-stop at ${JSON.stringify(box)}`);
      assert.ok(box.width >= width * 0.8 && box.height >= 60, `the e-stop is ${box.width}x${box.height} px`);
    }
    const strip = await page.locator('#strip').boundingBox();
    assert.ok(strip.height <= height * 0.4, `the strip takes ${strip.height} of ${height} px`);
    await page.evaluate(() => window.scrollTo(0, 0));
    // The window as the phone shows it: a full-page capture would resize it, and Chromium then leaves
    // touch emulation off for the capture.
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(OUTPUT_DIR, 'phone.png') });
  } finally {
    await context.close();
  }
});

test('on a phone the robot is enabled only while a finger holds Enable', async () => {
  const { context, page, touch } = await phonePage();
  try {
    const releases = [
      ['lifted', () => touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] }), ['pointerup', 'touchend']],
      ['cancelled', () => touch.send('Input.dispatchTouchEvent', { type: 'touchCancel', touchPoints: [] }), ['pointercancel', 'touchcancel']],
      ['page hidden', () => page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      }), ['visibilitychange']],
    ];
    for (const [how, release, events] of releases) {
      const since = await hold(page, touch);
      // Held: it stays enabled, well past a tap.
      await holdsQx(env.sim.port, ROBOT.enabled, 'true', 600);
      await release();
      await waitText(page, '#robot-status', 'DISABLED');
      await waitQx(env.sim.port, ROBOT.enabled, 'false');
      // The disable went out from the handler of the release itself: no timer stood between them.
      const writes = await enableWrites(page, since);
      assert.equal(writes.length, 1, `${how}: ${JSON.stringify(writes)}`);
      assert.equal(writes[0].value, false, how);
      assert.ok(events.includes(writes[0].during), `${how}: sent from ${writes[0].during}`);
      await page.evaluate(() => { delete document.visibilityState; });
      if (how === 'page hidden') await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    }
    // A tap is a press and a release: the robot ends disabled.
    const since = await page.evaluate(() => window.__sent.length);
    await touchStart(page, touch, '#enable');
    await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await waitUntil(page, (n) => window.__sent.slice(n).filter((s) => s.msg.name === '/sim/DS_CONTROL/mode/enabled?').length === 2,
      since, 'the press and the release of a tap');
    assert.deepEqual((await enableWrites(page, since)).map((w) => w.value), [true, false]);
    await waitQx(env.sim.port, ROBOT.enabled, 'false');
  } finally {
    await context.close();
  }
});

test('holding to enable leaves the practice match to a page that clicks to enable', async () => {
  const { context, page } = await phonePage();
  try {
    await page.locator('#practice-start').click();
    await waitUntil(page, () => document.getElementById('practice-note').textContent.startsWith('Not started'),
      undefined, 'the practice match to be refused');
    await holdsQx(env.sim.port, ROBOT.enabled, 'false', 600);
  } finally {
    await context.close();
  }
});

test('on a desktop Enable clicks, and holds once the option is on, which the browser keeps', async () => {
  const context = await env.browser.newContext({ viewport: { width: 1000, height: 900 } });
  await context.addInitScript(spyOnSends);
  try {
    const page = await openDashboard(context, env.sim.url);
    assert.equal(await page.evaluate(() => document.body.dataset.layout), 'desktop');
    assert.equal((await page.locator('#enable-label').textContent()).trim(), 'Enable');
    await page.locator('#hold-option').check();
    assert.equal((await page.locator('#enable').innerText()).trim(), 'Hold to enable');
    await page.reload();
    await waitText(page, '#robot-status', 'DISABLED');
    assert.equal(await page.locator('#hold-option').isChecked(), true);

    const box = await page.locator('#enable').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await waitText(page, '#robot-status', 'ENABLED');
    const since = await page.evaluate(() => window.__sent.length);
    await page.mouse.up();
    await waitText(page, '#robot-status', 'DISABLED');
    assert.deepEqual(await enableWrites(page, since), [{ value: false, during: 'pointerup' }]);
    // Sliding off the control lets go of it too.
    await page.mouse.down();
    await waitText(page, '#robot-status', 'ENABLED');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height + 200);
    await waitText(page, '#robot-status', 'DISABLED');
    await page.mouse.up();
    // The keys' chord never enables a page that holds; the page says what does.
    const beforeChord = await page.evaluate(() => window.__sent.length);
    for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.down(key);
    await waitText(page, '#enable-why', 'This page holds to enable: keep a finger (or the mouse button) on Enable.');
    for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.up(key);
    assert.deepEqual(await enableWrites(page, beforeChord), []);

    await page.locator('#hold-option').uncheck();
    await page.locator('#enable').click();
    await waitText(page, '#robot-status', 'ENABLED');
    await page.locator('#disable').click();
    await waitText(page, '#robot-status', 'DISABLED');
  } finally {
    await context.close();
  }
});
