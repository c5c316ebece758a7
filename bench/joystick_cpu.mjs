// The CPU that driving costs: orvex-sim (with the plug-in and the joystick extension) and the page (the
// whole Chromium, every process it started) while six gamepads move at every animation frame, against
// the same six pads at rest, with 10 peers connected: the page, a console, and 9 viewers that read
// everything. Phases of --seconds each alternate, rest then moving, --rounds times; each reports the
// CPU time over the wall time (1.0 is one core busy; threads' schedstat) and how many axes frames a viewer received a second.
// The pads are the browser tests' fake ones (navigator.getGamepads replaced), moved by a script in the
// page at each animation frame, as a real pad moved continuously by a driver would be read.
//
//   node --experimental-websocket bench/joystick_cpu.mjs [--seconds 10] [--rounds 3] [--no-record] [--public DIR]
//       [--trace DIR]
// --public serves another page (another commit's peers/dashboard/public, to compare two in turn);
// --trace records a DevTools trace of the page in one phase of each kind in place of the CPU figures, as
// page_cpu.mjs --trace does, and prints the page's main thread's time by event.
// with ORVEX_SIM, DSQX_PLUGIN and DSQX_JOYSTICKS set as for the dashboard's browser tests (a Release
// build: see docs/benchmarks.md). Run it under flock /work/bench.lock.

import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { formatProfile, mainThreadProfile, recordTrace, saveTrace } from './page_trace.mjs';

import {
  fakePad, launchFreezableBrowser, openDashboard, setPads, startSim, waitUntil,
} from '../peers/dashboard/test/harness.js';

const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' }, rounds: { type: 'string', default: '3' }, 'no-record': { type: 'boolean', default: false },
    public: { type: 'string' }, trace: { type: 'string' },
  },
});
const seconds = Number(values.seconds);
const rounds = Number(values.rounds);
if (!(seconds > 0) || !Number.isInteger(rounds) || rounds < 1) {
  console.error('usage: joystick_cpu.mjs [--seconds S] [--rounds N] (S > 0, N a whole number from 1)');
  process.exit(2);
}
if (typeof WebSocket !== 'function') {
  console.error('joystick_cpu.mjs: no WebSocket in this node; run it with node --experimental-websocket');
  process.exit(2);
}

const VIEWERS = 9;
const PADS = 6;
// CPU seconds a process has run: the sum of its threads' /proc/PID/task/TID/schedstat (nanoseconds;
// utime and stime come in ticks of 10 ms, too coarse for an idle orvex-sim), or 0 once it has gone. A
// thread that ends during a window takes its time with it.
function cpuOf(pid) {
  let ns = 0;
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // The thread ended meanwhile.
      }
    }
  } catch {
    return 0;
  }
  return ns / 1e9;
}

// A viewer: reads everything the server sends and counts the axes updates of the pads' slots.
function openViewer(port) {
  const viewer = { frames: 0, socket: new WebSocket(`ws://127.0.0.1:${port}/ws`) };
  viewer.socket.addEventListener('message', (ev) => {
    const msg = JSON.parse(ev.data);
    for (const m of msg.kind === 'batch' ? msg.messages : [msg]) {
      if (m.kind !== 'update') continue;
      for (const e of m.entries) if (/^\/sim\/joysticks\/\d\/axes$/.test(e.name)) viewer.frames += 1;
    }
  });
  viewer.open = new Promise((resolve, reject) => {
    viewer.socket.addEventListener('open', resolve, { once: true });
    viewer.socket.addEventListener('error', () => reject(new Error('a viewer could not connect')), { once: true });
  });
  return viewer;
}

// orvex-sim records its session by default (docs/recording.md); --no-record shows what that costs here.
const sim = await startSim(0, values['no-record'] ? ['--no-record'] : [],
  values.public ? { dashboard: path.resolve(values.public) } : {});
const chromium = await launchFreezableBrowser();
const viewers = [];
try {
  const page = await openDashboard(chromium.browser, sim.url, { width: 1000, height: 900 }, { spy: false });
  for (let i = 0; i < VIEWERS; i += 1) viewers.push(openViewer(sim.port));
  await Promise.all(viewers.map((v) => v.open));
  const pads = Array.from({ length: PADS }, (_, i) => fakePad({ id: `Bench pad ${i} (STANDARD GAMEPAD)`, index: i }));
  await setPads(page, pads);
  // Moves every axis of every pad at each animation frame while window.__moving holds.
  await page.evaluate(() => {
    window.__moving = false;
    const step = (t) => {
      if (window.__moving) {
        window.__pads = window.__pads.map((pad, i) => ({
          ...pad, timestamp: t, axes: pad.axes.map((_, k) => Math.round(Math.sin(t / 400 + i + k) * 1000) / 1000),
        }));
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  await waitUntil(page, (n) => document.querySelectorAll('#joystick-slots li[data-device="pad"]').length === n, PADS, 'six pads in their slots');

  const phase = async (moving) => {
    await page.evaluate((m) => { window.__moving = m; }, moving);
    await new Promise((resolve) => setTimeout(resolve, 1000));  // settle: the first frames, or the last ones
    const frames0 = viewers[0].frames;
    const sim0 = cpuOf(sim.pid);
    const pids = chromium.pids();
    const page0 = pids.reduce((sum, pid) => sum + cpuOf(pid), 0);
    const t0 = performance.now();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const wall = (performance.now() - t0) / 1000;
    const simCpu = (cpuOf(sim.pid) - sim0) / wall;
    const pageCpu = (pids.reduce((sum, pid) => sum + cpuOf(pid), 0) - page0) / wall;
    return { moving, simCpu, pageCpu, framesPerSecond: (viewers[0].frames - frames0) / wall };
  };
  const trace = async () => {
    mkdirSync(values.trace, { recursive: true });
    const cdp = await page.context().newCDPSession(page);
    for (const moving of [false, true]) {
      await page.evaluate((m) => { window.__moving = m; }, moving);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const events = await recordTrace(cdp, seconds);
      const what = moving ? 'moving' : 'rest';
      saveTrace(path.join(values.trace, `joysticks-${what}.json`), events);
      console.log(`six pads ${what}, the page's main thread's self time by event:\n${formatProfile(mainThreadProfile(events))}`);
    }
  };
  if (values.trace) {
    await trace();
  } else {
    const results = [];
    for (let r = 0; r < rounds; r += 1) {
      results.push(await phase(false));
      results.push(await phase(true));
    }
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const of = (moving, key) => median(results.filter((x) => x.moving === moving).map((x) => x[key]));
    for (const x of results) {
      console.log(`${x.moving ? 'moving' : 'rest  '}  orvex-sim ${x.simCpu.toFixed(3)}  page ${x.pageCpu.toFixed(3)}  `
        + `axes frames/s at a viewer ${x.framesPerSecond.toFixed(0)}`);
    }
    console.log(`median: rest orvex-sim ${of(false, 'simCpu').toFixed(3)} page ${of(false, 'pageCpu').toFixed(3)}; `
      + `moving orvex-sim ${of(true, 'simCpu').toFixed(3)} page ${of(true, 'pageCpu').toFixed(3)} `
      + `(${of(true, 'framesPerSecond').toFixed(0)} axes frames/s)`);
    const ratio = (key) => (of(false, key) > 0 ? `${(of(true, key) / of(false, key)).toFixed(2)}x` : 'n/a (nothing at rest)');
    console.log(`moving / rest: orvex-sim ${ratio('simCpu')}, page ${ratio('pageCpu')}`);
  }
} finally {
  for (const v of viewers) v.socket.close();
  await chromium.close();
  await sim.stop();
}
