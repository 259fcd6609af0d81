// The page: log-in, contacts, one conversation at a time. Everything the
// protocol needs lives in client.js; this file only shows it and passes on
// what the user does.

import { openStore } from './store.js';
import { ChatClient } from './client.js';
import { compareIds } from './wire.js';
import { suggestedName } from './devices.js';
import { PushControl } from './push.js';

const $ = (id) => document.getElementById(id);
const TYPING_IDLE_MS = 3000;   // stop announcing typing after this long without a key press
const TYPING_RENEW_MS = 3000;  // while typing, say so again this often

const ui = {
  selected: null,          // id of the open contact
  items: new Map(),        // lid -> <li> of the open conversation
  onScreen: new Set(),     // lids of received messages now visible
  typing: new Set(),       // contacts who are typing
  ownTyping: { peer: null, sentAt: 0, timer: null },
  retryTicker: null,
};

let client;
let push;

function params() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const token = fragment.get('token');
  const server = fragment.get('server');
  if (token) sessionStorage.setItem('wrenspeak.token', token);
  if (server) sessionStorage.setItem('wrenspeak.server', server);
  // The token is kept in this tab only; take it out of the address bar so
  // that it is not bookmarked or shown.
  if (token || server) history.replaceState(null, '', location.pathname + location.search);
  return {
    token: sessionStorage.getItem('wrenspeak.token') || '',
    server: sessionStorage.getItem('wrenspeak.server') || localStorage.getItem('wrenspeak.server') ||
      `ws://${location.hostname || '127.0.0.1'}:9001`,
  };
}

// ------------------------------------------------------------ notices and connection

function notice(text) {
  const list = $('notices');
  const item = document.createElement('li');
  const words = document.createElement('span');
  words.textContent = text;
  const close = document.createElement('button');
  close.type = 'button';
  close.textContent = '×';
  close.setAttribute('aria-label', 'Dismiss');
  close.addEventListener('click', () => item.remove());
  item.append(words, close);
  list.append(item);
  while (list.children.length > 3) list.firstElementChild.remove();
}

function showConnection({ state, reason, retryAt }) {
  const label = $('connection');
  label.dataset.state = state;
  clearInterval(ui.retryTicker);
  $('retry').hidden = state !== 'retrying';
  const who = client.me ? ` as ${client.me.name}` : '';
  switch (state) {
    case 'idle': label.textContent = 'Not connected'; break;
    case 'connecting': label.textContent = `Connecting to ${client.serverUrl}…`; break;
    case 'syncing': label.textContent = `Connected${who}, catching up…`; break;
    case 'online': label.textContent = `Connected${who}`; break;
    case 'retrying': {
      const tick = () => {
        const seconds = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
        label.textContent = `Connection lost; trying again in ${seconds} s`;
      };
      tick();
      ui.retryTicker = setInterval(tick, 1000);
      break;
    }
    case 'stopped':
      label.textContent = 'Disconnected';
      if (reason) showLogin(reason);
      break;
    default: label.textContent = state;
  }
  const composing = state === 'syncing' || state === 'online' || state === 'retrying';
  $('me').hidden = !client.me || !composing;
}

function showLogin(error = '') {
  $('chat').hidden = true;
  $('login').hidden = false;
  $('login-error').hidden = !error;
  $('login-error').textContent = error;
  $('token').focus();
}

// ------------------------------------------------------------ contacts

// A text sent again under another client_id (a replay) is kept but never
// shown; a device that a contact added or removed is a line of its own.
const shown = (m) => (m.kind === 'text' && m.state !== 'replayed') || m.kind === 'device';

// A contact's devices as the page shows them: "device 1 ab12 …; device 2 …".
function deviceKeys(c) {
  return Object.entries(c.devices || {}).map(([id, d]) => `device ${id} ${d.fingerprint}`).join('; ');
}

const STATUS_WORDS = { online: 'online', away: 'away', offline: 'offline', unknown: 'status unknown' };
const PENDING_TITLE = 'You added them; they have not added you back, so the server does not tell you their status.';

function showStatus(node, c) {
  node.dataset.status = c.status;
  node.textContent = c.pending ? 'pending' : STATUS_WORDS[c.status] || c.status;
  if (c.pending) node.title = PENDING_TITLE; else node.removeAttribute('title');
}

function unreadCount(peer) {
  let n = 0;
  for (const m of client.messages.values()) {
    if (m.peer === peer && m.dir === 'in' && shown(m) && !m.seen) n++;
  }
  return n;
}

// Updates the list in place: a button that is being clicked must not be
// replaced under the pointer.
const contactItems = new Map();  // id -> <li>

function renderContacts() {
  const list = $('contacts');
  const contacts = [...client.contacts.values()]
    .sort((a, b) => a.name.localeCompare(b.name) || compareIds(a.id, b.id));
  for (const [id, item] of contactItems) {
    if (!client.contacts.has(id)) {
      item.remove();
      contactItems.delete(id);
    }
  }
  contacts.forEach((c, index) => {
    let item = contactItems.get(c.id);
    if (!item) {
      item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.contact = c.id;
      button.addEventListener('click', () => openConversation(c.id));
      item.append(button);
      contactItems.set(c.id, item);
    }
    renderContact(item.firstElementChild, c);
    if (list.children[index] !== item) list.insertBefore(item, list.children[index] || null);
  });
  $('no-contacts').hidden = contacts.length > 0;
}

function renderContact(button, c) {
  if (c.id === ui.selected) button.setAttribute('aria-current', 'true');
  else button.removeAttribute('aria-current');
  const devices = deviceKeys(c);
  button.title = devices && client.usesSessions(c.id) ? `Devices: ${devices}`
    : c.fingerprint ? `Key ${c.fingerprint}` : 'No key yet';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = c.name;
  if (c.pending) button.dataset.pending = 'true'; else delete button.dataset.pending;
  const status = document.createElement('span');
  status.className = 'status';
  showStatus(status, c);
  if (ui.typing.has(c.id)) status.textContent = 'typing…';
  const parts = [name, status];
  if (c.pendingKey) {
    const warn = document.createElement('span');
    warn.className = 'warn';
    warn.textContent = '⚠';
    warn.title = 'Key changed';
    warn.setAttribute('aria-label', 'key changed');
    parts.push(warn);
  }
  const unread = unreadCount(c.id);
  if (unread) {
    const badge = document.createElement('span');
    badge.className = 'unread';
    badge.textContent = String(unread);
    badge.setAttribute('aria-label', `${unread} unread`);
    parts.push(badge);
  }
  button.replaceChildren(...parts);
}

// ------------------------------------------------------------ conversation

const observer = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const lid = entry.target.dataset.lid;
    if (entry.isIntersecting) ui.onScreen.add(lid); else ui.onScreen.delete(lid);
  }
  markVisibleRead();
}, { root: $('messages'), threshold: 0.5 });

// A received message counts as read once it is on screen in a visible tab.
function markVisibleRead() {
  if (document.visibilityState !== 'visible' || $('chat').hidden) return;
  if (getComputedStyle($('conversation')).display === 'none') return;
  for (const lid of ui.onScreen) client.markSeen(lid);
}

function openConversation(peer) {
  stopOwnTyping();
  ui.selected = peer;
  ui.items.clear();
  ui.onScreen.clear();
  observer.disconnect();
  $('messages').replaceChildren();
  const messages = [...client.messages.values()].filter((m) => m.peer === peer && shown(m));
  messages.sort(byOrder);
  for (const m of messages) upsertMessage(m, false);
  $('chat').classList.add('show-conversation');
  renderPeer();
  renderContacts();
  scrollToEnd();
  const compose = $('compose');
  compose.disabled = false;
  $('composer').querySelector('button').disabled = false;
  compose.focus();
}

function closeConversation() {
  const peer = ui.selected;
  $('chat').classList.remove('show-conversation');
  if (peer) $('contacts').querySelector(`[data-contact="${peer}"]`)?.focus();
}

function renderPeer() {
  const c = client.contacts.get(ui.selected);
  if (!c) return;
  $('peer-name').textContent = c.name;
  const status = $('peer-status');
  status.className = 'status';
  showStatus(status, c);
  const devices = deviceKeys(c);
  const sessions = client.usesSessions(c.id);
  $('peer-key-label').textContent = sessions ? 'Devices' : 'Key';
  $('peer-fingerprint').textContent = sessions ? devices || 'none yet' : c.fingerprint || 'none yet';
  const warning = $('key-warning');
  warning.hidden = !c.pendingKey;
  if (c.pendingKey) {
    $('key-warning-text').textContent =
      `${c.name}'s key changed: it was ${c.fingerprint}, it is now ${c.pendingFingerprint}. ` +
      `This happens when ${c.name} uses a new browser, or when someone is listening in. ` +
      `Compare the new key with ${c.name} before you trust it; until then your messages wait.`;
  }
  $('typing').textContent = ui.typing.has(c.id) ? `${c.name} is typing…` : '';
}

// Server ids order a conversation; a line about a device comes after the
// message it followed; messages still without an id come last.
function byOrder(a, b) {
  const at = (m) => m.id || m.after || (m.dir === 'event' ? '0' : null);
  const [x, y] = [at(a), at(b)];
  if (x && y) {
    const order = compareIds(x, y);
    if (order) return order;
    const rank = (m) => (m.id ? 0 : 1);
    return rank(a) - rank(b) || (a.time < b.time ? -1 : a.time > b.time ? 1 : 0);
  }
  if (x) return -1;
  if (y) return 1;
  return a.time < b.time ? -1 : a.time > b.time ? 1 : 0;
}

const OUT_STATES = {
  queued: ['…', 'waiting to be sent'],
  sending: ['…', 'sending'],
  sent: ['✓', 'sent'],
  read: ['✓✓', 'read'],
  failed: ['!', 'not sent'],
};

function formatTime(iso) {
  const time = new Date(iso);
  return Number.isNaN(time.getTime()) ? '' :
    time.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function upsertMessage(m, follow = true) {
  const list = $('messages');
  const nearEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 60;
  let item = ui.items.get(m.lid);
  const fresh = !item;
  if (fresh) {
    item = document.createElement('li');
    item.dataset.lid = m.lid;
    ui.items.set(m.lid, item);
  }
  item.className = `message ${m.dir}`;
  item.dataset.state = m.state;
  if (m.id) item.dataset.id = m.id;
  const text = document.createElement('p');
  text.className = 'text';
  const meta = document.createElement('p');
  meta.className = 'meta';
  const time = document.createElement('time');
  time.dateTime = m.time;
  time.textContent = formatTime(m.time);
  meta.append(time);
  const parts = [text];
  if (m.dir === 'event') {
    item.className = `message event device-${m.change}`;
    text.textContent = m.text;
    const fp = document.createElement('p');
    fp.className = 'fingerprint';
    fp.append('Its key ');
    const code = document.createElement('code');
    code.textContent = m.fingerprint;
    fp.append(code);
    item.replaceChildren(text, fp, meta);
    if (fresh) placeMessage(list, item, m, follow && nearEnd);
    return;
  }
  if (m.state === 'undecryptable') {
    item.classList.add('locked');
    text.textContent = 'This message could not be decrypted: it was written for another key.';
  } else {
    text.textContent = m.text;
  }
  if (m.untrusted) {
    const flag = document.createElement('p');
    flag.className = 'flag';
    flag.textContent = '⚠ written with a key you have not trusted yet';
    parts.push(flag);
  }
  if (m.dir === 'out') {
    let [symbol, words] = OUT_STATES[m.state] || ['', m.state];
    const peer = client.contacts.get(m.peer);
    if (m.state === 'queued' && peer && !client.usesSessions(peer.id) && (!peer.key || peer.pendingKey)) {
      words = peer.key ? `waiting until you trust ${peer.name}'s new key` : `waiting for ${peer.name}'s key`;
      // Said in words, not only in a tooltip: a message may wait for days.
      const waiting = document.createElement('p');
      waiting.className = 'flag waiting';
      waiting.textContent = peer.key
        ? `Waiting until you trust ${peer.name}'s new key.`
        : `Waiting for ${peer.name}'s key: it comes once ${peer.name} opens Wrenspeak ` +
          'and answers yours.';
      parts.push(waiting);
    }
    const state = document.createElement('span');
    state.className = 'state';
    state.textContent = symbol;
    state.title = m.error ? `${words}: ${m.error}` : words;
    state.setAttribute('aria-label', state.title);
    meta.append(state);
  }
  parts.push(meta);
  item.replaceChildren(...parts);
  if (fresh) {
    placeMessage(list, item, m, follow && (nearEnd || m.dir === 'out'));
    if (m.dir === 'in') observer.observe(item);
  }
}

// Inserts in order: usually at the end, before messages still unsent.
function placeMessage(list, item, m, scroll) {
  let next = null;
  for (let node = list.lastElementChild; node; node = node.previousElementSibling) {
    const other = client.messages.get(node.dataset.lid);
    if (other && byOrder(other, m) > 0) next = node; else break;
  }
  list.insertBefore(item, next);
  if (scroll) scrollToEnd();
}

// ------------------------------------------------------------ own devices

function formatSeen(iso) {
  const time = new Date(iso);
  return Number.isNaN(time.getTime()) ? '' : time.toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
}

function renderDevices(devices) {
  $('devices-section').hidden = !client.deviceMode;
  const items = devices.sort((a, b) => a.deviceId - b.deviceId).map((d) => {
    const item = document.createElement('li');
    item.dataset.device = String(d.deviceId);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = d.name || `device ${d.deviceId}`;
    const about = document.createElement('span');
    about.className = 'seen';
    about.textContent = d.current ? 'this browser' : d.lastSeen ? `last seen ${formatSeen(d.lastSeen)}` : '';
    const fp = document.createElement('code');
    fp.textContent = d.fingerprint;
    item.append(name, ' ', about, ' ', fp);
    if (!d.current) {
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = 'Remove';
      remove.dataset.remove = String(d.deviceId);
      remove.setAttribute('aria-label', `Remove ${name.textContent}`);
      remove.addEventListener('click', () => {
        remove.disabled = true;
        if (!client.removeDevice(d.deviceId)) remove.disabled = false;
      });
      item.append(' ', remove);
    }
    return item;
  });
  $('my-devices').replaceChildren(...items);
}

function scrollToEnd() {
  const list = $('messages');
  list.scrollTop = list.scrollHeight;
}

// ------------------------------------------------------------ notifications

const PUSH_TITLE = $('notifications').title;

function renderPush({ available, on, blocked, registered }) {
  const label = $('notifications');
  label.hidden = !available;
  label.dataset.registered = String(registered);
  $('push').checked = on;
  // Only the browser's own settings can allow them again.
  $('push').disabled = blocked;
  label.title = blocked ? "Notifications are blocked for this page in the browser's settings." : PUSH_TITLE;
}

// The permission prompt needs this click: turnOn asks before anything else.
function onPushToggle(e) {
  const want = e.target.checked;
  (want ? push.turnOn() : push.turnOff()).catch((error) => {
    notice(`Notifications could not be turned ${want ? 'on' : 'off'}: ${error.message}`);
    renderPush(push.state);
  });
}

// ------------------------------------------------------------ typing

function stopOwnTyping() {
  const own = ui.ownTyping;
  clearTimeout(own.timer);
  if (own.peer) client.setTyping(own.peer, false);
  own.peer = null;
  own.sentAt = 0;
}

function onComposeInput() {
  const own = ui.ownTyping;
  if (!$('compose').value) {
    stopOwnTyping();
    return;
  }
  if (own.peer !== ui.selected || Date.now() - own.sentAt > TYPING_RENEW_MS) {
    if (own.peer && own.peer !== ui.selected) client.setTyping(own.peer, false);
    own.peer = ui.selected;
    own.sentAt = Date.now();
    client.setTyping(own.peer, true);
  }
  clearTimeout(own.timer);
  own.timer = setTimeout(stopOwnTyping, TYPING_IDLE_MS);
}

function send() {
  const compose = $('compose');
  const text = compose.value;
  if (!ui.selected || !text.trim()) return;
  stopOwnTyping();
  client.sendText(ui.selected, text);
  compose.value = '';
}

// ------------------------------------------------------------ wiring

function wire() {
  $('login').addEventListener('submit', (e) => {
    e.preventDefault();
    const server = $('server').value.trim();
    const token = $('token').value.trim();
    sessionStorage.setItem('wrenspeak.token', token);
    sessionStorage.setItem('wrenspeak.server', server);
    localStorage.setItem('wrenspeak.server', server);
    const deviceName = $('device-name').value.trim();
    if (deviceName) localStorage.setItem('wrenspeak.deviceName', deviceName);
    client.deviceName = deviceName;
    connect(server, token);
  });
  $('logout').addEventListener('click', () => {
    sessionStorage.removeItem('wrenspeak.token');
    client.stop();
    showLogin();
  });
  $('retry').addEventListener('click', () => client.retryNow());
  $('presence').addEventListener('change', (e) => client.setPresence(e.target.value));
  $('push').addEventListener('change', onPushToggle);
  push.addEventListener('change', (e) => renderPush(e.detail));
  $('back').addEventListener('click', closeConversation);
  $('accept-key').addEventListener('click', () => {
    client.acceptKey(ui.selected);
    $('compose').focus();
  });
  $('add-contact').addEventListener('submit', (e) => {
    e.preventDefault();
    const id = $('add-id').value.trim();
    const c = client.addContact(id);
    if (!c) {
      notice(`"${id}" is not another user's id.`);
      return;
    }
    $('add-id').value = '';
    openConversation(c.id);
  });
  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    send();
  });
  $('compose').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  });
  $('compose').addEventListener('input', onComposeInput);
  $('compose').addEventListener('blur', stopOwnTyping);
  $('conversation').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeConversation();
  });
  document.addEventListener('visibilitychange', markVisibleRead);
  window.addEventListener('online', () => client.retryNow());

  client.addEventListener('connection', (e) => showConnection(e.detail));
  client.addEventListener('notice', (e) => notice(e.detail.text));
  client.addEventListener('ready', (e) => {
    $('login').hidden = true;
    $('chat').hidden = false;
    $('me-name').textContent = client.me.name;
    $('my-key-label').textContent = client.deviceMode ? "This browser's key" : 'Your key';
    $('my-fingerprint').textContent = client.deviceMode ? client.myDeviceFingerprint : client.myFingerprint;
    if (!client.deviceMode) renderDevices([]);
    $('presence').value = client.presence;
    showConnection({ state: client.state });
    if (e.detail.fresh) {
      // Another account (or the first): nothing of the last one stays on screen.
      ui.selected = null;
      ui.items.clear();
      $('messages').replaceChildren();
      $('peer-name').textContent = 'Pick a contact';
      $('peer-status').textContent = '';
      $('peer-fingerprint').textContent = 'none yet';
      $('key-warning').hidden = true;
      $('compose').disabled = true;
      $('composer').querySelector('button').disabled = true;
    }
    renderContacts();
  });
  client.addEventListener('contact', (e) => {
    renderContacts();
    if (e.detail.contact.id !== ui.selected) return;
    renderPeer();
    // What a waiting message says depends on the contact's key.
    for (const m of client.messages.values()) {
      if (m.peer === ui.selected && m.dir === 'out' && m.state === 'queued') upsertMessage(m, false);
    }
  });
  client.addEventListener('message', (e) => {
    const m = e.detail.message;
    if (m.peer === ui.selected && shown(m)) upsertMessage(m);
    if (m.dir === 'in') renderContacts();
  });
  client.addEventListener('devices', (e) => renderDevices(e.detail.devices));
  client.addEventListener('typing', (e) => {
    const { peer, typing } = e.detail;
    if (typing) ui.typing.add(peer); else ui.typing.delete(peer);
    renderContacts();
    if (peer === ui.selected) renderPeer();
  });
}

function connect(server, token) {
  $('login-error').hidden = true;
  client.start(server, token);
}

async function main() {
  const store = await openStore();
  client = new ChatClient(store);
  push = new PushControl(client);
  wire();
  const { token, server } = params();
  $('server').value = server;
  $('token').value = token;
  client.deviceName = localStorage.getItem('wrenspeak.deviceName') || suggestedName();
  $('device-name').value = client.deviceName;
  if (token) connect(server, token); else showLogin();
}

main().catch((e) => {
  document.body.textContent = `Wrenspeak cannot start in this browser: ${e.message}`;
});
