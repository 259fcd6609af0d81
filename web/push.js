// Notifications of waiting messages through the browser's Push API. When
// the user turns them on (a user gesture, which the permission prompt
// needs), this device subscribes with the server's VAPID key and gives the
// server the subscription ("push_register"); turned off, it unsubscribes and
// the server forgets it ("push_unregister"). A push holds only a count,
// never who wrote or what: push_worker.js shows "New message", and a click
// brings the page forward, which then catches up with "sync".
//
// What this browser last had the server store for a device is kept in
// localStorage, so a reconnect registers again only when the subscription
// changed (a new one after the browser dropped or cleared the old one, or
// after the server's key changed). No DOM here: the page renders `state`
// on each "change" event.

const WORKER = 'push_worker.js';
const PREFERENCE = 'wrenspeak.push';
const NOT_CONFIGURED = 'Push is not configured on this server.';

export function pushSupported() {
  return typeof navigator !== 'undefined' && 'serviceWorker' in navigator &&
    typeof PushManager !== 'undefined' && typeof Notification !== 'undefined';
}

function base64url(buffer) {
  let text = '';
  for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function bytesOf(text) {
  const plain = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(plain, (c) => c.charCodeAt(0));
}

// The members of push_register for a subscription.
function endpointOf(subscription) {
  const p256dh = subscription.getKey('p256dh');
  const auth = subscription.getKey('auth');
  if (!p256dh || !auth) return null;
  return { endpoint: subscription.endpoint, p256dh: base64url(p256dh), auth: base64url(auth) };
}

const same = (a, b) => !!a && !!b && a.endpoint === b.endpoint && a.p256dh === b.p256dh && a.auth === b.auth;

export class PushControl extends EventTarget {
  constructor(client) {
    super();
    this.client = client;
    this.key = null;  // the server's VAPID public key, from this connection
    // available: the server takes Web Push from this device; on: the user
    // wants notifications here; blocked: the browser refuses them;
    // registered: the server holds this browser's subscription, as far as
    // this connection knows.
    this.state = { available: false, on: false, blocked: false, registered: false };
    this.connection = 0;
    client.addEventListener('ready', () => this.connected());
    client.addEventListener('push', (e) => this.answered(e.detail).catch((error) =>
      client.notice(`Notifications: ${error.message}`)));
    if (pushSupported()) {
      // A click on a notification while the page is open: catch up now.
      navigator.serviceWorker.addEventListener('message', (e) => {
        if (e.data && e.data.type === 'new_messages') client.syncNow();
      });
      navigator.serviceWorker.startMessages();
    }
  }

  // The record of this device: { on, endpoint, p256dh, auth }, the last
  // three being what the server holds (as far as this browser knows).
  get recordName() {
    const device = this.client.device;
    return device && `${PREFERENCE} ${this.client.account} ${device.deviceId}`;
  }

  record() {
    try {
      return JSON.parse(localStorage.getItem(this.recordName)) || { on: false };
    } catch {
      return { on: false };
    }
  }

  save(record) {
    if (this.recordName) localStorage.setItem(this.recordName, JSON.stringify(record));
  }

  show(change) {
    Object.assign(this.state, change);
    this.dispatchEvent(new CustomEvent('change', { detail: this.state }));
  }

  // Each device connection asks for the key; what the server answers decides
  // whether the page offers notifications at all.
  connected() {
    this.connection++;
    this.key = null;
    this.show({ registered: false });
    if (!this.client.deviceMode || !pushSupported()) {
      this.show({ available: false });
      return;
    }
    this.client.pushRequest({ type: 'push_key' });
  }

  async answered({ reply, key, error, pending }) {
    if (error) {
      if (pending.request === 'push_key' || error === NOT_CONFIGURED) {
        // Not configured, or a server that does not know the request.
        this.show({ available: false });
      } else if (pending.request === 'push_register') {
        this.save({ ...this.record(), on: false });
        this.show({ on: false });
        this.client.notice(`Notifications could not be turned on: ${error}`);
      }
      return;
    }
    if (reply === 'push_key' && typeof key === 'string' && key) {
      this.key = key;
      this.show({ available: true, on: this.record().on, blocked: Notification.permission === 'denied' });
      await this.reconcile();
    } else if (reply === 'push_registered' && pending.endpoint) {
      const record = this.record();
      // Turned off meanwhile: turnOff() already asked to forget it.
      if (record.on) {
        this.save({ on: true, ...pending.endpoint });
        this.show({ registered: true });
      }
    } else if (reply === 'push_unregistered') {
      const record = this.record();
      if (!record.on) this.save({ on: false });
    }
  }

  // Brings the server's record of this device in line with what the user
  // chose and what the browser has.
  async reconcile() {
    const connection = this.connection;
    const record = this.record();
    const held = record.endpoint ? record : null;
    if (!record.on || Notification.permission !== 'granted') {
      // Turned off here, or the permission was taken back in the browser's
      // settings: the server should not keep pushing to a dead subscription.
      if (record.on) this.save({ ...record, on: false });
      this.show({ on: false, registered: false, blocked: Notification.permission === 'denied' });
      if (held) this.client.pushRequest({ type: 'push_unregister' });
      return;
    }
    if (!this.key) return;
    let subscription;
    try {
      subscription = await this.subscription();
    } catch (e) {
      // No push service (offline, or none in this browser): off until the
      // user tries again, rather than failing at every connection.
      this.save({ ...this.record(), on: false });
      this.show({ on: false });
      throw new Error(`this browser could not subscribe (${e.message}).`);
    }
    if (connection !== this.connection || !this.record().on) return;
    const endpoint = subscription && endpointOf(subscription);
    if (!endpoint) throw new Error('the browser gave a subscription without keys.');
    if (same(endpoint, held)) {
      this.show({ registered: true });
      return;
    }
    this.client.pushRequest({ type: 'push_register', kind: 'webpush', ...endpoint }, { endpoint });
  }

  // This page's subscription for the server's key, made if there is none (one
  // for another key cannot be used: the server signs with its own).
  async subscription() {
    await navigator.serviceWorker.register(WORKER);
    const registration = await navigator.serviceWorker.ready;
    let subscription = await registration.pushManager.getSubscription();
    const key = subscription && subscription.options && subscription.options.applicationServerKey;
    if (subscription && this.key && (!key || base64url(key) !== this.key)) {
      await subscription.unsubscribe();
      subscription = null;
    }
    if (!subscription) {
      subscription = await registration.pushManager.subscribe({
        userVisibleOnly: true, applicationServerKey: bytesOf(this.key),
      });
    }
    return subscription;
  }

  // On a user gesture: the permission prompt is asked for before anything
  // else is awaited.
  async turnOn() {
    const permission = await Notification.requestPermission();
    if (permission !== 'granted') {
      this.show({ on: false, blocked: permission === 'denied' });
      return;
    }
    this.save({ ...this.record(), on: true });
    this.show({ on: true, blocked: false });
    await this.reconcile();
  }

  // The server is told even when this browser knows of no registration: one
  // may still be on its way.
  async turnOff() {
    this.save({ ...this.record(), on: false });
    this.show({ on: false, registered: false });
    this.client.pushRequest({ type: 'push_unregister' });
    const registration = await navigator.serviceWorker.getRegistration();
    const subscription = registration && await registration.pushManager.getSubscription();
    if (subscription) await subscription.unsubscribe();
  }
}
