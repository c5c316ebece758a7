// The dashboard's main-thread CPU while the robot runs: how busy Chromium's main thread of the page is,
// as a fraction of wall time, from Chromium's own metrics (the DevTools protocol's
// Performance.getMetrics: TaskDuration, and the script, layout and style parts of it), over a window.
//
//   node bench/page_cpu.mjs --orvex-sim build-rel/bin/orvex-sim --plugin build-rel/lib/libdsqx.so \
//       [--public peers/dashboard/public] [--other-public OLD/peers/dashboard/public] [--window 60] [--repetitions 1]
//       [--round-trips 20] [--trace DIR]
//
// Cases, each on a fresh page of its own orvex-sim, one after the other: the robot disabled with nothing
// opened; the robot enabled (at 50 Hz) with nothing opened; enabled with the entry browser and two plots
// (the match time and the loop rate) opened. With --other-public, every case runs for that page too
// (another commit's peers/dashboard/public), so that before and after are measured in one run. Needs the
// dashboard's packages (npm ci in peers/dashboard) and Debian's chromium, as the browser tests do.
// Then the console's own writes, for each page in turn: --round-trips clicks each of Enable and Disable,
// each timed in the page from the click to the banner's new text (the write through orvex-sim, its
// update back, the page's draw), p50 and p90.
//
// With --trace DIR, each case records a DevTools trace over the window in place of the metrics (tracing
// costs the page time of its own, so the two are not taken together): DIR/<page>-<case>.json, which
// DevTools' Performance panel opens, and the main thread's time by event (self time), which says where
// a frame's time goes.
import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { mkdirSync } from 'node:fs';
import { formatProfile, mainThreadProfile, recordTrace, saveTrace } from './page_trace.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TARGETS = { 'enabled, nothing opened': 0.02, 'enabled, entries and two plots': 0.06 };

const usage = 'usage: node bench/page_cpu.mjs --orvex-sim PATH --plugin PATH [--public DIR] [--other-public DIR] ' +
  '[--window SECONDS] [--repetitions N] [--round-trips N] [--trace DIR]';
let args;
try {
  ({ values: args } = parseArgs({
    options: {
      'orvex-sim': { type: 'string' }, plugin: { type: 'string' }, public: { type: 'string' },
      'other-public': { type: 'string' }, window: { type: 'string', default: '60' },
      repetitions: { type: 'string', default: '1' }, 'round-trips': { type: 'string', default: '20' },
      trace: { type: 'string' }, help: { type: 'boolean' },
    },
  }));
} catch (e) {
  console.error(`page_cpu: ${e.message}\n${usage}`);
  process.exit(2);
}
if (args.help) {
  console.log(usage);
  process.exit(0);
}
const windowS = Number(args.window);
const repetitions = Number(args.repetitions);
const roundTripCount = Number(args['round-trips']);
if (!args['orvex-sim'] || !args.plugin || !(windowS > 0) || !(repetitions >= 1) || !(roundTripCount >= 0)) {
  console.error(`page_cpu: --orvex-sim and --plugin are needed, --window and --repetitions must be above 0, --round-trips at least 0\n${usage}`);
  process.exit(2);
}
process.env.ORVEX_SIM = path.resolve(args['orvex-sim']);
process.env.DSQX_PLUGIN = path.resolve(args.plugin);
// The joystick extension the page's tests load beside the plug-in, built next to it.
process.env.DSQX_JOYSTICKS ??= path.join(path.dirname(process.env.DSQX_PLUGIN), 'libdsqx_joysticks.so');
const { launchBrowser, startSim, openDashboard, waitText, waitUntil } = await import('../peers/dashboard/test/harness.js');

const pages = [['this page', path.resolve(args.public ?? path.join(ROOT, 'peers/dashboard/public'))]];
if (args['other-public']) pages.push(['other page', path.resolve(args['other-public'])]);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map(({ name, value }) => [name, value]));
}

async function openPlots(page) {
  await page.locator('#raw summary').click();
  for (const name of ['/sim/robot/match_time', '/sim/DS_CONTROL/timing_hz']) {
    await page.locator(`#raw-rows tr[data-name="${name}"] .plot-toggle`).click();
  }
  await waitUntil(page, () => document.querySelectorAll('#plot-list figure canvas').length === 2, undefined, 'two charts');
}

const cases = [
  ['disabled, nothing opened', false, false],
  ['enabled, nothing opened', true, false],
  ['enabled, entries and two plots', true, true],
];

async function measure(browser, publicDir, enabled, plots, traceFile) {
  const sim = await startSim(0, [], { dashboard: publicDir });
  try {
    // The tests' spy on the socket would parse every message once more: not the page's own cost.
    const page = await openDashboard(browser, sim.url, undefined, { spy: false });
    if (enabled) {
      await page.locator('#enable').click();
      await waitText(page, '#robot-status', 'ENABLED');
    }
    if (plots) await openPlots(page);
    await sleep(3000);
    const cdp = await page.context().newCDPSession(page);
    if (traceFile) {
      const events = await recordTrace(cdp, windowS);
      await page.close();
      saveTrace(traceFile, events);
      return { profile: mainThreadProfile(events) };
    }
    await cdp.send('Performance.enable');
    const before = await metrics(cdp);
    await sleep(windowS * 1000);
    const after = await metrics(cdp);
    await page.close();
    // Durations are in seconds, as Timestamp is: each difference over the wall time is a fraction, and
    // each count over it a rate.
    const perWall = (name) => (after[name] - before[name]) / (after.Timestamp - before.Timestamp);
    return {
      busy: perWall('TaskDuration'), script: perWall('ScriptDuration'), layout: perWall('LayoutDuration'),
      style: perWall('RecalcStyleDuration'), layouts: perWall('LayoutCount'), styles: perWall('RecalcStyleCount'),
    };
  } finally {
    await sim.stop();
  }
}

// The console's own write and its answer shown: from a click on Enable (or Disable) to the banner's new
// text, through orvex-sim and back and the page's draw, `n` of each on a fresh page of its own
// orvex-sim, a pause of 50 ms between. Milliseconds.
async function roundTrips(browser, publicDir, n) {
  const sim = await startSim(0, [], { dashboard: publicDir });
  try {
    const page = await openDashboard(browser, sim.url, undefined, { spy: false });
    const times = await page.evaluate(async (count) => {
      const status = document.getElementById('robot-status');
      const press = (id, want) => new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (status.textContent !== want) return;
          observer.disconnect();
          resolve(performance.now() - start);
        });
        observer.observe(status, { childList: true, characterData: true, subtree: true });
        const start = performance.now();
        document.getElementById(id).click();
      });
      const out = [];
      for (let i = 0; i < count; i += 1) {
        out.push(await press('enable', 'ENABLED'));
        await new Promise((resolve) => setTimeout(resolve, 50));
        out.push(await press('disable', 'DISABLED'));
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return out;
    }, n);
    await page.close();
    return times;
  } finally {
    await sim.stop();
  }
}

const loadavg = () => os.loadavg()[0].toFixed(2);
const browser = await launchBrowser();
const results = new Map();  // "page: case" -> [result per repetition]
console.log(`load average at the start: ${loadavg()}`);
if (args.trace) mkdirSync(args.trace, { recursive: true });
const fileName = (key) => path.join(args.trace, `${key.replace(/[^a-z0-9]+/gi, '-')}.json`);
try {
  for (let rep = 0; rep < repetitions; rep += 1) {
    for (const [what, enabled, plots] of cases) {
      for (const [label, dir] of pages) {
        const key = `${label}: ${what}`;
        if (args.trace) {
          const { profile } = await measure(browser, dir, enabled, plots, fileName(`${key} ${rep}`));
          console.log(`${key} (load ${loadavg()}), the main thread's self time by event:\n${formatProfile(profile)}`);
          continue;
        }
        const result = await measure(browser, dir, enabled, plots);
        if (!results.has(key)) results.set(key, []);
        results.get(key).push(result);
        console.log(`${key}: main thread busy ${(result.busy * 100).toFixed(2)}% (load ${loadavg()})`);
      }
    }
  }
  // In turn, half of each page's round trips at a time.
  for (let half = 0; !args.trace && roundTripCount > 0 && half < 2; half += 1) {
    for (const [label, dir] of pages) {
      const n = half === 0 ? Math.ceil(roundTripCount / 2) : Math.floor(roundTripCount / 2);
      if (n === 0) continue;
      if (!results.has(`${label}: round trips`)) results.set(`${label}: round trips`, []);
      results.get(`${label}: round trips`).push(...await roundTrips(browser, dir, n));
    }
  }
} finally {
  await browser.close();
}

if (args.trace) {
  console.log(`traces in ${args.trace}; load average at the end: ${loadavg()}`);
  process.exit(0);
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const pct = (x) => `${(x * 100).toFixed(2)}%`;
console.log(`\n${repetitions} window(s) of ${windowS} s per case; fractions of wall time, median [range]:`);
const quantile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
for (const [key, list] of results) {
  if (key.endsWith('round trips')) {
    console.log(`${key.padEnd(44)} ${list.length} clicks to the banner's new text: p50 ${quantile(list, 0.5).toFixed(1)} ms, `
      + `p90 ${quantile(list, 0.9).toFixed(1)} ms`);
    continue;
  }
  const busy = list.map((r) => r.busy);
  const m = (f) => median(list.map(f));
  console.log(`${key.padEnd(44)} busy ${pct(median(busy))} [${pct(Math.min(...busy))}-${pct(Math.max(...busy))}]` +
    `  script ${pct(m((r) => r.script))} layout ${pct(m((r) => r.layout))} style ${pct(m((r) => r.style))}` +
    `  layouts/s ${m((r) => r.layouts).toFixed(1)} style recalcs/s ${m((r) => r.styles).toFixed(1)}`);
}
for (const [what, target] of Object.entries(TARGETS)) {
  const busy = median(results.get(`this page: ${what}`).map((r) => r.busy));
  console.log(`target at most ${pct(target)}, ${what}: ${busy <= target ? 'met' : 'NOT met'} (${pct(busy)})`);
}
console.log(`load average at the end: ${loadavg()}`);
