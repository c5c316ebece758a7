// The page outlives its server: stopping orvex-sim disables the controls, and a new orvex-sim on the
// same port is found again by itself.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  launchBrowser, openDashboard, restartSim, screenshot, startSim, waitConnected, waitText, waitUntil,
} from './harness.js';

let sim;
let browser;

before(async () => {
  sim = await startSim();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await sim?.stopCleanly();
});

test('stopping and restarting orvex-sim: the page disables its controls, reconnects and shows the new state', async () => {
  const page = await openDashboard(browser, sim.url);
  await page.locator('input[name=mode][value=auto]').click();
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');

  await sim.stopCleanly();
  await waitText(page, '#connection', 'Disconnected');
  await waitUntil(page, () => document.querySelector('#retry').textContent.startsWith('retrying in'), undefined, 'the retry notice');
  for (const id of ['enable', 'disable', 'estop', 'clear-estop', 'rate']) {
    assert.equal(await page.locator(`#${id}`).isDisabled(), true, `#${id} is still enabled`);
  }
  assert.equal(await page.locator('input[name=mode][value=test]').isDisabled(), true);
  // The keys cannot reach a server that is not there; the page says so.
  await page.keyboard.press(' ');
  await waitText(page, '#message', 'Not connected: nothing was sent.');
  await screenshot(page, 'disconnected');

  sim = await restartSim(sim.port);
  await waitConnected(page);
  await waitText(page, '#connection', 'Connected');
  // The new orvex-sim starts from the plug-in's defaults, and the page shows its snapshot, not the old state.
  await waitUntil(page, () => document.querySelector('input[name=mode][value=teleop]').checked
    && document.querySelector('#enable').getAttribute('aria-pressed') === 'false', undefined, 'the new panel defaults');
  await waitText(page, '#robot-status', 'DISABLED');
  await waitText(page, '#message', '');
  assert.equal(await page.locator('#enable').isDisabled(), false);
  assert.equal(await page.evaluate(() => window.__received.filter((m) => m.kind === 'snapshot').length), 2);

  // And it drives the new robot.
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await screenshot(page, 'reconnected');
});
