// Where the joysticks' input comes from, in the page: the gamepads, read once an animation frame while
// any is connected through navigator.getGamepads() (the one call the page reads pads with, which tests
// replace with fake pads), and the keyboard joystick. Hands their frames to Joysticks and draws the panel.

import { connectedPads, frameOf } from './gamepads.js';
import { Joysticks, deviceKeys } from './joysticks.js';
import { KEYBOARD_ID, KeyboardJoystick } from './keyboard-joystick.js';
import { createJoystickPanel } from './joystick-panel.js';
import { focusKind } from './keyboard.js';

// Milliseconds between two looks for a pad while none is connected.
const LOOK_FOR_PADS_EVERY = 250;

// `send(name, value)` as Connection.set. Returns {resync} for a new connection.
export function startJoysticks(win, { send }) {
  const doc = win.document;
  let storage = null;
  try {
    storage = win.localStorage;
  } catch {
    // No storage (a private window may refuse it): locks last as long as the page.
  }
  const joysticks = new Joysticks({ send, storage });
  const keyboard = new KeyboardJoystick();
  let keyboardOn = false;
  const panel = createJoystickPanel(doc, {
    joysticks,
    onKeyboard: (on) => {
      keyboardOn = on;
      keyboard.release();
      schedule();
    },
    onMove: () => schedule(),
  });

  const readPads = () => {
    try {
      return connectedPads(win.navigator.getGamepads?.() ?? []);
    } catch {
      // A page without the permission to read pads.
      return [];
    }
  };

  function devices() {
    const pads = readPads();
    const keys = deviceKeys(pads.map((pad) => String(pad.id ?? '')));
    const out = pads.map((pad, i) => ({ key: keys[i], frame: frameOf(pad) }));
    if (keyboardOn) out.push({ key: KEYBOARD_ID, frame: keyboard.frame() });
    return { out, pads: pads.length };
  }

  // Every animation frame costs the browser a frame of its own (style, paint, commit), so the page asks
  // for one only while it has something to read: a pad is only ever read, never heard, so while one is
  // there it is read every frame; the keyboard joystick, a move or a lock, a new connection and the page
  // shown again each ask for one frame. With no pad the page looks for one a few times a second
  // (and at once on the browser's gamepadconnected, where it fires).
  // Hidden, the page gets no animation frames: what it drives goes neutral at once instead of staying
  // as it was; shown again, the next frame sends the devices' frames.
  const visible = () => doc.visibilityState !== 'hidden';
  let requested = false;
  function schedule() {
    if (requested) return;
    requested = true;
    win.requestAnimationFrame(tick);
  }
  function tick() {
    requested = false;
    if (!visible()) return;
    const { out, pads } = devices();
    joysticks.update(out);
    panel.render();
    if (pads > 0) schedule();
  }
  schedule();
  win.setInterval(() => {
    if (!requested && visible() && readPads().length > 0) schedule();
  }, LOOK_FOR_PADS_EVERY);
  win.addEventListener('gamepadconnected', schedule);
  doc.addEventListener('visibilitychange', () => {
    if (visible()) {
      schedule();
      return;
    }
    keyboard.release();
    joysticks.releaseAll();
    panel.render();
  });
  // Closing or leaving the page: the writes go out before the socket closes, where the browser allows.
  win.addEventListener('pagehide', () => joysticks.releaseAll());

  // The keyboard joystick takes its keys only while the page has the focus and no field does.
  const typing = () => ['text', 'field'].includes(focusKind(doc.activeElement));
  const onKey = (down) => (ev) => {
    if (!keyboardOn || ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if (typing()) return;
    if (keyboard.key(ev.code, down)) {
      ev.preventDefault();
      schedule();
    }
  };
  win.addEventListener('keydown', onKey(true));
  win.addEventListener('keyup', onKey(false));
  const releaseKeys = () => {
    keyboard.release();
    schedule();
  };
  win.addEventListener('blur', releaseKeys);
  doc.addEventListener('focusin', () => {
    if (typing()) releaseKeys();
  });

  return {
    resync: () => {
      joysticks.resync();
      schedule();
    },
  };
}
