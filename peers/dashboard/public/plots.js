// Live plots of double entries over the last minute, drawn by uPlot (its own minified build, served
// from vendor/ with the page, defines window.uPlot). Each plotted entry has its own chart, since
// entries rarely share a scale; each axis says its unit, and is as wide as its longest label.

import { PLOT_WINDOW, Series } from './series.js';
import { HEALTH, PANEL, ROBOT, formatValue } from './table.js';
import { PRACTICE } from './practice.js';
import { setData, setText } from './dom.js';

export const MAX_PLOTS = 6;
const HEIGHT = 170;

// What the entries we know measure: the axis's label and unit, and the factor from the entry's value
// to the unit shown (times in ms are shown in s). Any other double is a "value" without a unit.
const MEASURES = new Map([
  [ROBOT.matchTime, { label: 'match time', unit: 's', scale: 1 / 1000 }],
  [PANEL.rate, { label: 'loop rate', unit: 'Hz', scale: 1 }],
  [PANEL.station, { label: 'station', unit: '', scale: 1 }],
  [PRACTICE.remaining, { label: 'time left', unit: 's', scale: 1 / 1000 }],
  [HEALTH.joysticks, { label: 'joysticks', unit: '', scale: 1 }],
  ...Object.values(PRACTICE.lengths).map((name) => [name, { label: 'length', unit: 's', scale: 1 }]),
]);

export function measureOf(name) {
  return MEASURES.get(name) ?? { label: 'value', unit: '', scale: 1 };
}

// A value as the plot shows it: in the axis's unit.
export function formatMeasured(value, measure) {
  if (!Number.isFinite(value)) return formatValue('double', value);
  const shown = value * measure.scale;
  const text = Number.isInteger(shown) ? String(shown) : String(Number(shown.toPrecision(6)));
  return measure.unit ? `${text} ${measure.unit}` : text;
}

// uPlot asks the value axis how wide it must be for its tick labels: measured in the axis's own font,
// so that "175,000" is not cut to ".75,000".
function axisSize(self, values, axisIdx, cycleNum) {
  const axis = self.axes[axisIdx];
  // uPlot asks again while it settles the layout; the first answer holds.
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap + (axis.labelSize ?? 0);
  const longest = (values ?? []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest !== '') {
    self.ctx.font = axis.font?.[0] ?? '12px sans-serif';
    size += self.ctx.measureText(longest).width / (self.pxRatio ?? 1);
  }
  return Math.ceil(size) + 4;
}

function colours(doc) {
  const style = doc.defaultView.getComputedStyle(doc.documentElement);
  const v = (name) => style.getPropertyValue(name).trim();
  return { ink: v('--muted'), grid: v('--line'), line: v('--accent') };
}

export function createPlots(doc, { clock }) {
  const section = doc.getElementById('plots');
  const list = doc.getElementById('plot-list');
  // name -> {series, el, value, chart}
  const plots = new Map();
  let connected = false;
  let table = null;
  let onToggle = () => {};
  // Charts have a fixed size in pixels: each follows the width of its place in the page.
  const resized = new doc.defaultView.ResizeObserver((changes) => {
    for (const { target } of changes) {
      const plot = [...plots.values()].find((p) => p.body === target);
      if (plot?.chart && Math.abs(plot.chart.width - target.clientWidth) > 1) {
        plot.chart.setSize({ width: Math.max(200, target.clientWidth), height: HEIGHT });
      }
    }
  });

  function chartOptions(plot, width) {
    const c = colours(doc);
    const axis = { stroke: c.ink, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 }, labelSize: 18 };
    const { label, unit } = plot.measure;
    return {
      width,
      height: HEIGHT,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: false, range: [-PLOT_WINDOW / 1000, 0] } },
      axes: [
        { ...axis, label: 'time (s), now at 0' },
        { ...axis, label: unit ? `${label} (${unit})` : label, size: axisSize },
      ],
      series: [{}, { label: plot.name, stroke: c.line, width: 2, points: { show: false } }],
    };
  }

  // uPlot's columns, in the axis's unit.
  function chartData(plot) {
    const [xs, ys] = plot.series.data(clock.now(), connected);
    const { scale } = plot.measure;
    return [xs, scale === 1 ? ys : ys.map((y) => (y === null ? null : y * scale))];
  }

  function makeChart(plot) {
    plot.chart?.destroy();
    const width = Math.max(200, plot.body.clientWidth);
    plot.chart = new doc.defaultView.uPlot(chartOptions(plot, width), chartData(plot), plot.body);
  }

  function add(name) {
    const plot = { name, series: new Series(), measure: measureOf(name) };
    plot.el = doc.createElement('figure');
    plot.el.className = 'plot';
    plot.el.dataset.name = name;
    const head = doc.createElement('figcaption');
    const title = doc.createElement('span');
    title.className = 'plot-name';
    title.textContent = name;
    plot.value = doc.createElement('span');
    plot.value.className = 'plot-value';
    const close = doc.createElement('button');
    close.type = 'button';
    close.className = 'small';
    close.textContent = '×';
    close.setAttribute('aria-label', `Stop plotting ${name}`);
    close.addEventListener('click', () => toggle(name));
    head.append(title, plot.value, close);
    plot.body = doc.createElement('div');
    plot.body.className = 'plot-body';
    plot.el.append(head, plot.body);
    list.append(plot.el);
    section.hidden = false;
    plots.set(name, plot);
    record(name);
    makeChart(plot);
    resized.observe(plot.body);
  }

  function record(name) {
    const plot = plots.get(name);
    if (!plot || !table || !connected) return;
    const entry = table.entries.get(name);
    if (entry?.type === 'double') plot.series.push(clock.now(), entry.value);
  }

  function toggle(name) {
    const plot = plots.get(name);
    if (plot) {
      resized.unobserve(plot.body);
      plot.chart.destroy();
      plot.el.remove();
      plots.delete(name);
      section.hidden = plots.size === 0;
    } else if (plots.size < MAX_PLOTS) {
      add(name);
    }
    onToggle();
  }

  // A chart shows the last minute up to now, so its line moves left as time passes, and it is drawn
  // again at each call; but not once it shows nothing that moves: no new point since it was last
  // drawn, and the one point it holds from before the minute (a value that has not changed since) is
  // a flat line from edge to edge.
  function still(plot, now) {
    const { series } = plot;
    return plot.drawn === series.pushes && plot.drawnConnected === connected
      && series.length <= 1 && (series.length === 0 || series.times[0] <= now - PLOT_WINDOW);
  }

  function draw() {
    const now = clock.now();
    for (const plot of plots.values()) {
      if (still(plot, now)) continue;
      plot.chart.setData(chartData(plot), true);
      plot.drawn = plot.series.pushes;
      plot.drawnConnected = connected;
      setData(plot.el, 'points', String(plot.series.length));
      setData(plot.el, 'last', String(plot.series.values.at(-1) ?? ''));
      const entry = connected ? table?.entries.get(plot.name) : undefined;
      setText(plot.value, entry?.type === 'double' ? formatMeasured(entry.value, plot.measure) : 'unknown');
    }
  }
  // And the colour scheme.
  doc.defaultView.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    for (const plot of plots.values()) makeChart(plot);
  });

  return {
    has: (name) => plots.has(name),
    full: () => plots.size >= MAX_PLOTS,
    get open() { return plots.size > 0; },
    toggle,
    // Draws the charts (the page calls it a few times a second while any is open): each is drawn
    // anew unless what it shows has not moved.
    draw,
    set onToggle(fn) { onToggle = fn; },
    // After every message and state change: new values of plotted entries become points.
    update(model) {
      table = model.table;
      connected = model.state === 'connected';
      for (const name of model.changed) record(name);
    },
  };
}
