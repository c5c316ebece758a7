// The driver-station keys: Space raises the emergency stop and Enter disables, wherever the focus is.
// Pure, so the rules can be tested without a browser.

// `where` is what has the focus: 'field' (a number field, where Enter applies the value), 'text' (a
// text field, where Space types a space and Enter applies), 'summary' (a disclosure toggle, which
// keeps its own key action as well) or 'other'.
// Returns {action: 'estop' | 'disable' | null, preventDefault}.
export function shortcut({ key, repeat = false, ctrlKey = false, altKey = false, metaKey = false }, where = 'other') {
  const none = { action: null, preventDefault: false };
  if (ctrlKey || altKey || metaKey) return none;
  // The focused control must not act on the same key too: a Space that also "clicked" a focused
  // Clear e-stop button would undo the stop it just raised.
  const preventDefault = where !== 'summary';
  if (key === ' ' || key === 'Spacebar') {
    // A space is part of what is typed there; the e-stop button stays in view at the top.
    if (where === 'text') return none;
    return { action: repeat ? null : 'estop', preventDefault };
  }
  if (key === 'Enter') {
    if (where === 'field' || where === 'text') return none;
    return { action: repeat ? null : 'disable', preventDefault };
  }
  return none;
}

// Whether a keyup must be swallowed: buttons and radios act on Space's keyup, after the keydown has
// already raised the stop.
export function swallowKeyup({ key }, where = 'other') {
  return where !== 'summary' && where !== 'text' && (key === ' ' || key === 'Spacebar');
}
