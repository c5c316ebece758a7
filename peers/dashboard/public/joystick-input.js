// Where the joysticks' input comes from, in the page: the gamepads, read once an animation frame through
// navigator.getGamepads() (the one call the page reads pads with, which tests replace with fake pads),
// and the keyboard joystick. Hands their frames to Joysticks and draws the panel.

import { connectedPads, frameOf } from './gamepads.js';
import { Joysticks, deviceKeys } from './joysticks.js';
import { KEYBOARD_ID, KeyboardJoystick } from './keyboard-joystick.js';
import { createJoystickPanel } from './joystick-panel.js';
import { focusKind } from './keyboard.js';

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
    },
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
    return out;
  }

  // Hidden, the page gets no animation frames: what it drives goes neutral at once instead of staying
  // as it was; shown again, the next frame sends the devices' frames.
  const visible = () => doc.visibilityState !== 'hidden';
  function tick() {
    if (visible()) {
      joysticks.update(devices());
      panel.render();
    }
    win.requestAnimationFrame(tick);
  }
  win.requestAnimationFrame(tick);
  doc.addEventListener('visibilitychange', () => {
    if (visible()) return;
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
    if (keyboard.key(ev.code, down)) ev.preventDefault();
  };
  win.addEventListener('keydown', onKey(true));
  win.addEventListener('keyup', onKey(false));
  win.addEventListener('blur', () => keyboard.release());
  doc.addEventListener('focusin', () => {
    if (typing()) keyboard.release();
  });

  return { resync: () => joysticks.resync() };
}
