// The entry view as a table browser: a filter by prefix, values edited in place with their type,
// refused writes shown with the server's message, and live plots of doubles.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { HEALTH, PANEL, ROBOT } from '../public/table.js';
import {
  mark, openDashboard, qx, screenshot, useSim, valuesSince, waitEntry, waitText, waitUntil,
} from './harness.js';

// A note of another peer's, for the string editor; and a table nearly full, so that a longer note is
// refused by the server.
const NOTE = '/test/note';
const TABLE_BYTES = 65536;
const BIG = '/test/big';

let page;
const env = useSim(async () => {
  await qx(env.sim.port, 'set', NOTE, 'hello');
  await qx(env.sim.port, 'set', '/test/ballast', 'x'.repeat(60000));
  await qx(env.sim.port, 'set', BIG, '175000');
  page = await openDashboard(env.browser, env.sim.url);
  await page.locator('#raw summary').click();
  await waitUntil(page, (n) => document.querySelectorAll('#raw-rows tr').length >= n, 15, 'the entry view to list the entries');
}, ['--max-table-bytes', String(TABLE_BYTES)]);

const row = (name) => page.locator(`#raw-rows tr[data-name="${name}"]`);
const shownNames = () => page.locator('#raw-rows tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.name));

test('a prefix filters the view; a folder in a name filters to that folder', async () => {
  await page.fill('#entry-filter', '/sim/robot/');
  const robot = await shownNames();
  const joysticks = [0, 1, 2, 3, 4, 5].flatMap((j) => ['axes', 'buttons', 'povs'].map((k) => `/sim/robot/joysticks/${j}/${k}`));
  assert.deepEqual(robot, [...Object.values(ROBOT), HEALTH.programRunning, HEALTH.programTick, ...joysticks,
    '/sim/robot/joysticks_in_use'].sort());
  assert.match(await page.locator('#entry-count').textContent(), /^28 of \d+$/);
  await page.fill('#entry-filter', '');
  assert.ok((await shownNames()).length >= 15);
  // The folder part of a name is a button.
  await row(PANEL.enabled).locator('button.folder').click();
  assert.equal(await page.inputValue('#entry-filter'), '/sim/DS_CONTROL/mode/');
  assert.deepEqual(await shownNames(), [PANEL.auto, PANEL.enabled, PANEL.estop, PANEL.teleop, PANEL.test]);
  // Typing a space in the filter is typing, not the emergency stop.
  await page.fill('#entry-filter', '');
  await page.locator('#entry-filter').press(' ');
  assert.equal(await page.inputValue('#entry-filter'), ' ');
  assert.equal(await page.locator('#estop').getAttribute('aria-pressed'), 'false');
  await page.fill('#entry-filter', '');
});

test('a boolean is a checkbox and a double a field for a number; each write keeps the type and shows the settled value', async () => {
  // The checkbox of the auto button: the plug-in makes it the mode.
  const since = await mark(page);
  await row(PANEL.auto).locator('input[type=checkbox]').click();
  await waitEntry(page, since, PANEL.auto, true);
  await waitText(page, '#robot-mode', 'Auto');
  assert.equal(await row(PANEL.teleop).locator('input[type=checkbox]').isChecked(), false);
  // A double, past its range: sent as a number, and the field shows what the plug-in clamped it to.
  const rate = row(PANEL.rate).locator('input[inputmode=decimal]');
  await rate.fill('250');
  await rate.press('Enter');
  await waitEntry(page, since, PANEL.rate, 250);
  await waitUntil(page, (n) => document.querySelector(`#raw-rows tr[data-name="${n}"] input`).value === '100', PANEL.rate,
    'the rate field to show the clamped 100');
  assert.equal(await page.inputValue('#rate'), '100');
  // The echoes of both writes carry the entries' own types.
  const types = await page.evaluate(([from, names]) => window.__received.slice(from)
    .flatMap((m) => (m.kind === 'update' ? m.entries : [])).filter((e) => names.includes(e.name))
    .map((e) => e.type), [since, [PANEL.auto, PANEL.rate]]);
  assert.deepEqual([...new Set(types)].sort(), ['boolean', 'double']);
  assert.deepEqual(await valuesSince(page, since, PANEL.rate), [250, 100]);
  await row(PANEL.teleop).locator('input[type=checkbox]').click();
  await waitText(page, '#robot-mode', 'Teleop');
  await rate.fill('50');
  await rate.press('Tab');
  await waitUntil(page, () => document.querySelector('#rate').value === '50', undefined, 'the rate back at 50');
  await screenshot(page, 'entries');
});

test('the robot\'s own values are shown, not offered for editing', async () => {
  for (const name of [ROBOT.estop, ROBOT.mode, ROBOT.matchTime]) {
    assert.equal(await row(name).locator('input').count(), 0, name);
  }
  assert.equal(await row(ROBOT.estop).locator('.entry-value').textContent(), 'false');
  assert.equal(await row(ROBOT.mode).locator('.entry-value').textContent(), JSON.stringify(await qx(env.sim.port, 'get', ROBOT.mode)));
  // Its doubles can still be plotted.
  assert.equal(await row(ROBOT.matchTime).locator('.plot-toggle').count(), 1);
});

test('a refused write is shown on its row with the reason until the next write that succeeds', async () => {
  // The page's own refusal: "1,5" is no number, and nothing is sent.
  const since = await mark(page);
  const rate = row(PANEL.rate).locator('input');
  await rate.fill('1,5');
  await rate.press('Tab');
  const error = (name) => row(name).locator('.entry-error');
  await waitUntil(page, (n) => document.querySelector(`#raw-rows tr[data-name="${n}"] .entry-error`).textContent !== '', PANEL.rate,
    'the refusal on the row');
  assert.equal(await error(PANEL.rate).textContent(), 'not sent: "1,5" is not a number: write decimals with a point (1.5)');
  assert.equal(await row(PANEL.rate).getAttribute('data-refused'), 'true');
  assert.deepEqual(await valuesSince(page, since, PANEL.rate), []);
  assert.equal(await rate.inputValue(), '50');
  // The server's refusal: the table would grow past its limit.
  const note = row(NOTE).locator('input');
  await note.fill('x'.repeat(8000));
  await note.press('Tab');
  await waitUntil(page, (n) => document.querySelector(`#raw-rows tr[data-name="${n}"] .entry-error`).textContent !== '', NOTE,
    'the server\'s refusal on the row');
  assert.match(await error(NOTE).textContent(), /^the table would hold more than its limit of 65536 bytes/);
  await screenshot(page, 'entries-refused');
  // The next write that succeeds, anywhere on the page: both refusals go.
  await page.locator('input[name=station][value="2"]').click();
  await waitText(page, '#robot-station', 'red 2');
  for (const name of [PANEL.rate, NOTE]) {
    await waitText(page, `#raw-rows tr[data-name="${name}"] .entry-error`, '');
    assert.equal(await row(name).getAttribute('data-refused'), 'false');
  }
});

test('plots of doubles appear, grow while the value changes, several at once, and go', async () => {
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await row(ROBOT.matchTime).locator('.plot-toggle').click();
  await row(PANEL.rate).locator('.plot-toggle').click();
  const plot = (name) => page.locator(`#plot-list figure[data-name="${name}"]`);
  await waitUntil(page, () => document.querySelectorAll('#plot-list figure canvas').length === 2, undefined, 'two charts');
  assert.equal(await page.locator('#plots').isVisible(), true);
  const points = (name) => plot(name).getAttribute('data-points').then(Number);
  await waitUntil(page, (n) => Number(document.querySelector(`#plot-list figure[data-name="${n}"]`)?.dataset.points) > 5,
    ROBOT.matchTime, 'points on the match-time plot');
  const first = await points(ROBOT.matchTime);
  await waitUntil(page, ([n, p]) => Number(document.querySelector(`#plot-list figure[data-name="${n}"]`).dataset.points) > p,
    [ROBOT.matchTime, first], 'the match-time plot to grow');
  assert.equal(await row(ROBOT.matchTime).locator('.plot-toggle').getAttribute('aria-pressed'), 'true');
  await screenshot(page, 'plots');
  // The × removes one; the other stays.
  await plot(PANEL.rate).locator('button').click();
  assert.equal(await plot(PANEL.rate).count(), 0);
  assert.equal(await plot(ROBOT.matchTime).count(), 1);
  assert.equal(await row(PANEL.rate).locator('.plot-toggle').getAttribute('aria-pressed'), 'false');
  await page.locator('#disable').click();
  await waitText(page, '#robot-status', 'DISABLED');
});

test('plots: each axis says its unit, the labels fit, and a clamped value shows what the plug-in settled on', async () => {
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  for (const name of [BIG, PANEL.rate, ROBOT.matchTime]) {
    if (await row(name).locator('.plot-toggle').getAttribute('aria-pressed') !== 'true') await row(name).locator('.plot-toggle').click();
  }
  const figure = (name) => `#plot-list figure[data-name="${name}"]`;
  // The match time in seconds, the rate in Hz; a double we know nothing of is a value.
  await waitUntil(page, (sel) => / s$/.test(document.querySelector(`${sel} .plot-value`).textContent), figure(ROBOT.matchTime),
    'the match time in seconds');
  await waitText(page, `${figure(PANEL.rate)} .plot-value`, '50 Hz');
  await waitText(page, `${figure(BIG)} .plot-value`, '175000');
  // The value axis is as wide as "175,000" in the axis's font, its label and its ticks.
  const [left, text] = await page.evaluate((sel) => {
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = '12px system-ui, sans-serif';
    return [parseFloat(document.querySelector(`${sel} .u-over`).style.left), ctx.measureText('175,000').width];
  }, figure(BIG));
  assert.ok(left >= text + 18 + 15, `the axis is ${left} px wide for a label of ${text} px`);

  const since = await mark(page);
  const rate = row(PANEL.rate).locator('input');
  await rate.fill('250');
  await rate.press('Tab');
  await waitEntry(page, since, PANEL.rate, 250);
  await waitUntil(page, (sel) => document.querySelector(`${sel} .plot-value`).textContent === '100 Hz'
    && document.querySelector(sel).dataset.last === '100', figure(PANEL.rate), 'the plot at the clamped 100 Hz');
  await screenshot(page, 'plots-units');
  for (const name of [BIG, PANEL.rate, ROBOT.matchTime]) await row(name).locator('.plot-toggle').click();
  await rate.fill('50');
  await rate.press('Tab');
  await page.locator('#disable').click();
  await waitText(page, '#robot-status', 'DISABLED');
});

test('the page loaded and ran without errors', () => {
  assert.deepEqual(page.problems, []);
});
