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

const NAME = 'wrenspeak';
const VERSION = 1;

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export function openStore() {
  const opening = indexedDB.open(NAME, VERSION);
  opening.onupgradeneeded = () => {
    const db = opening.result;
    db.createObjectStore('identities', { keyPath: 'account' });
    db.createObjectStore('contacts', { keyPath: ['account', 'id'] });
    db.createObjectStore('messages', { keyPath: ['account', 'lid'] });
    db.createObjectStore('cursors', { keyPath: 'account' });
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
    return new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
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

  async cursor(account) {
    const record = await this.get('cursors', account);
    return record ? record.cursor : '0';
  }
  saveCursor(account, cursor) { return this.put('cursors', { account, cursor }); }
}
