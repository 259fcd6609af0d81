// End-to-end encryption with WebCrypto only; docs/protocol.md describes the
// convention ("The reference client's encryption").
//
// Each account has an ECDH P-256 key pair made in this browser; the private
// key is created non-extractable and stays in IndexedDB. Two users share an
// AES-GCM-256 key derived from their ECDH secret with HKDF-SHA-256:
//   salt  the ASCII text "wrenspeak/pairwise/v1"
//   info  the ASCII text "aes-256-gcm:<lower user id>:<higher user id>"
// Each text message is encrypted with a fresh random 96-bit nonce, with the
// ASCII text "<sender id>><receiver id>" as additional data, so a message
// cannot be passed off as one sent in the other direction; a message sent
// with a client_id adds "#<client_id>" to it, so its ciphertext cannot be
// sent again under another client_id (which the server would store anew).

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

export const HKDF_SALT = 'wrenspeak/pairwise/v1';
const NONCE_BYTES = 12;

export function toBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = '';
  for (let i = 0; i < view.length; i += 0x8000) {
    text += String.fromCharCode(...view.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function randomBase64(length = NONCE_BYTES) {
  return toBase64(crypto.getRandomValues(new Uint8Array(length)));
}

// A client_id for one message and all its resends: 128 random bits in
// base64url, 22 printable characters, so no two sends of a user collide,
// whichever browser they come from.
export function newClientId() {
  return randomBase64(16).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The account's key pair from the store, or a new one saved there.
export async function loadIdentity(store, account) {
  const existing = await store.identity(account);
  if (existing) return existing;
  const keyPair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false,
    ['deriveBits']);
  const publicRaw = toBase64(await subtle.exportKey('raw', keyPair.publicKey));
  const record = { account, keyPair, publicRaw };
  await store.saveIdentity(record);
  return record;
}

// Throws unless `raw` (base64) is a valid uncompressed P-256 public key.
export async function importPublicKey(raw) {
  const bytes = fromBase64(raw);
  if (bytes.length !== 65 || bytes[0] !== 4) throw new Error('not an uncompressed P-256 key');
  return subtle.importKey('raw', bytes, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
}

// A short, comparable form of a public key: the first 16 bytes of its
// SHA-256 in hex, in groups of four.
export async function fingerprint(raw) {
  const digest = new Uint8Array(await subtle.digest('SHA-256', fromBase64(raw)));
  const hex = Array.from(digest.subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join('');
  return hex.match(/.{4}/g).join(' ');
}

function pairInfo(a, b) {
  const [low, high] = BigInt(a) < BigInt(b) ? [a, b] : [b, a];
  return `aes-256-gcm:${low}:${high}`;
}

export async function pairKey(privateKey, peerRaw, myId, peerId) {
  const peerKey = await importPublicKey(peerRaw);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: peerKey }, privateKey, 256);
  const material = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: encoder.encode(HKDF_SALT),
      info: encoder.encode(pairInfo(myId, peerId)) },
    material, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

// The additional data: the direction, and the client_id when there is one.
// Ids are decimal integers, so "1>2" and "1>2#<id>" can never be the same text.
function additionalData(from, to, clientId) {
  return encoder.encode(clientId ? `${from}>${to}#${clientId}` : `${from}>${to}`);
}

export async function encryptText(key, text, from, to, clientId = null) {
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = await subtle.encrypt(
    { name: 'AES-GCM', iv: nonce, additionalData: additionalData(from, to, clientId) }, key,
    encoder.encode(text));
  return { body: toBase64(sealed), nonce: toBase64(nonce) };
}

// Throws when the ciphertext was not made with this key for this direction
// and this client_id (none for a message that came without one).
export async function decryptText(key, body, nonce, from, to, clientId = null) {
  const iv = fromBase64(nonce);
  if (iv.length !== NONCE_BYTES) throw new Error('bad nonce');
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv, additionalData: additionalData(from, to, clientId) }, key,
    fromBase64(body));
  return decoder.decode(plain);
}
