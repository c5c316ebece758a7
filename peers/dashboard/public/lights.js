// The strip's lights in the DOM (health.js works them out): the link with its round trip and the
// pings that went unanswered, the robot program, the joysticks.

import { ProgramWatch, joystickLight, linkLight, programLight } from './health.js';
import { setData, setProp, setText } from './dom.js';

export function createLights(doc, { clock }) {
  const $ = (id) => doc.getElementById(id);
  const els = {
    link: $('light-link'),
    connection: $('connection'),
    linkDetail: $('link-detail'),
    retry: $('retry'),
    program: $('light-program'),
    programText: $('program-state'),
    joysticks: $('light-joysticks'),
    joystickText: $('joystick-count'),
  };
  const watch = new ProgramWatch();
  let model = null;

  // Nothing known is a dash, to keep the strip to one line; its words are there for screen readers.
  const show = (el, textEl, light) => {
    setData(el, 'level', light.level);
    if (light.text === 'unknown') {
      if (textEl.dataset.unknown !== 'true') {
        textEl.replaceChildren('—', Object.assign(doc.createElement('span'), { className: 'visually-hidden', textContent: ' unknown' }));
        textEl.dataset.unknown = 'true';
      }
    } else {
      setData(textEl, 'unknown', 'false');
      setText(textEl, light.text);
    }
  };

  function render() {
    if (!model) return;
    const now = clock.now();
    const connected = model.state === 'connected';
    const link = linkLight({ state: model.state, rtt: model.link?.rtt, missed: model.link?.missed(now) ?? 0 });
    setData(els.link, 'level', link.level);
    setText(els.connection, link.text);
    setData(els.connection, 'state', model.state);
    setText(els.linkDetail, link.detail ?? '');
    setProp(els.link, 'title', link.title ?? '');
    // Outside the live region, so that each second of the countdown is not announced.
    const wait = model.state === 'waiting' && model.retryAt !== undefined ? Math.max(0, model.retryAt - now) : null;
    setText(els.retry, wait === null ? '' : `retry in ${Math.ceil(wait / 1000)} s`);
    show(els.program, els.programText, programLight(model.table, connected, watch.tickAt, now));
    show(els.joysticks, els.joystickText, joystickLight(model.table, connected));
  }

  return {
    // After every message and state change.
    update(next) {
      model = next;
      if (next.state === 'connected') watch.update(next.changed, clock.now());
      else watch.lost();
    },
    // As time passes: the round trip, the unanswered pings and the program's tick age.
    render,
  };
}
