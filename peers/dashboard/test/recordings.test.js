// What the Sessions view makes of the recordings' API: its requests, times, writers, bands and the
// chart's columns.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  bandStretches, chartColumns, describeWriter, formatDuration, plottableEntries, seriesUrl, tableUrl,
} from '../public/recordings.js';

test('requests name the session and escape what the user picked', () => {
  assert.equal(seriesUrl('20250501-101502-4242', '/sim/robot/match_time'),
    '/api/sessions/20250501-101502-4242/series?name=%2Fsim%2Frobot%2Fmatch_time');
  assert.equal(seriesUrl('1', 'a&at=5 #'), '/api/sessions/1/series?name=a%26at%3D5%20%23');
  for (const [ms, at] of [[1500, 1500], [1500.2, 1501], [-3, 0], [NaN, 0], [Infinity, 0]]) {
    assert.equal(tableUrl('1', ms), `/api/sessions/1/table?at=${at}`, String(ms));
  }
});

test('durations and writers read as a user says them', () => {
  for (const [ms, text] of [[0, '0:00'], [5999, '0:05'], [723000, '12:03'], [3723000, '1:02:03'], [-5, '0:00'], [NaN, '0:00']]) {
    assert.equal(formatDuration(ms), text, String(ms));
  }
  const cases = [
    [{ kind: 'peer', peer: 3, role: 'console', address: '127.0.0.1:50312' }, 'peer 3 (console, 127.0.0.1:50312)'],
    [{ kind: 'peer', peer: 4 }, 'peer 4'],
    [{ kind: 'extension', name: 'libdsqx.so' }, 'extension libdsqx.so'],
    [{ kind: 'host', name: 'console loss' }, 'host console loss'],
    [{ kind: 'host' }, 'host'],
    [null, 'unknown'],
  ];
  for (const [writer, text] of cases) assert.equal(describeWriter(writer), text);
});

test('each band lasts until the next, the last until the session ends', () => {
  const bands = [
    { t: 0, mode: 'teleop', enabled: false, estop: false },
    { t: 1000, mode: 'teleop', enabled: true, estop: false },
    { t: 2500, mode: 'teleop', enabled: false, estop: true },
  ];
  assert.deepEqual(bandStretches(bands, 4000).map(({ from, to, enabled, estop }) => [from, to, enabled, estop]),
    [[0, 1000, false, false], [1000, 2500, true, false], [2500, 4000, false, true]]);
  // A session that ended before its last band (a clock that stepped) still gives no negative stretch.
  assert.deepEqual(bandStretches([{ t: 50 }], 10).map(({ from, to }) => [from, to]), [[50, 50]]);
  assert.deepEqual(bandStretches(undefined, 10), []);
});

test('only numbers and booleans can be plotted', () => {
  const entries = [{ name: '/b', type: 'double' }, { name: '/s', type: 'string' }, { name: '/a', type: 'boolean' }];
  assert.deepEqual(plottableEntries(entries), ['/a', '/b']);
});

test('the chart\'s columns join both series on their moments, in seconds, with holes as null', () => {
  const match = [[0, 0], [20, 20], [40, null]];
  const picked = [[20, 1], [30, 0]];
  assert.deepEqual(chartColumns(match, picked), [
    [0, 0.02, 0.03, 0.04],
    [0, 0.02, null, null],
    [null, 1, 0, null],
  ]);
  assert.deepEqual(chartColumns([], []), [[], [], []]);
});
