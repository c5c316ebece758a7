// Takes the README's pictures: the console (docs/dashboard.png, or the first path given): blue 2, a
// practice match a few seconds into autonomous, the robot's messages; and the Joysticks panel
// (docs/joysticks.png, or the second path): a fake gamepad locked in slot 0 and the keyboard joystick
// in slot 1, each held. Uses the browser tests' orvex-sim, Chromium and fake pads.
//   node scripts/screenshot.js [dashboard.png [joysticks.png]]

import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { fakePad, launchBrowser, openDashboard, setPads, startSim, waitText, waitUntil } from '../test/harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '../../../docs/dashboard.png'));
const joysticksOut = path.resolve(process.argv[3] || path.join(here, '../../../docs/joysticks.png'));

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
  await page.close();

  // A pad with its left stick pushed forward and right, A and the right bumper pressed and the d-pad
  // right; the keyboard joystick with W and 1 held.
  const pads = await openDashboard(browser, sim.url, { width: 1000, height: 1040 });
  await setPads(pads, [fakePad({ id: 'USB Gamepad (STANDARD GAMEPAD Vendor: 045e Product: 028e)', axes: [0.4, -0.8, 0.25, 0],
    pressed: [0, 5, 15, 7] })]);
  await waitUntil(pads, () => document.querySelector('#joystick-slots li[data-slot="0"]')?.dataset.device === 'pad',
    undefined, 'the pad in slot 0');
  await pads.locator('#joystick-slots li[data-slot="0"] .lock input').check();
  await pads.locator('#keyboard-joystick').check();
  await pads.locator('#joysticks-title').click();
  await pads.keyboard.down('KeyW');
  await pads.keyboard.down('Digit1');
  await waitUntil(pads, () => document.querySelector('#joystick-slots li[data-slot="1"] .button-light[data-pressed="true"]'),
    undefined, 'the keyboard joystick in slot 1 with button 1 held');
  await waitText(pads, '#joystick-count', '2');
  await pads.locator('#joysticks').screenshot({ path: joysticksOut });
  console.log(`wrote ${joysticksOut}`);
} finally {
  await browser.close();
  await sim.stop();
}
