// The practice match in a real browser against a real orvex-sim, with short periods: what the robot
// sees, the period and countdown on two pages, and everything that stops it.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { PANEL, ROBOT } from '../public/table.js';
import { GONE, PRACTICE } from '../public/practice.js';
import {
  openDashboard, qx, screenshot, useSim, valuesSince, waitText, waitUntil,
} from './harness.js';

let pages;
const env = useSim(async () => {
  pages = [await openDashboard(env.browser, env.sim.url), await openDashboard(env.browser, env.sim.url)];
  for (const page of pages) await page.evaluate(recordPeriods);
});

// Records every period the strip shows, in order, as window.__periods, and every (period, countdown)
// pair it shows as window.__countdowns: what the page showed, whenever the test looks.
function recordPeriods() {
  const period = document.getElementById('strip-period');
  const countdown = document.getElementById('strip-countdown');
  window.__periods = [period.textContent];
  window.__countdowns = [];
  const seen = () => {
    if (window.__periods.at(-1) !== period.textContent) window.__periods.push(period.textContent);
    const pair = `${period.textContent} ${countdown.textContent}`;
    if (window.__countdowns.at(-1) !== pair) window.__countdowns.push(pair);
  };
  for (const el of [period, countdown]) new MutationObserver(seen).observe(el, { childList: true, characterData: true, subtree: true });
}

// What the robot saw, folded from the updates a page received since `since`: "auto enabled", ...
function robotStates(page, since) {
  return page.evaluate(([from, names]) => {
    let mode = null;
    let enabled = null;
    const out = [];
    for (const msg of window.__received.slice(from)) {
      if (msg.kind !== 'update') continue;
      for (const e of msg.entries) {
        if (e.name === names.mode) mode = e.value;
        if (e.name === names.enabled) enabled = e.value;
      }
      if (mode === null || enabled === null) continue;
      const state = `${mode} ${enabled ? 'enabled' : 'disabled'}`;
      if (out.at(-1) !== state) out.push(state);
    }
    return out;
  }, [since, { mode: ROBOT.mode, enabled: ROBOT.enabled }]);
}

const mark = (page) => page.evaluate(() => {
  window.__periods = [document.getElementById('strip-period').textContent];
  window.__countdowns = [];
  return window.__received.length;
});

// Waits until the page has shown `period` at some time since the mark (it may be over by then).
function waitShownPeriod(page, period) {
  return waitUntil(page, (p) => window.__periods.includes(p), period, `the page to show ${period}`);
}

async function startPractice(page, auto, pause, teleop) {
  await page.fill('#practice-auto', String(auto));
  await page.fill('#practice-pause', String(pause));
  await page.fill('#practice-teleop', String(teleop));
  await page.locator('#practice-start').click();
}

async function robotIsDisabled(page) {
  await waitText(page, '#robot-status', 'DISABLED');
}

test('practice 2/1/2 s: the robot goes auto enabled, disabled, teleop enabled, disabled; both pages count down', async () => {
  const [runner, other] = pages;
  const since = await mark(runner);
  await mark(other);
  await startPractice(runner, 2, 1, 2);
  // Pictures of the periods as they come; what is checked is recorded in the pages as it happens,
  // so a slow moment of the test itself misses nothing.
  await waitShownPeriod(runner, 'Autonomous');
  await screenshot(runner, 'practice-auto');
  await waitShownPeriod(other, 'Teleop');
  await screenshot(other, 'practice-teleop-second-page');
  await waitText(runner, '#strip-period', 'Ended');
  await waitText(other, '#strip-period', 'Ended');
  await robotIsDisabled(runner);
  await screenshot(runner, 'practice-ended');

  const states = await robotStates(runner, since);
  const from = states.indexOf('auto enabled');
  assert.ok(from >= 0, `the robot was never auto enabled: ${states}`);
  // The pause is disabled in either mode: the page picks teleop while disabled.
  const seen = states.slice(from).map((s) => s.replace(/^\w+ disabled$/, 'disabled')).filter((s, i, all) => s !== all[i - 1]);
  assert.deepEqual(seen, ['auto enabled', 'disabled', 'teleop enabled', 'disabled'], states.join(', '));
  for (const page of pages) {
    assert.deepEqual(await page.evaluate(() => window.__periods.filter((p) => p !== 'Practice')),
      ['Autonomous', 'Pause', 'Teleop', 'Ended']);
    // Both pages counted each period down, from no more than its length.
    const countdowns = await page.evaluate(() => window.__countdowns);
    for (const shown of [/^Autonomous 0:0[12]$/, /^Pause 0:01$/, /^Teleop 0:0[12]$/, /^Ended 0:00$/]) {
      assert.ok(countdowns.some((c) => shown.test(c)), `${shown} not among ${countdowns}`);
    }
    assert.ok(countdowns.every((c) => !/^(Autonomous|Teleop) 0:0[3-9]|^Pause 0:0[2-9]/.test(c)), countdowns.join(', '));
  }
  assert.equal(await qx(env.sim.port, 'get', PRACTICE.period), 'ended');
});

test('Disable, Space, Enter, a mode change from anyone: the match stops at once, the robot stays disabled', async () => {
  const [runner, other] = pages;
  const cases = [
    ['Disable on the running page', () => runner.locator('#disable').click(), 'Disable was pressed'],
    ['Enter on the other page', () => other.keyboard.press('Enter'), 'the robot was disabled'],
    ['Space on the running page', () => runner.keyboard.press(' '), 'the emergency stop was raised'],
    ['a mode change from qx', () => qx(env.sim.port, 'set', PANEL.test, 'true'), 'the mode was changed'],
    ['Stop practice on the other page', () => other.locator('#practice-start').click(), 'the robot was disabled'],
  ];
  for (const [what, act, reason] of cases) {
    if (await runner.locator('#estop').getAttribute('aria-pressed') === 'true') await runner.locator('#clear-estop').click();
    await waitText(runner, '#panel-estop', 'E-stop clear');
    await startPractice(runner, 60, 1, 60);
    await waitText(runner, '#robot-status', 'ENABLED');
    await waitText(other, '#practice-start', 'Stop practice');
    await runner.evaluate(() => document.activeElement?.blur());
    await act();
    for (const page of pages) {
      await waitText(page, '#strip-period', 'Stopped');
      await waitText(page, '#practice-note', `Stopped: ${reason}.`);
    }
    // The page stops the match before the plug-in's answer comes back: the robot follows it.
    await waitUntil(runner, () => document.querySelector('#robot-status').textContent !== 'ENABLED', undefined,
      `the robot to be no longer enabled after: ${what}`);
    assert.equal(await qx(env.sim.port, 'get', PANEL.enabled), 'false', what);
  }
  await screenshot(other, 'practice-stopped');
});

test('a period of 0 s is left out, and every page shows the lengths of the match that runs', async () => {
  const [runner, other] = pages;
  await runner.locator('input[name=mode][value=teleop]').click();
  await waitText(runner, '#robot-mode', 'Teleop');
  const since = await mark(runner);
  await mark(other);
  await startPractice(runner, 0, 1, 2);
  await waitUntil(other, () => ['auto', 'pause', 'teleop'].map((p) => document.getElementById(`practice-${p}`).value).join('/') === '0/1/2',
    undefined, 'the other page to show the lengths 0, 1 and 2 s');
  await waitText(runner, '#strip-period', 'Ended');
  await robotIsDisabled(runner);
  // The robot was enabled, and never in autonomous.
  assert.deepEqual(await valuesSince(runner, since, ROBOT.mode), []);
  assert.deepEqual(await valuesSince(runner, since, ROBOT.enabled), [true, false]);
  for (const page of pages) {
    assert.deepEqual(await page.evaluate(() => window.__periods.slice(1)), ['Teleop', 'Ended']);
  }
});

test('once a match has stopped, an enabled robot has no "Stopped" beside it in the strip', async () => {
  const [runner, other] = pages;
  await startPractice(runner, 60, 1, 60);
  await waitText(runner, '#robot-status', 'ENABLED');
  await runner.locator('#disable').click();
  await waitText(other, '#strip-period', 'Stopped');
  await runner.locator('#enable').click();
  for (const page of pages) {
    await waitText(page, '#robot-status', 'ENABLED');
    await waitText(page, '#strip-period', 'Practice');
    assert.equal(await page.locator('#strip-countdown').textContent(), '–:––');
    // The practice card still says how the match ended.
    assert.equal(await page.locator('#practice-period').textContent(), 'Stopped');
  }
  await screenshot(runner, 'practice-stopped-then-enabled');
  // That match is history now: disabled again, the strip does not bring it back.
  await runner.locator('#disable').click();
  await robotIsDisabled(other);
  assert.equal(await other.locator('#strip-period').textContent(), 'Practice');
});

test('the page running the match goes away: the other page disables the robot and says so', async () => {
  const [runner, other] = pages;
  await startPractice(runner, 60, 1, 60);
  await waitText(other, '#robot-status', 'ENABLED');
  await waitText(other, '#strip-period', 'Autonomous');
  // Another console remains, so the server's console-loss action does not fire: the page does it.
  await runner.close();
  await waitText(other, '#strip-period', 'Stopped');
  await waitText(other, '#practice-note', `Stopped: ${GONE}.`);
  await robotIsDisabled(other);
  await screenshot(other, 'practice-runner-gone');
  assert.deepEqual(other.problems, []);
});
