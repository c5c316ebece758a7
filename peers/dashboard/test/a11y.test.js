// The page passes axe-core's accessibility check with no serious or critical finding, in the light and
// the dark theme, in the states a driver sees: connected with messages, entries and a plot; the
// emergency stop; a practice match that was stopped; and no link. Colour contrast depends on the
// state, so each state is checked in each theme.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import { ROBOT } from '../public/table.js';
import { openDashboard, screenshot, useSim, waitText, waitUntil } from './harness.js';

const env = useSim();
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const THEMES = ['light', 'dark'];

// The serious and critical findings, one line each: the rule, the element and axe's summary.
async function findings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map(({ id, impact, nodes }) => ({
      id, impact, nodes: nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1).join(' ').trim()}`),
    }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.impact} ${v.id}: ${n}`));
}

async function check(pages, state) {
  for (const [theme, page] of pages) {
    await screenshot(page, `a11y-${state.replace(/\W+/g, '-')}-${theme}`);
    assert.deepEqual(await findings(page), [], `${theme} theme, ${state}`);
  }
}

test('no serious or critical accessibility finding, in the light and the dark theme, in every state', async () => {
  const contexts = [];
  const pages = [];
  for (const theme of THEMES) {
    const context = await env.browser.newContext({ colorScheme: theme, viewport: { width: 1000, height: 900 } });
    contexts.push(context);
    pages.push([theme, await openDashboard(context, env.sim.url)]);
  }
  try {
    const [, first] = pages[0];
    for (const [, page] of pages) await waitText(page, '#robot-status', 'DISABLED');
    // Robot messages, the entry browser open and a plot: every part of the page.
    await first.locator('input[name=mode][value=auto]').click();
    await first.locator('input[name=station][value="2"]').click();
    for (const [, page] of pages) {
      await waitUntil(page, () => document.querySelectorAll('#log-lines li').length >= 2, undefined, 'the robot\'s lines');
      await page.locator('#raw summary').click();
      await page.locator(`#raw-rows tr[data-name="${ROBOT.matchTime}"] .plot-toggle`).click();
      await waitUntil(page, () => !document.querySelector('#plots').hidden, undefined, 'a plot');
    }
    await check(pages, 'connected');

    await first.keyboard.press(' ');
    for (const [, page] of pages) await waitText(page, '#robot-status', 'EMERGENCY STOP');
    await check(pages, 'e-stop');
    await first.locator('#clear-estop').click();
    for (const [, page] of pages) await waitText(page, '#robot-status', 'DISABLED');

    // A match stopped at once: "Stopped" in the strip and in the practice card.
    await first.locator('#practice-start').click();
    for (const [, page] of pages) await waitText(page, '#strip-period', 'Autonomous');
    await first.locator('#disable').click();
    for (const [, page] of pages) await waitText(page, '#strip-period', 'Stopped');
    await check(pages, 'practice stopped');

    await env.sim.stopCleanly();
    for (const [, page] of pages) await waitText(page, '#robot-status', 'DISCONNECTED');
    await check(pages, 'disconnected');
  } finally {
    for (const context of contexts) await context.close();
  }
});
