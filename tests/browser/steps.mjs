// Steps the browser tests share.

import assert from 'node:assert/strict';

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

// The stored messages matching `where`, oldest first.
export function rows(db, where) {
  return sql(db.name, `SELECT id, sender_id, receiver_id, message_type, encrypted_body, nonce ` +
    `FROM messages WHERE ${where} ORDER BY id;`)
    .map(([id, sender, receiver, type, body, nonce]) => ({ id, sender, receiver, type, body, nonce }));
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
