// What the client keeps in the browser, in the IndexedDB database "wrenspeak".
// Every record belongs to an account, the text "<server URL> <user id>", so
// several users (in several tabs) and several servers share one browser.
//
//   identities  keyPath "account"       { account, keyPair, publicRaw }
//               keyPair holds CryptoKey objects; the private key is not
//               extractable, so it can be used here but never read out.
//   contacts    keyPath [account, id]   { account, id, name, key, pendingKey,
//                                         keyChangedAt, sentKeyFor, keyOwed }
//   messages    keyPath [account, lid]  { account, lid, id, peer, dir, text,
//                                         state, time, ... }
//   cursors     keyPath "account"       { account, cursor }  (for sync)
//   devices     keyPath "account"       { account, deviceId, secret, name,
//                                         signing, identityDh, identityKey,
//                                         signedPrekey, nextKeyId }
//               this browser as a device of the account (deviceId null until
//               the server has registered it); the private keys are CryptoKey
//               objects, not extractable, like the identity's.
//   prekeys     keyPath [account, keyId] { account, keyId, privateKey, publicKey }
//               one-time prekeys, each deleted once a session used it
//   sessions    keyPath [account, id]   { account, id, key, header, identityKey }
//               "out <user>:<device>": the session this device writes with;
//               "in <user>:<device>:<ephemeral key>": one it reads with

const NAME = 'wrenspeak';
const VERSION = 2;

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function done(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

export function openStore() {
  const opening = indexedDB.open(NAME, VERSION);
  opening.onupgradeneeded = (event) => {
    const db = opening.result;
    // A browser that kept version 1 keeps everything in it.
    if (event.oldVersion < 1) {
      db.createObjectStore('identities', { keyPath: 'account' });
      db.createObjectStore('contacts', { keyPath: ['account', 'id'] });
      db.createObjectStore('messages', { keyPath: ['account', 'lid'] });
      db.createObjectStore('cursors', { keyPath: 'account' });
    }
    if (event.oldVersion < 2) {
      db.createObjectStore('devices', { keyPath: 'account' });
      db.createObjectStore('prekeys', { keyPath: ['account', 'keyId'] });
      db.createObjectStore('sessions', { keyPath: ['account', 'id'] });
    }
  };
  return request(opening).then((db) => {
    // A newer version of the page in another tab wants to upgrade: let it.
    db.onversionchange = () => db.close();
    return new Store(db);
  });
}

class Store {
  constructor(db) {
    this.db = db;
  }

  async get(storeName, key) {
    const tx = this.db.transaction(storeName, 'readonly');
    return request(tx.objectStore(storeName).get(key));
  }

  // Resolves once the record is durably committed.
  put(storeName, record) {
    const tx = this.db.transaction(storeName, 'readwrite');
    tx.objectStore(storeName).put(record);
    return done(tx);
  }

  // Every record of a store keyed by [account, ...].
  async all(storeName, account) {
    const tx = this.db.transaction(storeName, 'readonly');
    const range = IDBKeyRange.bound([account], [account, []]);
    return request(tx.objectStore(storeName).getAll(range));
  }

  async identity(account) { return this.get('identities', account); }
  saveIdentity(record) { return this.put('identities', record); }

  contacts(account) { return this.all('contacts', account); }
  saveContact(contact) { return this.put('contacts', contact); }

  messages(account) { return this.all('messages', account); }
  saveMessage(message) { return this.put('messages', message); }

  // Several records in one transaction: all stored, or none.
  putAll(storeName, records) {
    const tx = this.db.transaction(storeName, 'readwrite');
    for (const record of records) tx.objectStore(storeName).put(record);
    return done(tx);
  }

  remove(storeName, key) {
    const tx = this.db.transaction(storeName, 'readwrite');
    tx.objectStore(storeName).delete(key);
    return done(tx);
  }

  device(account) { return this.get('devices', account); }
  saveDevice(record) { return this.put('devices', record); }
  prekey(account, keyId) { return this.get('prekeys', [account, keyId]); }
  savePrekeys(records) { return this.putAll('prekeys', records); }
  removePrekey(account, keyId) { return this.remove('prekeys', [account, keyId]); }
  session(account, id) { return this.get('sessions', [account, id]); }
  saveSession(record) { return this.put('sessions', record); }
  removeSession(account, id) { return this.remove('sessions', [account, id]); }

  // A device the server no longer knows: its keys and sessions go; the
  // messages and contacts stay.
  forgetDevice(account) {
    const tx = this.db.transaction(['devices', 'prekeys', 'sessions'], 'readwrite');
    const range = IDBKeyRange.bound([account], [account, []]);
    tx.objectStore('devices').delete(account);
    tx.objectStore('prekeys').delete(range);
    tx.objectStore('sessions').delete(range);
    return done(tx);
  }

  async cursor(account) {
    const record = await this.get('cursors', account);
    return record ? record.cursor : '0';
  }
  saveCursor(account, cursor) { return this.put('cursors', { account, cursor }); }
}
