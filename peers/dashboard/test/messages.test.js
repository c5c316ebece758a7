// The message pane shows the robot's lines as orvex-sim publishes them: the history on connecting,
// then each new line, newest at the bottom, following unless the user has scrolled up.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  openDashboard, screenshot, useSim, waitText, waitUntil,
} from './harness.js';

let page;
const env = useSim(async () => {
  page = await openDashboard(env.browser, env.sim.url);
});

const lines = (p) => p.locator('#log-lines li').evaluateAll((lis) => lis.map((li) => [
  li.querySelector('time').textContent, li.querySelector('span').textContent,
]));

async function waitLine(p, pattern, what) {
  await waitUntil(p, (src) => [...document.querySelectorAll('#log-lines li span')].some((s) => new RegExp(src).test(s.textContent)),
    pattern.source, what);
}

test('the robot\'s lines appear in the pane with their time, newest at the bottom', async () => {
  // orvex-sim's robot program says what it sees at start.
  await waitLine(page, /^robot: teleop disabled/, 'the robot\'s first line');
  await page.locator('input[name=mode][value=auto]').click();
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await waitLine(page, /^robot: autonomous enabled/, 'the line about enabling');
  const shown = await lines(page);
  assert.match(shown.at(-1)[1], /^robot: autonomous enabled/);
  for (const [time] of shown) assert.match(time, /^\d\d:\d\d:\d\d\.\d\d\d$/);
  assert.equal(await page.locator('#log-empty').isHidden(), true);
  await screenshot(page, 'messages');
});

test('a page opened later gets the history; the pane follows new lines unless scrolled up', async () => {
  const later = await openDashboard(env.browser, env.sim.url);
  try {
    await waitLine(later, /^robot: autonomous enabled/, 'the history');
    assert.deepEqual((await lines(later)).map(([, text]) => text), (await lines(page)).map(([, text]) => text));
    // Enough lines to scroll.
    for (let i = 0; i < 8; i += 1) {
      await later.locator('#disable').click();
      await waitText(later, '#robot-status', 'DISABLED');
      await later.locator('#enable').click();
      await waitText(later, '#robot-status', 'ENABLED');
    }
    await waitUntil(later, () => {
      const list = document.querySelector('#log-view');
      return list.scrollHeight > list.clientHeight && list.scrollHeight - list.scrollTop - list.clientHeight < 8;
    }, undefined, 'the pane full and at its bottom');
    // Scrolled up, it stays put while lines come, and offers a way back down.
    await later.evaluate(() => { document.querySelector('#log-view').scrollTop = 0; });
    const count = await later.locator('#log-lines li').count();
    await later.locator('#disable').click();
    await waitUntil(later, (n) => document.querySelectorAll('#log-lines li').length > n, count, 'a new line');
    assert.equal(await later.evaluate(() => document.querySelector('#log-view').scrollTop), 0);
    assert.equal(await later.locator('#log-follow').isVisible(), true);
    await later.locator('#log-follow').click();
    assert.equal(await later.evaluate(() => {
      const list = document.querySelector('#log-view');
      return list.scrollHeight - list.scrollTop - list.clientHeight < 8;
    }), true);
    // Clear empties this page's pane only.
    await later.locator('#log-clear').click();
    assert.equal(await later.locator('#log-lines li').count(), 0);
    assert.equal(await later.locator('#log-empty').isVisible(), true);
    assert.ok(await page.locator('#log-lines li').count() > 0);
    assert.deepEqual(later.problems, []);
  } finally {
    await later.close();
  }
});

test('the page loaded and ran without errors', () => {
  assert.deepEqual(page.problems, []);
});
