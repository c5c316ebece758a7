// The page's DOM: shows the settled table and turns the user's actions into writes.
// Every control shows what the server sent back, never what was clicked: after each action the view
// is redrawn from the table, and the plug-in's answer redraws it again when it arrives.

import { MODES, PANEL, formatMatchTime, formatValue, panelState, parseRate, robotState, robotStatus } from './table.js';
import { shortcut, swallowKeyup } from './keys.js';

const STATUS_TEXT = { estop: 'EMERGENCY STOP', enabled: 'ENABLED', disabled: 'DISABLED', unknown: 'NO DATA' };
const CONNECTION_TEXT = { connecting: 'Connecting…', connected: 'Connected', waiting: 'Disconnected' };
const MODE_TEXT = { teleop: 'Teleop', auto: 'Auto', test: 'Test' };

function yesNo(value) {
  if (value === true) return 'attached';
  if (value === false) return 'not attached';
  return '—';
}

// `send(name, value)` writes an entry and returns false when it could not (not connected).
export function createView(doc, send) {
  const $ = (id) => doc.getElementById(id);
  const radios = (name) => [...doc.querySelectorAll(`input[type=radio][name=${name}]`)];
  const els = {
    connection: $('connection'),
    retry: $('retry'),
    controls: $('controls'),
    panelMissing: $('panel-missing'),
    panelEstop: $('panel-estop'),
    status: $('robot-status'),
    mode: $('robot-mode'),
    station: $('robot-station'),
    time: $('robot-time'),
    ds: $('robot-ds'),
    fms: $('robot-fms'),
    enable: $('enable'),
    disable: $('disable'),
    estop: $('estop'),
    clearEstop: $('clear-estop'),
    rate: $('rate'),
    message: $('message'),
    raw: $('raw'),
    rawRows: $('raw-rows'),
  };
  let model = null;
  // True while the user has typed in the rate field and not yet applied it: the field then keeps
  // what they typed instead of the settled rate.
  let rateDirty = false;
  // A failed write's notice stays until the connection is back.
  let notice = '';

  function write(name, value) {
    if (!send(name, value)) notice = 'Not connected: nothing was sent.';
    render();
  }

  for (const input of radios('mode')) {
    input.addEventListener('change', () => write(PANEL[input.value], true));
  }
  for (const input of radios('alliance')) {
    input.addEventListener('change', () => write(PANEL.red, input.value === 'red'));
  }
  for (const input of radios('station')) {
    input.addEventListener('change', () => write(PANEL.station, Number(input.value)));
  }
  els.enable.addEventListener('click', () => write(PANEL.enabled, true));
  els.disable.addEventListener('click', () => write(PANEL.enabled, false));
  els.estop.addEventListener('click', () => write(PANEL.estop, true));
  els.clearEstop.addEventListener('click', () => write(PANEL.estop, false));

  function applyRate() {
    if (!rateDirty) return;
    rateDirty = false;
    const value = parseRate(els.rate.value);
    if (value === undefined) render();
    else write(PANEL.rate, value);
  }
  els.rate.addEventListener('input', () => { rateDirty = true; });
  els.rate.addEventListener('blur', applyRate);
  els.rate.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      applyRate();
    } else if (ev.key === 'Escape') {
      rateDirty = false;
      render();
    }
  });

  const focusKind = () => {
    const el = doc.activeElement;
    if (el === els.rate) return 'rate';
    if (el && el.tagName === 'SUMMARY') return 'summary';
    return 'other';
  };
  // Capture phase, so the keys work before any focused control sees them.
  doc.defaultView.addEventListener('keydown', (ev) => {
    const { action, preventDefault } = shortcut(ev, focusKind());
    if (preventDefault) ev.preventDefault();
    if (action === 'estop') write(PANEL.estop, true);
    else if (action === 'disable') write(PANEL.enabled, false);
  }, true);
  doc.defaultView.addEventListener('keyup', (ev) => {
    if (swallowKeyup(ev, focusKind())) ev.preventDefault();
  }, true);

  els.raw.addEventListener('toggle', () => renderRaw());

  function setChecked(name, value) {
    for (const input of radios(name)) input.checked = input.value === value;
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function renderConnection() {
    const { state, retryIn } = model;
    els.connection.dataset.state = state;
    setText(els.connection, CONNECTION_TEXT[state]);
    // Outside the live region, so that each retry is not announced again.
    setText(els.retry, state === 'waiting' ? `retrying in ${retryIn / 1000} s` : '');
  }

  function renderRobot(table) {
    const robot = robotState(table);
    const status = robotStatus(robot);
    els.status.dataset.status = status;
    setText(els.status, STATUS_TEXT[status]);
    setText(els.mode, MODE_TEXT[robot.mode] ?? robot.mode ?? '—');
    setText(els.station, robot.station === 'none' ? 'not set' : robot.station ?? '—');
    els.station.dataset.alliance = robot.station?.split(' ')[0] ?? '';
    setText(els.time, formatMatchTime(robot.matchTime));
    setText(els.ds, yesNo(robot.dsAttached));
    setText(els.fms, yesNo(robot.fmsAttached));
  }

  function renderPanel(table) {
    const panel = panelState(table);
    els.panelMissing.hidden = model.state !== 'connected' || panel.present;
    setChecked('mode', MODES.includes(panel.mode) ? panel.mode : null);
    setChecked('alliance', panel.red === undefined ? null : panel.red ? 'red' : 'blue');
    setChecked('station', panel.station === undefined ? null : String(panel.station));
    els.enable.setAttribute('aria-pressed', String(panel.enabled === true));
    els.disable.setAttribute('aria-pressed', String(panel.enabled === false));
    els.estop.setAttribute('aria-pressed', String(panel.estop === true));
    setText(els.panelEstop, panel.estop === true
      ? 'E-stop raised: Enable is refused until it is cleared.'
      : 'E-stop clear');
    els.panelEstop.dataset.estop = String(panel.estop === true);
    const rate = panel.rate === undefined ? '' : String(panel.rate);
    if (!rateDirty && els.rate.value !== rate) els.rate.value = rate;
  }

  function renderRaw() {
    if (!els.raw.open || !model) return;
    const rows = model.table.list().map(({ name, type, value }) => {
      const tr = doc.createElement('tr');
      const nameCell = doc.createElement('td');
      // Long names wrap after a slash rather than anywhere.
      name.split('/').forEach((part, i) => {
        if (i > 0) nameCell.append('/', doc.createElement('wbr'));
        nameCell.append(part);
      });
      tr.append(nameCell);
      for (const text of [type, formatValue(type, value)]) {
        const td = doc.createElement('td');
        td.textContent = text;
        tr.append(td);
      }
      return tr;
    });
    els.rawRows.replaceChildren(...rows);
  }

  function render() {
    if (!model) return;
    renderConnection();
    if (model.state === 'connected') notice = '';
    setText(els.message, notice || (model.error ? `Server: ${model.error}` : ''));
    els.controls.disabled = model.state !== 'connected';
    doc.body.dataset.connection = model.state;
    renderRobot(model.table);
    renderPanel(model.table);
    renderRaw();
  }

  return {
    // Called by the connection after every message and state change.
    update(next) {
      model = next;
      render();
    },
  };
}
