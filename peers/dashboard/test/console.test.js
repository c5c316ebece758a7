// The page is a console: when the last console is gone, however it went, orvex-sim disables the
// robot; while another console remains, nothing happens. Watched with qx, which is no console.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { PANEL, ROBOT } from '../public/table.js';
import {
  holdsQx, openDashboard, qx, rawPeer, useSim, waitQx, waitText,
} from './harness.js';

const env = useSim();

// Well past the server's idle timeout (1 s): long enough for a loss action that should not come.
const QUIET = 2500;

async function enabledPage() {
  const page = await openDashboard(env.browser, env.sim.url);
  // The server has taken the page's hello: no complaint about it.
  await waitText(page, '#message', '');
  await page.locator('input[name=mode][value=auto]').click();
  await waitText(page, '#robot-mode', 'Auto');
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  return page;
}

test('closing the only page while enabled disables the robot', async () => {
  const page = await enabledPage();
  await page.close();
  await waitQx(env.sim.port, ROBOT.enabled, 'false');
  assert.equal(await qx(env.sim.port, 'get', PANEL.enabled), 'false');
});

test('two pages, one closes: the robot stays enabled; the other closes: disabled', async () => {
  const first = await enabledPage();
  const second = await openDashboard(env.browser, env.sim.url);
  await waitText(second, '#robot-status', 'ENABLED');
  await first.close();
  await holdsQx(env.sim.port, ROBOT.enabled, 'true', QUIET);
  assert.equal(await second.locator('#robot-status').textContent(), 'ENABLED');
  await second.close();
  await waitQx(env.sim.port, ROBOT.enabled, 'false');
});

test('a console that stops answering is dropped, and counts as lost', async () => {
  const page = await enabledPage();
  const peer = await rawPeer(env.sim.port);
  peer.send({ kind: 'hello', role: 'console', id: 1 });
  await peer.wait((m) => m.kind === 'ack' && m.id === 1, 'the ack of its hello');
  // The raw peer is a console, and answers the server's pings: the page may go.
  await page.close();
  await holdsQx(env.sim.port, ROBOT.enabled, 'true', QUIET);
  // Now it neither reads nor answers, its socket still open.
  peer.freeze();
  await waitQx(env.sim.port, ROBOT.enabled, 'false');
  peer.destroy();
});
