// Wires the page: one connection to the server that served it, the practice match, the views, and the
// Sessions view of the recordings.

import { realClock } from './clock.js';
import { Connection, TOKEN_WANTED } from './connection.js';
import { createEntryView } from './entries.js';
import { bindHold, bindLayout } from './hold.js';
import { createMessagePane } from './messages.js';
import { createPlots } from './plots.js';
import { Practice } from './practice.js';
import { createSessionsView } from './sessions.js';
import { createView } from './view.js';
import { startJoysticks } from './joystick-input.js';

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';

// A WebSocket that fails to open says nothing of why; the page's own address does: 401 when orvex-sim
// wants a token this browser does not hold (orvex-sim restarted with a new one, say).
async function explainRefusal() {
  const answer = await fetch(location.pathname, { method: 'HEAD', cache: 'no-store', credentials: 'same-origin' });
  if (answer.status === 401) return TOKEN_WANTED;
  return undefined;
}
const clock = realClock;
let connection = null;
let view = null;
let entries = null;
// Every write of the page: one that succeeds clears the refusals the entry view still shows.
const send = (name, value, onResult = () => {}) => connection.set(name, value, (result) => {
  if (result.ok) entries?.clearRefusals();
  onResult(result);
});
const practice = new Practice({ clock, write: (name, value) => send(name, value), onChange: () => view?.refresh() });
view = createView(document, { send, practice, clock });
const enableButton = document.getElementById('enable');
const hold = bindHold(enableButton, {
  win: window,
  onPress: () => view.enable(),
  onRelease: (why) => view.disable(`Enable was ${why === 'released' ? 'released' : `let go (${why})`}`),
});
bindLayout(document, { win: window, hold, option: document.getElementById('hold-option'),
  label: document.getElementById('enable-label') });
const plots = createPlots(document, { clock });
entries = createEntryView(document, { send, plots });
const pane = createMessagePane(document);
// The recordings, over HTTP: nothing of the live connection.
createSessionsView(document);
let wasConnected = false;
let lastModel = null;
const joysticks = startJoysticks(window, { send: (name, value) => connection?.set(name, value) ?? 0 });

// The entry browser and the plots only display the table: they are drawn together, in one animation
// frame, four times a second while either is open (each draw changes text somewhere in a long page,
// which costs the browser a layout and a paint of the page), and not at all while both are closed.
// The entry browser also draws at the next frame while a write from it waits for its answer.
const DISPLAY_EVERY = 250;
let displayTimer = null;
let displayPending = false;
function display() {
  displayPending = false;
  if (lastModel) entries.update(lastModel);
  plots.draw();
}
function displayWhileOpen() {
  const open = entries.open || plots.open;
  if (open && displayTimer === null) {
    displayTimer = setInterval(() => {
      // A hidden tab gets no frames: one request waits for it, not one per interval.
      if (displayPending) return;
      displayPending = true;
      requestAnimationFrame(display);
    }, DISPLAY_EVERY);
  } else if (!open && displayTimer !== null) {
    clearInterval(displayTimer);
    displayTimer = null;
  }
}
plots.onToggle = () => {
  displayWhileOpen();
  if (lastModel) entries.update(lastModel);
};
document.getElementById('raw').addEventListener('toggle', displayWhileOpen);

// The console's own views (the strip, the robot, the controls, the practice match) are drawn at most
// once an animation frame, with every change since the last one: a burst of messages (or a batch of
// them) costs one layout, not one each. The practice match and the plots'
// series take each message as it comes, since each holds what the next depends on.
// A hidden tab gets no animation frames, but its title and icon still show the robot's state: there
// the views are drawn as the messages come.
let drawn = true;
let changedSince = new Set();
function draw() {
  if (drawn) return;
  drawn = true;
  const model = { ...lastModel, changed: [...changedSince] };
  changedSince = new Set();
  view.update(model);
  if (entries.awaited) entries.update(model);
}

connection = new Connection(`${scheme}//${location.host}/ws`, {
  clock,
  onChange: (model) => {
    lastModel = model;
    const connected = model.state === 'connected';
    if (connected && !wasConnected) joysticks.resync();
    if (connected) practice.update(model.table, model.changed);
    else if (wasConnected) practice.linkLost(model.reason);
    wasConnected = connected;
    plots.update(model);
    for (const name of model.changed) changedSince.add(name);
    if (drawn) {
      drawn = false;
      if (document.hidden) setTimeout(draw, 0);
      else requestAnimationFrame(draw);
    }
  },
  onLog: (lines, resync) => pane.add(lines, resync),
  explainRefusal: explainRefusal,
});
document.addEventListener('visibilitychange', draw);
connection.start();
