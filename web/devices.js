// A device's keys and its sessions with other devices, with WebCrypto only
// (P-256, HKDF-SHA-256, AES-GCM-256); docs/protocol.md describes the scheme
// ("Encryption between devices") so that another client can interoperate.
//
// Each device has an identity: an ECDSA P-256 key that signs its prekeys and
// an ECDH P-256 key that takes part in every session set-up. Its signed
// prekey and one-time prekeys are ECDH P-256 keys too. Every private key is
// made non-extractable and kept in IndexedDB.
//
// A session runs one way, from a sending device to a receiving one, and is
// set up by the sender alone from the receiver's claimed bundle, X3DH-like:
//   DH1 = ECDH(sender identity, receiver signed prekey)
//   DH2 = ECDH(sender ephemeral, receiver identity)
//   DH3 = ECDH(sender ephemeral, receiver signed prekey)
//   DH4 = ECDH(sender ephemeral, receiver one-time prekey)  (when it had one)
// and the AES-GCM key is HKDF-SHA-256 of DH1..DH4. Every copy carries the
// header that lets the receiver derive the same key, so the first message
// to a device that is offline needs nothing from it.

import { toBase64, fromBase64 } from './e2e.js';

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

const NONCE_BYTES = 12;
export const SESSION_SALT = 'wrenspeak/session/v1';
export const PREKEY_CONTEXT = 'wrenspeak/signed-prekey/v1';
export const COPY_CONTEXT = 'wrenspeak/copy/v1';
const ECDH = { name: 'ECDH', namedCurve: 'P-256' };
const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' };

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

async function rawPublic(key) {
  return new Uint8Array(await subtle.exportKey('raw', key));
}

function checkPoint(bytes) {
  if (bytes.length !== 65 || bytes[0] !== 4) throw new Error('not an uncompressed P-256 key');
  return bytes;
}

const importDh = (bytes) => subtle.importKey('raw', checkPoint(bytes), ECDH, false, []);
const importVerifier = (bytes) => subtle.importKey('raw', checkPoint(bytes), ECDSA, false, ['verify']);

async function dh(privateKey, publicKey) {
  return new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256));
}

export const newDhPair = () => subtle.generateKey(ECDH, false, ['deriveBits']);

// An identity key is base64 of the two public keys, 65 bytes each:
// signing key, then ECDH key.
export function splitIdentity(identityKey) {
  const bytes = fromBase64(identityKey);
  if (bytes.length !== 130) throw new Error('not a device identity key');
  return { signing: checkPoint(bytes.subarray(0, 65)), dh: checkPoint(bytes.subarray(65)), bytes };
}

export function signedPrekeyData(keyId, publicRaw) {
  return concat(encoder.encode(`${PREKEY_CONTEXT}:${keyId}:`), publicRaw);
}

// A new device's keys: identity, signed prekey (id 1) and `count` one-time
// prekeys (ids from 2). The private keys never leave the CryptoKey objects.
export async function newDeviceKeys(count) {
  const signing = await subtle.generateKey(ECDSA, false, ['sign', 'verify']);
  const identityDh = await newDhPair();
  const identityKey = toBase64(concat(await rawPublic(signing.publicKey), await rawPublic(identityDh.publicKey)));
  const spkPair = await newDhPair();
  const spkRaw = await rawPublic(spkPair.publicKey);
  const signature = new Uint8Array(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, signing.privateKey,
    signedPrekeyData(1, spkRaw)));
  const signedPrekey = { keyId: 1, privateKey: spkPair.privateKey, publicKey: toBase64(spkRaw),
    signature: toBase64(signature) };
  const oneTime = await newOneTimePrekeys(2, count);
  return { signing, identityDh, identityKey, signedPrekey, oneTime, nextKeyId: 2 + count };
}

export async function newOneTimePrekeys(firstId, count) {
  const keys = [];
  for (let i = 0; i < count; i++) {
    const pair = await newDhPair();
    keys.push({ keyId: firstId + i, privateKey: pair.privateKey, publicKey: toBase64(await rawPublic(pair.publicKey)) });
  }
  return keys;
}

// A short, comparable form of a device's identity key: the first 16 bytes
// of its SHA-256 in hex, in groups of four (as for the older single key).
export async function deviceFingerprint(identityKey) {
  const digest = new Uint8Array(await subtle.digest('SHA-256', fromBase64(identityKey)));
  const hex = Array.from(digest.subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join('');
  return hex.match(/.{4}/g).join(' ');
}

// Throws unless the bundle's signed prekey is signed by its identity.
export async function verifyBundle(bundle) {
  const identity = splitIdentity(bundle.identity_key);
  const spk = bundle.signed_prekey;
  const spkRaw = checkPoint(fromBase64(spk.public_key));
  const verifier = await importVerifier(identity.signing);
  const ok = await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, verifier, fromBase64(spk.signature),
    signedPrekeyData(spk.key_id, spkRaw));
  if (!ok) throw new Error('its signed prekey is not signed by its identity key');
  return { identity, spkRaw };
}

// Who a session runs between, as the key derivation and every copy's
// additional data name it.
const direction = (fromUser, fromDevice, toUser, toDevice) => `${fromUser}:${fromDevice}>${toUser}:${toDevice}`;

async function sessionKey(secrets, fromUser, fromDevice, senderIdentity, toUser, toDevice, receiverIdentity) {
  const material = await subtle.importKey('raw', concat(...secrets), 'HKDF', false, ['deriveKey']);
  const info = concat(encoder.encode(direction(fromUser, fromDevice, toUser, toDevice)),
    fromBase64(senderIdentity), fromBase64(receiverIdentity));
  return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: encoder.encode(SESSION_SALT), info },
    material, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

// The sender's half: a session to the device of `bundle` (already verified).
// `me` is { user, device, identityKey, identityDh }.
export async function startSession(me, toUser, bundle) {
  const { identity, spkRaw } = await verifyBundle(bundle);
  const ephemeral = await newDhPair();
  const spk = await importDh(spkRaw);
  const secrets = [
    await dh(me.identityDh.privateKey, spk),
    await dh(ephemeral.privateKey, await importDh(identity.dh)),
    await dh(ephemeral.privateKey, spk),
  ];
  const header = { v: 1, d: me.device, ik: me.identityKey, ek: toBase64(await rawPublic(ephemeral.publicKey)),
    spk: bundle.signed_prekey.key_id };
  if (bundle.one_time_prekey) {
    secrets.push(await dh(ephemeral.privateKey, await importDh(checkPoint(fromBase64(bundle.one_time_prekey.public_key)))));
    header.opk = bundle.one_time_prekey.key_id;
  }
  const key = await sessionKey(secrets, me.user, me.device, me.identityKey, toUser, bundle.device_id,
    bundle.identity_key);
  return { key, header: toBase64(encoder.encode(JSON.stringify(header))), identityKey: bundle.identity_key };
}

// The receiver's half, from a copy's header. `keys` finds this device's
// private keys: signedPrekey(id) and oneTimePrekey(id), each a CryptoKey or null.
export async function acceptSession(me, fromUser, header, keys) {
  const sender = splitIdentity(header.ik);
  const ephemeral = await importDh(checkPoint(fromBase64(header.ek)));
  const spk = await keys.signedPrekey(header.spk);
  if (!spk) throw new Error('it was written for a signed prekey this device does not have');
  const secrets = [
    await dh(spk, await importDh(sender.dh)),
    await dh(me.identityDh.privateKey, ephemeral),
    await dh(spk, ephemeral),
  ];
  if (header.opk !== undefined) {
    const opk = await keys.oneTimePrekey(header.opk);
    if (!opk) throw new Error('it was written for a one-time prekey this device no longer has');
    secrets.push(await dh(opk, ephemeral));
  }
  return sessionKey(secrets, fromUser, header.d, header.ik, me.user, me.device, me.identityKey);
}

// A copy's encrypted_body is "<header>.<ciphertext>", both base64; an older
// message's body is base64 alone, so the dot tells them apart.
export function isCopyBody(body) {
  return typeof body === 'string' && body.includes('.');
}

export function readHeader(body) {
  const [headerText, sealed] = body.split('.');
  if (!headerText || !sealed) throw new Error('not a copy');
  const header = JSON.parse(decoder.decode(fromBase64(headerText)));
  if (header === null || typeof header !== 'object' || header.v !== 1 || !Number.isSafeInteger(header.d) ||
      typeof header.ik !== 'string' || typeof header.ek !== 'string' || !Number.isSafeInteger(header.spk) ||
      (header.opk !== undefined && !Number.isSafeInteger(header.opk))) {
    throw new Error('not a copy header this client knows');
  }
  return { header, headerText, sealed };
}

function copyData(fromUser, fromDevice, toUser, toDevice, clientId, headerText) {
  return encoder.encode(`${COPY_CONTEXT}\n${direction(fromUser, fromDevice, toUser, toDevice)}\n` +
    `${clientId || ''}\n${headerText}`);
}

// One copy for one device: the plaintext is UTF-8 JSON.
export async function sealCopy(session, content, fromUser, fromDevice, toUser, toDevice, clientId) {
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = await subtle.encrypt(
    { name: 'AES-GCM', iv: nonce,
      additionalData: copyData(fromUser, fromDevice, toUser, toDevice, clientId, session.header) },
    session.key, encoder.encode(JSON.stringify(content)));
  return { device_id: toDevice, encrypted_body: `${session.header}.${toBase64(sealed)}`, nonce: toBase64(nonce) };
}

export async function openCopy(key, parsed, nonce, fromUser, toUser, toDevice, clientId) {
  const iv = fromBase64(nonce);
  if (iv.length !== NONCE_BYTES) throw new Error('bad nonce');
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv,
      additionalData: copyData(fromUser, parsed.header.d, toUser, toDevice, clientId, parsed.headerText) },
    key, fromBase64(parsed.sealed));
  const content = JSON.parse(decoder.decode(plain));
  if (content === null || typeof content !== 'object' || typeof content.text !== 'string') {
    throw new Error('not a message this client knows');
  }
  return content;
}

// The device's name as the browser suggests it, such as "Chrome on Linux".
export function suggestedName() {
  const ua = navigator.userAgent;
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox'
    : /Chrom(e|ium)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : /Mac OS X/.test(ua) ? 'macOS'
    : /Windows/.test(ua) ? 'Windows' : /Linux|X11/.test(ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}
