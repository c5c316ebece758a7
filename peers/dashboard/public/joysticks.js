// The page's joysticks: which device drives which of the robot's six joystick slots, and what goes to
// the table. Pure: devices come in as {key, frame} (gamepads.js, keyboard-joystick.js), writes go out through
// `send`, locks persist in `storage` (localStorage in the page).
//
// A slot's frame goes to "/sim/joysticks/N/axes", ".../buttons", ".../povs" (and ".../name" when the
// device changes): each kind that changed is one write of one array, those that did not are not sent.
// A slot this page stops driving (its device unplugged or moved away, the page hidden or closing) is
// sent empty arrays: no axis, button or POV in use, which the robot reads as neutral.

export const SLOTS = 6;
const KINDS = ['axes', 'buttons', 'povs', 'name'];
const STORAGE_KEY = 'dsqx.joystickLocks';
const EMPTY = Object.freeze({ axes: [], buttons: [], povs: [], name: '' });

export const entryName = (slot, kind) => `/sim/joysticks/${slot}/${kind}`;

// Keys that tell devices apart: the pad's id, and " #2", " #3" ... for further pads of the same id in the
// browser's order, so that two identical pads can each be locked to a slot.
export function deviceKeys(ids) {
  const seen = new Map();
  return ids.map((id) => {
    const n = (seen.get(id) ?? 0) + 1;
    seen.set(id, n);
    return n === 1 ? id : `${id} #${n}`;
  });
}

export class Joysticks {
  // send(name, value) returns a falsy id when it sent nothing (no link): the frame is tried again.
  constructor({ send, storage = null }) {
    this.send = send;
    this.storage = storage;
    this.locks = this.loadLocks();
    // key -> slot, for the devices of the last update: a device keeps its slot while it stays.
    this.assigned = new Map();
    // slot -> {key, frame, locked} as last updated, for the panel.
    this.slots = Array.from({ length: SLOTS }, () => null);
    // slot -> what the table was last sent for it, kind by kind (JSON text); absent: not driven by this page.
    this.sent = new Map();
  }

  loadLocks() {
    try {
      const raw = JSON.parse(this.storage?.getItem(STORAGE_KEY) ?? '{}');
      const locks = new Map();
      for (const [key, slot] of Object.entries(raw ?? {})) {
        if (Number.isInteger(slot) && slot >= 0 && slot < SLOTS) locks.set(key, slot);
      }
      return locks;
    } catch {
      return new Map();
    }
  }

  saveLocks() {
    try {
      this.storage?.setItem(STORAGE_KEY, JSON.stringify(Object.fromEntries(this.locks)));
    } catch {
      // Storage full or refused: the lock holds for this page only.
    }
  }

  // Which slot each device gets: its lock's, else the one it had, else the lowest free one. Devices past
  // the sixth get none.
  assign(keys) {
    const next = new Map();
    const taken = new Set();
    const place = (key, slot) => {
      if (slot === undefined || taken.has(slot) || next.has(key)) return;
      next.set(key, slot);
      taken.add(slot);
    };
    for (const key of keys) place(key, this.locks.get(key));
    for (const key of keys) place(key, this.assigned.get(key));
    for (const key of keys) {
      if (next.has(key)) continue;
      for (let slot = 0; slot < SLOTS; slot += 1) {
        if (!taken.has(slot)) {
          place(key, slot);
          break;
        }
      }
    }
    return next;
  }

  // One animation frame: `devices` [{key, frame}] as they are now. Sends what changed.
  update(devices) {
    this.assigned = this.assign(devices.map((d) => d.key));
    const slots = Array.from({ length: SLOTS }, () => null);
    for (const { key, frame } of devices) {
      const slot = this.assigned.get(key);
      if (slot !== undefined) slots[slot] = { key, frame, locked: this.locks.has(key) };
    }
    this.slots = slots;
    for (let slot = 0; slot < SLOTS; slot += 1) {
      if (slots[slot]) this.sendFrame(slot, slots[slot].frame);
      else if (this.sent.has(slot)) this.release(slot);
    }
  }

  sendFrame(slot, frame) {
    const last = this.sent.get(slot) ?? {};
    const now = { ...last };
    for (const kind of KINDS) {
      const text = JSON.stringify(frame[kind]);
      if (last[kind] === text) continue;
      if (!this.send(entryName(slot, kind), frame[kind])) return;
      now[kind] = text;
      this.sent.set(slot, now);
    }
  }

  // The slot goes neutral, and this page no longer drives it. Without a link it stays to be released:
  // every update tries again, and so does a new connection.
  release(slot) {
    for (const kind of KINDS) {
      if (!this.send(entryName(slot, kind), EMPTY[kind])) return;
    }
    this.sent.delete(slot);
  }

  // Every slot this page drives goes neutral at once (the page is hidden or closing); the next update
  // sends the devices' frames again.
  releaseAll() {
    for (const slot of [...this.sent.keys()]) this.release(slot);
    this.slots = Array.from({ length: SLOTS }, () => null);
  }

  // A new connection: the table may hold anything (another page's frames, a lost console's neutral),
  // so the next update sends every device's whole frame, and releases again what this page drove.
  resync() {
    for (const slot of this.sent.keys()) this.sent.set(slot, {});
  }

  // Moves a device to `slot`; the device there, if any, takes the slot the first had. A locked device
  // stays locked, now to its new slot.
  move(key, slot) {
    if (!(slot >= 0 && slot < SLOTS) || !this.assigned.has(key)) return;
    const from = this.assigned.get(key);
    for (const [other, at] of this.assigned) {
      if (at === slot && other !== key) {
        this.assigned.set(other, from);
        if (this.locks.has(other)) this.locks.set(other, from);
      }
    }
    this.assigned.set(key, slot);
    if (this.locks.has(key)) this.locks.set(key, slot);
    this.saveLocks();
  }

  // Locks a device to the slot it has (remembered by its key across reloads), or unlocks it.
  lock(key, locked) {
    if (locked && this.assigned.has(key)) this.locks.set(key, this.assigned.get(key));
    else this.locks.delete(key);
    this.saveLocks();
  }
}
