// The page outlives its server: stopping orvex-sim disables the controls and shows nothing as known,
// a server that stops answering is noticed though its socket stays open, the server's reason for a
// close is shown, and a new orvex-sim on the same port is found again by itself.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { HEALTH } from '../public/table.js';
import {
  mark, openDashboard, restartSim, screenshot, useSim, valuesSince, waitConnected, waitText, waitUntil,
} from './harness.js';

const env = useSim();

// What the robot view shows, as a user reads it.
const robotView = (page) => page.evaluate(() => ['robot-status', 'robot-mode', 'robot-station', 'robot-time', 'robot-ds']
  .map((id) => document.getElementById(id).textContent.trim()));

test('stopping and restarting orvex-sim: DISCONNECTED, the reason, a retry countdown, then the new state', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  await page.locator('input[name=mode][value=auto]').click();
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');

  const beforeStop = await mark(page);
  await env.sim.stopCleanly();
  await waitText(page, '#connection', 'Disconnected');
  await waitText(page, '#robot-status', 'DISCONNECTED');
  // The robot program said it stopped, before the server closed the link.
  assert.deepEqual(await valuesSince(page, beforeStop, HEALTH.programRunning), [false]);
  assert.match(await page.locator('#link-reason').textContent(), /^orvex-sim is stopping \(orvex-sim: server stopping\)/);
  // Nothing of the old state is shown as if it were live.
  assert.deepEqual(await robotView(page), ['DISCONNECTED', '—', '—', '–:––', '—']);
  await waitText(page, '#robot-note', 'Robot state unknown: no link to orvex-sim.');
  assert.equal(await page.locator('#robot-status').getAttribute('data-status'), 'disconnected');
  assert.match(await page.title(), /^DISCONNECTED · /);
  assert.equal(await page.locator('input[name=mode]:checked').count(), 0);
  for (const id of ['enable', 'disable', 'estop', 'clear-estop', 'rate', 'practice-start']) {
    assert.equal(await page.locator(`#${id}`).isDisabled(), true, `#${id} is still enabled`);
  }
  assert.equal(await page.locator('input[name=mode][value=test]').isDisabled(), true);
  // The keys cannot reach a server that is not there; the page says so.
  await page.keyboard.press(' ');
  await waitText(page, '#message', 'Not connected: nothing was sent.');
  // The wait before the next attempt grows to seconds, and is counted down.
  const seconds = () => page.evaluate(() => Number(/retry in (\d+) s/.exec(document.querySelector('#retry').textContent)?.[1]));
  await waitUntil(page, () => /retry in [2-5] s/.test(document.querySelector('#retry').textContent), undefined,
    'a retry a few seconds away');
  const first = await seconds();
  await waitUntil(page, (n) => {
    const m = /retry in (\d+) s/.exec(document.querySelector('#retry').textContent);
    return m && Number(m[1]) < n;
  }, first, `the countdown to go below ${first} s`);
  await screenshot(page, 'disconnected');

  env.sim = await restartSim(env.sim.port);
  await waitConnected(page);
  await waitText(page, '#connection', 'Connected');
  await waitText(page, '#link-reason', '');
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
  // While orvex-sim was gone, each socket that failed to open was explained by asking the page's own
  // address, which refused the connection too.
  assert.deepEqual(page.problems.filter((p) => !p.includes('/ws') && !p.includes('ERR_CONNECTION_REFUSED')), []);
  await page.close();
});

test('a server that stops answering is shown as "no answer from orvex-sim", though its socket stays open', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  env.sim.freeze();
  try {
    await waitText(page, '#link-reason', 'no answer from orvex-sim');
    await waitText(page, '#robot-status', 'DISCONNECTED');
    assert.equal(await page.locator('#estop').isDisabled(), true);
    await screenshot(page, 'no-answer');
  } finally {
    env.sim.thaw();
  }
  await waitConnected(page);
  await waitText(page, '#robot-status', 'DISABLED');
  await page.close();
});

test('a write that a frozen orvex-sim does not answer is "not confirmed", and once it resumes the page says it was done', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  await waitText(page, '#robot-status', 'DISABLED');
  await page.locator('input[name=alliance][value=red]').click();
  await waitText(page, '#robot-station', 'red 1');
  const wrote = '/sim/DS_CONTROL/alliance/red? = false';
  env.sim.freeze();
  try {
    await page.locator('input[name=alliance][value=blue]').click();
    // Not "not done": the write sits in orvex-sim's socket and may well be applied.
    await waitText(page, '#message', `not confirmed: no answer from orvex-sim within 1 s to ${wrote}`);
  } finally {
    env.sim.thaw();
  }
  await waitText(page, '#robot-station', 'blue 1');
  // The late answer, or the snapshot after a reconnection, says what became of it.
  await waitUntil(page, (w) => [`${w} was done: orvex-sim answered late`, `${w} was not confirmed, but orvex-sim has it now`]
    .includes(document.querySelector('#message').textContent), wrote, 'the page to say the write was done');
  assert.equal(await page.locator('#message').getAttribute('data-level'), 'info');
  await screenshot(page, 'unconfirmed-then-done');
  await page.close();
});

test('a page over the peer limit says that orvex-sim refused it, and why', async () => {
  // Only this test's pages may take the one place, whatever the tests before left open.
  for (const page of env.browser.contexts().flatMap((c) => c.pages())) await page.close();
  await env.sim.stopCleanly();
  env.sim = await restartSim(env.sim.port, ['--max-peers', '1']);
  const first = await openDashboard(env.browser, env.sim.url);
  const second = await env.browser.newPage();
  try {
    await second.goto(env.sim.url);
    await waitText(second, '#connection', 'Disconnected');
    assert.match(await second.locator('#link-reason').textContent(),
      /^refused: orvex-sim has its limit of peers \(orvex-sim: too many peers: the limit is 1\)$/);
    await waitText(second, '#robot-status', 'DISCONNECTED');
    await screenshot(second, 'peer-limit');
    // Room again: it gets in by itself.
    await first.close();
    await waitConnected(second);
  } finally {
    await second.close();
    if (!first.isClosed()) await first.close();
  }
});
