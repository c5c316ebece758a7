// The console in a real browser against a real orvex-sim with the driver-station plug-in.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { PANEL, ROBOT } from '../public/table.js';
import {
  mark, openDashboard, screenshot, shown, useSim, valuesSince, waitEntry, waitShown, waitText, waitUntil,
} from './harness.js';

let page;
const env = useSim(async () => {
  page = await openDashboard(env.browser, env.sim.url);
});

const radio = (p, name, value) => p.locator(`input[type=radio][name=${name}][value="${value}"]`);
const button = (p, id) => p.locator(`#${id}`);

// Brings the panel back to its defaults through the page's own controls.
async function reset(p = page) {
  // Clear e-stop is inactive unless a stop is raised.
  if (await button(p, 'estop').getAttribute('aria-pressed') === 'true') await button(p, 'clear-estop').click();
  await button(p, 'disable').click();
  await radio(p, 'mode', 'teleop').click();
  await radio(p, 'alliance', 'red').click();
  await radio(p, 'station', '1').click();
  await p.fill('#rate', '50');
  await p.press('#rate', 'Tab');
  await waitUntil(p, () => document.querySelector('input[name=mode][value=teleop]').checked
    && document.querySelector('#disable').getAttribute('aria-pressed') === 'true'
    && document.querySelector('#estop').getAttribute('aria-pressed') === 'false'
    && document.querySelector('#rate').value === '50', undefined, 'the panel to be back at its defaults');
  await waitText(p, '#robot-status', 'DISABLED');
}

test('on connecting, the page shows the panel the plug-in published and the keys', async () => {
  await waitText(page, '#connection', 'Connected');
  await waitText(page, '#robot-status', 'DISABLED');
  const { robot, ...panel } = await shown(page);
  // A fresh orvex-sim's robot has no station yet: none is shown as selected, whatever the panel says.
  assert.deepEqual(panel, { mode: 'teleop', alliance: null, station: null, enabled: 'false', estop: 'false', rate: '50' });
  assert.deepEqual(robot.slice(0, 2), ['DISABLED', 'Teleop']);
  assert.equal(await page.locator('#controls').isDisabled(), false);
  assert.equal(await page.locator('#disable').getAttribute('aria-pressed'), 'true');
  const keys = await page.locator('.keys').textContent();
  assert.match(keys, /Space.*emergency stop/);
  assert.match(keys, /Enter.*disable/);
  await screenshot(page, 'connected');
});

test('Auto then Enable: the robot says auto and enabled, and the match time grows', async () => {
  await reset();
  await radio(page, 'mode', 'auto').click();
  await waitText(page, '#robot-mode', 'Auto');
  assert.equal(await radio(page, 'mode', 'auto').isChecked(), true);
  assert.equal(await radio(page, 'mode', 'teleop').isChecked(), false);

  await button(page, 'enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  assert.equal(await button(page, 'enable').getAttribute('aria-pressed'), 'true');
  // Minutes and whole seconds; it counts up while enabled.
  const readTime = () => page.locator('#robot-time').textContent();
  await waitUntil(page, () => /^0:0[1-9]$/.test(document.querySelector('#robot-time').textContent), undefined,
    'the match time to pass 1 s');
  const first = await readTime();
  await waitUntil(page, (t) => {
    const now = document.querySelector('#robot-time').textContent;
    return /^\d+:\d\d$/.test(now) && now > t;
  }, first, `the match time to grow past ${first}`);
  await screenshot(page, 'auto-enabled');

  // Changing the mode disables the robot.
  await radio(page, 'mode', 'test').click();
  await waitText(page, '#robot-mode', 'Test');
  await waitText(page, '#robot-status', 'DISABLED');
  assert.equal(await button(page, 'enable').getAttribute('aria-pressed'), 'false');
});

test('Space raises the e-stop even on a focused Clear button; Enable is refused; Clear then Enable works', async () => {
  await reset();
  await button(page, 'enable').click();
  await waitText(page, '#robot-status', 'ENABLED');

  const since = await mark(page);
  // With no stop raised, Clear e-stop looks and acts inactive.
  assert.equal(await button(page, 'clear-estop').getAttribute('aria-disabled'), 'true');
  await button(page, 'clear-estop').focus();
  await page.keyboard.press(' ');
  await waitEntry(page, since, PANEL.estop, true);
  await waitText(page, '#robot-status', 'EMERGENCY STOP');
  assert.equal(await button(page, 'clear-estop').getAttribute('aria-disabled'), 'false');
  assert.equal(await button(page, 'estop').getAttribute('aria-pressed'), 'true');
  assert.equal(await button(page, 'enable').getAttribute('aria-pressed'), 'false');
  await screenshot(page, 'estop');

  // The plug-in answers Enable with false.
  const echo = await mark(page);
  await button(page, 'enable').click();
  const accepted = await waitEntry(page, echo, PANEL.enabled, true);
  await waitEntry(page, accepted + 1, PANEL.enabled, false);
  assert.equal(await button(page, 'enable').getAttribute('aria-pressed'), 'false');
  await waitText(page, '#robot-status', 'EMERGENCY STOP');
  assert.match(await page.locator('#panel-estop').textContent(), /Enable is refused/);
  // The page says why at the button.
  assert.equal(await page.locator('#enable-why').textContent(), 'Not enabled: the emergency stop is raised. Clear it first.');
  assert.ok(await page.locator('#enable-why').isVisible());
  // Had Space also clicked the focused Clear button, its write would have come back before Enable's.
  assert.deepEqual(await valuesSince(page, since, PANEL.estop), [true]);

  await button(page, 'clear-estop').click();
  await waitText(page, '#robot-status', 'DISABLED');
  await waitText(page, '#enable-why', '');
  assert.equal(await button(page, 'clear-estop').getAttribute('aria-disabled'), 'true');
  await button(page, 'enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
});

test('Enter disables from anywhere, and a focused Enable button is not pressed by it', async () => {
  await reset();
  await button(page, 'enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  const since = await mark(page);
  await button(page, 'enable').focus();
  await page.keyboard.press('Enter');
  await waitText(page, '#robot-status', 'DISABLED');
  // A later write of our own, answered after everything sent before it.
  await radio(page, 'station', '2').click();
  await waitEntry(page, since, PANEL.station, 2);
  assert.ok(!(await valuesSince(page, since, PANEL.enabled)).includes(true));
  // Space does not scroll the page either.
  await page.setViewportSize({ width: 1000, height: 300 });
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press(' ');
  await waitText(page, '#robot-status', 'EMERGENCY STOP');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await page.setViewportSize({ width: 1000, height: 900 });
});

test('Blue and station 3 make the robot view say blue 3', async () => {
  await reset();
  await radio(page, 'alliance', 'blue').click();
  await radio(page, 'station', '3').click();
  await waitText(page, '#robot-station', 'blue 3');
  assert.equal(await radio(page, 'alliance', 'blue').isChecked(), true);
  assert.equal(await radio(page, 'station', '3').isChecked(), true);
  await screenshot(page, 'blue-3');
  await radio(page, 'alliance', 'red').click();
  await waitText(page, '#robot-station', 'red 3');
});

test('the rate field shows the rate the plug-in settled on; while enabled, Enter in it disables and Tab applies', async () => {
  await reset();
  const cases = [
    // [enabled first, typed, key, sent, settled]
    [false, '250', 'Enter', 250, '100'],
    [true, '0', 'Tab', 0, '1'],
    [false, '30', 'Enter', 30, '30'],
    [true, '100', 'Tab', 100, '100'],
  ];
  for (const [enabled, typed, key, sent, settled] of cases) {
    if (enabled) {
      await button(page, 'enable').click();
      await waitText(page, '#robot-status', 'ENABLED');
    }
    const since = await mark(page);
    await page.fill('#rate', typed);
    await page.press('#rate', key);
    await waitEntry(page, since, PANEL.rate, sent);
    await waitUntil(page, (v) => document.querySelector('#rate').value === v, settled,
      `the rate field to show ${settled} after ${typed}`);
    assert.equal(await page.inputValue('#rate'), settled, `${typed} + ${key}`);
    assert.deepEqual(await valuesSince(page, since, PANEL.enabled), [], `${typed} + ${key} changed the robot`);
    if (enabled) {
      await button(page, 'disable').click();
      await waitText(page, '#robot-status', 'DISABLED');
    }
  }
  // Enabled, Enter in the field is the disable key: the typed rate stays until Tab takes it.
  await button(page, 'enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  const since = await mark(page);
  await page.fill('#rate', '20');
  await page.press('#rate', 'Enter');
  await waitText(page, '#robot-status', 'DISABLED');
  assert.deepEqual(await valuesSince(page, since, PANEL.rate), []);
  assert.equal(await page.inputValue('#rate'), '20');
  await page.press('#rate', 'Tab');
  await waitEntry(page, since, PANEL.rate, 20);
  // The page draws the answer at its next frame: typing starts once the field shows it.
  await waitUntil(page, () => document.querySelector('#rate').value === '20', undefined, 'the rate field at 20');
  // "1,5" is not 15.
  await page.fill('#rate', '1,5');
  await page.locator('#rate-set').click();
  await waitText(page, '#rate-problem', 'Not sent: "1,5" is not a number: write decimals with a point (1.5).');
  await waitUntil(page, () => document.querySelector('#rate').value === '20', undefined, 'the rate field back at 20');
  assert.deepEqual(await valuesSince(page, since, PANEL.rate), [20]);
  await screenshot(page, 'rate');
});

test('a second page sees every change made in the first', async () => {
  await reset();
  const second = await openDashboard(env.browser, env.sim.url);
  try {
    // Each action, and what the first page shows once the plug-in and the robot have answered it.
    const steps = [
      [() => radio(page, 'mode', 'test').click(), () => waitText(page, '#robot-mode', 'Test')],
      [() => button(page, 'enable').click(), () => waitText(page, '#robot-status', 'ENABLED')],
      [() => radio(page, 'alliance', 'blue').click(), () => waitText(page, '#robot-station', 'blue 1')],
      [() => radio(page, 'station', '2').click(), () => waitText(page, '#robot-station', 'blue 2')],
      [() => page.fill('#rate', '20').then(() => page.press('#rate', 'Tab')),
        () => waitUntil(page, () => document.querySelector('#rate').value === '20', undefined, 'the rate to be 20')],
      [() => button(page, 'estop').click(), () => waitText(page, '#robot-status', 'EMERGENCY STOP')],
    ];
    for (const [act, settled] of steps) {
      await act();
      await settled();
      await waitShown(second, await shown(page));
    }
    assert.deepEqual((await shown(second)).robot, ['EMERGENCY STOP', 'Test', 'blue 2']);
    assert.deepEqual(second.problems, []);
  } finally {
    await second.close();
  }
});

test('in a 400 px window nothing scrolls sideways, with the raw view open', async () => {
  await reset();
  const narrow = await openDashboard(env.browser, env.sim.url, { width: 400, height: 800 });
  try {
    await narrow.locator('#raw summary').click();
    await waitUntil(narrow, (n) => document.querySelectorAll('#raw-rows tr').length >= n, 15, 'the raw view to list the entries');
    const widths = await narrow.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide in a ${widths[1]} px window`);
    await screenshot(narrow, 'narrow');
  } finally {
    await narrow.close();
  }
});

test('the raw view lists every entry with its type and value', async () => {
  await reset();
  await page.locator('#raw summary').click();
  await waitUntil(page, (n) => document.querySelectorAll('#raw-rows tr').length >= n, 15, 'the raw view to list the entries');
  const rows = await page.locator('#raw-rows tr').evaluateAll((trs) => trs.map((tr) => {
    // The robot's own values are text: they are the host's to write.
    const editor = tr.cells[2].querySelector('input, .entry-value');
    const value = editor.type === 'checkbox' ? String(editor.checked) : editor.value ?? editor.textContent;
    return [tr.cells[0].textContent, tr.cells[1].textContent, value];
  }));
  const byName = new Map(rows.map(([name, type, value]) => [name, [type, value]]));
  for (const name of [...Object.values(PANEL), ...Object.values(ROBOT)]) assert.ok(byName.has(name), name);
  assert.deepEqual(byName.get(PANEL.rate), ['double', '50']);
  assert.deepEqual(byName.get(PANEL.teleop), ['boolean', 'true']);
  assert.deepEqual(byName.get(ROBOT.mode), ['string', '"teleop"']);
  await page.locator('#raw summary').click();
});

test('the page loaded and ran without errors', () => {
  assert.deepEqual(page.problems, []);
});
