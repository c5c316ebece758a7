// A DevTools trace of a page through its CDP session, and where the renderer's main thread spent it:
// page_cpu.mjs --trace uses these to say where a frame's time goes.
import { writeFileSync } from 'node:fs';

// The categories of DevTools' own Performance panel: tasks, script, style, layout, paint, the frames.
const CATEGORIES = [
  'toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame',
  'blink', 'cc', 'v8.execute', 'blink.user_timing', 'latencyInfo',
];

// Records `seconds` of trace; resolves with the trace's events.
export async function recordTrace(cdp, seconds) {
  const events = [];
  const collect = ({ value }) => events.push(...value);
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: CATEGORIES } });
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  return events;
}

export function saveTrace(file, events) {
  writeFileSync(file, JSON.stringify({ traceEvents: events }));
}

// The renderer main thread's events as complete spans {name, ts, dur} (microseconds), from the 'X'
// events and the 'B'/'E' pairs of the busiest thread named CrRendererMain (the page's, since each
// case has a renderer of its own).
function mainThreadSpans(events) {
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    .map((e) => `${e.pid}:${e.tid}`));
  const byThread = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key)) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let best = [];
  let bestBusy = -1;
  for (const list of byThread.values()) {
    const busy = list.filter((e) => e.ph === 'X' && e.name === 'RunTask').reduce((s, e) => s + (e.dur ?? 0), 0);
    if (busy > bestBusy) [best, bestBusy] = [list, busy];
  }
  const spans = [];
  const open = new Map();  // name -> stack of begin timestamps
  for (const e of best.sort((a, b) => a.ts - b.ts)) {
    if (e.ph === 'X' && e.dur !== undefined) spans.push({ name: e.name, ts: e.ts, dur: e.dur });
    else if (e.ph === 'B') (open.get(e.name) ?? open.set(e.name, []).get(e.name)).push(e.ts);
    else if (e.ph === 'E' && open.get(e.name)?.length) {
      const ts = open.get(e.name).pop();
      spans.push({ name: e.name, ts, dur: e.ts - ts });
    }
  }
  return spans;
}

// Time by event name on the page's main thread, self time (a span's own time without the spans
// nested in it), over the trace's length: [{name, self, count}] busiest first; and the tasks' total.
export function mainThreadProfile(events) {
  const spans = mainThreadSpans(events).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const count = new Map();
  const stack = [];
  for (const s of spans) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= s.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - Math.min(s.dur, parent.ts + parent.dur - s.ts));
    self.set(s.name, (self.get(s.name) ?? 0) + s.dur);
    count.set(s.name, (count.get(s.name) ?? 0) + 1);
    stack.push(s);
  }
  const ts = spans.map((s) => s.ts);
  const length = ts.length ? Math.max(...spans.map((s) => s.ts + s.dur)) - Math.min(...ts) : 0;
  // Tasks nested in a task (a nested run loop) count once, in the outer one.
  const top = [];
  for (const t of spans) {
    if (t.name === 'RunTask' && !(top.length && top.at(-1).ts + top.at(-1).dur > t.ts)) top.push(t);
  }
  return {
    length,
    busy: top.reduce((sum, t) => sum + t.dur, 0),
    tasks: top.length,
    frames: count.get('Commit') ?? 0,
    names: [...self].map(([name, us]) => ({ name, self: us, count: count.get(name) })).sort((a, b) => b.self - a.self),
  };
}

// The profile in lines: each name's self time as a fraction of the trace, and per second.
export function formatProfile(profile, limit = 25) {
  const { length, busy, tasks, frames, names } = profile;
  const s = length / 1e6;
  const lines = [`  trace ${s.toFixed(1)} s: tasks busy ${(100 * busy / length).toFixed(2)}%, ${(tasks / s).toFixed(1)} tasks/s, `
    + `${(frames / s).toFixed(1)} commits/s`];
  for (const { name, self: us, count } of names.slice(0, limit)) {
    lines.push(`  ${name.padEnd(36)} ${(100 * us / length).toFixed(3).padStart(7)}%  ${(count / s).toFixed(1).padStart(7)}/s  `
      + `${(us / count).toFixed(0).padStart(6)} µs each`);
  }
  return lines.join('\n');
}
