// Steps the browser tests share.

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';

import { sql, waitForText } from './harness.mjs';

export async function myFingerprint(page) {
  await page.waitForFunction(() => document.querySelector('#my-fingerprint').textContent !== '');
  return page.$eval('#my-fingerprint', (node) => node.textContent);
}

// Waits until `page` lists the contact with a key and returns what it shows of the key.
export async function contactKey(page, id) {
  const selector = `[data-contact="${id}"]`;
  await page.waitForFunction((s) => {
    const button = document.querySelector(s);
    return button && button.title.startsWith('Key ');
  }, { timeout: 10000 }, selector);
  return page.$eval(selector, (button) => button.title.slice('Key '.length));
}

// Both pages list each other with the other's key, as its owner shows it.
// The names are those each side shows: a user's name is only told by the
// server when that user logs in, so whoever came first is "user <id>" to
// whoever came later.
export async function meet(a, aName, aId, b, bName, bId) {
  await waitForText(a, `[data-contact="${bId}"] .name`, bName);
  await waitForText(b, `[data-contact="${aId}"] .name`, aName);
  assert.equal(await contactKey(a, bId), await myFingerprint(b), `${aName} holds ${bName}'s key`);
  assert.equal(await contactKey(b, aId), await myFingerprint(a), `${bName} holds ${aName}'s key`);
}

// The stored messages matching `where`, oldest first (clientId null for a
// message sent without one: a client_id is never empty).
export function rows(db, where) {
  return sql(db.name, `SELECT id, sender_id, receiver_id, message_type, encrypted_body, nonce, ` +
    `IFNULL(client_id, '') FROM messages WHERE ${where} ORDER BY id;`)
    .map(([id, sender, receiver, type, body, nonce, clientId]) =>
      ({ id, sender, receiver, type, body, nonce, clientId: clientId || null }));
}

export async function openConversation(page, peer) {
  await page.focus(`[data-contact="${peer}"]`);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'compose');
}

export async function write(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// What the open conversation shows, in order.
export const shownTexts = (page, selector = '.message .text') =>
  page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));

// Another client of user `userId`: a WebSocket of its own, opened from a page of
// the client's origin in a browser context of its own. Sends each request
// (a JSON text) and returns the server's answer to each (presence aside).
export async function sendAs(world, userId, requests) {
  const context = await world.browser.context();
  try {
    const page = await context.newPage();
    await page.goto(`${world.files.url}/style.css`);
    return await page.evaluate((url, token, requests) => new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      const answers = [];
      let next = -1;  // -1: the auth
      ws.onerror = () => reject(new Error('the WebSocket failed'));
      ws.onopen = () => ws.send(JSON.stringify({ type: 'auth', token }));
      ws.onmessage = (event) => {
        const frame = JSON.parse(event.data);
        if (frame.type === 'presence' || frame.type === 'message' || frame.type === 'read_receipt') return;
        if (next >= 0) answers.push(frame);
        else if (frame.type !== 'auth_success') reject(new Error(`auth: ${event.data}`));
        next++;
        if (next < requests.length) ws.send(requests[next]);
        else {
          ws.close();
          resolve(answers);
        }
      };
    }), world.serverUrl, world.token(userId), requests);
  } finally {
    await context.close();
  }
}

// The ECDH secrets between a user's private key and each of `peers` (name ->
// base64 raw public key), computed in another page of the user's own browser. That page
// is of the client's origin, so it can use the stored private key as the
// client does, though it can never read the key itself; only the secret
// leaves the browser. Also derives a secret with a stranger's key, and
// reports whether the private key could be exported.
export async function pairSecrets(page, serverUrl, userId, peers) {
  const probe = await page.browserContext().newPage();
  try {
    await probe.goto(new URL('/style.css', page.url()).href);
    const result = await probe.evaluate(async (account, peers) => {
      const open = (r) => new Promise((resolve, reject) => {
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const db = await open(indexedDB.open('wrenspeak'));
      const identity = await open(db.transaction('identities').objectStore('identities').get(account));
      db.close();
      const privateKey = identity.keyPair.privateKey;
      let exportRefused = false;
      try {
        await crypto.subtle.exportKey('pkcs8', privateKey);
      } catch {
        exportRefused = true;
      }
      const secretWith = async (publicKey) =>
        Array.from(new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256)));
      const secrets = {};
      for (const [name, raw] of Object.entries(peers)) {
        const bytes = Uint8Array.from(atob(raw), (c) => c.charCodeAt(0));
        secrets[name] = await secretWith(
          await crypto.subtle.importKey('raw', bytes, { name: 'ECDH', namedCurve: 'P-256' }, false, []));
      }
      const stranger = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
      return { extractable: privateKey.extractable, exportRefused, secrets,
        stranger: await secretWith(stranger.publicKey) };
    }, `${serverUrl} ${userId}`, peers);
    const bytes = (list) => new Uint8Array(list);
    return {
      extractable: result.extractable, exportRefused: result.exportRefused,
      secrets: Object.fromEntries(Object.entries(result.secrets).map(([k, v]) => [k, bytes(v)])),
      stranger: bytes(result.stranger),
    };
  } finally {
    await probe.close();
  }
}

// Decrypts a stored text row by the documented convention, written out again
// independently of web/e2e.js: the pair key from the ECDH secret, and the
// additional data "<sender>><receiver>", with "#<client_id>" when the row
// has one.
export async function decryptAsDocumented(sharedSecret, row) {
  const subtle = webcrypto.subtle;
  const text = (s) => new TextEncoder().encode(s);
  const material = await subtle.importKey('raw', sharedSecret, 'HKDF', false, ['deriveKey']);
  const [low, high] = [row.sender, row.receiver].sort((a, b) => Number(a) - Number(b));
  const key = await subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: text('wrenspeak/pairwise/v1'), info: text(`aes-256-gcm:${low}:${high}`) },
    material, { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
  const direction = `${row.sender}>${row.receiver}`;
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: Buffer.from(row.nonce, 'base64'),
      additionalData: text(row.clientId ? `${direction}#${row.clientId}` : direction) },
    key, Buffer.from(row.body, 'base64'));
  return new TextDecoder().decode(plain);
}
