// The robot's messages as the page holds them: oldest first, bounded, and not doubled when a new
// connection sends the server's history again. Pure, for node --test.

export const MAX_LINES = 1000;
// A line longer than this is cut: one peer's message must not blow up the pane.
export const MAX_TEXT = 2000;

export class LogBuffer {
  constructor(maxLines = MAX_LINES) {
    this.maxLines = maxLines;
    this.lines = [];
    // The newest time taken, and the texts taken at that time; kept across clear(), so that the
    // history of the next connection does not bring back what the user cleared.
    this.newest = -Infinity;
    this.atNewest = new Set();
  }

  // Takes lines in the server's order. `resync` marks the first message of a connection, which
  // repeats the history: lines already taken (or older) are left out of it. Returns what changed:
  // the lines added, and how many of the oldest were dropped to stay within the bound.
  add(lines, resync = false) {
    const added = [];
    for (const { time, text } of lines) {
      if (resync && (time < this.newest || (time === this.newest && this.atNewest.has(text)))) continue;
      const line = { time, text: text.length > MAX_TEXT ? `${text.slice(0, MAX_TEXT)}…` : text };
      if (time > this.newest) {
        this.newest = time;
        this.atNewest = new Set();
      }
      if (time === this.newest) this.atNewest.add(text);
      added.push(line);
    }
    this.lines.push(...added);
    const dropped = Math.max(0, this.lines.length - this.maxLines);
    if (dropped > 0) this.lines.splice(0, dropped);
    return { added: added.slice(-this.maxLines), dropped };
  }

  clear() {
    this.lines = [];
  }
}

// A wall-clock time in the local time zone, to the second: "14:02:32".
export function formatWallTime(ms, timeZone = undefined) {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return '--:--:--';
  return new Intl.DateTimeFormat('en-GB', {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone,
  }).format(d);
}

// A line's time as the host's local clock showed it: "14:02:32.123".
export function formatLogTime(ms, timeZone = undefined) {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return '--:--:--.---';
  return `${formatWallTime(ms, timeZone)}.${String(d.getUTCMilliseconds()).padStart(3, '0')}`;
}
