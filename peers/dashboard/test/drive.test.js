// Driving the robot: fake gamepads (navigator.getGamepads replaced) and the keyboard joystick reach the
// host's joystick setters, as the robot program sees and publishes them under /sim/robot/joysticks/;
// an unplugged pad, a hidden or closed page, a frozen browser leave the host neutral; a page that
// reconnects sends its frames at once.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  fakePad, launchFreezableBrowser, openDashboard, qx, restartSim, screenshot, setPads, useSim, valuesSince, mark,
  waitConnected, waitEntry, waitQx, waitUntil,
} from './harness.js';

const env = useSim();
const robotAxes = (slot) => `/sim/robot/joysticks/${slot}/axes`;
const robotButtons = (slot) => `/sim/robot/joysticks/${slot}/buttons`;
const robotPovs = (slot) => `/sim/robot/joysticks/${slot}/povs`;
const IN_USE = '/sim/robot/joysticks_in_use';
// Exact in a float, as the host stores axes.
const STEPS = [0.125, 0.25, 0.5, 0.75, 1, -0.5, -1, 0];

// Waits until the robot has published `value` for `name` in an update after `since`.
async function robotSees(page, since, name, value) {
  const find = ([from, n, v]) => {
    for (let i = from; i < window.__received.length; i += 1) {
      const msg = window.__received[i];
      if (msg.kind === 'update' && msg.entries.some((e) => e.name === n && JSON.stringify(e.value) === v)) return true;
    }
    return false;
  };
  await waitUntil(page, find, [since, name, JSON.stringify(value)], `the robot to see ${name} = ${JSON.stringify(value)}`);
}

test('a pad drives the host, frame by frame, in order, with the values it shows', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  const since = await mark(page);
  for (const x of STEPS) {
    await setPads(page, [fakePad({ axes: [x, -x, 0, 0.5], pressed: [0, 12] })]);
    // Left X, left Y, the triggers, right X, right Y.
    await robotSees(page, since, robotAxes(0), [x, -x + 0, 0, 0, 0, 0.5]);
  }
  const seen = (await valuesSince(page, since, robotAxes(0))).map((axes) => axes[0]);
  assert.deepEqual(seen.filter((x, i) => i === 0 || x !== seen[i - 1]), STEPS, 'the robot saw the frames out of order or missed one');
  await robotSees(page, since, robotButtons(0), [true, false, false, false, false, false, false, false, false, false]);
  await robotSees(page, since, robotPovs(0), [0]);
  assert.equal(await qx(env.sim.port, 'get', IN_USE), '1');
  // The panel shows the pad in slot 0, its A lit and its hat up.
  const slot = page.locator('#joystick-slots li[data-slot="0"]');
  assert.equal(await slot.getAttribute('data-device'), 'pad');
  assert.equal(await slot.locator('.button-light').first().getAttribute('data-pressed'), 'true');
  assert.equal(await slot.locator('.pov').first().textContent(), 'POV 0: 0°');
  await setPads(page, [fakePad({ axes: [0.75, -0.25, 1, -1], pressed: [1, 7, 15] })]);
  await robotSees(page, since, robotPovs(0), [90]);
  await screenshot(page, 'joysticks');

  // Unplugged: nothing of it in use.
  await setPads(page, []);
  await robotSees(page, since, robotAxes(0), []);
  await waitQx(env.sim.port, IN_USE, '0');
  await page.close();
});

test('a device moved to another slot and locked stays there across a reload', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  const twins = [fakePad({ index: 0, axes: [0.5, 0, 0, 0] }), fakePad({ index: 1, axes: [-0.5, 0, 0, 0] })];
  await setPads(page, twins);
  let since = await mark(page);
  await robotSees(page, since, robotAxes(1), [-0.5, 0, 0, 0, 0, 0]);
  // The second twin to slot 3, locked there; slot 1 goes neutral.
  await page.locator('#joystick-slots li[data-slot="1"] select').selectOption('3');
  await page.locator('#joystick-slots li[data-slot="3"] input[type=checkbox]').check();
  await robotSees(page, since, robotAxes(3), [-0.5, 0, 0, 0, 0, 0]);
  await robotSees(page, since, robotAxes(1), []);
  await page.reload();
  await waitConnected(page);
  await setPads(page, twins);
  since = await mark(page);
  await waitUntil(page, () => document.querySelector('#joystick-slots li[data-slot="3"] input[type=checkbox]').checked,
    undefined, 'slot 3 to show the locked twin');
  assert.equal(await qx(env.sim.port, 'get', robotAxes(3)), '[-0.5, 0, 0, 0, 0, 0]');
  await setPads(page, []);
  await robotSees(page, since, robotAxes(3), []);
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test('the keyboard joystick: keys while the page has the focus, never in a text field; Space still stops', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  const since = await mark(page);
  await page.locator('#keyboard-joystick').check();
  await page.keyboard.down('w');
  await page.keyboard.down('d');
  await page.keyboard.down('2');
  await robotSees(page, since, robotAxes(0), [1, -1, 0, 0]);
  await robotSees(page, since, robotButtons(0), [false, true, false, false]);
  // A text field takes the keys: the stick is let go, and the letters are typed.
  await page.locator('#raw summary').click();
  await page.locator('#entry-filter').click();
  await robotSees(page, since, robotAxes(0), [0, 0, 0, 0]);
  await page.keyboard.press('i');
  assert.equal(await page.inputValue('#entry-filter'), 'i');
  await page.fill('#entry-filter', '');
  await page.locator('#joysticks-title').click();
  await page.keyboard.up('w');
  await page.keyboard.up('d');
  await page.keyboard.up('2');
  await page.keyboard.press(' ');
  await waitQx(env.sim.port, '/sim/DS_CONTROL/mode/estop?', 'true');
  await qx(env.sim.port, 'set', '/sim/DS_CONTROL/mode/estop?', 'false');
  await page.locator('#keyboard-joystick').uncheck();
  await robotSees(page, since, robotAxes(0), []);
  await page.close();
});

test('a hidden page and a closed page leave the host neutral', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  const since = await mark(page);
  await setPads(page, [fakePad({ axes: [1, 1, 0, 0] })]);
  await robotSees(page, since, robotAxes(0), [1, 1, 0, 0, 0, 0]);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await robotSees(page, since, robotAxes(0), []);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await robotSees(page, since, robotAxes(0), [1, 1, 0, 0, 0, 0]);
  await page.close();
  await waitQx(env.sim.port, robotAxes(0), '[]');
});

test('a page that reconnects sends its frames at once', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  await setPads(page, [fakePad({ axes: [0.25, 0, 0, 0] })]);
  await waitQx(env.sim.port, robotAxes(0), '[0.25, 0, 0, 0, 0, 0]');
  const { port } = env.sim;
  await env.sim.stopCleanly();
  env.sim = await restartSim(port);
  await waitConnected(page);
  // The pad has not moved: the page sends what it shows because the link is new.
  await waitQx(env.sim.port, robotAxes(0), '[0.25, 0, 0, 0, 0, 0]');
  await setPads(page, []);
  await waitQx(env.sim.port, robotAxes(0), '[]');
  await page.close();
});

test('a frozen browser leaves the host neutral', async () => {
  const frozen = await launchFreezableBrowser();
  try {
    const page = await openDashboard(frozen.browser, env.sim.url);
    await setPads(page, [fakePad({ axes: [-1, 0, 0, 0] })]);
    await waitQx(env.sim.port, robotAxes(0), '[-1, 0, 0, 0, 0, 0]');
    frozen.freeze();
    await waitQx(env.sim.port, robotAxes(0), '[]');
    assert.equal(await qx(env.sim.port, 'get', IN_USE), '0');
  } finally {
    await frozen.close();
  }
});
