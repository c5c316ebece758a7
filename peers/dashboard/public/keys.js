// The driver-station keys, pure so that the rules can be tested without a browser.
//
// While the robot is enabled, or the page cannot tell that it is not, Space raises the emergency stop
// and Enter disables, from every element of the page, fields included: a reflex must never land in a
// field. While it is disabled, Enter activates the focused control (and applies a field's value) and
// fields take typing; Space stays the emergency stop everywhere but in a text field. Enable from the
// keyboard is a chord that cannot be hit by accident: `[`, `]` and `\` held together.

// `where` is what has the focus: 'field' (a number field: Enter applies its value), 'text' (a text
// field: Space types a space, Enter applies), 'summary' (a disclosure toggle), 'enable' (the Enable
// button, which Enter never presses), 'control' (any other button, checkbox or radio) or 'other'.
// `armed`: the robot is enabled, or the page cannot tell.
// Returns {action: 'estop' | 'disable' | 'activate' | null, preventDefault}: 'activate' clicks the
// focused control; null with preventDefault false leaves the key to the element.
export function shortcut({ key, repeat = false, ctrlKey = false, altKey = false, metaKey = false }, where = 'other', armed = true) {
  const none = { action: null, preventDefault: false };
  if (ctrlKey || altKey || metaKey) return none;
  // A held key repeats: one action, and the repeats must not scroll, type or click either.
  const once = (action) => ({ action: repeat ? null : action, preventDefault: true });
  if (key === ' ' || key === 'Spacebar') {
    if (!armed && where === 'text') return none;
    // Nothing else happens on Space: a focused Clear e-stop must not undo the stop it just raised.
    return once('estop');
  }
  if (key === 'Enter') {
    if (armed) return once('disable');
    if (where === 'field' || where === 'text' || where === 'summary') return none;
    if (where === 'control') return once('activate');
    return once('disable');
  }
  return none;
}

// Whether the keyup of a key whose keydown was taken must be swallowed too: buttons act on Space's
// keyup, after the keydown has already raised the stop.
export function swallowKeyup({ key }, keydownTaken) {
  return keydownTaken && (key === ' ' || key === 'Spacebar');
}

// The keys of the Enable chord, by their place on the keyboard (KeyboardEvent.code), so that it is
// the same three keys on every layout; `key` where a browser gives no code.
const CHORD = [['BracketLeft', '['], ['BracketRight', ']'], ['Backslash', '\\']];

// Follows which of the chord's keys are held. Pure: the page feeds it every keydown and keyup.
export class EnableChord {
  constructor() {
    this.held = new Set();
    this.fired = false;
  }

  static member({ code, key }) {
    const i = CHORD.findIndex(([c, k]) => (code ? code === c : key === k));
    return i;
  }

  // Returns {enable, preventDefault}: enable is true once, when the third key goes down.
  down(ev) {
    const i = EnableChord.member(ev);
    if (i < 0) return { enable: false, preventDefault: false };
    if (ev.ctrlKey || ev.altKey || ev.metaKey) return { enable: false, preventDefault: false };
    this.held.add(i);
    const enable = this.held.size === CHORD.length && !this.fired;
    if (enable) this.fired = true;
    // The chord's keys type nothing while it is being held.
    return { enable, preventDefault: this.held.size > 1 };
  }

  up(ev) {
    const i = EnableChord.member(ev);
    if (i < 0) return;
    this.held.delete(i);
    if (this.held.size === 0) this.fired = false;
  }

  // The window lost the focus: its keyups will not come.
  reset() {
    this.held.clear();
    this.fired = false;
  }
}

// Whether the safety keys outrank everything: unless the page knows that the robot is disabled (the
// robot says so, the panel says so, and no practice match is about to enable it), they do.
export function keysArmed({ connected, robotEnabled, panelEnabled, matchRunning }) {
  return !connected || robotEnabled !== false || panelEnabled !== false || matchRunning === true;
}
