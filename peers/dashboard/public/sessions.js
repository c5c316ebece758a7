// The Sessions view: the sessions orvex-sim has recorded, and for one of them a timeline drawn by uPlot
// (bands for enabled, mode and e-stop, the match time, an entry the user picks, the robot's messages as
// marks) and the table as it was at the moment pointed at, with who changed what. It only reads the
// recordings' API over HTTP (docs/recording.md) and shares nothing with the live console's connection,
// so the console keeps working while a recording is viewed. uPlot is the page's (window.uPlot, from
// vendor/).

import {
  API, bandStretches, chartColumns, describeState, describeWriter, formatDuration, formatMoment, formatStart,
  plottableEntries, seriesUrl, sessionUrl, tableUrl,
} from './recordings.js';
import { formatValue } from './table.js';

const HEIGHT = 240;
// Pointing moves the moment shown; a request goes once the pointer rests this long.
const SETTLE = 120;

function colours(doc) {
  const style = doc.defaultView.getComputedStyle(doc.documentElement);
  const v = (name) => style.getPropertyValue(name).trim();
  return {
    ink: v('--ink'), muted: v('--muted'), grid: v('--line'), line: v('--accent'), go: v('--go'),
    stop: v('--stop'), warn: v('--warn'), idle: v('--idle'), pick: v('--red'),
  };
}

const MODE_COLOUR = { teleop: 'line', auto: 'warn', test: 'idle' };

const count = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

async function getJson(win, url) {
  const response = await win.fetch(url, { headers: { Accept: 'application/json' } });
  let body = null;
  try {
    body = await response.json();
  } catch {
    throw new Error(`orvex-sim answered ${response.status} without JSON`);
  }
  if (!response.ok) throw new Error(body?.error ?? `orvex-sim answered ${response.status}`);
  return body;
}

export function createSessionsView(doc) {
  const win = doc.defaultView;
  const el = (id) => doc.getElementById(id);
  const els = {
    details: el('sessions'), refresh: el('sessions-refresh'), note: el('sessions-note'), rows: el('session-rows'),
    timeline: el('timeline'), title: el('timeline-title'), summary: el('timeline-summary'), pick: el('timeline-entry'),
    csv: el('timeline-csv'), chart: el('timeline-chart'), marks: el('timeline-log'), at: el('moment-at'),
    momentTitle: el('moment-title'), robot: el('moment-robot'), momentRows: el('moment-rows'), recent: el('moment-recent'),
    momentNote: el('moment-note'),
  };
  // The session shown: {id, timeline, picked: {name, points} or null}.
  let shown = null;
  let chart = null;
  let momentAsked = 0;  // the number of the last table request: only its answer is shown
  let settle = null;

  function say(text) { els.note.textContent = text; }

  async function list() {
    say('Loading…');
    try {
      const answer = await getJson(win, API);
      render(answer);
      say(answer.sessions.length ? `${answer.sessions.length} in ${answer.folder}` : `None yet in ${answer.folder}.`);
    } catch (e) {
      say(`The sessions cannot be listed: ${e.message}`);
    }
  }

  function cell(row, text) {
    const td = doc.createElement('td');
    td.textContent = text;
    row.append(td);
    return td;
  }

  function render({ sessions, current }) {
    els.rows.replaceChildren(...sessions.map((s) => {
      const row = doc.createElement('tr');
      row.dataset.id = s.id;
      row.dataset.state = s.state;
      if (s.id === current) row.dataset.current = 'true';
      if (s.state === 'unreadable') {
        cell(row, s.id);
        cell(row, s.error ?? 'unreadable').colSpan = 6;
        return row;
      }
      cell(row, formatStart(s.startedAt));
      cell(row, formatDuration(s.durationMs));
      cell(row, String(s.enables));
      cell(row, String(s.estops));
      cell(row, String(s.consoleLosses));
      cell(row, s.id === current ? 'this run' : describeState(s.state)).title =
        s.gaps ? `${s.lostEvents} events lost in ${s.gaps} gaps` : '';
      const actions = cell(row, '');
      const show = doc.createElement('button');
      show.type = 'button';
      show.className = 'small';
      show.textContent = 'Timeline';
      show.addEventListener('click', () => open(s.id));
      const csv = doc.createElement('a');
      csv.href = sessionUrl(s.id, 'csv');
      csv.textContent = 'CSV';
      csv.setAttribute('download', '');
      actions.append(show, ' ', csv);
      return row;
    }));
  }

  async function open(id) {
    els.timeline.hidden = false;
    els.title.textContent = `Session ${id}`;
    els.summary.textContent = 'Loading…';
    try {
      const [timeline, detail] = await Promise.all([getJson(win, sessionUrl(id, 'timeline')), getJson(win, sessionUrl(id))]);
      shown = { id, timeline, picked: null };
      const s = timeline.session;
      els.summary.textContent = `Started ${formatStart(s.startedAt)}, ${formatDuration(s.durationMs)} long, ${describeState(s.state)}; `
        + `enabled ${count(s.enables, 'time')}, ${count(s.estops, 'e-stop')}, ${count(s.consoleLosses, 'console loss', 'console losses')}`
        + (s.lostEvents ? `; ${count(s.lostEvents, 'event')} could not be recorded` : '')
        + (timeline.truncated ? '; too long to show whole: download the CSV for all of it' : '') + '.';
      els.csv.href = sessionUrl(id, 'csv');
      els.pick.replaceChildren(new win.Option('none', ''), ...plottableEntries(detail.entries).map((n) => new win.Option(n, n)));
      els.at.max = String(Math.max(0, Math.round(s.durationMs)));
      els.at.value = '0';
      marks();
      draw();
      showMoment(0);
    } catch (e) {
      shown = null;
      els.summary.textContent = `The session cannot be shown: ${e.message}`;
    }
  }

  // The robot's messages, each a button that shows its moment.
  function marks() {
    els.marks.replaceChildren(...shown.timeline.log.map((line) => {
      const li = doc.createElement('li');
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'mark';
      const time = doc.createElement('time');
      time.textContent = formatMoment(line.t);
      const text = doc.createElement('span');
      text.textContent = line.text;
      button.append(time, ' ', text);
      button.addEventListener('click', () => {
        els.at.value = String(Math.ceil(line.t));
        showMoment(line.t);
      });
      li.append(button);
      return li;
    }));
  }

  // Bands behind the grid: enabled green, e-stop red, gaps grey, and the mode as a lane along the top.
  function paintBands(u) {
    const c = colours(doc);
    const { ctx } = u;
    const { left, top, width, height } = u.bbox;
    const x = (ms) => u.valToPos(ms / 1000, 'x', true);
    const lane = Math.round(6 * win.devicePixelRatio);
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    for (const b of bandStretches(shown.timeline.bands, shown.timeline.session.durationMs)) {
      const from = x(b.from);
      const w = Math.max(1, x(b.to) - from);
      if (b.enabled || b.estop) {
        ctx.globalAlpha = b.estop ? 0.28 : 0.16;
        ctx.fillStyle = b.estop ? c.stop : c.go;
        ctx.fillRect(from, top, w, height);
      }
      ctx.globalAlpha = 0.9;
      ctx.fillStyle = c[MODE_COLOUR[b.mode] ?? 'idle'];
      ctx.fillRect(from, top, w, lane);
    }
    ctx.globalAlpha = 0.3;
    ctx.fillStyle = c.muted;
    for (const g of shown.timeline.gaps) ctx.fillRect(x(g.from), top, Math.max(1, x(g.to) - x(g.from)), height);
    ctx.restore();
  }

  // The robot's messages as ticks along the bottom.
  function paintMarks(u) {
    const c = colours(doc);
    const { ctx } = u;
    const { top, height } = u.bbox;
    const tick = Math.round(10 * win.devicePixelRatio);
    ctx.save();
    ctx.strokeStyle = c.ink;
    ctx.lineWidth = Math.max(1, win.devicePixelRatio);
    ctx.beginPath();
    for (const line of shown.timeline.log) {
      const at = u.valToPos(line.t / 1000, 'x', true);
      ctx.moveTo(at, top + height);
      ctx.lineTo(at, top + height - tick);
    }
    ctx.stroke();
    ctx.restore();
  }

  function draw() {
    chart?.destroy();
    chart = null;
    if (!shown) return;
    const c = colours(doc);
    const axis = { stroke: c.muted, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } };
    const end = Math.max(1, shown.timeline.session.durationMs) / 1000;
    const picked = shown.picked;
    const data = chartColumns(shown.timeline.matchTime, picked?.points ?? []);
    // uPlot needs at least the session's two ends on the x axis.
    if (data[0].length === 0) data.forEach((column, i) => column.push(i === 0 ? 0 : null));
    const options = {
      width: Math.max(280, els.chart.clientWidth),
      height: HEIGHT,
      legend: { show: false },
      cursor: { drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: false, range: [0, end] }, match: { auto: true }, picked: { auto: true } },
      axes: [
        { ...axis, values: (u, ticks) => ticks.map((t) => `${t} s`) },
        { ...axis, scale: 'match', size: 56, label: 'match time (s)' },
        { ...axis, scale: 'picked', side: 1, size: 56, grid: { show: false }, label: picked?.name ?? '' },
      ],
      series: [
        {},
        { label: 'match time', scale: 'match', stroke: c.line, width: 2, spanGaps: true, points: { show: false } },
        { label: picked?.name ?? 'entry', scale: 'picked', stroke: c.pick, width: 2, spanGaps: true, points: { show: false },
          paths: win.uPlot.paths.stepped({ align: 1 }), show: Boolean(picked) },
      ],
      hooks: {
        drawClear: [paintBands],
        draw: [paintMarks],
        setCursor: [(u) => {
          if (u.cursor.left == null || u.cursor.left < 0) return;
          const ms = u.posToVal(u.cursor.left, 'x') * 1000;
          win.clearTimeout(settle);
          settle = win.setTimeout(() => {
            els.at.value = String(Math.round(ms));
            showMoment(ms);
          }, SETTLE);
        }],
      },
    };
    chart = new win.uPlot(options, data, els.chart);
    els.chart.dataset.bands = String(shown.timeline.bands.length);
    els.chart.dataset.marks = String(shown.timeline.log.length);
    els.chart.dataset.points = String(picked?.points.length ?? 0);
  }

  async function pick(name) {
    if (!shown) return;
    const id = shown.id;
    try {
      const series = name ? await getJson(win, seriesUrl(id, name)) : null;
      if (shown?.id !== id) return;
      shown.picked = series;
      els.momentNote.textContent = '';
    } catch (e) {
      shown.picked = null;
      els.momentNote.textContent = `${name} cannot be plotted: ${e.message}`;
    }
    draw();
  }

  async function showMoment(ms) {
    if (!shown) return;
    const asked = ++momentAsked;
    const id = shown.id;
    try {
      const table = await getJson(win, tableUrl(id, ms));
      if (asked !== momentAsked) return;
      els.momentTitle.textContent = `The table at ${formatMoment(table.at)}`;
      const r = table.robot;
      els.robot.textContent = r
        ? `${r.estop ? 'EMERGENCY STOP' : r.enabled ? 'ENABLED' : 'DISABLED'}, ${r.mode}, ${r.station}, match time ${(r.matchTime / 1000).toFixed(1)} s`
        : 'The robot had not been seen yet.';
      els.momentRows.replaceChildren(...table.entries.map((e) => {
        const row = doc.createElement('tr');
        row.dataset.name = e.name;
        cell(row, e.name);
        cell(row, formatValue(e.type, e.value));
        cell(row, `${describeWriter(e.writer)} at ${formatMoment(e.t)}`);
        return row;
      }));
      els.recent.replaceChildren(...table.recent.map((e) => {
        const li = doc.createElement('li');
        li.textContent = `${formatMoment(e.t)} ${e.name} = ${formatValue(e.type, e.value)} by ${describeWriter(e.writer)}`;
        return li;
      }));
      els.momentNote.textContent = table.lostBefore ? `${table.lostBefore} events before this moment could not be recorded.` : '';
      els.timeline.dataset.at = String(table.at);
    } catch (e) {
      if (asked === momentAsked) els.momentNote.textContent = `The table at ${formatMoment(ms)} cannot be shown: ${e.message}`;
    }
  }

  els.details.addEventListener('toggle', () => { if (els.details.open) list(); });
  els.refresh.addEventListener('click', list);
  els.pick.addEventListener('change', () => pick(els.pick.value));
  els.at.addEventListener('input', () => showMoment(Number(els.at.value)));
  new win.ResizeObserver(() => {
    if (chart && Math.abs(chart.width - els.chart.clientWidth) > 1) chart.setSize({ width: Math.max(280, els.chart.clientWidth), height: HEIGHT });
  }).observe(els.chart);
  win.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', draw);

  return { list, open };
}
