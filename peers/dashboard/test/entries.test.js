// The entry view as a table browser: a filter by prefix, values edited in place with their type,
// refused writes shown with the server's message, and live plots of doubles.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { PANEL, ROBOT } from '../public/table.js';
import {
  mark, openDashboard, screenshot, useSim, valuesSince, waitEntry, waitText, waitUntil,
} from './harness.js';

let page;
const env = useSim(async () => {
  page = await openDashboard(env.browser, env.sim.url);
  await page.locator('#raw summary').click();
  await waitUntil(page, (n) => document.querySelectorAll('#raw-rows tr').length >= n, 15, 'the entry view to list the entries');
});

const row = (name) => page.locator(`#raw-rows tr[data-name="${name}"]`);
const shownNames = () => page.locator('#raw-rows tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.name));

test('a prefix filters the view; a folder in a name filters to that folder', async () => {
  await page.fill('#entry-filter', '/sim/robot/');
  const robot = await shownNames();
  const joysticks = [0, 1, 2, 3, 4, 5].flatMap((j) => ['axes', 'buttons', 'povs'].map((k) => `/sim/robot/joysticks/${j}/${k}`));
  assert.deepEqual(robot, [...Object.values(ROBOT), ...joysticks, '/sim/robot/joysticks_in_use'].sort());
  assert.match(await page.locator('#entry-count').textContent(), /^26 of \d+$/);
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

test('a boolean is a checkbox and a double a number field; each write keeps the type and shows the settled value', async () => {
  // The checkbox of the auto button: the plug-in makes it the mode.
  const since = await mark(page);
  await row(PANEL.auto).locator('input[type=checkbox]').click();
  await waitEntry(page, since, PANEL.auto, true);
  await waitText(page, '#robot-mode', 'Auto');
  assert.equal(await row(PANEL.teleop).locator('input[type=checkbox]').isChecked(), false);
  // A double, past its range: sent as a number, and the field shows what the plug-in clamped it to.
  const rate = row(PANEL.rate).locator('input[type=number]');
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

test('a refused write is shown on its row with the server\'s message', async () => {
  // The robot's view is the host's to write.
  const box = row(ROBOT.estop).locator('input[type=checkbox]');
  await box.click();
  const error = row(ROBOT.estop).locator('.entry-error');
  await waitUntil(page, (n) => document.querySelector(`#raw-rows tr[data-name="${n}"] .entry-error`).textContent !== '', ROBOT.estop,
    'the refusal on the row');
  assert.equal(await error.textContent(), `${ROBOT.estop} is read-only: the host publishes it for peers to read`);
  assert.equal(await row(ROBOT.estop).getAttribute('data-refused'), 'true');
  // The box shows the table's value, not the click.
  assert.equal(await box.isChecked(), false);
  await screenshot(page, 'entries-refused');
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

test('the page loaded and ran without errors', () => {
  assert.deepEqual(page.problems, []);
});
