// Copies the chart library that package-lock.json pins into public/vendor/, where orvex-sim serves
// it with the page (no build step, nothing fetched from elsewhere at run time). Run after changing
// its version: npm install uplot@VERSION --save-exact && node scripts/vendor.js
//   test/vendor.test.js checks that the copy is the one package-lock.json pins.

import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DASHBOARD = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const VENDORED = [
  // [file in the npm package, file served with the page]
  // The package's own minified build; it defines window.uPlot.
  ['uplot/dist/uPlot.iife.min.js', 'public/vendor/uplot/uPlot.iife.min.js'],
  ['uplot/dist/uPlot.min.css', 'public/vendor/uplot/uPlot.min.css'],
  ['uplot/LICENSE', 'public/vendor/uplot/LICENSE'],
];

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  for (const [from, to] of VENDORED) {
    mkdirSync(path.dirname(path.join(DASHBOARD, to)), { recursive: true });
    copyFileSync(path.join(DASHBOARD, 'node_modules', from), path.join(DASHBOARD, to));
    console.log(`${to} <- node_modules/${from}`);
  }
}
