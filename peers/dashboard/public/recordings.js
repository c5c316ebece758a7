// The recordings' API as the Sessions view asks it (docs/recording.md), and what the view makes of its
// answers: the requests, the times and writers as shown, the bands of the timeline and the chart's
// columns. Pure.

export const API = '/api/sessions';

export function sessionUrl(id, what = '') {
  return `${API}/${encodeURIComponent(id)}${what ? `/${what}` : ''}`;
}

export function seriesUrl(id, name) {
  return `${sessionUrl(id, 'series')}?name=${encodeURIComponent(name)}`;
}

// The table at `ms` since the session began, in whole milliseconds (rounded up, so that a moment holds
// what happened within its millisecond: a robot's line shows the write it tells of), never below 0.
export function tableUrl(id, ms) {
  return `${sessionUrl(id, 'table')}?at=${Math.max(0, Math.ceil(Number.isFinite(ms) ? ms : 0))}`;
}

const two = (n) => String(n).padStart(2, '0');

// "0:05", "12:03", "1:02:03" (hours only when there are some).
export function formatDuration(ms) {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// "2025-05-01 10:15:02", in the browser's time zone.
export function formatStart(epochMs) {
  const d = new Date(epochMs);
  if (Number.isNaN(d.getTime())) return '—';
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// "12.345 s" since the session began.
export function formatMoment(ms) {
  return `${((Number.isFinite(ms) ? ms : 0) / 1000).toFixed(3)} s`;
}

const STATES = Object.freeze({
  recording: 'recording now', ended: 'ended', cut: 'cut off (killed or crashed)', unreadable: 'unreadable',
});

export function describeState(state) {
  return STATES[state] ?? String(state ?? 'unknown');
}

// Who made a write: "peer 3 (console, 127.0.0.1:50312)", "extension libdsqx.so", "host console loss".
export function describeWriter(writer) {
  if (!writer || typeof writer !== 'object') return 'unknown';
  if (writer.kind === 'peer') {
    const about = [writer.role, writer.address].filter(Boolean).join(', ');
    return `peer ${writer.peer ?? '?'}${about ? ` (${about})` : ''}`;
  }
  return [writer.kind, writer.name].filter(Boolean).join(' ');
}

// The timeline's bands as stretches: each band lasts until the next one starts, the last until the end
// of the session.
export function bandStretches(bands, endMs) {
  const list = Array.isArray(bands) ? bands : [];
  return list.map((band, i) => ({
    from: band.t,
    to: Math.max(band.t, i + 1 < list.length ? list[i + 1].t : endMs),
    mode: band.mode,
    enabled: Boolean(band.enabled),
    estop: Boolean(band.estop),
  }));
}

// The entries of a session that a chart can draw, by name.
export function plottableEntries(entries) {
  return (Array.isArray(entries) ? entries : [])
    .filter((e) => e && (e.type === 'double' || e.type === 'boolean'))
    .map((e) => e.name)
    .sort();
}

// uPlot's columns for the timeline: seconds since the session began, the match time in seconds and the
// picked entry's values, on the union of both series' moments (null where a series has no point then).
// Points are [ms, value]; both lists are in time order.
export function chartColumns(matchTime, picked = []) {
  const a = Array.isArray(matchTime) ? matchTime : [];
  const b = Array.isArray(picked) ? picked : [];
  const xs = [];
  const match = [];
  const values = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    const ta = i < a.length ? a[i][0] : Infinity;
    const tb = j < b.length ? b[j][0] : Infinity;
    const t = Math.min(ta, tb);
    xs.push(t / 1000);
    const m = ta === t ? a[i++][1] : null;
    match.push(typeof m === 'number' ? m / 1000 : null);
    const v = tb === t ? b[j++][1] : null;
    values.push(typeof v === 'number' ? v : null);
  }
  return [xs, match, values];
}
