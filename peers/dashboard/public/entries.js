// The entry view: every entry of the table, filtered by a name prefix, each value editable in place
// with its type kept (a checkbox for a boolean, a number field for a double, a text field for a
// string, and one for an array that takes its elements as JSON: `[0.5, -1]`), a refused write shown on
// its row with the server's message until the next write that succeeds, and a Plot button on each
// double. The robot's own values are the host's: they are shown, not offered for editing.

import { ARRAY_TYPES, formatValue, isReadOnly, numberProblem, parseArray, parseNumber } from './table.js';
import { setAttr, setData, setProp, setText } from './dom.js';

// Every folder of the names, for the filter's suggestions: "/sim/", "/sim/robot/", ...
export function folders(names) {
  const out = new Set();
  for (const name of names) {
    for (let i = name.indexOf('/', 1); i !== -1; i = name.indexOf('/', i + 1)) out.add(name.slice(0, i + 1));
  }
  return [...out].sort();
}

// `send(name, value, onResult)` as Connection.set; `plots` the page's plots (has, toggle, full).
export function createEntryView(doc, { send, plots }) {
  const $ = (id) => doc.getElementById(id);
  const els = {
    raw: $('raw'),
    filter: $('entry-filter'),
    folders: $('entry-folders'),
    count: $('entry-count'),
    stale: $('entry-stale'),
    rows: $('raw-rows'),
  };
  // name -> {tr, type, editor, status, plot, dirty}
  const rows = new Map();
  let model = null;
  let shownNames = '';
  let folderList = '';
  // A write from this view has gone or has been answered: the table is drawn at the next frame, not
  // at the next of the few draws a second that it gets otherwise, so that the value written shows as
  // soon as the server has it.
  let awaited = false;

  const connected = () => model?.state === 'connected';

  // A write not confirmed in time is only that: its row says so, without the mark of a refusal,
  // until the answer (or the next snapshot) says what happened.
  function showResult(row, result) {
    row.status.textContent = result.ok && !result.late ? '' : result.message ?? '';
    row.tr.dataset.refused = String(!result.ok && !result.unconfirmed);
  }

  function write(row, value) {
    awaited = true;
    row.status.textContent = '';
    row.tr.dataset.refused = 'false';
    const id = send(row.name, value, (result) => {
      showResult(row, result);
      awaited = true;
    });
    if (!id) showResult(row, { ok: false, message: 'Not connected: nothing was sent.' });
  }

  // Any write of the page that succeeds: the refusals shown so far are history.
  function clearRefusals() {
    for (const row of rows.values()) {
      if (row.tr.dataset.refused === 'true') showResult(row, { ok: true });
    }
  }

  function current(row) {
    return model?.table.entries.get(row.name);
  }

  function makeEditor(row) {
    const label = `Value of ${row.name}`;
    if (row.readOnly) {
      const text = doc.createElement('span');
      text.className = 'entry-value';
      return text;
    }
    if (row.type === 'boolean') {
      const box = doc.createElement('input');
      box.type = 'checkbox';
      box.setAttribute('aria-label', label);
      box.addEventListener('change', () => {
        const want = box.checked;
        // The box shows the table's value until the server's update arrives.
        box.checked = current(row)?.value === true;
        write(row, want);
      });
      return box;
    }
    const field = doc.createElement('input');
    // A number is typed as text and read by parseNumber: a number field would take "1,5" for 15.
    field.type = 'text';
    if (row.type === 'double') field.inputMode = 'decimal';
    field.autocomplete = 'off';
    field.spellcheck = false;
    field.setAttribute('aria-label', label);
    const apply = () => {
      if (!row.dirty) return;
      row.dirty = false;
      if (ARRAY_TYPES.includes(row.type)) {
        const { value, error } = parseArray(field.value, row.type);
        if (error) {
          showResult(row, { ok: false, message: error });
          fill(row);
          return;
        }
        write(row, value);
      } else if (row.type === 'double') {
        const n = parseNumber(field.value);
        if (n === undefined) {
          showResult(row, { ok: false, message: `not sent: ${numberProblem(field.value)}` });
          fill(row);
          return;
        }
        write(row, n);
      } else {
        write(row, field.value);
      }
    };
    field.addEventListener('input', () => { row.dirty = true; });
    field.addEventListener('blur', apply);
    field.addEventListener('keydown', (ev) => {
      // While the robot is enabled, Enter is the disable key (keyboard.js took it): the value
      // applies on leaving the field.
      if (ev.defaultPrevented) return;
      if (ev.key === 'Enter') {
        ev.preventDefault();
        apply();
      } else if (ev.key === 'Escape') {
        row.dirty = false;
        fill(row);
      }
    });
    return field;
  }

  // Shows the table's value in the row's editor, unless the user is typing there.
  function fill(row) {
    const entry = current(row);
    if (!entry) return;
    const { editor } = row;
    if (!row.readOnly) setProp(editor, 'disabled', !connected());
    if (row.readOnly) {
      setText(editor, formatValue(row.type, entry.value));
    } else if (row.type === 'boolean') {
      setProp(editor, 'checked', entry.value === true);
    } else if (!row.dirty) {
      let text = row.type === 'double' && Number.isFinite(entry.value) ? String(entry.value) : '';
      if (row.type === 'string') text = entry.value;
      if (ARRAY_TYPES.includes(row.type)) text = formatValue(row.type, entry.value);
      // A number field cannot hold NaN or the infinities: it shows them as its placeholder.
      setProp(editor, 'placeholder', row.type === 'double' && !Number.isFinite(entry.value) ? formatValue('double', entry.value) : '');
      setProp(editor, 'value', text);
    }
    if (row.plot) {
      setAttr(row.plot, 'aria-pressed', String(plots.has(row.name)));
      setProp(row.plot, 'disabled', !plots.has(row.name) && plots.full());
    }
  }

  function makeRow(name, type) {
    const row = { name, type, dirty: false, readOnly: isReadOnly(name), tr: doc.createElement('tr') };
    row.tr.dataset.name = name;
    const nameCell = doc.createElement('td');
    // The folders of a name filter the view to that folder when clicked; long names wrap at a slash.
    const cut = name.lastIndexOf('/') + 1;
    if (cut > 1) {
      const folder = doc.createElement('button');
      folder.type = 'button';
      folder.className = 'folder';
      folder.title = `Show only ${name.slice(0, cut)}`;
      name.slice(0, cut).split('/').forEach((part, i) => {
        if (i > 0) folder.append('/', doc.createElement('wbr'));
        folder.append(part);
      });
      folder.addEventListener('click', () => {
        els.filter.value = name.slice(0, cut);
        render();
      });
      nameCell.append(folder);
    }
    nameCell.append(name.slice(cut));
    const typeCell = doc.createElement('td');
    typeCell.textContent = type;
    const valueCell = doc.createElement('td');
    row.editor = makeEditor(row);
    row.status = doc.createElement('span');
    row.status.className = 'entry-error';
    row.status.setAttribute('role', 'status');
    valueCell.append(row.editor, row.status);
    const plotCell = doc.createElement('td');
    if (type === 'double') {
      row.plot = doc.createElement('button');
      row.plot.type = 'button';
      row.plot.className = 'small plot-toggle';
      row.plot.textContent = 'Plot';
      row.plot.setAttribute('aria-label', `Plot ${name}`);
      row.plot.addEventListener('click', () => {
        plots.toggle(name);
        fill(row);
      });
      plotCell.append(row.plot);
    }
    row.tr.append(nameCell, typeCell, valueCell, plotCell);
    return row;
  }

  function render() {
    if (!model || !els.raw.open) return;
    awaited = false;
    const list = model.table.list();
    const prefix = els.filter.value.trim();
    const names = list.map((e) => e.name);
    const folderText = folders(names).join('\n');
    if (folderText !== folderList) {
      folderList = folderText;
      els.folders.replaceChildren(...folders(names).map((f) => Object.assign(doc.createElement('option'), { value: f })));
    }
    const shown = [];
    for (const { name, type } of list) {
      let row = rows.get(name);
      if (row && row.type !== type) {
        rows.delete(name);
        row = undefined;
      }
      if (!row) {
        row = makeRow(name, type);
        rows.set(name, row);
      }
      if (name.startsWith(prefix)) shown.push(row);
      fill(row);
    }
    for (const name of [...rows.keys()]) if (!model.table.entries.has(name)) rows.delete(name);
    const key = shown.map((r) => r.name).join('\n');
    if (key !== shownNames) {
      shownNames = key;
      els.rows.replaceChildren(...shown.map((r) => r.tr));
    }
    setText(els.count, prefix ? `${shown.length} of ${list.length}` : `${list.length} entries`);
    setProp(els.stale, 'hidden', connected());
    setData(els.raw, 'connected', String(connected()));
  }

  els.raw.addEventListener('toggle', render);
  els.filter.addEventListener('input', render);

  return {
    get open() { return els.raw.open; },
    // Whether a write from this view waits for its answer (see update).
    get awaited() { return awaited; },
    // Draws the table as `next` holds it. The page calls it a few times a second while the view is
    // open, and at once while a write from it is awaited.
    update(next) {
      model = next;
      render();
    },
    clearRefusals,
  };
}
