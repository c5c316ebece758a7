// The message pane: the robot's lines, newest at the bottom. It follows new lines while the user is
// at the bottom and stays put when they have scrolled up to read.

import { LogBuffer, formatLogTime } from './log.js';

export function createMessagePane(doc) {
  const $ = (id) => doc.getElementById(id);
  // The scrolled view, and the list inside it (a list may not itself be the log).
  const view = $('log-view');
  const list = $('log-lines');
  const follow = $('log-follow');
  const empty = $('log-empty');
  const buffer = new LogBuffer();

  const atBottom = () => view.scrollHeight - view.scrollTop - view.clientHeight < 8;
  const toBottom = () => { view.scrollTop = view.scrollHeight; };

  function item({ time, text }) {
    const li = doc.createElement('li');
    const t = doc.createElement('time');
    t.dateTime = new Date(time).toISOString();
    t.textContent = formatLogTime(time);
    const span = doc.createElement('span');
    span.textContent = text;
    li.append(t, span);
    return li;
  }

  function showEmpty() {
    empty.hidden = buffer.lines.length > 0;
  }

  view.addEventListener('scroll', () => {
    if (atBottom()) follow.hidden = true;
  });
  follow.addEventListener('click', () => {
    toBottom();
    follow.hidden = true;
  });
  $('log-clear').addEventListener('click', () => {
    buffer.clear();
    list.replaceChildren();
    follow.hidden = true;
    showEmpty();
  });

  return {
    // Lines from a "log" message; `resync` for the first of a connection (the server's history).
    add(lines, resync) {
      const stick = atBottom();
      const { added } = buffer.add(lines, resync);
      if (added.length === 0) return;
      list.append(...added.map(item));
      while (list.childElementCount > buffer.lines.length) list.firstElementChild.remove();
      showEmpty();
      if (stick) toBottom();
      else follow.hidden = false;
    },
  };
}
