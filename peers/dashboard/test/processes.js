// The processes the browser tests run: a real orvex-sim with the plug-in and the joystick extension,
// Debian's Chromium driven by playwright-core, and qx, which watches the table where no page may.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DASHBOARD = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = path.resolve(DASHBOARD, '../../build-dashboard');

export const PUBLIC_DIR = path.join(DASHBOARD, 'public');
export const ORVEX_SIM = process.env.ORVEX_SIM || path.join(BUILD, 'bin/orvex-sim');
export const DSQX_PLUGIN = process.env.DSQX_PLUGIN || path.join(BUILD, 'lib/libdsqx.so');
export const DSQX_JOYSTICKS = process.env.DSQX_JOYSTICKS || path.join(BUILD, 'lib/libdsqx_joysticks.so');
// qx is built beside orvex-sim.
export const QX = process.env.QX || path.join(path.dirname(ORVEX_SIM), 'qx');
export const OUTPUT_DIR = process.env.DSQX_TEST_OUTPUT || path.join(DASHBOARD, 'test-results');

// Generous: the suite also runs on a loaded two-core machine and under sanitizers.
export const TIMEOUT = 15_000;

const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function findChromium() {
  if (process.env.DSQX_CHROMIUM) {
    if (!executable(process.env.DSQX_CHROMIUM)) throw new Error(`DSQX_CHROMIUM=${process.env.DSQX_CHROMIUM} is not an executable file`);
    return process.env.DSQX_CHROMIUM;
  }
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir || '.', 'chromium');
    if (executable(file)) return file;
  }
  throw new Error('chromium is not on PATH: install Debian\'s chromium (apt-get install chromium) or set DSQX_CHROMIUM');
}

async function playwrightCore() {
  try {
    return await import('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core is not installed (${e.code || e.message}): run \`npm ci\` in peers/dashboard`);
  }
}

export async function launchBrowser() {
  const playwright = await playwrightCore();
  return playwright.chromium.launch({ executablePath: findChromium(), args: CHROMIUM_ARGS });
}

// A Chromium of its own whose processes the test can freeze, as a hung machine would be: freeze() stops
// the browser and every process it started (SIGSTOP), thaw() lets them go on; close() ends it.
export async function launchFreezableBrowser() {
  const playwright = await playwrightCore();
  const server = await playwright.chromium.launchServer({ executablePath: findChromium(), args: CHROMIUM_ARGS });
  const browser = await playwright.chromium.connect(server.wsEndpoint());
  const tree = () => {
    const pids = [server.process().pid];
    for (let i = 0; i < pids.length; i += 1) {
      try {
        for (const task of readdirSync(`/proc/${pids[i]}/task`)) {
          const children = readFileSync(`/proc/${pids[i]}/task/${task}/children`, 'utf8').trim();
          if (children) pids.push(...children.split(/\s+/).map(Number));
        }
      } catch {
        // Gone meanwhile.
      }
    }
    return pids;
  };
  const signal = (name) => {
    for (const pid of tree()) {
      try {
        process.kill(pid, name);
      } catch {
        // Gone meanwhile.
      }
    }
  };
  return {
    browser,
    pids: tree,
    freeze: () => signal('SIGSTOP'),
    thaw: () => signal('SIGCONT'),
    async close() {
      signal('SIGCONT');
      await browser.close().catch(() => {});
      await server.close();
    },
  };
}

// Starts orvex-sim with the plug-in, serving this page, on 127.0.0.1:port (0: a free port), with
// any further options. Resolves once it listens: when its --port-file exists (it holds the port).
// Its recordings go to `stateHome`'s orvex-sim folder (XDG_STATE_HOME), by default one of its own;
// it serves `dashboard`, by default this page.
export async function startSim(port = 0, options = [], { stateHome, dashboard = PUBLIC_DIR } = {}) {
  for (const [file, env] of [[ORVEX_SIM, 'ORVEX_SIM'], [DSQX_PLUGIN, 'DSQX_PLUGIN'], [DSQX_JOYSTICKS, 'DSQX_JOYSTICKS']]) {
    try {
      accessSync(file, constants.R_OK);
    } catch {
      throw new Error(`${file} does not exist: build it (cmake --build build-dashboard) or set ${env}`);
    }
  }
  const folder = mkdtempSync(path.join(os.tmpdir(), 'orvex-sim-'));
  const portFile = path.join(folder, 'port');
  const child = spawn(ORVEX_SIM, ['--extension', DSQX_PLUGIN, '--extension', DSQX_JOYSTICKS, '--listen', `127.0.0.1:${port}`,
    '--dashboard', dashboard, '--port-file', portFile, ...options], {
    stdio: ['ignore', 'ignore', 'pipe'],
    // Its recordings go to the folder, not to the user's state folder.
    env: { ...process.env, XDG_STATE_HOME: stateHome ?? folder },
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  let ended = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    ended = { code, signal };
    rmSync(folder, { recursive: true, force: true });
    resolve(ended);
  }));
  // orvex-sim renames the file into place whole, so a file that exists can be read.
  let bound = null;
  for (const deadline = Date.now() + TIMEOUT; bound === null && !ended && Date.now() < deadline;) {
    try {
      bound = Number(readFileSync(portFile, 'utf8'));
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }
  if (bound === null) {
    const why = ended ? `exited (${ended.signal || ended.code}) before it listened` : `did not listen within ${TIMEOUT} ms`;
    child.kill('SIGKILL');
    await exited;
    throw new Error(`orvex-sim ${why}; stderr:\n${stderr}`);
  }
  const url = `http://127.0.0.1:${bound}/`;
  return {
    url,
    port: bound,
    pid: child.pid,
    stderr: () => stderr,
    // SIGTERM, as a user's Ctrl-C; SIGKILL if it does not stop in time. Resolves with the exit.
    // A clean stop exits 0; a sanitizer's report makes it fail.
    async stopCleanly() {
      const { code, signal } = await this.stop();
      assert.equal(code, 0, `orvex-sim exited with ${signal || code}; stderr:\n${stderr.slice(-4000)}`);
    },
    // SIGKILL, as a crash would end it. Resolves with the exit.
    kill() {
      child.kill('SIGKILL');
      return exited;
    },
    // Freezes the whole process, as a hung host would be: its sockets stay open, nothing answers.
    freeze() { child.kill('SIGSTOP'); },
    thaw() { child.kill('SIGCONT'); },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGCONT');
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// Runs qx against the server on `port`; resolves with its stdout, trimmed.
export function qx(port, ...args) {
  return new Promise((resolve, reject) => {
    execFile(QX, ['--url', `ws://127.0.0.1:${port}/ws`, ...args], { timeout: TIMEOUT }, (err, stdout, stderr) => {
      if (err) reject(new Error(`qx ${args.join(' ')} failed: ${err.message}\n${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

// Waits until `qx get name` prints `want`; qx is a viewer, not a console.
export async function waitQx(port, name, want, timeout = TIMEOUT) {
  const deadline = Date.now() + timeout;
  let got;
  for (;;) {
    got = await qx(port, 'get', name);
    if (got === want) return;
    if (Date.now() > deadline) throw new Error(`qx get ${name} still says ${got}, not ${want}, after ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Checks that `qx get name` keeps printing `want` for `ms`: for what must not happen.
export async function holdsQx(port, name, want, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    assert.equal(await qx(port, 'get', name), want, `${name} changed within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Starts orvex-sim again on a port that a previous one used. The port may still be held for a
// moment after the old process exits, so a start that fails is tried again until the deadline.
export async function restartSim(port, options = []) {
  const deadline = Date.now() + TIMEOUT;
  for (let delay = 50; ; delay = Math.min(delay * 2, 1000)) {
    try {
      return await startSim(port, options);
    } catch (e) {
      if (Date.now() + delay > deadline) throw e;
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  }
}
