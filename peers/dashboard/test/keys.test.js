import { test } from 'node:test';
import assert from 'node:assert/strict';

import { EnableChord, keysArmed, shortcut, swallowKeyup } from '../public/keys.js';

const ESTOP = { action: 'estop', preventDefault: true };
const DISABLE = { action: 'disable', preventDefault: true };
const ACTIVATE = { action: 'activate', preventDefault: true };
const NONE = { action: null, preventDefault: false };
const SWALLOWED = { action: null, preventDefault: true };
const PLACES = ['field', 'text', 'summary', 'enable', 'control', 'other'];

test('while the robot is enabled, Space raises the e-stop and Enter disables, from every element, fields included', () => {
  for (const where of PLACES) {
    assert.deepEqual(shortcut({ key: ' ' }, where, true), ESTOP, `Space in ${where}`);
    assert.deepEqual(shortcut({ key: 'Enter' }, where, true), DISABLE, `Enter in ${where}`);
  }
});

test('while it is disabled, Enter activates the focused control (never Enable) and fields type; Space stays the e-stop', () => {
  const cases = [
    [' ', 'other', ESTOP], [' ', 'control', ESTOP], [' ', 'summary', ESTOP], [' ', 'field', ESTOP], [' ', 'enable', ESTOP],
    // A space is part of what is typed in a text field.
    [' ', 'text', NONE],
    ['Enter', 'control', ACTIVATE],
    // Enter applies a field's value, and opens or closes the entry view: one thing, its own.
    ['Enter', 'field', NONE], ['Enter', 'text', NONE], ['Enter', 'summary', NONE],
    // Enable is never pressed by Enter: it disables, as on any place that is not a control.
    ['Enter', 'enable', DISABLE], ['Enter', 'other', DISABLE],
  ];
  for (const [key, where, expected] of cases) assert.deepEqual(shortcut({ key }, where, false), expected, `${key} in ${where}`);
});

test('held keys act once; with a modifier, or another key, nothing is taken', () => {
  for (const armed of [true, false]) {
    assert.deepEqual(shortcut({ key: ' ', repeat: true }, 'other', armed), SWALLOWED);
    assert.deepEqual(shortcut({ key: 'Enter', repeat: true }, armed ? 'text' : 'control', armed), SWALLOWED);
    assert.deepEqual(shortcut({ key: ' ', ctrlKey: true }, 'other', armed), NONE);
    assert.deepEqual(shortcut({ key: 'Enter', altKey: true }, 'other', armed), NONE);
    assert.deepEqual(shortcut({ key: 'a' }, 'text', armed), NONE);
    assert.deepEqual(shortcut({ key: 'Escape' }, 'field', armed), NONE);
  }
});

test('the keyup of a Space that was taken is swallowed, so that a focused button is not clicked after the stop', () => {
  assert.equal(swallowKeyup({ key: ' ' }, true), true);
  assert.equal(swallowKeyup({ key: ' ' }, false), false);
  assert.equal(swallowKeyup({ key: 'Enter' }, true), false);
});

test('the keys outrank everything unless the page knows the robot is disabled', () => {
  const disabled = { connected: true, robotEnabled: false, panelEnabled: false, matchRunning: false };
  assert.equal(keysArmed(disabled), false);
  for (const change of [{ connected: false }, { robotEnabled: true }, { panelEnabled: true }, { robotEnabled: undefined },
    { panelEnabled: undefined }, { matchRunning: true }]) {
    assert.equal(keysArmed({ ...disabled, ...change }), true, JSON.stringify(change));
  }
});

test('Enable from the keyboard: [ ] and \\ held together, once per hold, by their place on the keyboard', () => {
  const chord = new EnableChord();
  const key = (code) => ({ code });
  assert.deepEqual(chord.down(key('BracketLeft')), { enable: false, preventDefault: false });
  assert.deepEqual(chord.down(key('BracketRight')), { enable: false, preventDefault: true });
  assert.deepEqual(chord.down(key('Backslash')), { enable: true, preventDefault: true });
  // Held, the keys repeat: no second enable until all three are let go and pressed again.
  assert.equal(chord.down(key('Backslash')).enable, false);
  chord.up(key('Backslash'));
  assert.equal(chord.down(key('Backslash')).enable, false);
  for (const code of ['BracketLeft', 'BracketRight', 'Backslash']) chord.up(key(code));
  // Pressed one after another, each let go before the next: typing, not the chord.
  for (const code of ['BracketLeft', 'BracketRight', 'Backslash']) {
    assert.equal(chord.down(key(code)).enable, false);
    chord.up(key(code));
  }
  // Without a code, the characters; with a modifier, nothing; a lost focus forgets what was held.
  const noCode = new EnableChord();
  noCode.down({ key: '[' });
  noCode.down({ key: ']' });
  assert.equal(noCode.down({ key: '\\' }).enable, true);
  const withCtrl = new EnableChord();
  withCtrl.down(key('BracketLeft'));
  withCtrl.down(key('BracketRight'));
  assert.equal(withCtrl.down({ code: 'Backslash', ctrlKey: true }).enable, false);
  withCtrl.reset();
  withCtrl.down(key('Backslash'));
  assert.equal(withCtrl.held.size, 1);
});
