// The table as this page knows it, and the messages of the wire protocol (docs/protocol.md).
// Pure: no DOM, no sockets, so that node --test can run it as it is.

export const PANEL = Object.freeze({
  rate: '/sim/DS_CONTROL/timing_hz',
  teleop: '/sim/DS_CONTROL/mode/teleop?',
  auto: '/sim/DS_CONTROL/mode/auto?',
  test: '/sim/DS_CONTROL/mode/test?',
  enabled: '/sim/DS_CONTROL/mode/enabled?',
  estop: '/sim/DS_CONTROL/mode/estop?',
  station: '/sim/DS_CONTROL/alliance/station',
  red: '/sim/DS_CONTROL/alliance/red?',
});

export const ROBOT = Object.freeze({
  mode: '/sim/robot/mode',
  enabled: '/sim/robot/enabled?',
  estop: '/sim/robot/estop?',
  dsAttached: '/sim/robot/ds_attached?',
  fmsAttached: '/sim/robot/fms_attached?',
  station: '/sim/robot/station',
  matchTime: '/sim/robot/match_time',
});

// The host's signs of life, under the robot's view: that its robot program runs, when it last ticked
// (the host's wall clock, rewritten about once a second), and how many joysticks are in use.
export const HEALTH = Object.freeze({
  programRunning: '/sim/robot/program_running?',
  programTick: '/sim/robot/program_tick',
  joysticks: '/sim/robot/joysticks_in_use',
});

// The host publishes these for peers to read; a write there is refused.
export const READ_ONLY_PREFIX = '/sim/robot/';

export function isReadOnly(name) {
  return name.startsWith(READ_ONLY_PREFIX);
}

export const MODES = Object.freeze(['teleop', 'auto', 'test']);

const NON_FINITE = new Map([['NaN', NaN], ['Infinity', Infinity], ['-Infinity', -Infinity]]);

// One entry as the server sent it, or null when it is malformed. The server is ours, but what arrives
// over a socket is still checked before it reaches the page.
function decodeEntry(raw) {
  if (raw === null || typeof raw !== 'object' || typeof raw.name !== 'string' || raw.name === '') {
    return null;
  }
  const { name, type, value } = raw;
  if (type === 'boolean' && typeof value === 'boolean') return { name, type, value };
  if (type === 'string' && typeof value === 'string') return { name, type, value };
  if (type === 'double') {
    const number = decodeDouble(value);
    if (number !== undefined) return { name, type, value: number };
  }
  if (ARRAY_TYPES.includes(type) && Array.isArray(value)) {
    const element = ELEMENT_OF[type];
    const values = value.map(element);
    if (values.every((v) => v !== undefined)) return { name, type, value: values };
  }
  return null;
}

// A double as the server writes it: a number, or the name of one that is not finite.
function decodeDouble(value) {
  if (typeof value === 'number') return value;
  return NON_FINITE.get(value);
}

export const ARRAY_TYPES = Object.freeze(['boolean[]', 'double[]', 'string[]']);
const ELEMENT_OF = {
  'boolean[]': (v) => (typeof v === 'boolean' ? v : undefined),
  'double[]': decodeDouble,
  'string[]': (v) => (typeof v === 'string' ? v : undefined),
};

// One robot message line, or null when it is malformed: time is milliseconds since the Unix epoch.
function decodeLine(raw) {
  if (raw === null || typeof raw !== 'object' || typeof raw.text !== 'string') return null;
  if (typeof raw.time !== 'number' || !Number.isFinite(raw.time)) return null;
  return { time: raw.time, text: raw.text };
}

// Parses one text frame. Returns {kind, ...} for the kinds this page handles, {kind: 'other'} for
// kinds it does not know (peers ignore those), or {kind: 'invalid', message} for anything that is not
// a message of this protocol, so that the caller never sees an exception from the network. A batch is
// {kind: 'batch', messages}: the messages it carries, parsed, in order, for the caller to handle one
// after another as if each had come alone (a batch inside one is invalid).
export function parseMessage(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return { kind: 'invalid', message: 'not JSON' };
  }
  if (msg !== null && typeof msg === 'object' && msg.kind === 'batch') {
    if (!Array.isArray(msg.messages)) return { kind: 'invalid', message: 'batch without messages' };
    return { kind: 'batch', messages: msg.messages.map(decodeMessage) };
  }
  return decodeMessage(msg);
}

// One message of the protocol, already parsed from JSON.
function decodeMessage(msg) {
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) {
    return { kind: 'invalid', message: 'not a JSON object' };
  }
  switch (msg.kind) {
    case 'snapshot':
    case 'update': {
      if (!Array.isArray(msg.entries)) return { kind: 'invalid', message: `${msg.kind} without entries` };
      const parsed = { kind: msg.kind, entries: msg.entries.map(decodeEntry).filter((e) => e !== null) };
      // A large table's snapshot comes in pieces: every piece but the last says more.
      if (msg.kind === 'snapshot') parsed.more = msg.more === true;
      return parsed;
    }
    case 'ack':
    case 'pong':
      return { kind: msg.kind, id: msg.id };
    case 'error':
      return { kind: 'error', id: msg.id, message: typeof msg.message === 'string' ? msg.message : 'refused' };
    case 'log':
      if (!Array.isArray(msg.lines)) return { kind: 'invalid', message: 'log without lines' };
      return { kind: 'log', lines: msg.lines.map(decodeLine).filter((l) => l !== null) };
    case 'batch':
      // parseMessage unwraps a batch before its messages come here.
      return { kind: 'invalid', message: 'a batch inside a batch' };
    default:
      if (typeof msg.kind !== 'string') return { kind: 'invalid', message: 'no kind' };
      return { kind: 'other' };
  }
}

// The page's copy of the table: full name -> {type, value}. A snapshot replaces it (its first piece
// clears the table, the pieces after it merge), an update merges into it; applied in arrival order,
// updates between pieces included, it holds the server's state.
export class Table {
  constructor() {
    this.entries = new Map();
    this.snapshotGoesOn = false;
  }

  // A new connection: its snapshot replaces the table, even if the last one's was cut short.
  restart() {
    this.snapshotGoesOn = false;
  }

  // Applies a parsed snapshot or update; returns the names it touched. Other kinds change nothing.
  apply(msg) {
    if (msg.kind === 'snapshot') {
      if (!this.snapshotGoesOn) this.entries.clear();
      this.snapshotGoesOn = msg.more === true;
    } else if (msg.kind !== 'update') return [];
    for (const { name, type, value } of msg.entries) this.entries.set(name, { type, value });
    return msg.entries.map((e) => e.name);
  }

  boolean(name) {
    const e = this.entries.get(name);
    return e && e.type === 'boolean' ? e.value : undefined;
  }

  number(name) {
    const e = this.entries.get(name);
    return e && e.type === 'double' ? e.value : undefined;
  }

  string(name) {
    const e = this.entries.get(name);
    return e && e.type === 'string' ? e.value : undefined;
  }

  // The elements of an array entry of `type` ('double[]', ...), or undefined.
  array(name, type) {
    const e = this.entries.get(name);
    return e && e.type === type ? e.value : undefined;
  }

  // Every entry, sorted by name, for the raw view.
  list() {
    return [...this.entries].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([name, { type, value }]) => ({ name, type, value }));
  }
}

// The control panel's settled state. Fields are undefined while their entry is missing or holds
// another type than the plug-in publishes.
export function panelState(table) {
  const station = table.number(PANEL.station);
  return {
    present: [...table.entries.keys()].some((n) => n.startsWith('/sim/DS_CONTROL/')),
    // The plug-in keeps exactly one mode button true; between its write-backs a peer's press may
    // briefly show two, and the first in panel order is the one still selected.
    mode: MODES.find((m) => table.boolean(PANEL[m]) === true),
    enabled: table.boolean(PANEL.enabled),
    estop: table.boolean(PANEL.estop),
    red: table.boolean(PANEL.red),
    // The robot counts station 2.7 as station 2, and so does the page.
    station: Number.isFinite(station) ? Math.trunc(station) : undefined,
    rate: table.number(PANEL.rate),
  };
}

export function robotState(table) {
  return {
    mode: table.string(ROBOT.mode),
    enabled: table.boolean(ROBOT.enabled),
    estop: table.boolean(ROBOT.estop),
    dsAttached: table.boolean(ROBOT.dsAttached),
    fmsAttached: table.boolean(ROBOT.fmsAttached),
    station: table.string(ROBOT.station),
    matchTime: table.number(ROBOT.matchTime),
  };
}

// What the robot's banner says: the e-stop outranks everything, then enabled, else disabled.
// 'unknown' until the robot has published its state.
export function robotStatus(robot) {
  if (robot.estop === true) return 'estop';
  if (robot.enabled === true) return 'enabled';
  if (robot.enabled === false) return 'disabled';
  return 'unknown';
}

// A host that has had no driver-station data yet: no station and no driver station, until the
// first command from any peer. Not a fault, and the page says so.
export function awaitingFirstCommand(robot) {
  return robot.station === 'none' && robot.dsAttached === false;
}

// Milliseconds as minutes and whole seconds: 65300 -> "1:05", as the practice countdown beside it.
// Seconds are cut, not rounded, so the display never runs ahead of the robot. Whole seconds, not the
// tenths the robot sends: a clock that changes ten times a second costs the browser a layout and a
// repaint of the page each time, most of what an open page spends while the robot runs.
export function formatMatchTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '–:––';
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// A decimal number as a person types it: digits with an optional point and exponent. Not "1,5"
// (Number() would take neither it nor "0x1f" as what was meant), not "Infinity", not empty.
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;

// The number typed in a number field, or undefined when it is not a finite decimal number.
export function parseNumber(text) {
  if (typeof text !== 'string') return undefined;
  const t = text.trim();
  if (!DECIMAL.test(t)) return undefined;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

// Why `text` is not a number, for the user.
export function numberProblem(text) {
  const t = String(text).trim();
  if (t === '') return 'type a number';
  if (/^[+-]?\d*,\d+$/.test(t)) return `"${t}" is not a number: write decimals with a point (${t.replace(',', '.')})`;
  return `"${t}" is not a number`;
}

// The number typed in the rate field. Range is the plug-in's business: it clamps, and the page shows
// what comes back.
export const parseRate = parseNumber;

// The robot's station ("red 2") as the alliance and station controls show it, or undefined while the
// robot has none ("none", "invalid 9").
export function stationChoice(text) {
  const m = /^(red|blue) ([1-3])$/.exec(text ?? '');
  return m ? { alliance: m[1], station: m[2] } : undefined;
}

const sendable = (v) => typeof v === 'boolean' || typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v));

// The text of a set message: booleans, finite numbers and strings, the table's scalars, or an array of
// one of them (the server takes its type from the elements; an empty one keeps the entry's type).
export function setMessage(name, value, id) {
  const ok = Array.isArray(value)
    ? value.every(sendable) && value.every((v) => typeof v === typeof value[0])
    : sendable(value);
  if (!ok) throw new TypeError(`cannot send ${String(value)} for ${name}`);
  return JSON.stringify({ kind: 'set', name, value, id });
}

// The page says it is a console on every connection: when the last console goes, orvex-sim
// disables the robot.
export function helloMessage(id) {
  return JSON.stringify({ kind: 'hello', role: 'console', id });
}

// How often the page wants each entry at most, in ms (the server's "period"; the longest prefix
// decides). The panel, the robot's view and the practice's shared state stay immediate: the controls
// show what the plug-in settled on, the strip is how the driver sees that the robot is disabled, and
// every page follows one countdown. Every other entry only feeds the entry browser and the plots: four
// times a second is enough for those, however often a script writes it. So is it for the robot's view
// of each joystick, which changes with every frame a driver's pad sends (the strip's count of the
// joysticks in use is not under it).
export const PERIODS = [
  ['', 250],
  ['/sim/DS_CONTROL/', 0],
  ['/sim/robot/', 0],
  ['/sim/robot/joysticks/', 250],
  ['/dashboard/', 0],
];

export function periodMessage(prefix, period, id) {
  return JSON.stringify({ kind: 'period', prefix, period, id });
}

export function pingMessage(id) {
  return JSON.stringify({ kind: 'ping', id });
}

// Why a connection ended, in words, from the WebSocket close event: the server's close code and
// reason where it sent one. `opened` tells a server that was never reached from a lost link.
export function describeClose({ code, reason } = {}, opened = true) {
  const said = typeof reason === 'string' && reason !== '' ? ` (orvex-sim: ${reason})` : '';
  switch (code) {
    case 1001: return `orvex-sim is stopping${said}`;
    case 1013: return `refused: orvex-sim has its limit of peers${said}`;
    case 1008: return `dropped by orvex-sim: this page did not read fast enough${said}`;
    case 1009: return `dropped by orvex-sim: a message was too big${said}`;
    case 1007: return `dropped by orvex-sim: a message was not UTF-8${said}`;
    case 1000: return `closed by orvex-sim${said}`;
    case 1005:
    case 1006:
    case undefined:
      return opened ? 'the link to orvex-sim was lost' : 'cannot reach orvex-sim';
    default: return `closed by orvex-sim with code ${code}${said}`;
  }
}

// Delay before reconnect attempt number `attempt` (0 for the first): 0.25 s doubling up to 5 s.
export function reconnectDelay(attempt) {
  return Math.min(250 * 2 ** Math.max(0, attempt), 5000);
}

// The entry view's text of a value; an array's as `[0.5, -1]`, its strings quoted.
export function formatValue(type, value) {
  if (type === 'string') return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map((v) => (typeof v === 'string' ? JSON.stringify(v) : String(v))).join(', ')}]`;
  return String(value);
}

// The text of a value in a message to the user: `true`, `50`, `"red"`, `[0.5, -1]`.
export function describeWrite(name, value) {
  return `${name} = ${typeof value === 'string' ? JSON.stringify(value) : formatValue(undefined, value)}`;
}

// An array typed in the entry view, for an entry of `type`: a JSON array of its elements (`[]` too; the
// brackets may be left out: `0.5, -1`). Returns {value} or {error} in words for the user.
export function parseArray(text, type) {
  const trimmed = text.trim();
  let parsed;
  try {
    parsed = JSON.parse(trimmed.startsWith('[') ? trimmed : `[${trimmed}]`);
  } catch {
    return { error: `not sent: type a JSON array such as ${ARRAY_EXAMPLE[type]}` };
  }
  const element = { 'boolean[]': 'boolean', 'double[]': 'number', 'string[]': 'string' }[type];
  if (!Array.isArray(parsed) || !parsed.every((v) => typeof v === element && (element !== 'number' || Number.isFinite(v)))) {
    return { error: `not sent: a ${type} holds ${ELEMENT_WORDS[type]} only, such as ${ARRAY_EXAMPLE[type]}` };
  }
  return { value: parsed };
}

const ARRAY_EXAMPLE = { 'boolean[]': '[true, false]', 'double[]': '[0.5, -1]', 'string[]': '["a", "b"]' };
const ELEMENT_WORDS = { 'boolean[]': 'true and false', 'double[]': 'finite numbers', 'string[]': 'strings' };

// Seconds left of a countdown as minutes and whole seconds, rounded up as a match clock does:
// 14 200 ms -> "0:15", 0 -> "0:00".
export function formatCountdown(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '–:––';
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
