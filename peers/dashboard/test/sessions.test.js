// The Sessions view: a session driven from the page and from qx shows in the list and as a timeline,
// pointing at a moment shows the table then and who changed what, it downloads as CSV, the live console
// keeps driving the robot meanwhile, and a session ended by SIGKILL is shown as cut.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  openDashboard, qx, screenshot, startSim, TIMEOUT, useSim, waitQx, waitText, waitUntil,
} from './harness.js';

let page;
const env = useSim(async () => {
  page = await openDashboard(env.browser, env.sim.url);
  await waitText(page, '#robot-status', 'DISABLED');
});

async function openSessions(p) {
  await p.locator('#sessions summary').click();
  await waitUntil(p, () => document.querySelectorAll('#session-rows tr').length > 0, undefined, 'the sessions listed');
}

async function showTimeline(p, row) {
  await row.locator('button', { hasText: 'Timeline' }).click();
  await waitUntil(p, () => document.querySelector('#timeline-chart canvas') && document.querySelector('#timeline')?.dataset.at !== undefined,
    undefined, 'the timeline and the table at its start');
}

test('a session driven from the page and from qx shows as a timeline, with the table at any moment and who changed it', async () => {
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await qx(env.sim.port, 'set', '/sim/DS_CONTROL/mode/estop?', 'true');
  await waitText(page, '#robot-status', 'EMERGENCY STOP');
  await page.locator('#clear-estop').click();
  await waitQx(env.sim.port, '/sim/robot/estop?', 'false');

  await openSessions(page);
  const row = page.locator('#session-rows tr[data-current="true"]');
  assert.equal(await row.count(), 1);
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(2, 6), ['1', '1', '0', 'this run']);

  await showTimeline(page, row);
  const chart = page.locator('#timeline-chart');
  // Disabled, enabled, e-stop, disabled again: a band each; and the robot's lines as marks.
  assert.ok(Number(await chart.getAttribute('data-bands')) >= 4);
  assert.ok(Number(await chart.getAttribute('data-marks')) >= 3);
  assert.ok(await page.locator('#timeline-log li').count() >= 3);

  // The robot's line about the e-stop: the table at its moment holds the e-stop and who raised it.
  await page.locator('#timeline-log button', { hasText: 'e-stop' }).first().click();
  await waitUntil(page, () => document.querySelector('#moment-rows tr[data-name="/sim/DS_CONTROL/mode/estop?"] td:nth-child(2)')?.textContent === 'true',
    undefined, 'the e-stop in the table at its moment');
  const estop = await page.locator('#moment-rows tr[data-name="/sim/DS_CONTROL/mode/estop?"] td').allTextContents();
  assert.match(estop[2], /^(peer \d+ \(127\.0\.0\.1:\d+\)|extension libdsqx\.so) at \d+\.\d{3} s$/);
  const recent = await page.locator('#moment-recent li').allTextContents();
  assert.ok(recent.some((line) => /\/sim\/DS_CONTROL\/mode\/estop\? = true by peer \d+ \(127\.0\.0\.1:\d+\)$/.test(line)), recent.join('\n'));
  const enabled = await page.locator('#moment-rows tr[data-name="/sim/DS_CONTROL/mode/enabled?"] td').allTextContents();
  assert.match(enabled[2], /^(peer \d+ \(console, 127\.0\.0\.1:\d+\)|extension libdsqx\.so) at /);
  assert.match(await page.locator('#moment-robot').textContent(), /^EMERGENCY STOP, teleop/);

  // Pointing at the chart halfway to the first enable shows the table as it was then: disabled.
  // The chart spans the session as long as it was when the timeline was asked for: the slider's range.
  const { bands } = await page.evaluate(async () => (await fetch(`/api/sessions/${document.querySelector('#session-rows tr[data-current="true"]').dataset.id}/timeline`)).json());
  const before = bands.find((b) => b.enabled).t / 2;
  const span = Number(await page.locator('#moment-at').getAttribute('max'));
  const box = await chart.locator('.u-over').boundingBox();
  await page.mouse.move(box.x + (box.width * before) / span, box.y + box.height / 2);
  await waitUntil(page, (t) => Math.abs(Number(document.querySelector('#timeline').dataset.at) - t) < 50, before, 'the table before the enable');
  assert.match(await page.locator('#moment-robot').textContent(), /^DISABLED, teleop/);

  // A number entry, picked, is drawn.
  await page.locator('#timeline-entry').selectOption('/sim/robot/match_time');
  await waitUntil(page, () => Number(document.querySelector('#timeline-chart').dataset.points) > 0, undefined, 'the picked entry\'s points');
  await screenshot(page, 'sessions');

  // The live console keeps driving the robot while the recording is shown.
  await page.locator('#enable').click();
  await waitText(page, '#robot-status', 'ENABLED');
  await page.locator('#disable').click();
  await waitText(page, '#robot-status', 'DISABLED');

  // The CSV, as the link downloads it.
  const csv = await page.evaluate(async () => {
    const response = await fetch(document.querySelector('#timeline-csv').href);
    return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
  });
  assert.equal(csv.status, 200);
  assert.match(csv.type, /^text\/csv/);
  assert.match(csv.text, /^seq,time_utc,t_ms,kind,name,type,value,writer,writer_name,peer,role,address,detail\r\n/);
  assert.match(csv.text, /,write,\/sim\/DS_CONTROL\/mode\/estop\?,boolean,true,peer,,\d+,,127\.0\.0\.1:\d+,/);
  assert.deepEqual(page.problems, []);
});

test('a session ended by SIGKILL is listed as cut and shows as a timeline in the next run', async () => {
  const state = mkdtempSync(path.join(os.tmpdir(), 'orvex-sim-state-'));
  try {
    const first = await startSim(0, [], { stateHome: state });
    await qx(first.port, 'set', '/sim/DS_CONTROL/mode/enabled?', 'true');
    await waitQx(first.port, '/sim/robot/enabled?', 'true');
    // Once the enable is on disk, as the API (which reads the file) says.
    for (const deadline = Date.now() + TIMEOUT; ;) {
      const { sessions } = await (await fetch(`${first.url}api/sessions`)).json();
      if (sessions[0]?.enables >= 1) break;
      assert.ok(Date.now() < deadline, `the enable was not recorded within ${TIMEOUT} ms`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const { signal } = await first.kill();
    assert.equal(signal, 'SIGKILL');

    const second = await startSim(0, [], { stateHome: state });
    const other = await openDashboard(env.browser, second.url);
    try {
      await openSessions(other);
      const cut = other.locator('#session-rows tr[data-state="cut"]');
      assert.equal(await cut.count(), 1);
      assert.equal((await cut.locator('td').allTextContents())[2], '1');
      await showTimeline(other, cut);
      assert.ok(Number(await other.locator('#timeline-chart').getAttribute('data-bands')) >= 2);
      assert.match(await other.locator('#timeline-summary').textContent(), /cut off/);
      assert.deepEqual(other.problems, []);
    } finally {
      await other.close();
      await second.stopCleanly();
    }
  } finally {
    rmSync(state, { recursive: true, force: true });
  }
});
