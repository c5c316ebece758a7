import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  PANEL, ROBOT, Table, awaitingFirstCommand, formatCountdown, formatMatchTime, numberProblem, panelState, parseMessage,
  parseNumber, parseRate, reconnectDelay, robotState, robotStatus, setMessage, stationChoice,
} from '../public/table.js';

const entry = (name, type, value) => ({ name, type, value });
const snapshot = (...entries) => JSON.stringify({ kind: 'snapshot', entries });
const update = (...entries) => JSON.stringify({ kind: 'update', entries });

// The panel as the plug-in publishes it at start.
const DEFAULTS = [
  entry(PANEL.rate, 'double', 50),
  entry(PANEL.teleop, 'boolean', true),
  entry(PANEL.auto, 'boolean', false),
  entry(PANEL.test, 'boolean', false),
  entry(PANEL.enabled, 'boolean', false),
  entry(PANEL.estop, 'boolean', false),
  entry(PANEL.station, 'double', 1),
  entry(PANEL.red, 'boolean', true),
];

function tableOf(...texts) {
  const table = new Table();
  for (const text of texts) table.apply(parseMessage(text));
  return table;
}

test('parseMessage refuses what is not a message of this protocol, and passes over kinds it does not know', () => {
  for (const text of ['', 'nope', '[]', 'null', '42', '{}', '{"kind":7}', '{"kind":"update"}',
    '{"kind":"snapshot","entries":{}}', '{"kind":"log"}', '{"kind":"log","lines":"x"}', '{"kind":"batch"}',
    '{"kind":"batch","messages":{}}', '{"kind":"batch","messages":null}']) {
    assert.equal(parseMessage(text).kind, 'invalid', text);
  }
  assert.deepEqual(parseMessage('{"kind":"bogus","x":1}'), { kind: 'other' });
  // Kinds the page does not know are no error, and change nothing: a newer server may send them.
  assert.deepEqual(tableOf(snapshot(...DEFAULTS), '{"kind":"bogus","entries":[]}').entries,
    tableOf(snapshot(...DEFAULTS)).entries);
  assert.deepEqual(parseMessage('{"kind":"ack","id":7}'), { kind: 'ack', id: 7 });
  assert.deepEqual(parseMessage('{"kind":"pong","id":8}'), { kind: 'pong', id: 8 });
  assert.deepEqual(parseMessage('{"kind":"error","id":3,"message":"bad"}'), { kind: 'error', id: 3, message: 'bad' });
  // Robot lines: well-formed ones are kept in order, the rest dropped.
  const log = parseMessage(JSON.stringify({ kind: 'log', lines: [
    { time: 1766391752123, text: 'robot: teleop enabled, red 1, ds attached' },
    { time: '1766391752123', text: 'x' }, { time: 1, text: 2 }, { time: Infinity, text: 'x' }, null, 'robot: y',
    { time: 1766391752124, text: '' },
  ] }));
  assert.deepEqual(log, { kind: 'log', lines: [
    { time: 1766391752123, text: 'robot: teleop enabled, red 1, ds attached' }, { time: 1766391752124, text: '' },
  ] });
});

test('parseMessage gives a batch\'s messages in order, each parsed as if alone; a batch inside one is invalid', () => {
  const inner = [
    { kind: 'snapshot', entries: [entry('/a', 'double', 'NaN'), entry('/bad', 'double', 'x')], more: true },
    { kind: 'update', entries: [entry('/a', 'double', 2)] },
    { kind: 'ack', id: 7 },
    { kind: 'bogus' },
    { kind: 'batch', messages: [] },
    { kind: 'log', lines: [{ time: 1, text: 'robot: x' }] },
    null,
  ];
  assert.deepEqual(parseMessage(JSON.stringify({ kind: 'batch', messages: inner })), {
    kind: 'batch',
    messages: inner.map((m) => parseMessage(JSON.stringify(m))).map((m, i) => (i === 4
      ? { kind: 'invalid', message: 'a batch inside a batch' } : m)),
  });
  assert.equal(parseMessage(JSON.stringify({ kind: 'batch', messages: inner })).messages[0].entries.length, 1);
  assert.deepEqual(parseMessage('{"kind":"batch","messages":[]}'), { kind: 'batch', messages: [] });
});

test('parseMessage keeps well-formed entries, decodes non-finite doubles and drops the rest', () => {
  const msg = parseMessage(update(
    entry('/a', 'double', 'Infinity'),
    entry('/b', 'double', '-Infinity'),
    entry('/c', 'double', 'NaN'),
    entry('/d', 'string', 'x'),
    entry('/bad1', 'double', 'seven'),
    entry('/bad2', 'boolean', 1),
    entry('/bad3', 'array', []),
    entry('', 'boolean', true),
    null,
    'text',
  ));
  assert.equal(msg.kind, 'update');
  assert.deepEqual(msg.entries.map((e) => e.name), ['/a', '/b', '/c', '/d']);
  assert.equal(msg.entries[0].value, Infinity);
  assert.equal(msg.entries[1].value, -Infinity);
  assert.ok(Number.isNaN(msg.entries[2].value));
});

test('a snapshot replaces the table and updates merge into it in order', () => {
  const table = tableOf(
    snapshot(entry('/old', 'boolean', true)),
    snapshot(...DEFAULTS),
    update(entry(PANEL.auto, 'boolean', true)),
    update(entry(PANEL.teleop, 'boolean', false), entry(PANEL.auto, 'boolean', true), entry(PANEL.rate, 'double', 100)),
  );
  assert.equal(table.entries.has('/old'), false);
  assert.deepEqual(panelState(table), {
    present: true, mode: 'auto', enabled: false, estop: false, red: true, station: 1, rate: 100,
  });
  assert.deepEqual(table.list().map((e) => e.name), [...DEFAULTS.map((e) => e.name)].sort());
});

test('a snapshot in pieces, with updates between them, holds the table the pieces and updates give', () => {
  const piece = (more, ...entries) => JSON.stringify({ kind: 'snapshot', entries, ...(more ? { more: true } : {}) });
  assert.equal(parseMessage(piece(true)).more, true);
  assert.equal(parseMessage(piece(false)).more, false);
  assert.equal(parseMessage('{"kind":"snapshot","entries":[],"more":"yes"}').more, false);
  const table = tableOf(
    snapshot(entry('/old', 'boolean', true)),
    piece(true, entry('/a', 'double', 1), entry('/b', 'double', 2)),
    update(entry('/a', 'double', 10)),
    update(entry('/c', 'double', 30)),
    piece(true, entry('/c', 'double', 31)),
    piece(false, entry('/d', 'string', 'last')),
    update(entry('/b', 'double', 20)),
  );
  assert.deepEqual(table.list(), [
    entry('/a', 'double', 10), entry('/b', 'double', 20), entry('/c', 'double', 31), entry('/d', 'string', 'last'),
  ]);
  // A snapshot after the last piece is a new one.
  table.apply(parseMessage(piece(false, entry('/e', 'boolean', true))));
  assert.deepEqual([...table.entries.keys()], ['/e']);
});

test('an entry that changes type is read by its new type only', () => {
  const table = tableOf(snapshot(...DEFAULTS), update(entry(PANEL.enabled, 'string', 'yes')));
  assert.equal(panelState(table).enabled, undefined);
  assert.equal(table.list().find((e) => e.name === PANEL.enabled).value, 'yes');
});

test('panelState: mode, station and absence', () => {
  // A press not yet answered by the plug-in shows two buttons true: the older one still counts.
  let table = tableOf(snapshot(...DEFAULTS), update(entry(PANEL.test, 'boolean', true)));
  assert.equal(panelState(table).mode, 'teleop');
  table = tableOf(snapshot(...DEFAULTS), update(entry(PANEL.station, 'double', 2.7)));
  assert.equal(panelState(table).station, 2);
  table = tableOf(snapshot(...DEFAULTS), update(entry(PANEL.station, 'double', 'NaN')));
  assert.equal(panelState(table).station, undefined);
  table = tableOf(snapshot(entry(ROBOT.mode, 'string', 'teleop')));
  assert.deepEqual(panelState(table), {
    present: false, mode: undefined, enabled: undefined, estop: undefined, red: undefined, station: undefined, rate: undefined,
  });
});

test('robotStatus: the e-stop outranks enabled', () => {
  const cases = [
    [{ estop: true, enabled: true }, 'estop'],
    [{ estop: true, enabled: false }, 'estop'],
    [{ estop: false, enabled: true }, 'enabled'],
    [{ estop: false, enabled: false }, 'disabled'],
    [{ estop: undefined, enabled: false }, 'disabled'],
    [{}, 'unknown'],
  ];
  for (const [robot, status] of cases) assert.equal(robotStatus(robot), status, JSON.stringify(robot));
  const table = tableOf(snapshot(
    entry(ROBOT.mode, 'string', 'auto'), entry(ROBOT.enabled, 'boolean', true), entry(ROBOT.estop, 'boolean', false),
    entry(ROBOT.dsAttached, 'boolean', true), entry(ROBOT.fmsAttached, 'boolean', false),
    entry(ROBOT.station, 'string', 'blue 3'), entry(ROBOT.matchTime, 'double', 1234),
  ));
  assert.deepEqual(robotState(table), {
    mode: 'auto', enabled: true, estop: false, dsAttached: true, fmsAttached: false, station: 'blue 3', matchTime: 1234,
  });
});

test('formatMatchTime shows minutes and cut whole seconds', () => {
  const cases = [
    [0, '0:00'], [999.9, '0:00'], [1000, '0:01'], [9999, '0:09'], [59999, '0:59'],
    [60000, '1:00'], [65300, '1:05'], [65999.99, '1:05'], [3600000, '60:00'],
    [-1, '–:––'], [NaN, '–:––'], [Infinity, '–:––'], [undefined, '–:––'],
  ];
  for (const [ms, text] of cases) assert.equal(formatMatchTime(ms), text, String(ms));
});

test('formatCountdown rounds up to whole seconds, as a match clock', () => {
  const cases = [[135000, '2:15'], [14001, '0:15'], [14000, '0:14'], [999, '0:01'], [1, '0:01'], [0, '0:00'],
    [-5, '0:00'], [NaN, '–:––'], [undefined, '–:––']];
  for (const [ms, text] of cases) assert.equal(formatCountdown(ms), text, String(ms));
});

test('a fresh host, before any driver-station data, is waiting for the first command', () => {
  assert.equal(awaitingFirstCommand({ station: 'none', dsAttached: false }), true);
  assert.equal(awaitingFirstCommand({ station: 'red 1', dsAttached: true }), false);
  assert.equal(awaitingFirstCommand({ station: 'none', dsAttached: true }), false);
  assert.equal(awaitingFirstCommand({}), false);
});

test('parseNumber takes a decimal number as typed, and nothing else; the plug-in does the clamping', () => {
  const cases = [['50', 50], [' 250 ', 250], ['0.5', 0.5], ['.5', 0.5], ['5.', 5], ['-3', -3], ['+2', 2], ['1e3', 1000],
    ['', undefined], ['  ', undefined], ['abc', undefined], ['Infinity', undefined], ['NaN', undefined],
    [undefined, undefined], ['1,5', undefined], ['1.000,5', undefined], ['0x10', undefined], ['1e999', undefined],
    ['1 5', undefined], ['--1', undefined]];
  for (const [text, value] of cases) assert.equal(parseNumber(text), value, String(text));
  assert.equal(parseRate, parseNumber);
  assert.equal(numberProblem('1,5'), '"1,5" is not a number: write decimals with a point (1.5)');
  assert.equal(numberProblem('abc'), '"abc" is not a number');
  assert.equal(numberProblem(' '), 'type a number');
});

test('the robot\'s station gives the alliance and station to show, or none while it has none', () => {
  assert.deepEqual(stationChoice('red 2'), { alliance: 'red', station: '2' });
  assert.deepEqual(stationChoice('blue 3'), { alliance: 'blue', station: '3' });
  for (const none of ['none', 'invalid 9', undefined, 'red 4']) assert.equal(stationChoice(none), undefined, String(none));
});

test('setMessage writes booleans, finite numbers, strings and arrays of one of them only', () => {
  assert.deepEqual(JSON.parse(setMessage(PANEL.enabled, true, 4)), { kind: 'set', name: PANEL.enabled, value: true, id: 4 });
  assert.deepEqual(JSON.parse(setMessage(PANEL.rate, 250, 5)), { kind: 'set', name: PANEL.rate, value: 250, id: 5 });
  assert.deepEqual(JSON.parse(setMessage('/a', 'x "y"', 6)), { kind: 'set', name: '/a', value: 'x "y"', id: 6 });
  for (const bad of [NaN, Infinity, null, undefined, {}, [null], [[1]], [1, true]]) {
    assert.throws(() => setMessage(PANEL.rate, bad, 1), TypeError, String(bad));
  }
});

test('reconnectDelay doubles from 0.25 s up to 5 s', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 50].map(reconnectDelay), [250, 500, 1000, 2000, 4000, 5000, 5000, 5000]);
});
