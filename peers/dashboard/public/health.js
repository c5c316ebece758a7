// The strip's lights, as drivers know them from competition driver stations: the link, the robot
// program and the joysticks. Pure: each light is worked out from the table, the link's statistics and
// the page's own clock, so node --test can check them.
//
// A light is {level, text}: level 'ok' (green), 'warn' (amber), 'bad' (red) or 'off' (nothing known,
// or nothing there), and the words beside it.

import { HEALTH } from './table.js';

export const HEALTH_TIMING = Object.freeze({
  // The host rewrites the program's tick about once a second: three seconds without one, and the
  // program is taken for stopped. Judged by when this page received it, never by the host's clock,
  // which may differ from the page's.
  tickStaleAfter: 3000,
  // A round trip slower than this is worth the driver's notice.
  slowRoundTrip: 100,
});

// `state` of the connection, `rtt` of its last ping (ms), `missed` pings in the last minute.
export function linkLight({ state, rtt, missed }, timing = HEALTH_TIMING) {
  if (state === 'connecting') return { level: 'warn', text: 'Connecting…' };
  if (state !== 'connected') return { level: 'bad', text: 'Disconnected' };
  const parts = [rtt === undefined ? '… ms' : `${Math.round(rtt)} ms`];
  if (missed > 0) parts.push(`${missed} lost`);
  const level = missed > 0 || (rtt !== undefined && rtt > timing.slowRoundTrip) ? 'warn' : 'ok';
  const title = `round trip of the last ping ${parts[0]}; ${missed} ${missed === 1 ? 'ping' : 'pings'} unanswered in the last minute`;
  return { level, text: 'Connected', detail: parts.join(' · '), title };
}

// When this page last received the program's tick, on the page's clock.
export class ProgramWatch {
  constructor() {
    this.tickAt = undefined;
  }

  // After every applied message: `changed` are the names it touched, `now` the page's clock.
  update(changed, now) {
    if (changed.includes(HEALTH.programTick)) this.tickAt = now;
  }

  lost() {
    this.tickAt = undefined;
  }
}

export function programLight(table, connected, tickAt, now, timing = HEALTH_TIMING) {
  if (!connected) return { level: 'off', text: 'unknown' };
  const running = table.boolean(HEALTH.programRunning);
  if (running === undefined) return { level: 'off', text: 'unknown' };
  if (running === false) return { level: 'bad', text: 'stopped' };
  if (tickAt === undefined || now - tickAt > timing.tickStaleAfter) return { level: 'bad', text: 'not ticking' };
  return { level: 'ok', text: 'running' };
}

// How many joysticks the robot has in use, as its program publishes it; none (or a host without
// joysticks, which publishes nothing) is out.
export function joystickLight(table, connected) {
  if (!connected) return { level: 'off', text: 'unknown' };
  const count = table.number(HEALTH.joysticks);
  if (!Number.isFinite(count) || count < 1) return { level: 'off', text: 'none' };
  return { level: 'ok', text: String(Math.trunc(count)) };
}
