// The Joysticks panel (DOM): the robot's six joystick slots, each with its device's name, live bars for
// its axes, its buttons lit while pressed and its POV hats; a device can be moved to another slot and
// locked there. Also the switch of the keyboard joystick and its keys.

import { SLOTS } from './joysticks.js';
import { KEYBOARD_ID } from './keyboard-joystick.js';
import { setAttr, setData, setProp, setText } from './dom.js';

const povText = (angle) => (angle < 0 ? 'centred' : `${angle}°`);

// `joysticks` the page's Joysticks; `onKeyboard(on)` when the driver turns the keyboard joystick on or off;
// `onMove()` after a device was moved or its lock changed.
export function createJoystickPanel(doc, { joysticks, onKeyboard, onMove = () => {} }) {
  const $ = (id) => doc.getElementById(id);
  const list = $('joystick-slots');
  const note = $('joysticks-note');
  const keyboardBox = $('keyboard-joystick');
  const keys = $('keyboard-keys');
  const els = [];

  const make = (tag, className, text) => {
    const el = doc.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  };

  for (let slot = 0; slot < SLOTS; slot += 1) {
    const li = make('li', 'joystick');
    li.dataset.slot = String(slot);
    const head = make('div', 'joystick-head');
    const number = make('span', 'slot-number', String(slot));
    const name = make('span', 'device-name', 'No device');
    const move = make('select', 'small');
    move.setAttribute('aria-label', `Move the device of slot ${slot} to slot`);
    for (let to = 0; to < SLOTS; to += 1) move.append(Object.assign(make('option', '', `Slot ${to}`), { value: String(to) }));
    const lockLabel = make('label', 'lock');
    const lock = make('input');
    lock.type = 'checkbox';
    lockLabel.append(lock, ' Lock');
    head.append(number, name, move, lockLabel);
    const axes = make('div', 'axes');
    const buttons = make('div', 'buttons');
    const povs = make('div', 'povs');
    li.append(head, axes, buttons, povs);
    list.append(li);
    const el = { li, name, move, lock, axes, buttons, povs, shape: '' };
    move.addEventListener('change', () => {
      const key = joysticks.slots[slot]?.key;
      if (key !== undefined) joysticks.move(key, Number(move.value));
      move.blur();
      onMove();
    });
    lock.addEventListener('change', () => {
      const key = joysticks.slots[slot]?.key;
      if (key !== undefined) joysticks.lock(key, lock.checked);
      onMove();
    });
    els.push(el);
  }

  keyboardBox.addEventListener('change', () => {
    keys.hidden = !keyboardBox.checked;
    onKeyboard(keyboardBox.checked);
    keyboardBox.blur();
  });

  // Builds a slot's bars, lights and hats anew when its device or the device's counts change.
  function shape(el, entry) {
    const frame = entry?.frame;
    const key = entry ? `${entry.key}|${frame.axes.length}|${frame.buttons.length}|${frame.povs.length}` : '';
    if (key === el.shape) return;
    el.shape = key;
    el.axes.replaceChildren(...(frame?.axes ?? []).map((_, i) => {
      const bar = make('div', 'axis');
      bar.setAttribute('role', 'meter');
      bar.setAttribute('aria-valuemin', '-1');
      bar.setAttribute('aria-valuemax', '1');
      bar.setAttribute('aria-label', `Axis ${i}`);
      bar.append(make('span', 'fill'));
      return bar;
    }));
    el.buttons.replaceChildren(...(frame?.buttons ?? []).map((_, i) => make('span', 'button-light', String(i + 1))));
    el.povs.replaceChildren(...(frame?.povs ?? []).map(() => make('span', 'pov')));
  }

  // What was last drawn: a pad at rest draws nothing, since every write to the page's elements costs
  // the browser a new style and layout at the next frame.
  let drawn = null;

  return {
    // Draws the slots as the last update of `joysticks` left them, if that differs from what is drawn.
    render() {
      const now = JSON.stringify(joysticks.slots);
      if (now === drawn) return;
      drawn = now;
      let any = false;
      joysticks.slots.forEach((entry, slot) => {
        const el = els[slot];
        shape(el, entry);
        setData(el.li, 'device', entry ? (entry.key === KEYBOARD_ID ? 'keyboard' : 'pad') : 'none');
        setText(el.name, entry ? entry.frame.name || entry.key : 'No device');
        setProp(el.name, 'title', entry?.key ?? '');
        setProp(el.move, 'disabled', !entry);
        if (el.move.value !== String(slot) && doc.activeElement !== el.move) el.move.value = String(slot);
        setProp(el.lock, 'disabled', !entry);
        setProp(el.lock, 'checked', Boolean(entry?.locked));
        if (!entry) return;
        any = true;
        const { axes, buttons, povs } = entry.frame;
        [...el.axes.children].forEach((bar, i) => {
          const v = axes[i];
          setAttr(bar, 'aria-valuenow', String(v));
          setProp(bar, 'title', `Axis ${i}: ${v}`);
          // A transform, not a width: a moving stick costs no layout and no repaint of the page.
          const fill = bar.firstChild;
          setProp(fill.style, 'transform', `scaleX(${v})`);
        });
        [...el.buttons.children].forEach((light, i) => setData(light, 'pressed', String(buttons[i])));
        [...el.povs.children].forEach((hat, i) => setText(hat, `POV ${i}: ${povText(povs[i])}`));
      });
      setProp(note, 'hidden', any);
    },
  };
}
