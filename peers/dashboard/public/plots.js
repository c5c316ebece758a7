// Live plots of double entries over the last minute, drawn by uPlot (served from vendor/ with the
// page). Each plotted entry has its own chart, since entries rarely share a scale.

import uPlot from './vendor/uplot/uPlot.esm.js';
import { PLOT_WINDOW, Series } from './series.js';
import { formatValue } from './table.js';

export const MAX_PLOTS = 6;
const HEIGHT = 170;
// Redraws per second: enough to look live, little enough for a loaded machine.
const REDRAW_EVERY = 250;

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

  function chartOptions(name, width) {
    const c = colours(doc);
    const axis = { stroke: c.ink, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } };
    return {
      width,
      height: HEIGHT,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: false, range: [-PLOT_WINDOW / 1000, 0] } },
      axes: [{ ...axis, values: (u, ticks) => ticks.map((t) => `${t} s`) }, { ...axis, size: 60 }],
      series: [{}, { label: name, stroke: c.line, width: 2, points: { show: false } }],
    };
  }

  function makeChart(plot) {
    plot.chart?.destroy();
    const width = Math.max(200, plot.body.clientWidth);
    plot.chart = new uPlot(chartOptions(plot.name, width), plot.series.data(clock.now(), connected), plot.body);
  }

  function add(name) {
    const plot = { name, series: new Series() };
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

  function draw() {
    const now = clock.now();
    for (const plot of plots.values()) {
      plot.chart.setData(plot.series.data(now, connected), true);
      plot.el.dataset.points = String(plot.series.length);
      const entry = connected ? table?.entries.get(plot.name) : undefined;
      plot.value.textContent = entry ? formatValue(entry.type, entry.value) : 'unknown';
    }
  }

  doc.defaultView.setInterval(draw, REDRAW_EVERY);
  // And the colour scheme.
  doc.defaultView.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    for (const plot of plots.values()) makeChart(plot);
  });

  return {
    has: (name) => plots.has(name),
    full: () => plots.size >= MAX_PLOTS,
    toggle,
    set onToggle(fn) { onToggle = fn; },
    // After every message and state change: new values of plotted entries become points.
    update(model) {
      table = model.table;
      connected = model.state === 'connected';
      for (const name of model.changed) record(name);
    },
  };
}
