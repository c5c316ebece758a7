// What the page costs while the robot runs: a redraw writes only what changed (every write to an
// element costs the browser a style, a layout or a paint, even of the value it already has), and the
// page asks for animation frames only while it has something to draw or a pad to read.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { fakePad, openDashboard, setPads, useSim, waitText, waitUntil } from './harness.js';

const env = useSim();

// Records every change of the page's elements from now on as window.__writes: [what, before, after]
// for attributes and texts, so that a write of the value an element already had shows as before ===
// after. A text set with textContent is a removed and an added text node.
function recordWrites() {
  window.__writes = [];
  const describe = (node) => {
    const el = node.nodeType === 1 ? node : node.parentElement;
    return el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className} in #${el.closest('[id]')?.id}`;
  };
  // Inside a chart, uPlot writes what it needs (it sizes its canvas again as it lays out its axes).
  const ours = (node) => !(node.nodeType === 1 ? node : node.parentElement).closest('.uplot');
  // Each record has the attribute's value before it; the value after is the next record's before, or
  // the element's value now for the last one.
  const pending = new Map();
  const flush = () => {
    for (const [[el, name], olds] of pending) {
      olds.forEach((old, i) => window.__writes.push([`${describe(el)} [${name}]`, old, olds[i + 1] ?? el.getAttribute(name)]));
    }
    pending.clear();
  };
  window.__observer = new MutationObserver((records) => {
    for (const r of records) {
      if (!ours(r.target)) continue;
      if (r.type === 'attributes') {
        const key = [...pending.keys()].find(([el, name]) => el === r.target && name === r.attributeName)
          ?? [r.target, r.attributeName];
        if (!pending.has(key)) pending.set(key, []);
        pending.get(key).push(r.oldValue);
      } else if (r.type === 'childList' && r.removedNodes.length === 1 && r.addedNodes.length === 1
        && r.removedNodes[0].nodeType === 3 && r.addedNodes[0].nodeType === 3) {
        window.__writes.push([`${describe(r.target)} text`, r.removedNodes[0].data, r.addedNodes[0].data]);
      }
    }
    flush();
  });
  window.__observer.observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, childList: true });
}

// The page's own requests for an animation frame from now on, as window.__frames.
function countFrames() {
  window.__frames = 0;
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => {
    window.__frames += 1;
    return request(fn);
  };
}

// How many frames the page asks for within the next `ms` of its own clock.
function framesWithin(page, ms) {
  return page.evaluate((wait) => new Promise((resolve) => {
    const from = window.__frames;
    setTimeout(() => resolve(window.__frames - from), wait);
  }), ms);
}

test('while the robot runs, with the entries, two plots and a moving pad, nothing is written with the value it has', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await page.locator('#raw summary').click();
  for (const name of ['/sim/robot/match_time', '/sim/DS_CONTROL/timing_hz']) {
    await page.locator(`#raw-rows tr[data-name="${name}"] .plot-toggle`).click();
  }
  await setPads(page, [fakePad()]);
  await waitUntil(page, () => document.querySelector('#joystick-slots li[data-slot="0"]').dataset.device === 'pad', undefined,
    'the pad in slot 0');
  await page.evaluate(() => {
    const step = (t) => {
      window.__pads = window.__pads.map((pad) => ({ ...pad, timestamp: t, axes: pad.axes.map((_, k) => Math.round(Math.sin(t / 300 + k) * 100) / 100) }));
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  await page.evaluate(recordWrites);
  // Long enough for the match time to change twice, the plots and the entries to be drawn several times.
  const start = await page.locator('#robot-time').textContent();
  await waitUntil(page, (t) => {
    const now = document.querySelector('#robot-time').textContent;
    return now !== t && window.__writes.some(([what, before]) => what === '#robot-time text' && before !== t);
  }, start, 'the match time to change twice');
  const writes = await page.evaluate(() => window.__writes);
  assert.deepEqual(writes.filter(([, before, after]) => before === after).map(([what, value]) => `${what} = ${value}`), []);
  assert.ok(writes.some(([what]) => what.includes('axis')), 'the pad\'s bars were not drawn');
  assert.ok(writes.some(([what]) => what.includes('plot')), 'the plots were not drawn');
  // The match time shows whole seconds: it changed from one second to the next, not ten times.
  const times = writes.filter(([what]) => what === '#robot-time text').map(([, , after]) => after);
  assert.deepEqual(times, [...new Set(times)]);
  assert.ok(times.every((t) => /^\d+:\d\d$/.test(t)), times.join(' '));
  await page.close();
});

test('the page asks for no animation frame without a pad or a change to draw, and for one each frame while a pad is there', async () => {
  const page = await openDashboard(env.browser, env.sim.url);
  await page.locator('#disable').click();
  await waitText(page, '#robot-status', 'DISABLED');
  await page.evaluate(countFrames);
  // Disabled, nothing opened: the robot program's beat once a second, and nothing else, is drawn.
  const idle = await framesWithin(page, 2000);
  assert.ok(idle <= 8, `${idle} animation frames asked for in 2 s with nothing to draw`);
  // A pad is read through navigator.getGamepads() at every frame while it is there: the frames go on.
  await setPads(page, [fakePad()]);
  await waitUntil(page, () => window.__frames > 60, undefined, 'the pad to be read frame after frame');
  // Gone, it is sent neutral and no longer read.
  await setPads(page, []);
  await waitUntil(page, () => document.querySelector('#joystick-slots li[data-slot="0"]').dataset.device === 'none', undefined,
    'the slot to be empty');
  const after = await framesWithin(page, 2000);
  assert.ok(after <= 8, `${after} animation frames asked for in 2 s once the pad had gone`);
  await page.close();
});
