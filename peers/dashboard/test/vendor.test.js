// The chart library served with the page is exactly the one package-lock.json pins (npm ci
// installs it under node_modules/; scripts/vendor.js copies it).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { DASHBOARD, VENDORED } from '../scripts/vendor.js';

test('public/vendor/ holds the files of the package-lock.json version of uplot', () => {
  const lock = JSON.parse(readFileSync(path.join(DASHBOARD, 'package-lock.json'), 'utf8'));
  const pinned = lock.packages['node_modules/uplot']?.version;
  assert.ok(pinned, 'package-lock.json pins uplot');
  const installed = path.join(DASHBOARD, 'node_modules/uplot/package.json');
  assert.ok(existsSync(installed), 'node_modules/uplot is missing: run `npm ci` in peers/dashboard');
  assert.equal(JSON.parse(readFileSync(installed, 'utf8')).version, pinned, 'node_modules is not what package-lock.json pins: run `npm ci`');
  for (const [from, to] of VENDORED) {
    assert.ok(readFileSync(path.join(DASHBOARD, to)).equals(readFileSync(path.join(DASHBOARD, 'node_modules', from))),
      `${to} differs from uplot ${pinned}'s ${from}: run \`node scripts/vendor.js\``);
  }
});
