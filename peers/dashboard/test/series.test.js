import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Series } from '../public/series.js';

test('a series keeps the window and one point before it, in seconds before now', () => {
  const s = new Series(10_000, 100);
  for (let t = 0; t <= 20_000; t += 1000) s.push(t, t / 1000);
  // 10 s window at 20 s: points from 10 s on, and the one at 10 s itself enters from the edge.
  const [xs, ys] = s.data(20_000, false);
  assert.deepEqual(xs, [-10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0]);
  assert.deepEqual(ys, [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]);
  // Time passing alone ages the points out.
  assert.deepEqual(s.data(29_500, false)[1], [19, 20]);
});

test('a value that stays is drawn on up to now only while the link holds; non-finite values are gaps', () => {
  const s = new Series(60_000, 100);
  s.push(1000, 5);
  s.push(2000, NaN);
  s.push(3000, 7);
  assert.deepEqual(s.data(4000, true), [[-3, -2, -1, 0], [5, null, 7, 7]]);
  assert.deepEqual(s.data(4000, false), [[-3, -2, -1], [5, null, 7]]);
  assert.deepEqual(new Series().data(0, true), [[], []]);
});

test('a series holds at most its bound of points, dropping the oldest', () => {
  const s = new Series(60_000, 5);
  for (let t = 0; t < 20; t += 1) s.push(t, t);
  assert.equal(s.length, 5);
  assert.deepEqual(s.data(19, false)[1], [15, 16, 17, 18, 19]);
});
