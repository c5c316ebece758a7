import { test } from 'node:test';
import assert from 'node:assert/strict';

import { shortcut, swallowKeyup } from '../public/keys.js';

test('Space raises the e-stop and Enter disables, wherever the focus is, except where they are typed', () => {
  const cases = [
    [{ key: ' ' }, 'other', { action: 'estop', preventDefault: true }],
    [{ key: ' ' }, 'field', { action: 'estop', preventDefault: true }],
    [{ key: 'Enter' }, 'other', { action: 'disable', preventDefault: true }],
    // Enter applies a number field's value; a text field takes both keys as typing.
    [{ key: 'Enter' }, 'field', { action: null, preventDefault: false }],
    [{ key: ' ' }, 'text', { action: null, preventDefault: false }],
    [{ key: 'Enter' }, 'text', { action: null, preventDefault: false }],
    // The raw view's toggle keeps its own action as well.
    [{ key: ' ' }, 'summary', { action: 'estop', preventDefault: false }],
    [{ key: 'Enter' }, 'summary', { action: 'disable', preventDefault: false }],
    // Held keys repeat; one stop is sent, and the repeats still must not scroll or click.
    [{ key: ' ', repeat: true }, 'other', { action: null, preventDefault: true }],
    [{ key: 'Enter', repeat: true }, 'other', { action: null, preventDefault: true }],
    [{ key: ' ', ctrlKey: true }, 'other', { action: null, preventDefault: false }],
    [{ key: 'Enter', altKey: true }, 'other', { action: null, preventDefault: false }],
    [{ key: 'a' }, 'other', { action: null, preventDefault: false }],
    [{ key: 'Escape' }, 'field', { action: null, preventDefault: false }],
  ];
  for (const [ev, where, expected] of cases) {
    assert.deepEqual(shortcut(ev, where), expected, `${JSON.stringify(ev)} in ${where}`);
  }
});

test('the keyup of Space is swallowed so a focused button is not clicked after the stop', () => {
  assert.equal(swallowKeyup({ key: ' ' }, 'other'), true);
  assert.equal(swallowKeyup({ key: ' ' }, 'summary'), false);
  assert.equal(swallowKeyup({ key: ' ' }, 'text'), false);
  assert.equal(swallowKeyup({ key: 'Enter' }, 'other'), false);
});
