import {approveDevice, describeFailure, launchService, list, onUnauthorized, parseJson, rejectDevice, removeController, removeDevice, setServiceAddress, signIn, signOut} from './api.js';
import {clockTime, el, formatTime, shortId} from './dom.js';
import {Feed} from './feeds.js';

// The server keeps an announcement open this long; the bar counts it down from
// the moment the device first shows up here, which is just after it was filed.
const WINDOW_MS = 3000;
// Without a live discovery feed no withdrawal will arrive, so expired entries
// are dropped locally after this much extra time.
const OFFLINE_GRACE_MS = 1500;
const LOG_LIMIT = 200;

const $ = (id) => document.getElementById(id);
// A name from outside, quoted in one of the console's own sentences: set
// apart (first-strong isolate), so that its direction controls cannot run
// on into the words around it.
const quoted = (name) => `“\u2068${name}\u2069”`;

const state = {
  controllers: new Map(),  // cid -> cname, for naming a device's controller
  waiting: new Map(),      // did -> { device, firstSeen, node, parts, decided, deciding }
  discover: null,
  noti: null,
};

// ---------------------------------------------------------------- feeds

function showFeedState(id, label, status, detail) {
  const node = $(id);
  node.dataset.state = status;
  const words = {connecting: 'connecting…', open: 'live', retrying: 'reconnecting'};
  let text = words[status] || status;
  if (status === 'retrying' && detail && detail.delay)
    text += ` in ${Math.ceil(detail.delay / 1000)} s`;
  node.querySelector('.feed-text').textContent = `${label}: ${text}`;
}

function startFeeds() {
  state.discover = new Feed('/discover', {
    onMessage: (value) => {
      if (Array.isArray(value)) updateWaiting(value);
    },
    onState: (status, detail) => showFeedState('feed-discover', 'Discovery', status, detail),
  });
  state.noti = new Feed('/noti', {
    onMessage: (value) => {
      if (value && typeof value.Msg === 'string') {
        addLogEntry(value.Msg);
        refresh();
      }
    },
    onState: (status, detail) => {
      showFeedState('feed-noti', 'Notifications', status, detail);
      // Notifications sent while the feed was down are lost; catch up on the tables.
      if (status === 'open' && detail && detail.reopened) refresh();
      // Refused while signed in: a restart ends every session. The tables'
      // requests meet the 401 that asks for the token again.
      if (status === 'retrying' && detail.refused && $('signin').hidden) refresh();
    },
  });
  state.discover.start();
  state.noti.start();
}

// ---------------------------------------------------------------- waiting devices

function controllerLabel(cid) {
  const name = state.controllers.get(cid);
  const parts = [];
  if (name) parts.push(el('span', {class: 'name', title: name, text: name}), ' ');
  parts.push(shortId(cid));
  return parts;
}

function updateWaiting(devices) {
  const seen = new Set();
  for (const device of devices) {
    if (!device || typeof device.did !== 'string') continue;
    seen.add(device.did);
    if (!state.waiting.has(device.did)) addWaiting(device);
  }
  for (const did of [...state.waiting.keys()]) {
    if (!seen.has(did)) removeWaiting(did);
  }
  syncWaitingChrome();
}

function addWaiting(device) {
  const name = device.dname || 'unnamed device';
  const fill = el('span', {class: 'window-fill'});
  const barAttributes = {
    class: 'window-bar',
    role: 'progressbar',
    'aria-label': `Approval window of ${name}`,
    'aria-valuemin': '0',
    'aria-valuemax': '3',
    'aria-valuenow': '3',
  };
  const bar = el('div', barAttributes, fill);
  const remaining = el('span', {class: 'window-left', text: '3.0 s'});
  const status = el('p', {class: 'device-status', role: 'status'});
  const button = el('button', {
    type: 'button',
    class: 'approve',
    'aria-label': `Approve ${name}`,
    text: 'Approve',
    onclick: () => decide(device.did, 'approve'),
  });
  const reject = el('button', {
    type: 'button',
    class: 'reject danger',
    'aria-label': `Reject ${name}`,
    text: 'Reject',
    onclick: () => decide(device.did, 'reject'),
  });
  const controller = el('dd', {}, controllerLabel(device.cid));
  const node = el(
      'li', {class: 'device', dataset: {did: device.did}},
      el('div', {class: 'device-head'}, el('span', {class: 'device-name', title: name, text: name}),
         device.type ? el('span', {class: 'tag', title: device.type, text: device.type}) : null),
      el('dl', {class: 'device-meta'}, el('div', {}, el('dt', {text: 'Controller'}), controller),
         el('div', {}, el('dt', {text: 'Service'}), el('dd', {title: device.sname || '', text: device.sname || '—'}))),
      el('div', {class: 'device-window'}, bar, remaining),
      el('div', {class: 'device-actions'}, el('div', {class: 'decision'}, button, reject), status));
  state.waiting.set(device.did, {
    device,
    firstSeen: performance.now(),
    node,
    decided: null,
    deciding: false,
    parts: {fill, bar, remaining, status, button, reject, controller},
  });
  $('waiting').append(node);
  tickCountdowns();
}

function removeWaiting(did) {
  const entry = state.waiting.get(did);
  if (!entry) return;
  entry.node.remove();
  state.waiting.delete(did);
}

function syncWaitingChrome() {
  const count = state.waiting.size;
  $('waiting-count').textContent = String(count);
  $('waiting-empty').hidden = count > 0;
  if (count > 0)
    startTicking();
  else
    stopTicking();
}

let ticker = null;
function startTicking() {
  if (ticker === null) ticker = setInterval(tickCountdowns, 100);
}
function stopTicking() {
  if (ticker !== null) clearInterval(ticker);
  ticker = null;
}

function tickCountdowns() {
  const now = performance.now();
  let dropped = false;
  for (const [did, entry] of state.waiting) {
    const elapsed = now - entry.firstSeen;
    const left = Math.max(0, WINDOW_MS - elapsed);
    const {fill, bar, remaining, button, reject} = entry.parts;
    fill.style.transform = `scaleX(${left / WINDOW_MS})`;
    bar.setAttribute('aria-valuenow', (left / 1000).toFixed(1));
    entry.node.classList.toggle('urgent', left > 0 && left < 1000);
    if (left > 0) {
      remaining.textContent = `${(left / 1000).toFixed(1)} s`;
    } else if (!entry.decided) {
      remaining.textContent = 'closed';
      entry.node.classList.add('expired');
      button.disabled = true;
      reject.disabled = true;
      button.textContent = 'Window closed';
    }
    const feedDown = !(state.discover && state.discover.isOpen);
    if (feedDown && elapsed > WINDOW_MS + OFFLINE_GRACE_MS) {
      removeWaiting(did);
      dropped = true;
    }
  }
  if (dropped) syncWaitingChrome();
}

const DECISIONS = {
  approve: {
    send: approveDevice,
    busy: 'Approving…',
    done: 'Approved',
    failed: 'Not approved',
    kind: 'approved',
  },
  reject: {
    send: rejectDevice,
    busy: 'Rejecting…',
    done: 'Rejected',
    failed: 'Not rejected',
    kind: 'rejected',
  },
};

// Sends the operator's yes or no. The announcement ends at once on either, so
// the entry may already be gone when the reply comes: the line under the
// list keeps the outcome.
async function decide(did, which) {
  const entry = state.waiting.get(did);
  if (!entry || entry.decided || entry.deciding) return;
  const how = DECISIONS[which];
  const name = entry.device.dname || 'unnamed device';
  const {button, reject, status} = entry.parts;
  const pressed = which === 'approve' ? button : reject;
  const label = pressed.textContent;
  entry.deciding = true;
  button.disabled = true;
  reject.disabled = true;
  pressed.textContent = how.busy;
  const res = await how.send(did);
  entry.deciding = false;
  const out = $('reply-waiting');
  if (res.ok) {
    entry.decided = how.kind;
    entry.node.classList.add(how.kind);
    pressed.textContent = how.done;
    status.dataset.kind = 'ok';
    status.textContent = which === 'approve' ? 'Approved, being stored…' : 'Rejected';
    showReply(
        out, 'ok',
        which === 'approve' ? `Approved ${quoted(name)}.` :
                              `Rejected ${quoted(name)}: its controller was told no.`);
  } else {
    pressed.textContent = label;
    const closed = entry.node.classList.contains('expired');
    button.disabled = closed;
    reject.disabled = closed;
    status.dataset.kind = 'error';
    status.textContent = `${how.failed}: ${describeFailure(res)}`;
    showReply(out, 'error', `${how.failed} ${quoted(name)}: ${describeFailure(res)}`);
  }
}

// ---------------------------------------------------------------- notification log

function addLogEntry(message) {
  const log = $('log');
  const kind = {
    'Added Controller': 'controller',
    'Added Device': 'device',
    'Update Service': 'service',
    'Deleted Controller': 'removed',
    'Deleted Device': 'removed',
  }[message] ||
      'other';
  const now = new Date();
  log.prepend(
      el('li', {class: `log-entry log-${kind}`},
         el('time', {datetime: now.toISOString(), text: clockTime(now)}),
         el('span', {class: 'log-msg', text: message})));
  while (log.children.length > LOG_LIMIT) log.lastElementChild.remove();
  $('log-empty').hidden = true;
}

// ---------------------------------------------------------------- tables

// Each row is a list of [column label, cell content]; the label doubles as the
// heading shown beside the value when the table is stacked on narrow screens.
function fillTable(tableId, rows, emptyText) {
  const table = $(tableId);
  const tbody = table.tBodies[0];
  const columns = table.tHead.rows[0].cells.length;
  table.removeAttribute('aria-busy');
  if (rows.length === 0) {
    tbody.replaceChildren(
        el('tr', {class: 'empty-row'}, el('td', {colspan: String(columns), text: emptyText})));
    return;
  }
  tbody.replaceChildren(...rows.map(
      (cells) =>
          el('tr', {},
             cells.map(
                 ([label, content, cls]) =>
                     el('td', {'data-label': label, class: cls},
                        el('span', {class: 'cell'}, content))))));
}

function tableError(tableId, message) {
  const table = $(tableId);
  const columns = table.tHead.rows[0].cells.length;
  table.removeAttribute('aria-busy');
  table.tBodies[0].replaceChildren(
      el('tr', {class: 'error-row'},
         el('td', {colspan: String(columns), text: `Could not load: ${message}`})));
}

function renderControllers(controllers) {
  state.controllers = new Map(controllers.map((c) => [c.cid, c.cname]));
  $('count-controllers').textContent = String(controllers.length);
  fillTable(
      'table-controllers',
      controllers.map(
          (c) => [
              ['Name', c.cname || '—', 'strong'],
              ['CID', shortId(c.cid)],
              ['Registered', formatTime(c.CreatedAt)],
              [
                '', removeButton('controller', c.cname, () => confirmRemoval('controller', c)),
                'actions'
              ],
  ]),
      'No controller has registered yet.');
  for (const entry of state.waiting.values()) {
    entry.parts.controller.replaceChildren(...controllerLabel(entry.device.cid));
  }
}

function renderDevices(devices) {
  $('count-devices').textContent = String(devices.length);
  fillTable(
      'table-devices',
      devices.map(
          (d) => [
              ['Name', d.dname || '—', 'strong'],
              ['Type', d.type || '—'],
              ['Controller', controllerLabel(d.cid)],
              ['Service', d.sname || '—'],
              ['Added', formatTime(d.CreatedAt)],
              ['', removeButton('device', d.dname, () => confirmRemoval('device', d)), 'actions'],
  ]),
      'No device has been approved yet.');
}

function renderServices(services) {
  $('count-services').textContent = String(services.length);
  const names = $('service-names');
  names.replaceChildren(...services.map((s) => el('option', {value: s.sname})));
  fillTable(
      'table-services',
      services.map(
          (s) => [
              ['Service', s.sname || '—', 'strong'],
              ['Devices', String(s.ndevs ?? 0), 'num'],
              [
                'Address',
                s.Addr ? el('code', {text: s.Addr}) : el('span', {class: 'muted', text: 'not set'})
              ],
              ['SID', shortId(s.sid)],
              ['Open', serviceLink(s)],
  ]),
      'No service yet: approving a device creates its service.');
}

function serviceLink(service) {
  if (!service.sid) return el('span', {class: 'muted', text: '—'});
  const label = service.sname || 'service';
  return el('a', {
    class: 'open-link',
    href: `/services/${encodeURIComponent(service.sid)}/`,
    target: '_blank',
    rel: 'noopener',
    'aria-label': `Open ${label} in a new tab`,
    text: 'Open ↗',
  });
}

function removeButton(kind, name, onclick) {
  return el('button', {
    type: 'button',
    class: 'remove danger',
    'aria-label': `Remove ${kind} ${name || 'without a name'}`,
    text: 'Remove',
    onclick,
  });
}

const REMOVALS = {
  device: {
    send: (d) => removeDevice(d.did),
    name: (d) => d.dname,
    reply: 'reply-devices',
    question: (name) => `Remove the device ${quoted(name)}? It leaves the list and its service's count.`,
  },
  controller: {
    send: (c) => removeController(c.cid),
    name: (c) => c.cname,
    reply: 'reply-controllers',
    question: (name) => `Remove the controller ${quoted(name)}? It can no longer announce devices; ` +
        'the devices it announced stay until they are removed themselves.',
  },
};

// Asks once, then removes; the broadcast refreshes every open console, this
// one included, and a refresh here covers a notification feed that is down.
async function confirmRemoval(kind, record) {
  const how = REMOVALS[kind];
  const name = how.name(record) || 'without a name';
  if (!window.confirm(how.question(name))) return;
  const out = $(how.reply);
  showReply(out, 'pending', `Removing the ${kind} ${quoted(name)}…`);
  const res = await how.send(record);
  if (res.status === 204) {
    showReply(out, 'ok', `Removed the ${kind} ${quoted(name)}.`);
  } else if (res.status === 404) {
    showReply(out, 'warn', `The ${kind} ${quoted(name)} was already removed (HTTP 404).`);
  } else {
    showReply(out, 'error', `Could not remove the ${kind} ${quoted(name)}: ${describeFailure(res)}`);
  }
  refresh();
}

async function loadInto(path, render, tableId) {
  try {
    render(await list(path));
  } catch (err) {
    tableError(tableId, err.message);
  }
}

// Refreshes coalesce: a burst of notifications costs one extra round at most.
let refreshing = null;
let refreshAgain = false;
function refresh() {
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      refreshAgain = false;
      // Controllers first, so that the other tables can name them.
      await loadInto('/controllers', renderControllers, 'table-controllers');
      await Promise.all([
        loadInto('/devices', renderDevices, 'table-devices'),
        loadInto('/services', renderServices, 'table-services'),
      ]);
    } while (refreshAgain);
    refreshing = null;
  })();
  return refreshing;
}

// ---------------------------------------------------------------- forms

function showReply(node, kind, text) {
  node.dataset.kind = kind;
  node.textContent = text;
}

function busy(form, on) {
  for (const control of form.elements) control.disabled = on;
}

function setupForms() {
  const launch = $('form-launch');
  launch.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = launch.elements.name.value.trim();
    const out = $('reply-launch');
    busy(launch, true);
    showReply(out, 'pending', `Starting a container from ${quoted(name)}…`);
    const res = await launchService(name);
    busy(launch, false);
    if (res.status === 201) {
      showReply(
          out, 'ok', `Started: a container from ${quoted(name)} is running or already existed (201).`);
    } else {
      showReply(out, 'error', `Launch failed: ${describeFailure(res)}`);
    }
  });

  const address = $('form-address');
  address.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = address.elements.name.value.trim();
    const addr = address.elements.addr.value.trim();
    const out = $('reply-address');
    busy(address, true);
    showReply(out, 'pending', `Setting the address of ${quoted(name)}…`);
    const res = await setServiceAddress(name, addr);
    busy(address, false);
    if (!res.ok) {
      showReply(out, 'error', `Update failed: ${describeFailure(res)}`);
      return;
    }
    const parsed = parseJson(res.text);
    const service = parsed.value;
    if (parsed.error || !service || typeof service !== 'object') {
      showReply(out, 'error', `Unexpected reply: ${res.text.trim() || '(empty)'}`);
    } else if (!service.ID) {
      showReply(out, 'warn', `No stored service is named ${quoted(name)}: nothing changed.`);
    } else {
      out.dataset.kind = 'ok';
      out.replaceChildren(
          `${quoted(service.sname)} now answers at ${service.Addr || '(unchanged address)'} with SID `,
          el('code', {text: service.sid}), '. ', serviceLink(service));
    }
  });
}

// ---------------------------------------------------------------- sign-in

// Only whether this browser signed in is kept (to offer the sign-out after a
// reload); the token itself is never kept by the page.
const SIGNED_IN_KEY = 'yardmaster-signed-in';

function showSignedIn(on) {
  $('signout').hidden = !on;
  if (on)
    localStorage.setItem(SIGNED_IN_KEY, '1');
  else
    localStorage.removeItem(SIGNED_IN_KEY);
}

function askForToken() {
  showSignedIn(false);
  const section = $('signin');
  if (!section.hidden) return;
  section.hidden = false;
  $('signin-token').focus();
}

function setupSignIn() {
  onUnauthorized(askForToken);
  $('signout').hidden = localStorage.getItem(SIGNED_IN_KEY) !== '1';
  const form = $('form-signin');
  const field = $('signin-token');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const out = $('reply-signin');
    busy(form, true);
    showReply(out, 'pending', 'Signing in…');
    const res = await signIn(field.value);
    busy(form, false);
    if (res.status === 204) {
      field.value = '';
      showReply(out, '', '');
      $('signin').hidden = true;
      showSignedIn(true);
      state.discover.reconnectNow();
      state.noti.reconnectNow();
      refresh();
      return;
    }
    field.select();
    if (res.status === 401) {
      showReply(out, 'error', 'Wrong token.');
    } else if (res.status === 429) {
      const wait = res.retryAfter ? ` in ${res.retryAfter} s` : ' later';
      showReply(out, 'error', `Too many wrong tokens: try again${wait}.`);
    } else {
      showReply(out, 'error', `Sign-in failed: ${describeFailure(res)}`);
    }
  });
  $('signout').addEventListener('click', async () => {
    const res = await signOut();
    if (res.status !== 204) return;
    showSignedIn(false);
    state.discover.restart();
    state.noti.restart();
    refresh();
  });
}

// ---------------------------------------------------------------- start

document.addEventListener('DOMContentLoaded', () => {
  setupForms();
  setupSignIn();
  $('refresh').addEventListener('click', () => refresh());
  syncWaitingChrome();
  startFeeds();
  refresh();
});
