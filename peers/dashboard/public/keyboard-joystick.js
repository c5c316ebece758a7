// The keyboard as a joystick, for a laptop with no pad: W A S D move the first stick, I J K L the
// second, 1 to 4 are buttons 1 to 4. Space and Enter keep their meaning (emergency stop, disable) and
// are never joystick keys. Pure: the page hands it key events and asks for its frame.

export const KEYBOARD_ID = 'keyboard';
export const KEYBOARD_NAME = 'Keyboard (W A S D, I J K L, 1 to 4)';

// Each key and what it moves: axis index and direction, or a button index. Axes follow a joystick's
// sense: Y is -1 pushed forward (W, I), X is -1 to the left (A, J).
export const KEYS = Object.freeze({
  KeyA: { axis: 0, by: -1 }, KeyD: { axis: 0, by: 1 }, KeyW: { axis: 1, by: -1 }, KeyS: { axis: 1, by: 1 },
  KeyJ: { axis: 2, by: -1 }, KeyL: { axis: 2, by: 1 }, KeyI: { axis: 3, by: -1 }, KeyK: { axis: 3, by: 1 },
  Digit1: { button: 0 }, Digit2: { button: 1 }, Digit3: { button: 2 }, Digit4: { button: 3 },
});

export class KeyboardJoystick {
  constructor() {
    this.down = new Set();
  }

  // A keydown or keyup of `code` (KeyboardEvent.code); returns whether it is one of the joystick's keys.
  key(code, isDown) {
    if (!(code in KEYS)) return false;
    if (isDown) this.down.add(code);
    else this.down.delete(code);
    return true;
  }

  // Every key let go: the page lost the focus, a text field took it, or the joystick was turned off.
  release() {
    this.down.clear();
  }

  frame() {
    const axes = [0, 0, 0, 0];
    const buttons = [false, false, false, false];
    for (const code of this.down) {
      const k = KEYS[code];
      if (k.axis !== undefined) axes[k.axis] += k.by;
      else buttons[k.button] = true;
    }
    return { name: KEYBOARD_NAME, axes: axes.map((a) => a + 0), buttons, povs: [] };
  }
}
