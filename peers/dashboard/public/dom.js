// Writes to the page's elements that happen only when they change something. The browser takes any
// write for a change (an attribute set to its own value still invalidates the styles that name it,
// text set to itself still lays out its box), and the views are redrawn many times a second while
// the robot runs: each of these compares first, so a redraw that changes nothing costs no style,
// layout or paint.

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// A property that reflects an attribute or state: hidden, title, disabled, checked, placeholder, value.
export function setProp(el, name, value) {
  if (el[name] !== value) el[name] = value;
}

export function setData(el, key, value) {
  if (el.dataset[key] !== value) el.dataset[key] = value;
}

export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}
