// Takes the README's picture of the console (docs/dashboard.png, or the path given): blue 2, a
// practice match a few seconds into autonomous, the robot's messages. Uses the browser tests'
// orvex-sim and Chromium.
//   node scripts/screenshot.js [out.png]

import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, openDashboard, startSim, waitText, waitUntil } from '../test/harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '../../../docs/dashboard.png'));

const sim = await startSim();
const browser = await launchBrowser();
try {
  const page = await openDashboard(browser, sim.url, { width: 1000, height: 1040 });
  await page.locator('input[name=alliance][value=blue]').click();
  await page.locator('input[name=station][value="2"]').click();
  await waitText(page, '#robot-station', 'blue 2');
  await page.locator('#practice-start').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await waitUntil(page, () => /^0:0[3-9]/.test(document.querySelector('#robot-time').textContent), undefined, '3 s of match time');
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await sim.stop();
}
