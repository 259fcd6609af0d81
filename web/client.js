// The chat protocol as this client speaks it: one WebSocket connection with
// reconnection and back-off, authentication (as one of the user's devices
// where the server has devices), catch-up through "sync", keys (a session per
// pair of devices from the server's key directory, or the older in-band key
// exchange where the server or the contact has no devices), encrypted
// messages with their receipts, typing, presence and the server's contact list.
// No DOM here: the page listens to the events this object dispatches.
//
// Events (CustomEvent, the payload in `detail`):
//   connection  { state, reason, retryAt }  state: idle, connecting, syncing,
//               online, retrying, stopped
//   ready       { me, fresh }               after each successful log-in; fresh
//                                           when the account's data was loaded
//   contact     { contact }                 a contact was added or changed
//   message     { message }                 a message was added or changed
//   typing      { peer, typing }
//   notice      { text }                    something the user should read,
//                                           such as an error from the server
//   devices     { devices }                 the user's own devices changed
//   push        { reply, key, error, pending }  the answer to a request of
//               pushRequest(): reply is its type (push_key with the key),
//               error the server's text; pending what was sent with it

import { parseFrame, encodeFrame, isId, compareIds } from './wire.js';
import * as e2e from './e2e.js';
import * as dev from './devices.js';

// Errors after which trying the same token again cannot help.
const TOKEN_ERRORS = new Set(['Invalid or expired token.', 'Token is required for authentication.']);
// A server whose database has no place for client_id says so; the client
// then sends without one for the rest of the connection.
const NO_CLIENT_ID = 'client_id is not supported by this server.';
// A server whose database has no contact lists says so; the client then keeps
// contacts in the browser only, as it always did, for the rest of the connection.
const NO_CONTACTS = 'Contacts are not supported by this server.';
// A contact_add refused for one of these is not tried again: the same
// request would get the same answer.
const FINAL_ADD_ERRORS = new Set(['Invalid user id.', 'User not found.', 'Too many contacts.']);
// Waits before reconnecting, in milliseconds; the last one repeats. Each is
// spread by +-25 % so that clients of a restarted server do not all return
// in the same instant.
const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000, 30000];
// A typing indicator that is not renewed ends by itself after this long.
const TYPING_EXPIRES_MS = 6000;
// A server without device tables answers every device request so; the
// browser then keeps the older key exchange for the rest of the connection.
const NO_DEVICES = 'Devices are not supported by this server.';
const BAD_DEVICE = 'Invalid device credentials.';
// One-time prekeys: made at registration, and topped up to KEEP_PREKEYS when
// the server says few are left (it takes at most 100 a request).
const FIRST_PREKEYS = 40;
const KEEP_PREKEYS = 100;
// A message refused this often for an out-of-date device list in a row
// waits for the next connection.
const MAX_MISMATCHES = 3;

// The user id a token names ("sub"), read without checking it (the server
// does): it says which device record of this browser to authenticate with.
export function tokenSubject(token) {
  try {
    const payload = atob(token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/'));
    const match = /"sub":\s*(-?[0-9]+)/.exec(payload);
    return match ? match[1] : null;
  } catch {
    return null;
  }
}

export class ChatClient extends EventTarget {
  constructor(store) {
    super();
    this.store = store;
    this.state = 'idle';
    this.ws = null;
    this.attempt = 0;
    this.retryTimer = null;
    this.presence = 'online';
    this.resetSession();
    this.account = null;
    this.me = null;
    this.deviceName = '';
  }

  // ------------------------------------------------------------ connection

  start(serverUrl, token) {
    this.stop();
    this.serverUrl = serverUrl;
    this.token = token;
    this.attempt = 0;
    this.connect();
  }

  // Closes the connection and stays offline until start() or retryNow().
  stop(reason = '') {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.dropSocket();
    this.setState(this.serverUrl ? 'stopped' : 'idle', reason);
  }

  retryNow() {
    if (!this.serverUrl) return;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.ws) return;
    this.connect();
  }

  connect() {
    let ws;
    try {
      ws = new WebSocket(this.serverUrl);
    } catch (e) {
      this.stop(`Cannot connect to "${this.serverUrl}": ${e.message}`);
      return;
    }
    this.ws = ws;
    this.resetSession();
    this.setState('connecting');
    ws.onopen = async () => {
      const credentials = await this.deviceCredentials().catch(() => ({}));
      if (this.ws !== ws) return;
      this.request({ type: 'auth', token: this.token, ...credentials }, { kind: 'auth', device: 'device_id' in credentials });
    };
    ws.onmessage = (event) => {
      if (this.ws !== ws || typeof event.data !== 'string') return;
      // Frames are handled strictly one after another: a key must be stored
      // before the message encrypted with it is read, and the sync cursor
      // moves only after every message before it is stored.
      this.chain = this.chain.then(() => this.ws === ws && this.handle(event.data))
        .catch((e) => this.notice(`Could not handle a message from the server: ${e.message}`));
    };
    ws.onclose = (event) => {
      if (this.ws !== ws) return;
      // The server keeps a few connections of one user: this one made way for
      // a newer one (another tab or device). Coming back at once would only
      // push out that one in turn.
      if (event.code === 4403) {
        this.deviceRemoved('This browser was removed from your devices, so it gets no more messages. ' +
          'Connect again to add it as a new device.');
        return;
      }
      if (event.code === 4409) {
        this.stop('Replaced by a newer connection of this account (another tab or device). ' +
                  '"Retry now" connects this tab again.');
        return;
      }
      this.dropSocket();
      this.scheduleRetry();
    };
  }

  dropSocket() {
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = null;
      ws.close();
    }
    // Messages that were on their way without a confirmation go again on the
    // next connection, with the same client_id: the server stores each once.
    for (const m of this.messages.values()) {
      if (m.state === 'sending') this.updateMessage(m, { state: 'queued' });
    }
    for (const c of this.contacts.values()) {
      if (c.status !== 'unknown') this.updateContact(c, { status: 'unknown' }, false);
    }
    for (const peer of this.typingTimers.keys()) this.setPeerTyping(peer, false);
  }

  scheduleRetry() {
    const base = BACKOFF_MS[Math.min(this.attempt, BACKOFF_MS.length - 1)];
    const wait = Math.round(base * (0.75 + Math.random() * 0.5));
    this.attempt++;
    this.retryTimer = setTimeout(() => { this.retryTimer = null; this.connect(); }, wait);
    this.setState('retrying', '', Date.now() + wait);
  }

  setState(state, reason = '', retryAt = 0) {
    this.state = state;
    this.emit('connection', { state, reason, retryAt });
  }

  resetSession() {
    this.expect = [];      // what each outstanding request will be answered with, in order
    this.chain = Promise.resolve();
    this.typingTimers = this.typingTimers || new Map();
    this.earlyReceipts = new Set();
    this.keysInFlight = new Set();
    this.clientIdsRefused = false;  // this server cannot keep client_ids
    this.contactsRefused = false;   // this server keeps no contact lists
    this.addsTried = new Set();     // contacts whose contact_add went on this connection
    this.unstored = new Set();      // ids of messages that could not be stored
    this.deviceMode = false;        // this connection is one of the user's devices
    this.devicesRefused = false;    // this server, or this connection, has no devices
    this.claims = new Map();        // user id -> 'asked' | 'answered', keys claimed on this connection
    this.noDevices = new Set();     // contacts with no device: the older key exchange
    this.transcriptsInFlight = new Set();
    this.uploading = false;
    this.registering = false;
    this.ownDevicesKnown = false;   // the own device list came on this connection
    this.mismatches = new Map();    // lid -> devices_mismatch answers on this connection
    if (!this.contacts) this.contacts = new Map();
    if (!this.messages) this.messages = new Map();
  }

  get authenticated() {
    return this.ws !== null && (this.state === 'syncing' || this.state === 'online');
  }

  // Sends a request; `reply` is what the server will answer it with, if anything.
  request(frame, reply = null) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(encodeFrame(frame));
    if (reply) this.expect.push(reply);
    return true;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  notice(text) {
    this.emit('notice', { text });
  }

  // ------------------------------------------------------------ server frames

  async handle(text) {
    let f;
    try {
      f = parseFrame(text);
    } catch {
      this.notice('The server sent something that is not a JSON object.');
      return;
    }
    switch (f.type) {
      case 'auth_success': return this.onAuthenticated(f);
      case 'error': return this.onError(f);
      case 'message_sent': return this.onMessageSent(f);
      case 'message': return this.onMessage(f);
      case 'read_receipt': return this.onReadReceipt(f);
      case 'typing': return this.onTyping(f);
      case 'presence': return this.onPresence(f);
      case 'sync_done': return this.onSyncDone(f);
      case 'roster': return this.onRoster(f);
      case 'contact_added': return this.onContactAdded(f);
      case 'device_registered': return this.onRegistered(f);
      case 'devices': return this.onDevices(f);
      case 'device_removed': return this.onDeviceRemoved(f);
      case 'devices_changed': return this.onDevicesChanged(f);
      case 'keys': return this.onKeys(f);
      case 'keys_uploaded': return this.onKeysUploaded(f);
      case 'keys_low': return this.onKeysLow(f);
      case 'devices_mismatch': return this.onDevicesMismatch(f);
      case 'push_key':
      case 'push_registered':
      case 'push_unregistered': return this.onPush(f);
      default: return undefined;  // a newer server's frame: skip it
    }
  }

  async onAuthenticated(f) {
    this.expect.shift();
    const account = `${this.serverUrl} ${f.user_id}`;
    const fresh = account !== this.account;
    if (fresh) await this.load(account, f);
    this.me = { id: f.user_id, name: f.username };
    this.attempt = 0;
    this.deviceMode = Number.isSafeInteger(f.device_id) && this.device && this.device.deviceId === f.device_id;
    this.setState('syncing');
    this.emit('ready', { me: this.me, fresh });
    // First use of this browser on a server with devices: it becomes one,
    // before anything else is asked, so that the sync brings its copies.
    if (!this.deviceMode && await this.register()) return;
    this.afterAuthentication();
  }

  afterAuthentication() {
    if (this.deviceMode) {
      this.request({ type: 'devices' }, { kind: 'devices' });
      for (const c of this.contacts.values()) {
        if (c.devicesKnown) this.request({ type: 'devices', user_id: c.id }, { kind: 'devices' });
      }
    }
    // Owed keys go before the sync, so their confirmations arrive before
    // any key that the sync brings.
    for (const c of this.contacts.values()) {
      if (c.keyOwed) {
        if (!this.keysInFlight.has(c.id)) this.sendKey(c);
      } else {
        this.mindKey(c);
      }
    }
    // Before the sync: who is online is known once the page says it is
    // connected, without waiting for each contact to change status.
    this.requestRoster();
    this.sync();
    if (this.presence !== 'online') this.request({ type: 'presence', status: this.presence });
    for (const m of this.messages.values()) {
      if (m.seen && !m.readSent && m.id) {
        this.sendRead(m);
        this.updateMessage(m, {});
      }
    }
    this.pump();
  }

  async load(account, f) {
    this.account = account;
    this.identity = await e2e.loadIdentity(this.store, account);
    this.myFingerprint = await e2e.fingerprint(this.identity.publicRaw);
    this.cursor = await this.store.cursor(account);
    this.device = await this.store.device(account) || null;
    this.sessions = new Map();
    for (const s of await this.store.all('sessions', account)) this.sessions.set(s.id, s);
    this.ownDevices = new Map();
    this.myDeviceFingerprint = this.device ? await dev.deviceFingerprint(this.device.identityKey) : null;
    this.contacts = new Map();
    this.messages = new Map();
    this.byServerId = new Map();
    this.pairKeys = new Map();
    for (const c of await this.store.contacts(account)) {
      c.status = 'unknown';
      this.contacts.set(c.id, c);
    }
    this.nonces = new Map();
    for (const m of await this.store.messages(account)) {
      // A page closed before message_sent came: the message goes again, with
      // its client_id, as after a lost connection.
      if (m.state === 'sending') m.state = 'queued';
      this.messages.set(m.lid, m);
      if (m.id) this.byServerId.set(m.id, m.lid);
      if (m.transcriptId) this.byServerId.set(m.transcriptId, m.lid);
      this.noteNonce(m);
    }
    this.me = { id: f.user_id, name: f.username };
  }

  onError(f) {
    const pending = this.expect.shift();
    const text = f.message;
    switch (pending && pending.kind) {
      case 'auth':
        if (text === BAD_DEVICE && pending.device) {
          this.deviceRemoved('This browser is no longer one of your devices (it was removed, or the ' +
            'server forgot it). Connect again to add it as a new device.');
          return;
        }
        if (TOKEN_ERRORS.has(text)) {
          this.stop(`The server refused the token: ${text}`);
        } else {
          // "User not found." also stands for an unreachable database.
          this.notice(`Log-in failed: ${text}`);
          this.dropSocket();
          this.scheduleRetry();
        }
        return;
      case 'register':
        this.registering = false;
        this.devicesRefused = true;
        if (text !== NO_DEVICES) {
          this.notice(`This browser could not be added to your devices: ${text} ` +
            'It writes and reads as before devices until it can.');
        }
        this.afterAuthentication();
        return;
      case 'devices':
      case 'upload':
        if (pending.kind === 'upload') this.uploading = false;
        if (text !== NO_DEVICES) this.notice(`The server reported: ${text}`);
        return;
      case 'claim':
        this.claims.set(pending.user, 'refused');
        this.notice(`The keys of ${this.nameOf(pending.user)}'s devices could not be fetched: ${text} ` +
          'Messages to them wait for the next connection.');
        return;
      case 'remove':
        this.notice(`The device was not removed: ${text}`);
        return;
      case 'push':
        this.emit('push', { error: text, pending });
        return;
      case 'transcript':
        this.transcriptsInFlight.delete(pending.lid);
        this.notice(`A sent message was not copied to your other devices: ${text}`);
        return;
      case 'message': {
        const m = this.messages.get(pending.lid);
        if (text === NO_CLIENT_ID && pending.clientId) {
          this.refuseClientIds();
          if (m && m.state === 'sending') this.updateMessage(m, { state: 'queued' });
          this.pump();
          return;
        }
        if (m) this.updateMessage(m, { state: 'failed', error: text });
        this.notice(`A message was not sent: ${text}`);
        return;
      }
      case 'key':
        this.keysInFlight.delete(pending.peer);
        if (text === NO_CLIENT_ID && pending.clientId) {
          this.refuseClientIds();
          const c = this.contacts.get(pending.peer);
          if (c && c.keyOwed) this.sendKey(c);
          return;
        }
        this.notice(`Your key was not sent: ${text} It is sent again on the next connection.`);
        return;
      case 'sync':
        this.setState('online');
        this.notice(`Catching up on missed messages failed: ${text}`);
        return;
      case 'roster':
      case 'contact_add':
        if (text === NO_CONTACTS) {
          this.contactsRefused = true;
          return;
        }
        if (pending.kind === 'roster') {
          this.notice(`Your contacts could not be loaded from the server: ${text}`);
          return;
        }
        this.onContactAddRefused(pending.peer, text);
        return;
      default:
        this.notice(`The server reported: ${text}`);
    }
  }

  onMessageSent(f) {
    const pending = this.expect.shift();
    if (!pending) return;
    if (pending.kind === 'key') {
      this.keysInFlight.delete(pending.peer);
      const c = this.contacts.get(pending.peer);
      if (!c) return;
      // A key of theirs that arrived meanwhile counts as their answer.
      const theirs = pending.forFingerprint || c.pendingFingerprint || c.fingerprint || '';
      this.updateContact(c, { keyOwed: false, sentKeyFor: theirs, keyClientId: null });
      return;
    }
    if (pending.kind === 'transcript') {
      this.transcriptsInFlight.delete(pending.lid);
      const m = this.messages.get(pending.lid);
      if (m) this.updateMessage(m, { transcript: 'sent' });
      return;
    }
    const m = this.messages.get(pending.lid);
    if (!m) return;
    this.byServerId.set(f.message_id, m.lid);
    const read = this.earlyReceipts.delete(f.message_id);
    const change = { id: f.message_id, state: read ? 'read' : 'sent' };
    // The user's other devices get a copy of what this one sent.
    if (this.deviceMode && m.transcript !== 'sent') change.transcript = 'owed';
    this.updateMessage(m, change);
    if (change.transcript === 'owed') this.pump();
  }

  onReadReceipt(f) {
    const m = this.messages.get(this.byServerId.get(f.message_id));
    if (!m) {
      this.earlyReceipts.add(f.message_id);
      return;
    }
    if (m.dir === 'out' && m.state !== 'read') this.updateMessage(m, { state: 'read' });
  }

  onTyping(f) {
    const c = this.ensureContact(f.from);
    if (c.status === 'unknown' || c.status === 'offline') this.updateContact(c, { status: 'online' }, false);
    this.setPeerTyping(f.from, f.is_typing === true);
    this.mindKey(c);
  }

  setPeerTyping(peer, typing) {
    clearTimeout(this.typingTimers.get(peer));
    this.typingTimers.delete(peer);
    if (typing) {
      this.typingTimers.set(peer, setTimeout(() => this.setPeerTyping(peer, false), TYPING_EXPIRES_MS));
    }
    this.emit('typing', { peer, typing });
  }

  onPresence(f) {
    const c = this.ensureContact(f.user_id, f.username);
    const change = { status: f.status };
    if (f.username && f.username !== c.name) change.name = f.username;
    // Where presence is scoped to contacts only a mutual contact's reaches
    // us: they have added us back. (An "offline" is also what ends a mutual
    // pair, so it settles nothing; the next roster does.)
    if (c.pending && f.status !== 'offline') change.pending = false;
    this.updateContact(c, change, 'name' in change);
    if (f.status === 'offline') this.setPeerTyping(c.id, false);
    this.mindKey(c);
  }

  sync() {
    this.request({ type: 'sync', message_id: this.cursor }, { kind: 'sync' });
  }

  // Messages are waiting (a push said so): fetch them now, connecting at
  // once if the connection is down; a catch-up under way already brings them.
  syncNow() {
    if (!this.ws) {
      this.retryNow();
    } else if (this.state === 'online') {
      this.setState('syncing');
      this.sync();
    }
  }

  // The cursor moves only here, to the sync's last_id (never to a live
  // message's id: a live message can overtake a lower one not yet
  // committed), and only past messages that are stored: a message that
  // could not be stored holds it just below its id, so the next sync
  // brings it again.
  async onSyncDone(f) {
    this.expect.shift();
    let last = isId(f.last_id) ? f.last_id : this.cursor;
    const hole = [...this.unstored].sort(compareIds)[0];
    if (hole && compareIds(hole, last) <= 0) last = (BigInt(hole) - 1n).toString();
    if (compareIds(last, this.cursor) > 0) {
      this.cursor = last;
      await this.store.saveCursor(this.account, this.cursor);
    }
    if (hole) {
      // The store refuses (a full disk, say): fetching more would only fail again.
      this.setState('online');
      this.notice('Catching up stopped: a message could not be saved in this browser. ' +
        'It is fetched again at the next connection.');
    } else if (f.more === true) {
      this.sync();
    } else {
      this.setState('online');
    }
  }

  // ------------------------------------------------------------ the server's contact list

  requestRoster() {
    this.request({ type: 'roster' }, { kind: 'roster' });
  }

  // The contacts the server lists for us, with their status. Contacts the
  // browser knows besides (from messages, say) stay as they are. "unknown"
  // is a contact who has not added us back, so the server tells us nothing
  // of them: shown as pending.
  onRoster(f) {
    this.expect.shift();
    const listed = new Set();
    for (const entry of Array.isArray(f.contacts) ? f.contacts : []) {
      if (!entry || !isId(entry.user_id) || entry.user_id === this.me.id) continue;
      listed.add(entry.user_id);
      const c = this.ensureContact(entry.user_id, entry.username);
      const change = {};
      if (typeof entry.status === 'string') {
        change.status = entry.status;
        change.pending = entry.status === 'unknown';
      }
      if (typeof entry.username === 'string' && entry.username && entry.username !== c.name) {
        change.name = entry.username;
      }
      if (c.addOwed) change.addOwed = false;  // listed already
      this.updateContact(c, change, 'name' in change || 'addOwed' in change);
      this.mindKey(c);
    }
    // Contacts typed in while offline, or refused for a passing reason.
    for (const c of this.contacts.values()) {
      if (c.addOwed && !listed.has(c.id)) this.sendContactAdd(c);
    }
  }

  sendContactAdd(c) {
    if (!this.authenticated || this.contactsRefused || this.addsTried.has(c.id)) return;
    this.addsTried.add(c.id);
    this.request({ type: 'contact_add', user_id: c.id }, { kind: 'contact_add', peer: c.id });
  }

  // The roster is asked for again once every add in flight is answered: it
  // tells whether the contact has added us back.
  onContactAdded(f) {
    const pending = this.expect.shift();
    const c = this.contacts.get(isId(f.user_id) ? f.user_id : pending && pending.peer);
    if (c && c.addOwed) this.updateContact(c, { addOwed: false });
    if (!this.expect.some((e) => e.kind === 'contact_add')) this.requestRoster();
  }

  onContactAddRefused(peer, text) {
    const c = this.contacts.get(peer);
    const who = c ? c.name : `user ${peer}`;
    if (FINAL_ADD_ERRORS.has(text)) {
      if (c) this.updateContact(c, { addOwed: false });
      this.notice(`${who} was not added to your contacts on the server: ${text}`);
    } else {
      this.notice(`${who} was not added to your contacts on the server: ${text} ` +
        'It is tried again on the next connection.');
    }
  }

  // ------------------------------------------------------------ incoming messages

  async onMessage(f) {
    if (!isId(f.message_id) || !isId(f.from)) return;
    const lid = `m${f.message_id}`;
    if (this.messages.has(lid)) return;  // seen live and again in a sync
    if (f.message_type === 'text' && dev.isCopyBody(f.encrypted_body)) {
      await this.onCopy(f, lid);
      return;
    }
    const known = this.contacts.has(f.from);
    const c = this.ensureContact(f.from);
    const m = {
      account: this.account, lid, id: f.message_id, peer: c.id, dir: 'in',
      kind: f.message_type, time: f.timestamp, text: null, state: 'received',
    };
    if (typeof f.client_id === 'string') m.clientId = f.client_id;
    try {
      if (f.message_type === 'key') {
        await this.onKey(c, f.encrypted_body);
      } else if (f.message_type === 'text') {
        m.body = f.encrypted_body;
        m.nonce = f.nonce;
        // Every text is sealed under a fresh random nonce: one seen before
        // from the same sender is a stored ciphertext sent again (under
        // another client_id it does not even decrypt). Kept, so that the
        // cursor can pass it, but never shown.
        if (this.nonces.has(this.nonceKey(m))) {
          m.state = 'replayed';
          delete m.body;
        } else {
          await this.open(c, m);
        }
      }
      if (!known) await this.store.saveContact(this.contactRecord(c));
      await this.store.saveMessage(m);
    } catch (e) {
      this.unstored.add(m.id);
      this.notice(`A message from ${c.name} could not be saved in this browser: ${e.message}`);
      return;
    }
    this.unstored.delete(m.id);
    this.messages.set(lid, m);
    this.byServerId.set(m.id, lid);
    this.noteNonce(m);
    this.emit('message', { message: m });
    this.mindKey(c);
  }

  nonceKey(m) {
    return `${m.peer} ${m.nonce}`;
  }

  noteNonce(m) {
    if (m.dir === 'in' && m.kind === 'text' && m.nonce && !this.nonces.has(this.nonceKey(m))) {
      this.nonces.set(this.nonceKey(m), m.lid);
    }
  }

  // Decrypts a received text with the contact's key, or with a changed key
  // that the user has not accepted yet (the message is then flagged, and
  // records which key opened it: trusting a key vouches for its messages only).
  async open(c, m) {
    for (const [raw, fp, untrusted] of [[c.key, c.fingerprint, false],
      [c.pendingKey, c.pendingFingerprint, true]]) {
      if (!raw) continue;
      try {
        const key = await this.pairKeyFor(c.id, raw);
        m.text = await e2e.decryptText(key, m.body, m.nonce, m.peer, this.me.id, m.clientId || null);
        m.untrusted = untrusted;
        m.keyFingerprint = fp;
        m.state = 'received';
        delete m.body;
        return true;
      } catch {
        // not this key
      }
    }
    m.state = 'undecryptable';
    return false;
  }

  // Called while a key message is handled: the contact is saved before the
  // message is, so that a failed save keeps the cursor before the key.
  async onKey(c, raw) {
    try {
      await e2e.importPublicKey(raw);
    } catch {
      this.notice(`${c.name} sent a key that is not a valid P-256 public key; it was ignored.`);
      return;
    }
    const fp = await e2e.fingerprint(raw);
    const change = {};
    if (!c.key) {
      Object.assign(change, { key: raw, fingerprint: fp });  // trust on first use
    } else if (c.key !== raw && c.pendingKey !== raw) {
      Object.assign(change, { pendingKey: raw, pendingFingerprint: fp, keyChangedAt: new Date().toISOString() });
    }
    // Answer with our key unless the peer already has it: we sent it for
    // this key of theirs, or before we knew any key of theirs (their key is
    // then the answer, or ours reaches them through the server's store).
    if (c.sentKeyFor === '') change.sentKeyFor = fp;
    this.updateContact(c, change, false);
    await this.store.saveContact(this.contactRecord(c));
    if (c.sentKeyFor !== fp) this.oweKey(c);
    if (change.key || change.pendingKey) await this.retryUndecryptable(c);
    // Messages written before their key came go now, not at the next log-in.
    if (change.key) this.pump();
  }

  async retryUndecryptable(c) {
    for (const m of this.messages.values()) {
      if (m.peer !== c.id || m.state !== 'undecryptable') continue;
      if (await this.open(c, m)) {
        await this.store.saveMessage(m);
        this.emit('message', { message: m });
      }
    }
  }

  pairKeyFor(peer, raw) {
    const cacheKey = `${peer} ${raw}`;
    if (!this.pairKeys.has(cacheKey)) {
      const derived = e2e.pairKey(this.identity.keyPair.privateKey, raw, this.me.id, peer);
      derived.catch(() => this.pairKeys.delete(cacheKey));
      this.pairKeys.set(cacheKey, derived);
    }
    return this.pairKeys.get(cacheKey);
  }

  // ------------------------------------------------------------ contacts and keys

  // sentKeyFor stays undefined until our key has reached the server for
  // this contact: '' when they had no key of theirs yet, else their key's
  // fingerprint.
  ensureContact(id, name) {
    let c = this.contacts.get(id);
    if (!c) {
      c = { account: this.account, id, name: name || `user ${id}`, key: null, fingerprint: null,
        pendingKey: null, pendingFingerprint: null, keyChangedAt: null, keyOwed: false,
        status: 'unknown' };
      this.contacts.set(id, c);
      this.persistContact(c);
      this.emit('contact', { contact: c });
    }
    return c;
  }

  // Adds a contact by user id, for writing to someone who has not been seen,
  // and to the server's list where it keeps one. Owed until the server
  // confirms, so that an id typed in while offline is added on connecting.
  addContact(id) {
    if (!isId(id) || !this.me) return null;
    if (id === this.me.id) return null;
    const c = this.ensureContact(id);
    this.mindKey(c);
    if (!this.contactsRefused) {
      if (!c.addOwed) this.updateContact(c, { addOwed: true });
      this.addsTried.delete(c.id);  // the user asks again
      this.sendContactAdd(c);
    }
    return c;
  }

  updateContact(c, change, persist = true) {
    Object.assign(c, change);
    if (persist) this.persistContact(c);
    this.emit('contact', { contact: c });
  }

  // Status and pending are what the server says on this connection: not stored.
  contactRecord(c) {
    const { status, pending, ...record } = c;
    return record;
  }

  persistContact(c) {
    this.store.saveContact(this.contactRecord(c))
      .catch((e) => this.notice(`Could not save a contact: ${e.message}`));
  }

  // A contact whose key we lack and who has never had ours gets it now,
  // however we learnt of them (a message, a presence, an id typed in):
  // without it neither side would ever write to the other, for each would
  // wait for the other's key.
  mindKey(c) {
    // A device keeps to sessions, except with a contact who has no device;
    // one that is registering does not know yet which it is.
    if (this.registering || (this.deviceMode && !this.noDevices.has(c.id))) return;
    if (!c.key && !c.pendingKey && c.sentKeyFor === undefined && !c.keyOwed &&
        !(this.me && c.id === this.me.id)) {
      this.oweKey(c);
    }
  }

  oweKey(c) {
    // A new client_id for each key offered: the server keeps one message
    // for all resends of this offer, and a later offer is a new message.
    if (!c.keyOwed) this.updateContact(c, { keyOwed: true, keyClientId: e2e.newClientId() });
    // While the browser registers, the owed key waits for what follows it.
    if (this.authenticated && !this.registering && !this.keysInFlight.has(c.id)) this.sendKey(c);
  }

  sendKey(c) {
    if (!c.keyClientId) this.updateContact(c, { keyClientId: e2e.newClientId() });
    const clientId = this.clientIdsRefused ? null : c.keyClientId;
    const frame = {
      type: 'message', to: c.id, message_type: 'key',
      encrypted_body: this.identity.publicRaw, nonce: e2e.randomBase64(),
    };
    if (clientId) frame.client_id = clientId;
    this.keysInFlight.add(c.id);
    this.request(frame, { kind: 'key', peer: c.id, clientId,
      forFingerprint: c.pendingFingerprint || c.fingerprint || '' });
  }

  refuseClientIds() {
    this.clientIdsRefused = true;
    if (this.toldNoClientIds) return;
    this.toldNoClientIds = true;
    this.notice('This server cannot recognise a message sent again: a message resent after ' +
      'a lost connection may reach its recipient twice.');
  }

  // The user accepts a contact's changed key: messages go out again. Only
  // the messages that this very key opened become trusted; those opened by
  // an earlier changed key that was never accepted stay flagged.
  acceptKey(peer) {
    const c = this.contacts.get(peer);
    if (!c || !c.pendingKey) return;
    const accepted = c.pendingFingerprint;
    this.updateContact(c, { key: c.pendingKey, fingerprint: c.pendingFingerprint, pendingKey: null,
      pendingFingerprint: null, keyChangedAt: null });
    for (const m of this.messages.values()) {
      if (m.peer === peer && m.untrusted && m.keyFingerprint === accepted) {
        this.updateMessage(m, { untrusted: false });
      }
    }
    this.pump();
  }

  // ------------------------------------------------------------ outgoing

  // The message and its client_id are in the outbox (IndexedDB) before it is
  // first sent, so every resend, after a reload too, carries the same id.
  sendText(peer, text) {
    const m = {
      account: this.account, lid: `l${Date.now()}-${e2e.randomBase64(6)}`, id: null, peer,
      dir: 'out', kind: 'text', text, state: 'queued', time: new Date().toISOString(),
      clientId: e2e.newClientId(),
    };
    this.messages.set(m.lid, m);
    this.emit('message', { message: m });
    this.store.saveMessage(m)
      .catch((e) => this.notice(`Could not save a message: ${e.message}`))
      .then(() => this.pump());
    return m;
  }

  // Sends queued messages in the order they were written: as a device, once
  // there is a session with each device of the contact; else each once the
  // contact's key is known and trusted. Then the copies of sent messages
  // for the user's other devices.
  async pump() {
    if (this.pumping) {
      this.pumpAgain = true;
      return;
    }
    this.pumping = true;
    try {
      do {
        this.pumpAgain = false;
        const queued = [...this.messages.values()]
          .filter((m) => m.dir === 'out' && m.state === 'queued')
          .sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
        for (const m of queued) {
          if (!this.authenticated) return;
          const c = this.contacts.get(m.peer);
          if (!c) continue;
          if (this.deviceMode && !this.noDevices.has(c.id)) {
            await this.sendCopies(m, c);
            continue;
          }
          if (!c.key || c.pendingKey) continue;
          if (!m.clientId) {
            // Queued by an earlier version of this page.
            m.clientId = e2e.newClientId();
            await this.store.saveMessage(m);
          }
          const clientId = this.clientIdsRefused ? null : m.clientId;
          const key = await this.pairKeyFor(c.id, c.key);
          const sealed = await e2e.encryptText(key, m.text, this.me.id, c.id, clientId);
          if (m.state !== 'queued' || !this.authenticated) continue;
          const frame = { type: 'message', to: c.id, message_type: 'text',
            encrypted_body: sealed.body, nonce: sealed.nonce };
          if (clientId) frame.client_id = clientId;
          const sent = this.request(frame, { kind: 'message', lid: m.lid, clientId });
          if (sent) this.updateMessage(m, { state: 'sending' });
        }
        if (this.deviceMode) {
          for (const m of this.messages.values()) {
            if (!this.authenticated) return;
            if (m.dir === 'out' && m.transcript === 'owed' && m.id && !this.transcriptsInFlight.has(m.lid)) {
              await this.sendTranscript(m);
            }
          }
        }
      } while (this.pumpAgain);
    } catch (e) {
      this.notice(`Could not send: ${e.message}`);
    } finally {
      this.pumping = false;
    }
  }

  // ------------------------------------------------------------ this browser as a device

  async deviceCredentials() {
    const subject = tokenSubject(this.token);
    if (!subject) return {};
    const record = await this.store.device(`${this.serverUrl} ${subject}`);
    if (!record || !Number.isSafeInteger(record.deviceId)) return {};
    return { device_id: record.deviceId, device_secret: record.secret };
  }

  // Asks the server to make this browser a device; false when it will not be
  // asked (then the connection goes on as one without a device). The keys are
  // stored before they are sent: a page closed before the answer sends the
  // same ones again.
  async register() {
    if (this.devicesRefused || this.registering) return false;
    if (!this.device || Number.isSafeInteger(this.device.deviceId)) {
      const keys = await dev.newDeviceKeys(FIRST_PREKEYS);
      await this.store.savePrekeys(keys.oneTime.map((k) => ({ account: this.account, ...k })));
      this.device = {
        account: this.account, deviceId: null, secret: null, name: this.chosenDeviceName(),
        signing: keys.signing, identityDh: keys.identityDh, identityKey: keys.identityKey,
        signedPrekey: keys.signedPrekey, nextKeyId: keys.nextKeyId,
      };
      await this.store.saveDevice(this.device);
      this.myDeviceFingerprint = await dev.deviceFingerprint(this.device.identityKey);
      this.firstKeys = keys.oneTime;
    }
    const oneTime = this.firstKeys ||
      (await Promise.all(Array.from({ length: this.device.nextKeyId - 2 },
        (_, i) => this.store.prekey(this.account, 2 + i)))).filter(Boolean);
    const spk = this.device.signedPrekey;
    const sent = this.request({
      type: 'device_register', name: this.device.name, identity_key: this.device.identityKey,
      signed_prekey: { key_id: spk.keyId, public_key: spk.publicKey, signature: spk.signature },
      one_time_prekeys: oneTime.slice(0, 100).map((k) => ({ key_id: k.keyId, public_key: k.publicKey })),
    }, { kind: 'register' });
    this.registering = sent;
    return sent;
  }

  chosenDeviceName() {
    const name = (this.deviceName || '').trim();
    return name && [...name].length <= 64 ? name : dev.suggestedName();
  }

  async onRegistered(f) {
    this.expect.shift();
    this.registering = false;
    if (!Number.isSafeInteger(f.device_id) || typeof f.device_secret !== 'string' || !this.device) return;
    this.device.deviceId = f.device_id;
    this.device.secret = f.device_secret;
    this.firstKeys = null;
    await this.store.saveDevice(this.device);
    this.deviceMode = true;
    this.emit('ready', { me: this.me, fresh: false });
    this.afterAuthentication();
  }

  // The server has removed this device, or no longer knows it: its keys are
  // of no use any more. What was read here stays in this browser.
  deviceRemoved(reason) {
    const account = this.account;
    this.device = null;
    this.deviceMode = false;
    this.sessions = new Map();
    this.ownDevices = new Map();
    this.myDeviceFingerprint = null;
    const subject = tokenSubject(this.token);
    const forget = account || (subject && `${this.serverUrl} ${subject}`);
    if (forget) {
      this.store.forgetDevice(forget).catch((e) => this.notice(`Could not clear this device's keys: ${e.message}`));
    }
    this.stop(reason);
  }

  deviceSelf() {
    return { user: this.me.id, device: this.device.deviceId, identityKey: this.device.identityKey,
      identityDh: this.device.identityDh };
  }

  // Whether messages to this contact go as copies per device.
  usesSessions(peer) {
    return this.deviceMode && !this.noDevices.has(peer);
  }

  nameOf(user) {
    const c = this.contacts.get(user);
    return user === (this.me && this.me.id) ? 'your' : c ? c.name : `user ${user}`;
  }

  // ------------------------------------------------------------ keys of this device

  async onKeysLow(f) {
    if (!this.deviceMode || this.uploading || !Number.isSafeInteger(f.one_time_prekeys)) return;
    const count = Math.min(100, KEEP_PREKEYS - f.one_time_prekeys);
    if (count <= 0) return;
    this.uploading = true;
    const keys = await dev.newOneTimePrekeys(this.device.nextKeyId, count);
    await this.store.savePrekeys(keys.map((k) => ({ account: this.account, ...k })));
    this.device.nextKeyId += count;
    await this.store.saveDevice(this.device);
    const sent = this.request({ type: 'keys_upload',
      one_time_prekeys: keys.map((k) => ({ key_id: k.keyId, public_key: k.publicKey })) }, { kind: 'upload' });
    if (!sent) this.uploading = false;
  }

  onKeysUploaded() {
    this.expect.shift();
    this.uploading = false;
  }

  // ------------------------------------------------------------ device lists

  // One's own list (with names) for the page; a contact's to see devices
  // come and go.
  async onDevices(f) {
    this.expect.shift();
    if (!isId(f.user_id) || !Array.isArray(f.devices)) return;
    const list = f.devices.filter((d) => d && Number.isSafeInteger(d.device_id) && typeof d.identity_key === 'string');
    if (f.user_id === this.me.id) {
      const own = new Map();
      for (const d of list) {
        own.set(d.device_id, { deviceId: d.device_id, identityKey: d.identity_key, name: d.name || '',
          lastSeen: d.last_seen || null, fingerprint: await dev.deviceFingerprint(d.identity_key),
          current: this.device && d.device_id === this.device.deviceId });
      }
      for (const id of this.ownDevices.keys()) if (!own.has(id)) await this.dropSession(this.me.id, id);
      this.ownDevices = own;
      this.ownDevicesKnown = true;
      this.emit('devices', { devices: [...own.values()] });
      this.pump();
      return;
    }
    const c = this.ensureContact(f.user_id);
    await this.noteDevices(c, list, true);
  }

  onDevicesChanged(f) {
    if (!this.deviceMode || !isId(f.user_id)) return;
    const own = f.user_id === this.me.id;
    if (own) this.request({ type: 'devices' }, { kind: 'devices' });
    else this.request({ type: 'devices', user_id: f.user_id }, { kind: 'devices' });
    // A claim on this connection no longer holds: the next send asks again.
    this.claims.delete(f.user_id);
    this.noDevices.delete(f.user_id);
  }

  removeDevice(deviceId) {
    if (!this.deviceMode) return false;
    return this.request({ type: 'device_remove', device_id: deviceId }, { kind: 'remove' });
  }

  onDeviceRemoved() {
    this.expect.shift();
    this.request({ type: 'devices' }, { kind: 'devices' });
  }

  // ------------------------------------------------------------ push (push.js decides when)

  // push_key, push_register or push_unregister, from a device connection
  // only; `pending` comes back with the answer.
  pushRequest(frame, pending = {}) {
    if (!this.deviceMode) return false;
    return this.request(frame, { ...pending, kind: 'push', request: frame.type });
  }

  onPush(f) {
    const pending = this.expect.shift();
    this.emit('push', { reply: f.type, key: f.vapid_public_key, pending });
  }

  // What the server lists of a contact's devices against what this browser
  // knows. A device not seen before is shown in the conversation with its
  // fingerprint ("bob added a device"), unless it is the first that this
  // browser learns of; a known device whose identity key is not the one it
  // had is refused (device ids are never reused, so that is no new device).
  async noteDevices(c, list, complete) {
    const devices = { ...(c.devices || {}) };
    // The first devices of a contact are taken on trust, as a first key was.
    const first = Object.keys(devices).length === 0;
    let changed = first;
    const listed = new Set();
    for (const d of list) {
      listed.add(String(d.device_id));
      const known = devices[d.device_id];
      if (known) {
        if (known.identityKey !== d.identity_key) {
          this.notice(`The server lists ${c.name}'s device ${d.device_id} with another key than before; ` +
            'nothing is written to that device.');
          known.conflict = true;
        }
        continue;
      }
      try {
        dev.splitIdentity(d.identity_key);
      } catch {
        continue;
      }
      const fingerprint = await dev.deviceFingerprint(d.identity_key);
      devices[d.device_id] = { identityKey: d.identity_key, fingerprint, addedAt: new Date().toISOString() };
      changed = true;
      if (!first) await this.deviceEvent(c, `${c.name} added a device`, fingerprint, 'added');
    }
    if (complete) {
      for (const [id, known] of Object.entries(devices)) {
        if (listed.has(id)) continue;
        delete devices[id];
        changed = true;
        await this.dropSession(c.id, Number(id));
        await this.deviceEvent(c, `${c.name} removed a device`, known.fingerprint, 'removed');
      }
    }
    if (changed) this.updateContact(c, { devices, devicesKnown: true });
  }

  // A line in the conversation, between the messages it came after.
  async deviceEvent(c, text, fingerprint, change) {
    let after = null;
    for (const m of this.messages.values()) {
      if (m.peer === c.id && m.id && (!after || compareIds(m.id, after) > 0)) after = m.id;
    }
    const m = { account: this.account, lid: `d${Date.now()}-${e2e.randomBase64(6)}`, id: null, after,
      peer: c.id, dir: 'event', kind: 'device', change, text, fingerprint, time: new Date().toISOString(),
      state: 'event' };
    this.messages.set(m.lid, m);
    await this.store.saveMessage(m).catch((e) => this.notice(`Could not save a message: ${e.message}`));
    this.emit('message', { message: m });
  }

  async dropSession(user, deviceId) {
    const id = `out ${user}:${deviceId}`;
    if (!this.sessions.delete(id)) return;
    await this.store.removeSession(this.account, id).catch(() => {});
  }

  // ------------------------------------------------------------ the key directory

  claim(user) {
    if (this.claims.has(user)) return;
    if (this.request({ type: 'keys_claim', user_id: user }, { kind: 'claim', user })) this.claims.set(user, 'asked');
  }

  // A claim's answer: every current device of the user, each with its
  // bundle. A session starts with each device that has none yet (its
  // one-time prekey is then used); the others keep theirs.
  async onKeys(f) {
    const pending = this.expect.shift();
    const user = isId(f.user_id) ? f.user_id : pending && pending.user;
    if (!user || !Array.isArray(f.devices)) return;
    this.claims.set(user, 'answered');
    const own = user === this.me.id;
    const bundles = f.devices.filter((b) => b && Number.isSafeInteger(b.device_id) && typeof b.identity_key === 'string' &&
      b.signed_prekey && typeof b.signed_prekey.public_key === 'string' &&
      !(own && this.device && b.device_id === this.device.deviceId));
    let known;
    if (own) {
      known = (id) => this.ownDevices.get(id);
    } else {
      const c = this.ensureContact(user);
      await this.noteDevices(c, bundles, true);
      known = (id) => c.devices[id];
      if (bundles.length === 0) {
        // No device at all: they use a client without devices, as before.
        this.noDevices.add(user);
        this.mindKey(c);
      }
    }
    for (const b of bundles) {
      if (this.sessions.has(`out ${user}:${b.device_id}`)) continue;
      const k = known(b.device_id);
      if (k && (k.conflict || k.identityKey !== b.identity_key)) continue;
      try {
        const session = await dev.startSession(this.deviceSelf(), user, b);
        const record = { account: this.account, id: `out ${user}:${b.device_id}`, ...session };
        await this.store.saveSession(record);
        this.sessions.set(record.id, record);
      } catch (e) {
        this.notice(`${own ? 'Your' : `${this.nameOf(user)}'s`} device ${b.device_id} offers keys that ` +
          `cannot be used (${e.message}); nothing is written to it.`);
      }
    }
    this.pump();
  }

  async onDevicesMismatch(f) {
    const pending = this.expect.shift();
    if (!pending) return;
    const m = this.messages.get(pending.lid);
    const user = isId(f.to) ? f.to : m && m.peer;
    for (const id of Array.isArray(f.extra) ? f.extra : []) await this.dropSession(user, id);
    if (user !== this.me.id) {
      const c = this.contacts.get(user);
      if (c && Array.isArray(f.extra) && f.extra.length) {
        const devices = { ...c.devices };
        for (const id of f.extra) {
          if (!devices[id]) continue;
          await this.deviceEvent(c, `${c.name} removed a device`, devices[id].fingerprint, 'removed');
          delete devices[id];
        }
        this.updateContact(c, { devices });
      }
    } else {
      for (const id of Array.isArray(f.extra) ? f.extra : []) this.ownDevices.delete(id);
    }
    if (pending.kind === 'transcript') this.transcriptsInFlight.delete(pending.lid);
    if (!m) return;
    const mismatches = (this.mismatches.get(m.lid) || 0) + 1;
    this.mismatches.set(m.lid, mismatches);
    if (pending.kind === 'message' && m.state === 'sending') this.updateMessage(m, { state: 'queued' });
    if (mismatches >= MAX_MISMATCHES) {
      // Stop asking on this connection: the next one starts over.
      this.claims.set(user, 'refused');
      this.notice(`A message to ${this.nameOf(user)} waits: the server's list of their devices and the ` +
        'keys it hands out do not agree. It is tried again on the next connection.');
      return;
    }
    if (Array.isArray(f.missing) && f.missing.length) {
      this.claims.delete(user);
      this.claim(user);
    } else {
      this.pump();
    }
  }

  // The recipient's devices that have a session, or null when a claim must
  // come first (then it is asked for).
  targets(user, devices) {
    const claimed = this.claims.get(user);
    if (claimed === 'refused' || claimed === 'asked') return null;
    const ids = devices.filter((id) => !(this.deviceMode && user === this.me.id && id === this.device.deviceId));
    const usable = ids.filter((id) => this.sessions.has(`out ${user}:${id}`));
    if ((ids.length === 0 || usable.length < ids.length) && claimed !== 'answered') {
      this.claim(user);
      return null;
    }
    return usable;
  }

  async sendCopies(m, c) {
    const ids = Object.entries(c.devices || {}).filter(([, d]) => !d.conflict).map(([id]) => Number(id));
    const targets = this.targets(c.id, ids);
    if (!targets) return;
    if (targets.length === 0) {
      if (this.noDevices.has(c.id)) this.pump();  // the older scheme, next round
      return;
    }
    if (!m.clientId) {
      m.clientId = e2e.newClientId();
      await this.store.saveMessage(m);
    }
    const clientId = this.clientIdsRefused ? null : m.clientId;
    const copies = [];
    for (const id of targets) {
      copies.push(await dev.sealCopy(this.sessions.get(`out ${c.id}:${id}`), { text: m.text },
        this.me.id, this.device.deviceId, c.id, id, clientId));
    }
    if (m.state !== 'queued' || !this.authenticated) return;
    const frame = { type: 'message', to: c.id, message_type: 'text', copies };
    if (clientId) frame.client_id = clientId;
    if (this.request(frame, { kind: 'message', lid: m.lid, clientId })) this.updateMessage(m, { state: 'sending' });
  }

  // What this device sent, for the user's other devices: a message to
  // oneself, under the message's client_id with ".t" after it.
  async sendTranscript(m) {
    if (!this.ownDevicesKnown) return;  // asked for at authentication; pumped again once here
    const others = [...this.ownDevices.keys()].filter((id) => id !== this.device.deviceId);
    if (others.length === 0) {
      this.updateMessage(m, { transcript: 'none' });
      return;
    }
    const targets = this.targets(this.me.id, others);
    if (!targets || targets.length === 0) return;
    const clientId = this.clientIdsRefused ? null : `${m.clientId}.t`;
    const content = { text: m.text, to: m.peer, message_id: m.id, time: m.time };
    const copies = [];
    for (const id of targets) {
      copies.push(await dev.sealCopy(this.sessions.get(`out ${this.me.id}:${id}`), content,
        this.me.id, this.device.deviceId, this.me.id, id, clientId));
    }
    if (!this.authenticated) return;
    const frame = { type: 'message', to: this.me.id, message_type: 'text', copies };
    if (clientId) frame.client_id = clientId;
    if (this.request(frame, { kind: 'transcript', lid: m.lid, clientId })) this.transcriptsInFlight.add(m.lid);
  }

  // ------------------------------------------------------------ copies received

  // A copy for this device: from a contact's device, or from another device
  // of the user (what it sent, shown here as sent).
  async onCopy(f, lid) {
    const own = f.from === this.me.id;
    const m = {
      account: this.account, lid, id: f.message_id, peer: f.from, dir: 'in', kind: 'text',
      time: f.timestamp, text: null, state: 'received', nonce: f.nonce,
    };
    if (typeof f.client_id === 'string') m.clientId = f.client_id;
    let content = null;
    let sender = null;
    try {
      if (!this.deviceMode) throw new Error('it was written for one of your devices, and this browser is none');
      const parsed = dev.readHeader(f.encrypted_body);
      sender = parsed.header;
      if (own && sender.d === this.device.deviceId) throw new Error('it claims to come from this very device');
      const c = own ? null : this.ensureContact(f.from);
      const known = own ? this.ownDevices.get(sender.d) : c.devices && c.devices[sender.d];
      if (known && known.identityKey !== sender.ik) {
        throw new Error('it was written with another key than the one this device showed before');
      }
      const id = `in ${f.from}:${sender.d}:${sender.ek}`;
      let session = this.sessions.get(id);
      let fresh = false;
      if (!session) {
        const key = await dev.acceptSession(this.deviceSelf(), f.from, sender, {
          signedPrekey: async (keyId) => (keyId === this.device.signedPrekey.keyId ? this.device.signedPrekey.privateKey : null),
          oneTimePrekey: async (keyId) => {
            const k = await this.store.prekey(this.account, keyId);
            return k ? k.privateKey : null;
          },
        });
        session = { account: this.account, id, key };
        fresh = true;
      }
      content = await dev.openCopy(session.key, parsed, f.nonce, f.from, this.me.id, this.device.deviceId,
        m.clientId || null);
      if (fresh) {
        // Kept for the session's later messages; its one-time prekey is
        // used up, and goes.
        await this.store.saveSession(session);
        this.sessions.set(id, session);
        if (sender.opk !== undefined) await this.store.removePrekey(this.account, sender.opk);
      }
      if (own && !(isId(content.to) && content.to !== this.me.id)) throw new Error('it names no recipient');
      if (!own && !known) await this.noteDevices(c, [{ device_id: sender.d, identity_key: sender.ik }], false);
    } catch (e) {
      content = null;
      m.state = 'undecryptable';
      m.error = e.message;
      m.body = f.encrypted_body;
    }
    if (content && own) {
      // One's own message, sent from another device: listed under its real id,
      // so that its receipts reach it here too.
      Object.assign(m, { dir: 'out', peer: content.to, text: content.text, state: 'sent', viaDevice: sender.d,
        transcriptId: f.message_id, id: isId(content.message_id) ? content.message_id : f.message_id });
      if (typeof content.time === 'string') m.time = content.time;
      if (this.earlyReceipts.delete(m.id)) m.state = 'read';
      this.ensureContact(m.peer);
    } else if (content) {
      m.text = content.text;
      if (this.nonces.has(this.nonceKey(m))) {
        m.state = 'replayed';
        m.text = null;
      }
    } else if (own) {
      m.dir = 'event';
      m.kind = 'none';  // a copy of one's own that cannot be read: nothing to show
    }
    try {
      await this.store.saveMessage(m);
    } catch (e) {
      this.unstored.add(f.message_id);
      this.notice(`A message could not be saved in this browser: ${e.message}`);
      return;
    }
    this.unstored.delete(f.message_id);
    this.messages.set(lid, m);
    this.byServerId.set(m.id, lid);
    if (m.transcriptId) this.byServerId.set(m.transcriptId, lid);
    this.noteNonce(m);
    this.emit('message', { message: m });
  }

  updateMessage(m, change) {
    Object.assign(m, change);
    this.store.saveMessage(m).catch((e) => this.notice(`Could not save a message: ${e.message}`));
    this.emit('message', { message: m });
  }

  // The page calls this once a received message has been on screen.
  markSeen(lid) {
    const m = this.messages.get(lid);
    if (!m || m.dir !== 'in' || m.seen) return;
    m.seen = true;
    if (this.authenticated) this.sendRead(m);
    this.updateMessage(m, {});
  }

  sendRead(m) {
    if (m.kind !== 'text') return;
    if (this.request({ type: 'read', message_id: m.id })) m.readSent = true;
  }

  setTyping(peer, typing) {
    if (this.authenticated) this.request({ type: 'typing', to: peer, is_typing: typing });
  }

  setPresence(status) {
    this.presence = status;
    if (this.authenticated) this.request({ type: 'presence', status });
  }
}
