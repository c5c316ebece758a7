// Hold to enable: the robot is enabled only while a finger (or the mouse button) holds the Enable
// control. The press sends the enable; a release, a cancelled touch, the finger sliding off, the page
// being hidden or the window losing focus sends the disable at once, from the handler of that event
// (nothing is scheduled, so nothing a busy page does can delay it). Console loss still disables on top:
// a page that goes away without a release is a lost console to orvex-sim.
//
// The layout decides whether the control holds: a phone-sized touch screen always does; a desktop
// clicks to enable, unless its "Hold to enable" option is on (kept in the browser's storage).

export const PHONE_QUERY = '(max-width: 40rem) and (pointer: coarse)';
const STORAGE_KEY = 'dsqx.holdToEnable';

// `button`: the Enable control. `onPress()` enables, `onRelease(why)` disables; each runs once per
// hold. Returns {holding, setActive(on)}: while not active, presses are left to the button's click.
export function bindHold(button, { win, onPress, onRelease }) {
  const doc = button.ownerDocument;
  let active = false;
  let pointer = null;  // the pointer that holds the control, while one does

  function release(why) {
    if (pointer === null) return;
    pointer = null;
    button.dataset.held = 'false';
    onRelease(why);
  }

  button.addEventListener('pointerdown', (ev) => {
    if (!active || pointer !== null || button.closest('fieldset')?.disabled) return;
    if (ev.pointerType === 'mouse' && ev.button !== 0) return;
    ev.preventDefault();
    pointer = ev.pointerId;
    // A touch captures its pointer implicitly; without that, sliding off the control ends the hold.
    if (button.hasPointerCapture?.(ev.pointerId)) button.releasePointerCapture(ev.pointerId);
    button.dataset.held = 'true';
    onPress();
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
    button.addEventListener(type, (ev) => {
      if (ev.pointerId === pointer) release(type === 'pointerup' ? 'released' : type === 'pointercancel' ? 'cancelled' : 'slid off');
    });
  }
  // Touch events too, where a browser sends them without pointer events.
  button.addEventListener('touchend', () => release('released'));
  button.addEventListener('touchcancel', () => release('cancelled'));
  // A long press must not open a menu, and a held control must not scroll the page.
  button.addEventListener('contextmenu', (ev) => { if (active) ev.preventDefault(); });
  doc.addEventListener('visibilitychange', () => { if (doc.visibilityState === 'hidden') release('page hidden'); });
  win.addEventListener('pagehide', () => release('page hidden'));
  win.addEventListener('blur', () => release('window left'));

  return {
    get holding() { return pointer !== null; },
    setActive(on) {
      active = on;
      if (!on) release('mode changed');
    },
  };
}

// Wires the layout: phone or desktop on the body, the Enable control's mode and label, and the desktop
// option. `hold` is what bindHold returned.
export function bindLayout(doc, { win, hold, option, label }) {
  const phone = win.matchMedia(PHONE_QUERY);
  let stored = false;
  try {
    stored = win.localStorage.getItem(STORAGE_KEY) === 'true';
  } catch {
    // Storage may be refused (a private window); the option then lasts for this page only.
  }
  option.checked = stored;

  function apply() {
    const isPhone = phone.matches;
    const holds = isPhone || option.checked;
    doc.body.dataset.layout = isPhone ? 'phone' : 'desktop';
    doc.body.dataset.enable = holds ? 'hold' : 'click';
    label.textContent = holds ? 'Hold to enable' : 'Enable';
    hold.setActive(holds);
  }
  option.addEventListener('change', () => {
    try {
      win.localStorage.setItem(STORAGE_KEY, String(option.checked));
    } catch {
      // See above.
    }
    apply();
  });
  phone.addEventListener('change', apply);
  apply();
  return { holds: () => doc.body.dataset.enable === 'hold' };
}
