// Notifications: a device that turns them on subscribes with the server's
// VAPID key and registers the subscription; a reload with the same
// subscription registers nothing again, a browser that dropped it (or a
// server with a new key) gets a new one registered, a permission taken back
// unregisters; the service worker shows
// "New message" for a push (holding a count only) and a click on it makes
// the open page catch up; a server without push offers nothing.
//
// Headless Chromium has no push service, so it cannot make a subscription:
// PushManager's subscribe and getSubscription are stubbed in the page (a
// subscription to https://push.example/… with a real P-256 public key made
// by WebCrypto and 16 random bytes, kept in localStorage across reloads as
// the browser keeps a real one). Everything else is real: the server, the
// service worker (registered from web/ as the page does), the permission
// (granted through the DevTools protocol), the push delivered to the worker
// through the DevTools protocol, and the notification it shows.

import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { haveDatabase, sql, startWorld, waitForConnected, waitUntil } from './harness.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';

const frames = (list, type) => list.map((f) => JSON.parse(f)).filter((f) => f.type === type);
const sent = (page, type) => frames(page.sentFrames, type);
const received = (page, type) => frames(page.receivedFrames, type);

// A VAPID key file for the server, and its public key as a browser takes it
// (the uncompressed point, base64url), made here with Node's OpenSSL.
function vapidKey(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wrenspeak-push-browser-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const { privateKey, publicKey } = generateKeyPairSync('ec', {
    namedCurve: 'prime256v1',
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'der' },
  });
  const file = path.join(dir, 'vapid.pem');
  fs.writeFileSync(file, privateKey, { mode: 0o600 });
  return {
    settings: { PUSH_VAPID_PRIVATE_KEY: file, PUSH_VAPID_SUBJECT: 'mailto:ops@example.test' },
    publicKey: publicKey.subarray(publicKey.length - 65).toString('base64url'),
  };
}

// Runs in the page before its scripts (see the top of this file).
function stubPushManager() {
  const KEPT = 'test.subscription';
  const b64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)))
    .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const bytes = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0)).buffer;
  const subscription = (kept) => ({
    endpoint: kept.endpoint,
    options: { userVisibleOnly: kept.userVisibleOnly, applicationServerKey: bytes(kept.applicationServerKey) },
    getKey: (name) => bytes(kept[name]),
    unsubscribe: async () => {
      localStorage.removeItem(KEPT);
      return true;
    },
  });
  PushManager.prototype.getSubscription = async function getSubscription() {
    const kept = JSON.parse(localStorage.getItem(KEPT));
    return kept && subscription(kept);
  };
  PushManager.prototype.subscribe = async function subscribe(options) {
    const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const kept = {
      endpoint: `https://push.example/send/${b64(crypto.getRandomValues(new Uint8Array(12)))}`,
      p256dh: b64(await crypto.subtle.exportKey('raw', pair.publicKey)),
      auth: b64(crypto.getRandomValues(new Uint8Array(16))),
      userVisibleOnly: options.userVisibleOnly,
      applicationServerKey: b64(options.applicationServerKey),
    };
    localStorage.setItem(KEPT, JSON.stringify(kept));
    return subscription(kept);
  };
}

const subscriptionOf = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('test.subscription')));
const storedEndpoints = (db) => sql(db.name, 'SELECT user_id, kind, endpoint, p256dh, auth FROM push_endpoints');

// bob's page as a device, with notifications allowed by the browser.
async function openBob(world) {
  const context = await world.browser.context();
  await context.overridePermissions(world.files.url, ['notifications']);
  const page = await world.open(context, 2, undefined, (p) => p.evaluateOnNewDocument(stubPushManager));
  await waitForConnected(page, 'bob');
  return { context, page };
}

const registered = (page) => page.waitForSelector('#notifications[data-registered="true"]', { timeout: 10000 });

async function reloaded(page) {
  await page.reload();
  await waitForConnected(page, 'bob');
}

test('notifications on: registered with the server key, not again after a reload, anew when the browser ' +
  "dropped the subscription or the server's key changed, and unregistered when the permission is taken back",
{ skip }, async (t) => {
  const vapid = vapidKey(t);
  const world = await startWorld(t, undefined, [], vapid.settings, { devices: true });
  const { context, page: bob } = await openBob(world);
  await bob.waitForSelector('#notifications:not([hidden])', { timeout: 10000 });
  assert.equal(await bob.$eval('#push', (box) => box.checked), false);
  assert.deepEqual(sent(bob, 'push_register'), [], 'nothing before the user asks');

  await bob.click('#push');
  await registered(bob);
  const first = await subscriptionOf(bob);
  assert.equal(first.applicationServerKey, vapid.publicKey, "subscribed with the server's key");
  assert.equal(first.userVisibleOnly, true);
  const asRegistered = (s) => ({ type: 'push_register', kind: 'webpush', endpoint: s.endpoint, p256dh: s.p256dh, auth: s.auth });
  assert.deepEqual(sent(bob, 'push_register'), [asRegistered(first)]);
  assert.equal(received(bob, 'push_registered').length, 1);
  assert.deepEqual(storedEndpoints(world.db), [['2', 'webpush', first.endpoint, first.p256dh, first.auth]]);

  // The same subscription after a reload: nothing to register.
  await reloaded(bob);
  await registered(bob);
  assert.equal(await bob.$eval('#push', (box) => box.checked), true);
  assert.equal(sent(bob, 'push_register').length, 1);

  // The browser dropped its subscription (cleared, or expired at the push
  // service) while the server still holds it: a new one replaces it.
  await bob.evaluate(() => localStorage.removeItem('test.subscription'));
  await reloaded(bob);
  await registered(bob);
  const second = await subscriptionOf(bob);
  assert.notEqual(second.endpoint, first.endpoint);
  assert.deepEqual(sent(bob, 'push_register'), [asRegistered(first), asRegistered(second)]);
  assert.deepEqual(storedEndpoints(world.db), [['2', 'webpush', second.endpoint, second.p256dh, second.auth]]);

  // The operator replaced the server's key: a subscription made with the
  // old one is of no use, so the page makes one with the new key.
  const replaced = vapidKey(t);
  await world.server.stop();
  world.server.env.PUSH_VAPID_PRIVATE_KEY = replaced.settings.PUSH_VAPID_PRIVATE_KEY;
  await world.server.start();
  await waitForConnected(bob, 'bob');
  await registered(bob);
  const third = await subscriptionOf(bob);
  assert.equal(third.applicationServerKey, replaced.publicKey);
  assert.notEqual(third.endpoint, second.endpoint);
  assert.deepEqual(storedEndpoints(world.db), [['2', 'webpush', third.endpoint, third.p256dh, third.auth]]);

  // Notifications blocked in the browser's settings: the server forgets the
  // endpoint at the next connection, and the toggle cannot be turned on.
  await context.overridePermissions(world.files.url, []);
  await reloaded(bob);
  await waitUntil(() => storedEndpoints(world.db).length === 0, 'the endpoint dropped');
  assert.equal(sent(bob, 'push_unregister').length, 1);
  await bob.waitForSelector('#push:disabled:not(:checked)', { timeout: 10000 });
  assert.deepEqual(bob.problems, []);
});

test('the service worker shows "New message" for a push, a click makes the page catch up, and turned off ' +
  'the server forgets the endpoint', { skip }, async (t) => {
  const world = await startWorld(t, undefined, [], vapidKey(t).settings, { devices: true });
  const { page: bob } = await openBob(world);
  await bob.waitForSelector('#notifications:not([hidden])', { timeout: 10000 });
  await bob.click('#push');
  await registered(bob);

  const cdp = await bob.createCDPSession();
  const scope = `${world.files.url}/`;
  const registration = new Promise((resolve) => cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
    const ours = registrations.find((r) => r.scopeURL === scope && !r.isDeleted);
    if (ours) resolve(ours.registrationId);
  }));
  await cdp.send('ServiceWorker.enable');
  const registrationId = await registration;
  const notifications = () => bob.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications())
    .map((n) => ({ title: n.title, body: n.body, tag: n.tag })));
  // What the server sends, and pushes it could not read: always a notification, never more than the count.
  const cases = [
    { data: '{"type":"new_messages","count":3}', body: '3 messages are waiting.' },
    { data: '{"type":"new_messages","count":1}', body: '1 message is waiting.' },
    { data: 'not JSON', body: '' },
  ];
  for (const c of cases) {
    const deliver = () => cdp.send('ServiceWorker.deliverPushMessage', { origin: world.files.url, registrationId, data: c.data });
    await deliver();
    // Chromium deletes a notification that getNotifications() finds before
    // it is on the screen: then the same push is delivered again.
    let empty = 0;
    const shown = await waitUntil(async () => {
      const list = await notifications();
      if (list.length === 1 && list[0].body === c.body) return list;
      if (list.length === 0 && ++empty % 10 === 0) await deliver();
      return null;
    }, `the notification for ${c.data}`);
    assert.deepEqual(shown, [{ title: 'New message', body: c.body, tag: 'new-messages' }]);
  }

  // No headless click on a notification: the event the browser would
  // dispatch on one, dispatched in the worker.
  const syncs = sent(bob, 'sync').length;
  const target = await world.browser.browser.waitForTarget((w) => w.type() === 'service_worker' &&
    w.url() === `${world.files.url}/push_worker.js`);
  const worker = await target.worker();
  await worker.evaluate(async () => {
    const [notification] = await self.registration.getNotifications();
    self.dispatchEvent(new NotificationEvent('notificationclick', { notification }));
  });
  await waitUntil(() => sent(bob, 'sync').length > syncs, 'a sync after the click');
  await waitForConnected(bob, 'bob');
  assert.deepEqual(await notifications(), []);

  await bob.click('#push');
  await waitUntil(() => received(bob, 'push_unregistered').length === 1, 'push_unregistered');
  assert.deepEqual(storedEndpoints(world.db), []);
  assert.equal(await subscriptionOf(bob), null, 'unsubscribed in the browser too');
  assert.deepEqual(bob.problems, []);
});

test('a server without push: the page offers no notifications', { skip }, async (t) => {
  const world = await startWorld(t, undefined, [], {}, { devices: true });
  const { page: bob } = await openBob(world);
  await waitUntil(() => received(bob, 'error').some((f) => f.message === 'Push is not configured on this server.'),
    'the answer to push_key');
  assert.equal(await bob.$eval('#notifications', (label) => label.hidden), true);
  assert.deepEqual(bob.problems, []);
});
