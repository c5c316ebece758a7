// Wires the page: one connection to the server that served it, one view.

import { Connection } from './connection.js';
import { createView } from './view.js';

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
let connection = null;
const view = createView(document, (name, value) => connection.set(name, value));
connection = new Connection(`${scheme}//${location.host}/ws`, { onChange: (model) => view.update(model) });
connection.start();
