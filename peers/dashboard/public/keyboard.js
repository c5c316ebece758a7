// The page's keys (keys.js has the rules): listened to on the window in the capture phase, so that
// they act before any focused control or field sees them, whatever has the focus.

import { EnableChord, shortcut, swallowKeyup } from './keys.js';

// What has the focus, for the keys.
export function focusKind(el) {
  if (!el) return 'other';
  if (el.tagName === 'SUMMARY') return 'summary';
  if (el.id === 'enable') return 'enable';
  if (el.tagName === 'INPUT') {
    if (el.type === 'number' || el.inputMode === 'decimal') return 'field';
    if (['text', 'search'].includes(el.type)) return 'text';
    if (['checkbox', 'radio', 'button'].includes(el.type)) return 'control';
    return 'other';
  }
  if (el.tagName === 'TEXTAREA' || el.isContentEditable) return 'text';
  if (el.tagName === 'BUTTON') return 'control';
  return 'other';
}

// `armed()` says whether the safety keys outrank everything now (keysArmed); `actions` has estop(),
// disable(), enable() and enableHint() (Enter on the Enable button: say how to enable instead).
export function listenToKeys(win, { armed, actions }) {
  const doc = win.document;
  const chord = new EnableChord();
  // Whether the last keydown of Space was taken as the stop: then its keyup is swallowed too.
  let spaceTaken = false;

  win.addEventListener('keydown', (ev) => {
    const where = focusKind(doc.activeElement);
    const chorded = chord.down(ev);
    if (chorded.preventDefault) ev.preventDefault();
    if (chorded.enable) {
      actions.enable();
      return;
    }
    const { action, preventDefault } = shortcut(ev, where, armed());
    if (ev.key === ' ' || ev.key === 'Spacebar') spaceTaken = preventDefault;
    if (preventDefault) ev.preventDefault();
    if (action === 'estop') {
      actions.estop();
    } else if (action === 'disable') {
      actions.disable();
      if (where === 'enable') actions.enableHint();
    } else if (action === 'activate') {
      doc.activeElement.click();
    }
  }, true);
  win.addEventListener('keyup', (ev) => {
    chord.up(ev);
    if (swallowKeyup(ev, spaceTaken)) ev.preventDefault();
  }, true);
  win.addEventListener('blur', () => chord.reset());
}
