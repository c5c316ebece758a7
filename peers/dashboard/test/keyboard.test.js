// The keyboard under a driver's hands: while the robot is enabled, Space and Enter are the safety keys
// wherever the focus is, fields included; while it is disabled, the keyboard alone can do everything,
// and Enable takes the deliberate chord of [ ] and \ held together.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { PANEL, ROBOT } from '../public/table.js';
import {
  mark, openDashboard, qx, screenshot, useSim, valuesSince, waitText, waitUntil,
} from './harness.js';

const NOTE = '/test/note';
let page;
const env = useSim(async () => {
  await qx(env.sim.port, 'set', NOTE, 'hello');
  page = await openDashboard(env.browser, env.sim.url);
  // What the page sends, as window.__sent: its own writes, told apart from the plug-in's echoes.
  await page.evaluate(() => {
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function record(text) {
      window.__sent.push(JSON.parse(text));
      return send.call(this, text);
    };
  });
  await page.locator('#raw summary').click();
  await waitUntil(page, (n) => document.querySelectorAll('#raw-rows tr').length >= n, 15, 'the entry view to list the entries');
});

const rowInput = (name) => `#raw-rows tr[data-name="${name}"] input`;

// How many messages the page has sent, and the values it has written to `name` since such a mark.
const sentMark = () => page.evaluate(() => window.__sent.length);
const writtenSince = (since, name) => page.evaluate(([from, n]) => window.__sent.slice(from)
  .filter((m) => m.kind === 'set' && m.name === n).map((m) => m.value), [since, name]);

async function disabled() {
  if (await page.locator('#estop').getAttribute('aria-pressed') === 'true') await page.locator('#clear-estop').click();
  await waitText(page, '#panel-estop', 'E-stop clear');
  await page.locator('#disable').click();
  await waitText(page, '#robot-status', 'DISABLED');
}

async function enabled() {
  await disabled();
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
}

test('while the robot is enabled, Enter disables and Space raises the e-stop from every field, and nothing is typed', async () => {
  const fields = ['#rate', '#practice-auto', rowInput(PANEL.rate), '#entry-filter', rowInput(NOTE)];
  for (const field of fields) {
    for (const [key, status] of [['Enter', 'DISABLED'], [' ', 'EMERGENCY STOP']]) {
      await enabled();
      const before = await page.inputValue(field);
      const since = await mark(page);
      await page.focus(field);
      await page.keyboard.press(key);
      await waitText(page, '#robot-status', status);
      assert.equal(await page.inputValue(field), before, `${JSON.stringify(key)} in ${field} typed`);
      // The field's value was not applied by the key either.
      assert.deepEqual(await valuesSince(page, since, PANEL.rate), [], `${JSON.stringify(key)} in ${field}`);
    }
  }
  await disabled();
});

test('while the robot is enabled, Enter on the entry view\'s toggle disables and does nothing else', async () => {
  await enabled();
  const open = await page.locator('#raw').evaluate((d) => d.open);
  await page.focus('#raw summary');
  await page.keyboard.press('Enter');
  await waitText(page, '#robot-status', 'DISABLED');
  assert.equal(await page.locator('#raw').evaluate((d) => d.open), open);
});

test('while it is disabled, Enter presses the focused control: Clear e-stop, a checkbox, Plot, Clear, Start practice, the toggle', async () => {
  await disabled();
  const press = async (selector) => {
    await page.focus(selector);
    await page.keyboard.press('Enter');
  };
  await page.keyboard.press(' ');
  await waitText(page, '#robot-status', 'EMERGENCY STOP');
  await press('#clear-estop');
  await waitText(page, '#panel-estop', 'E-stop clear');

  await press(`#raw-rows tr[data-name="${PANEL.auto}"] input[type=checkbox]`);
  await waitText(page, '#robot-mode', 'Auto');
  await press(`#raw-rows tr[data-name="${PANEL.teleop}"] input[type=checkbox]`);
  await waitText(page, '#robot-mode', 'Teleop');

  await press(`#raw-rows tr[data-name="${ROBOT.matchTime}"] .plot-toggle`);
  await waitUntil(page, (n) => document.querySelector(`#plot-list figure[data-name="${n}"]`), ROBOT.matchTime, 'the plot');
  await press(`#raw-rows tr[data-name="${ROBOT.matchTime}"] .plot-toggle`);
  await waitUntil(page, () => document.querySelectorAll('#plot-list figure').length === 0, undefined, 'no plot');

  await waitUntil(page, () => document.querySelectorAll('#log-lines li').length > 0, undefined, 'a robot message');
  await press('#log-clear');
  assert.equal(await page.locator('#log-lines li').count(), 0);

  // One thing, not two: it closes the view and disables nothing.
  const since = await sentMark();
  await press('#raw summary');
  assert.equal(await page.locator('#raw').evaluate((d) => d.open), false);
  await press('#raw summary');
  assert.equal(await page.locator('#raw').evaluate((d) => d.open), true);
  assert.deepEqual(await writtenSince(since, PANEL.enabled), []);

  await press('#practice-start');
  await waitText(page, '#strip-period', 'Autonomous');
  await waitText(page, '#robot-status', 'ENABLED');
  await page.keyboard.press('Enter');
  await waitText(page, '#robot-status', 'DISABLED');
  await waitText(page, '#strip-period', 'Stopped');
});

test('Space on a focused control while disabled is the e-stop, never the control', async () => {
  await disabled();
  // A change the robot reports with a line.
  await page.locator('input[name=station][value="3"]').click();
  await waitUntil(page, () => document.querySelectorAll('#log-lines li').length > 0, undefined, 'a robot message');
  const lines = await page.locator('#log-lines li').count();
  await page.focus('#log-clear');
  await page.keyboard.press(' ');
  await waitText(page, '#robot-status', 'EMERGENCY STOP');
  // Not cleared: the lines are all there (with the e-stop's own, once it comes).
  assert.ok(await page.locator('#log-lines li').count() >= lines);
  // Space in the filter types while the robot is disabled (here: stopped).
  await page.fill('#entry-filter', '');
  await page.focus('#entry-filter');
  await page.keyboard.press(' ');
  assert.equal(await page.inputValue('#entry-filter'), ' ');
  await page.fill('#entry-filter', '');
  await disabled();
});

test('Enter never enables; [ ] and \\ held together do, and the page says so', async () => {
  await disabled();
  const since = await sentMark();
  await page.focus('#enable');
  await page.keyboard.press('Enter');
  await waitText(page, '#enable-why', 'Enter never enables: hold [ ] \\ together to enable from the keyboard.');
  assert.ok(!(await writtenSince(since, PANEL.enabled)).includes(true));
  assert.match(await page.locator('#enable').textContent(), /\[\s*\]\s*\\/);
  assert.match(await page.locator('.keys').textContent(), /held together: enable/);
  await screenshot(page, 'enable-hint');

  // One key after another is typing, not the chord.
  await page.focus('#entry-filter');
  for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.press(key);
  assert.equal(await page.inputValue('#entry-filter'), '[]\\');
  await page.fill('#entry-filter', '');
  await page.evaluate(() => document.activeElement.blur());
  assert.ok(!(await writtenSince(since, PANEL.enabled)).includes(true));

  for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.down(key);
  await waitText(page, '#robot-status', 'ENABLED');
  for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.up(key);
  assert.deepEqual((await writtenSince(since, PANEL.enabled)).filter((v) => v === true), [true], 'one enable');
  await disabled();
  assert.deepEqual(page.problems, []);
});
