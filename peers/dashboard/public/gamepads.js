// What a gamepad shows, as a joystick frame for the robot: its axes, buttons and POV hats. Pure: the
// page reads its pads through one call, navigator.getGamepads(), and hands each pad here, so that tests
// can give it fake pads.

export const MAX_AXES = 12;
export const MAX_BUTTONS = 32;
export const MAX_POVS = 12;

// The standard mapping's d-pad (buttons 12 to 15: up, down, left, right) as one POV hat, in degrees
// clockwise from up, -1 when centred; opposite buttons held together cancel out.
export function dpadAngle(up, down, left, right) {
  const y = (up ? 1 : 0) - (down ? 1 : 0);
  const x = (right ? 1 : 0) - (left ? 1 : 0);
  if (x === 0 && y === 0) return -1;
  return (Math.round((Math.atan2(x, y) * 180) / Math.PI) + 360) % 360;
}

// An axis as the robot takes it: -1 to 1, NaN as 0, to four decimals (what a driver can tell apart; it
// keeps a pad's noise in the last digits from sending a frame every animation frame).
export function axisValue(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return 0;
  return Math.round(Math.max(-1, Math.min(1, v)) * 10000) / 10000 + 0;
}

const pressed = (button) => Boolean(button && (typeof button === 'object' ? button.pressed : button));
const amount = (button) => (button && typeof button === 'object' && typeof button.value === 'number' ? button.value : pressed(button) ? 1 : 0);

// The frame of one pad, {name, axes, buttons, povs}. A pad with the standard mapping is laid out as a
// driver station lays out such a controller: axes left X, left Y, left trigger, right trigger, right X,
// right Y (the triggers from 0 to 1); buttons A, B, X, Y, left and right bumpers, back, start, left and
// right stick, then any past the standard's seventeen; the d-pad as POV 0. Any other pad as it
// reports itself: its first 12 axes and 32 buttons, no POV.
export function frameOf(pad) {
  const axes = Array.from(pad.axes ?? [], axisValue);
  const buttons = Array.from(pad.buttons ?? []);
  if (pad.mapping === 'standard' && axes.length >= 4 && buttons.length >= 16) {
    return {
      name: String(pad.id ?? ''),
      axes: [axes[0], axes[1], axisValue(amount(buttons[6])), axisValue(amount(buttons[7])), axes[2], axes[3],
        ...axes.slice(4)].slice(0, MAX_AXES),
      buttons: [0, 1, 2, 3, 4, 5, 8, 9, 10, 11].map((i) => pressed(buttons[i]))
        .concat(buttons.slice(17).map(pressed)).slice(0, MAX_BUTTONS),
      povs: [dpadAngle(pressed(buttons[12]), pressed(buttons[13]), pressed(buttons[14]), pressed(buttons[15]))],
    };
  }
  return {
    name: String(pad.id ?? ''),
    axes: axes.slice(0, MAX_AXES),
    buttons: buttons.slice(0, MAX_BUTTONS).map(pressed),
    povs: [],
  };
}

// The connected pads of what navigator.getGamepads() returned (it holds nulls for free places).
export function connectedPads(list) {
  return Array.from(list ?? []).filter((pad) => pad && pad.connected !== false);
}
