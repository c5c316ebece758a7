// The page's DOM: the status strip, the robot's view, the controls and the practice match. Shows
// the settled table and turns the user's actions into writes. Every control shows what the server
// sent back, never what was clicked: after each action the view is redrawn from the table, and the
// plug-in's answer redraws it again when it arrives. Without a link, nothing is shown as known.

import {
  MODES, PANEL, Table, awaitingFirstCommand, formatCountdown, formatMatchTime, numberProblem, panelState, parseNumber,
  robotState, robotStatus, stationChoice,
} from './table.js';
import { DEFAULT_DURATIONS, RUNNING } from './practice.js';
import { keysArmed } from './keys.js';
import { listenToKeys } from './keyboard.js';
import { createLights } from './lights.js';
import { setAttr, setData, setProp, setText } from './dom.js';

const STATUS_TEXT = {
  estop: 'EMERGENCY STOP', enabled: 'ENABLED', disabled: 'DISABLED', unknown: 'NO DATA', disconnected: 'DISCONNECTED',
};
const MODE_TEXT = { teleop: 'Teleop', auto: 'Auto', test: 'Test' };
const PERIOD_TEXT = {
  idle: 'Practice', auto: 'Autonomous', pause: 'Pause', teleop: 'Teleop', ended: 'Ended', stopped: 'Stopped',
};
const FIRST_COMMAND = 'waiting for the first command';
const ESTOP_WHY = 'Not enabled: the emergency stop is raised. Clear it first.';
const ENABLE_HINT = 'Enter never enables: hold [ ] \\ together to enable from the keyboard.';
const HOLD_HINT = 'This page holds to enable: keep a finger (or the mouse button) on Enable.';
const EMPTY = new Table();

// The tab's icon: the robot's state, readable in a background tab.
const ICON_COLOUR = { enabled: '#17713a', disabled: '#6b7280', estop: '#b3121b', unknown: '#6b7280', disconnected: '#a15c00' };
function faviconFor(status) {
  const fill = ICON_COLOUR[status];
  const mark = { enabled: '', estop: '!', disconnected: '?', disabled: '', unknown: '?' }[status];
  const ring = status === 'disconnected'
    ? `<circle cx="16" cy="16" r="12" fill="none" stroke="${fill}" stroke-width="5" stroke-dasharray="6 4"/>`
    : `<circle cx="16" cy="16" r="14" fill="${fill}"/>`;
  const inner = status === 'disabled' ? '<rect x="9" y="13" width="14" height="6" rx="2" fill="#fff"/>' : '';
  const text = mark
    ? `<text x="16" y="23" font-size="20" font-family="sans-serif" font-weight="700" text-anchor="middle" fill="${status === 'disconnected' ? fill : '#fff'}">${mark}</text>`
    : '';
  return `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">${ring}${inner}${text}</svg>`)}`;
}

function yesNo(value) {
  if (value === true) return 'attached';
  if (value === false) return 'not attached';
  return '—';
}

// `send(name, value)` writes an entry and returns 0 when it could not (not connected). `practice` is
// the page's Practice; `clock` gives the time for the countdowns.
export function createView(doc, { send, practice, clock }) {
  const $ = (id) => doc.getElementById(id);
  const radios = (name) => [...doc.querySelectorAll(`input[type=radio][name=${name}]`)];
  const els = {
    reason: $('link-reason'),
    stripKeys: $('strip-keys'),
    favicon: $('favicon'),
    controls: $('controls'),
    panelMissing: $('panel-missing'),
    panelEstop: $('panel-estop'),
    status: $('robot-status'),
    note: $('robot-note'),
    mode: $('robot-mode'),
    station: $('robot-station'),
    time: $('robot-time'),
    ds: $('robot-ds'),
    fms: $('robot-fms'),
    enable: $('enable'),
    enableWhy: $('enable-why'),
    disable: $('disable'),
    estop: $('estop'),
    clearEstop: $('clear-estop'),
    rate: $('rate'),
    rateSet: $('rate-set'),
    rateProblem: $('rate-problem'),
    message: $('message'),
    stripPeriod: $('strip-period'),
    stripCountdown: $('strip-countdown'),
    period: $('practice-period'),
    countdown: $('practice-countdown'),
    practice: $('practice'),
    practiceStart: $('practice-start'),
    practiceNote: $('practice-note'),
    durations: { auto: $('practice-auto'), pause: $('practice-pause'), teleop: $('practice-teleop') },
  };
  const title = doc.title;
  const lights = createLights(doc, { clock });
  let model = null;
  // True while the user has typed in the rate field and not yet applied it: the field then keeps
  // what they typed instead of the settled rate.
  let rateDirty = false;
  // A failed write's notice stays until the connection is back.
  let notice = '';
  let practiceNotice = '';
  // The lengths of the match last shown in the fields, to fill them when another one starts.
  let shownLengths = '';
  // The period shown, whether the robot has been disabled since it came, and whether an enabling
  // since then hides a match's end in the strip.
  const endSeen = { period: null, disabled: false, hidden: false };

  const connected = () => model?.state === 'connected';
  const panel = () => panelState(connected() ? model.table : EMPTY);

  function write(name, value) {
    if (!send(name, value)) notice = 'Not connected: nothing was sent.';
    render();
  }

  // Each of these stops a practice match at once, before its own write goes out.
  function stopPractice(reason) {
    if (practice.stop(reason)) practiceNotice = '';
  }

  for (const input of radios('mode')) {
    input.addEventListener('change', () => {
      stopPractice('the mode was changed');
      write(PANEL[input.value], true);
    });
  }
  for (const input of radios('alliance')) {
    input.addEventListener('change', () => write(PANEL.red, input.value === 'red'));
  }
  for (const input of radios('station')) {
    input.addEventListener('change', () => write(PANEL.station, Number(input.value)));
  }
  // While Enable holds (hold.js), a press and a release are what enable and disable, not a click.
  const holds = () => doc.body.dataset.enable === 'hold';
  const enable = () => {
    // The plug-in refuses Enable during an e-stop; say why at the button rather than leave the
    // driver wondering. The write still goes: the plug-in has the last word.
    els.enableWhy.textContent = panel().estop === true ? ESTOP_WHY : '';
    write(PANEL.enabled, true);
  };
  const disable = (reason) => {
    stopPractice(reason);
    write(PANEL.enabled, false);
  };
  els.enable.addEventListener('click', () => {
    if (!holds()) enable();
  });
  els.disable.addEventListener('click', () => disable('Disable was pressed'));
  const raiseEstop = () => {
    stopPractice('the emergency stop was raised');
    write(PANEL.estop, true);
  };
  els.estop.addEventListener('click', raiseEstop);
  els.clearEstop.addEventListener('click', () => {
    if (els.clearEstop.getAttribute('aria-disabled') === 'true') return;
    els.enableWhy.textContent = '';
    write(PANEL.estop, false);
  });

  // The field's value applies on leaving it, on its Set button, and on Enter while the robot is
  // disabled (while it is enabled, Enter disables: keyboard.js takes the key before the field).
  function applyRate() {
    if (!rateDirty) return;
    rateDirty = false;
    const value = parseNumber(els.rate.value);
    setText(els.rateProblem, value === undefined ? `Not sent: ${numberProblem(els.rate.value)}.` : '');
    if (value === undefined) render();
    else write(PANEL.rate, value);
  }
  els.rate.addEventListener('input', () => { rateDirty = true; });
  els.rate.addEventListener('blur', applyRate);
  els.rate.addEventListener('keydown', (ev) => {
    if (ev.defaultPrevented) return;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      applyRate();
    } else if (ev.key === 'Escape') {
      rateDirty = false;
      render();
    }
  });
  // Leaving the field for the button has applied it already; the click covers a field that kept the focus.
  els.rateSet.addEventListener('click', applyRate);

  els.practiceStart.addEventListener('click', () => {
    const shown = practice.shown();
    if (practice.running) {
      stopPractice('Stop was pressed');
    } else if (RUNNING.includes(shown.period) && practice.runningElsewhere()) {
      // Another page runs it: disabling the robot stops it there.
      write(PANEL.enabled, false);
    } else if (holds()) {
      // A match enables the robot with no finger on Enable.
      practiceNotice = 'Not started: a practice match enables the robot by itself, and this page holds to enable. '
        + 'Start it from a page that clicks to enable.';
    } else {
      const durations = {};
      let problem = '';
      for (const [period, input] of Object.entries(els.durations)) {
        durations[period] = input.value.trim() === '' ? DEFAULT_DURATIONS[period] : parseNumber(input.value);
        if (durations[period] === undefined && !problem) problem = `Not started: ${period}: ${numberProblem(input.value)}.`;
      }
      practiceNotice = problem || (practice.start(durations) ?? '');
    }
    render();
  });

  listenToKeys(doc.defaultView, {
    armed: () => keysArmed({
      connected: connected(),
      robotEnabled: robotState(connected() ? model.table : EMPTY).enabled,
      panelEnabled: panel().enabled,
      matchRunning: RUNNING.includes(practice.shown().period),
    }),
    actions: {
      estop: raiseEstop,
      disable: () => disable('Enter was pressed'),
      // A page that holds to enable is enabled only while a finger holds Enable, never by the keys.
      enable: () => (holds() ? setText(els.enableWhy, HOLD_HINT) : enable()),
      enableHint: () => setText(els.enableWhy, holds() ? HOLD_HINT : ENABLE_HINT),
    },
  });

  function setChecked(name, value) {
    for (const input of radios(name)) setProp(input, 'checked', input.value === value);
  }


  // The strip's last line: the link's reason while it is down, the last problem, or the keys.
  function renderNotes() {
    const { state, reason } = model;
    const why = state === 'connected' ? '' : reason ?? '';
    setText(els.reason, why);
    setProp(els.reason, 'title', why);
    const message = notice || model.error || (connected() ? model.consoleProblem : '') || model.notice || '';
    setText(els.message, message);
    setProp(els.message, 'title', message);
    setData(els.message, 'level', !notice && !model.error && !(connected() && model.consoleProblem) ? 'info' : 'problem');
    setProp(els.stripKeys, 'hidden', why !== '' || message !== '');
  }

  function renderRobot() {
    const robot = robotState(connected() ? model.table : EMPTY);
    const status = connected() ? robotStatus(robot) : 'disconnected';
    setData(els.status, 'status', status);
    setText(els.status, STATUS_TEXT[status]);
    setData(doc.body, 'robot', status);
    const waiting = connected() && awaitingFirstCommand(robot);
    let note = '';
    if (!connected()) note = 'Robot state unknown: no link to orvex-sim.';
    else if (waiting) note = 'orvex-sim has had no driver-station data yet: waiting for the first command.';
    setData(els.note, 'note', connected() ? (waiting ? 'waiting' : 'none') : 'unknown');
    setText(els.note, note);
    setProp(els.note, 'hidden', note === '');
    setText(els.mode, MODE_TEXT[robot.mode] ?? robot.mode ?? '—');
    let station = robot.station ?? '—';
    if (robot.station === 'none') station = 'not set';
    setText(els.station, station);
    setData(els.station, 'alliance', robot.station?.split(' ')[0] ?? '');
    setText(els.time, formatMatchTime(robot.matchTime));
    setText(els.ds, waiting ? FIRST_COMMAND : yesNo(robot.dsAttached));
    setText(els.fms, yesNo(robot.fmsAttached));
    const icon = faviconFor(status);
    setAttr(els.favicon, 'href', icon);
    const prefix = `${STATUS_TEXT[status]} · `;
    if (doc.title !== prefix + title) doc.title = prefix + title;
  }

  function renderPanel() {
    const p = panel();
    setProp(els.panelMissing, 'hidden', !connected() || p.present);
    setChecked('mode', MODES.includes(p.mode) ? p.mode : null);
    // What the robot has: no station is shown as selected until it has one, whatever the panel's
    // defaults say, so that the first click on Red or 1 is not taken for one already made.
    const choice = stationChoice(robotState(connected() ? model.table : EMPTY).station);
    setChecked('alliance', choice?.alliance ?? null);
    setChecked('station', choice?.station ?? null);
    setAttr(els.enable, 'aria-pressed', String(p.enabled === true));
    setAttr(els.disable, 'aria-pressed', String(p.enabled === false));
    setAttr(els.estop, 'aria-pressed', String(p.estop === true));
    // Nothing to clear while no stop is raised: it looks and acts inactive.
    setAttr(els.clearEstop, 'aria-disabled', String(p.estop !== true));
    let estopText = 'E-stop clear';
    if (p.estop === true) estopText = 'E-stop raised: Enable is refused until it is cleared.';
    else if (p.estop === undefined) estopText = 'E-stop unknown';
    setText(els.panelEstop, estopText);
    setData(els.panelEstop, 'estop', String(p.estop === true));
    if (p.estop !== true && els.enableWhy.textContent === ESTOP_WHY) setText(els.enableWhy, '');
    const rate = p.rate === undefined ? '' : String(p.rate);
    if (!rateDirty) setProp(els.rate, 'value', rate);
  }

  function renderPractice() {
    const shown = connected() ? practice.shown() : { period: 'unknown', remaining: NaN, reason: '' };
    const running = RUNNING.includes(shown.period);
    // Once a match is over, the strip shows its end until the robot is enabled again: an enabled
    // robot beside "Stopped" would say two things at once. (While the end's own disabling is on
    // its way, the robot may still be enabled: that is not "again".)
    const enabledNow = robotState(connected() ? model.table : EMPTY).enabled === true;
    if (shown.period !== endSeen.period) Object.assign(endSeen, { period: shown.period, disabled: false, hidden: false });
    if (!running && !enabledNow) endSeen.disabled = true;
    if (!running && enabledNow && endSeen.disabled) endSeen.hidden = true;
    const over = endSeen.hidden;
    for (const [el, countdown, strip] of [[els.period, els.countdown, false], [els.stripPeriod, els.stripCountdown, true]]) {
      const period = strip && over ? 'idle' : shown.period;
      setData(el, 'period', period);
      setText(el, PERIOD_TEXT[period] ?? 'Practice');
      setText(countdown, running || period === 'ended' ? formatCountdown(shown.remaining) : '–:––');
      setData(countdown, 'period', period);
    }
    // The lengths of the match that runs or ran last, whichever page started it.
    const lengths = connected() && practice.lengths ? JSON.stringify(practice.lengths) : '';
    if (lengths && lengths !== shownLengths) {
      for (const [period, input] of Object.entries(els.durations)) input.value = String(practice.lengths[period]);
    }
    shownLengths = lengths || shownLengths;
    setProp(els.practice, 'disabled', !connected());
    for (const input of Object.values(els.durations)) setProp(input, 'disabled', running);
    setText(els.practiceStart, running ? 'Stop practice' : 'Start practice');
    els.practiceStart.classList.toggle('go', !running);
    let note = practiceNotice;
    if (!note && shown.period === 'stopped') note = `Stopped: ${shown.reason || 'stopped'}.`;
    else if (!note && shown.period === 'ended') note = 'Ended: the robot is disabled.';
    else if (!note && running) note = shown.mine ? 'Running on this page.' : 'Running on another page.';
    if (note) setText(els.practiceNote, note);
  }

  function render() {
    if (!model) return;
    if (connected()) notice = '';
    lights.render();
    renderNotes();
    setProp(els.controls, 'disabled', !connected());
    setProp(els.estop, 'disabled', !connected());
    setData(doc.body, 'connection', model.state);
    renderRobot();
    renderPanel();
    renderPractice();
  }

  // The countdowns and the lights move on by themselves.
  doc.defaultView.setInterval(() => {
    if (!model) return;
    lights.render();
    renderPractice();
  }, 200);

  return {
    // Hold to enable's press and release (hold.js).
    enable,
    disable,
    // Called by the connection after every message and state change.
    update(next) {
      model = next;
      lights.update(next);
      render();
    },
    // Called when the practice match changes by itself.
    refresh() {
      practiceNotice = '';
      render();
    },
  };
}
