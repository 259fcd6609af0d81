// One person, several browsers: each browser is a device of its own, with
// its own keys; a message goes to every device of its recipient, what one
// device sends shows on the others, a contact's new device is a new device
// (not a changed key), and a removed device gets nothing more.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { DEVICE_MIGRATIONS, haveDatabase, sql, startWorld, waitForConnected, waitForText, waitUntil } from './harness.mjs';
import { meet, openConversation, sendAs, shownTexts, write } from './steps.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';

const sent = (page, type) => page.sentFrames.map((f) => JSON.parse(f)).filter((f) => f.type === type);

// The page is one of its user's devices, and lists `count` of them.
async function asDevice(page, name, count) {
  await waitForConnected(page, name);
  await page.waitForFunction((n) => document.querySelectorAll('#my-devices li').length === n,
    { timeout: 10000 }, count);
}

// The device id this page is, as its own list says.
const ownDeviceId = (page) => page.$$eval('#my-devices li', (items) =>
  Number(items.find((i) => i.querySelector('.seen').textContent === 'this browser').dataset.device));

// Each stored copy of the messages matching `where`: [message id, device id].
const copies = (db, where) => sql(db.name, 'SELECT c.message_id, c.device_id FROM message_copies c ' +
  `JOIN messages m ON m.id = c.message_id WHERE ${where} ORDER BY c.message_id, c.device_id`)
  .map(([m, d]) => [m, Number(d)]);

// Opens a conversation with a user id typed in, as for someone not met yet.
async function writeTo(page, id) {
  await page.focus('#add-id');
  await page.keyboard.type(id);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'compose');
}

async function waitForShown(page, dir, text) {
  await page.waitForFunction((d, t) => [...document.querySelectorAll(`.message.${d} .text`)]
    .some((n) => n.textContent === t), { timeout: 10000 }, dir, text);
}

test("two devices of bob: each reads alice's messages live and after a reload, and sees what the other sent",
  { skip }, async (t) => {
    const world = await startWorld(t, undefined, [], {}, { devices: true });
    const alice = await world.open(await world.browser.context(), 1);
    await asDevice(alice, 'alice', 1);
    const laptopBrowser = await world.browser.context();
    let laptop = await world.open(laptopBrowser, 2);
    await asDevice(laptop, 'bob', 1);
    const phone = await world.open(await world.browser.context(), 2);
    await asDevice(phone, 'bob', 2);
    await asDevice(laptop, 'bob', 2);
    const [laptopId, phoneId] = [await ownDeviceId(laptop), await ownDeviceId(phone)];
    assert.notEqual(laptopId, phoneId);

    await waitForText(alice, '[data-contact="2"] .name', 'bob');
    await openConversation(alice, '2');
    await write(alice, 'Hello, both of you');
    await waitForText(alice, '.message.out .state', '✓');
    for (const page of [laptop, phone]) {
      await waitForText(page, '[data-contact="1"] .unread', '1');
      await openConversation(page, '1');
      await waitForShown(page, 'in', 'Hello, both of you');
    }
    // One message, one copy for each of bob's devices, no body of its own.
    const [stored] = sql(world.db.name, "SELECT id, encrypted_body FROM messages WHERE sender_id = 1 AND receiver_id = 2");
    assert.equal(stored[1], '');
    assert.deepEqual(copies(world.db, 'm.sender_id = 1'), [[stored[0], laptopId], [stored[0], phoneId]].sort());

    // What the phone sends reaches alice, and shows on the laptop as sent by bob.
    await write(phone, 'Written on my phone');
    await waitForShown(alice, 'in', 'Written on my phone');
    await waitForShown(laptop, 'out', 'Written on my phone');
    assert.deepEqual(await shownTexts(laptop), ['Hello, both of you', 'Written on my phone']);
    // Its copy for the laptop went to bob himself, for the laptop alone.
    assert.deepEqual(copies(world.db, 'm.sender_id = 2 AND m.receiver_id = 2').map(([, d]) => d), [laptopId]);

    // The laptop is closed; alice writes; the laptop, opened again, catches up.
    const problems = [...laptop.problems];
    await laptop.close();
    await write(alice, 'While your laptop was closed');
    await waitForShown(phone, 'in', 'While your laptop was closed');
    laptop = await world.open(laptopBrowser, 2);
    await asDevice(laptop, 'bob', 2);
    assert.equal(await ownDeviceId(laptop), laptopId, 'the same device after a reload');
    await openConversation(laptop, '1');
    await waitForShown(laptop, 'in', 'While your laptop was closed');
    assert.deepEqual(await shownTexts(laptop),
      ['Hello, both of you', 'Written on my phone', 'While your laptop was closed']);
    assert.equal(sent(laptop, 'device_register').length, 0, 'no second registration');

    // alice's side saw bob's two devices as two devices from the start, and no key change.
    assert.equal(await alice.$eval('#key-warning', (n) => n.hidden), true);
    assert.deepEqual(alice.problems, []);
    assert.deepEqual([...problems, ...laptop.problems], []);
    assert.deepEqual(phone.problems, []);
  });

// Opens a stored copy by the convention of docs/protocol.md, written out
// again here independently of web/devices.js, in a page of the recipient's
// own browser (its private keys can be used there, never read out).
async function openAsDocumented(context, webUrl, account, copy, from, to, clientId) {
  const probe = await context.newPage();
  try {
    await probe.goto(`${webUrl}/style.css`);
    return await probe.evaluate(async (account, copy, from, to, clientId) => {
      const subtle = crypto.subtle;
      const text = (s) => new TextEncoder().encode(s);
      const b64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
      const join = (...parts) => {
        const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
        parts.reduce((at, p) => { out.set(p, at); return at + p.length; }, 0);
        return out;
      };
      const open = (r) => new Promise((resolve, reject) => {
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const db = await open(indexedDB.open('wrenspeak'));
      const device = await open(db.transaction('devices').objectStore('devices').get(account));
      const [headerText, sealed] = copy.body.split('.');
      const header = JSON.parse(new TextDecoder().decode(b64(headerText)));
      const opk = header.opk === undefined ? null
        : await open(db.transaction('prekeys').objectStore('prekeys').get([account, header.opk]));
      db.close();
      const ecdh = (raw) => subtle.importKey('raw', raw, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
      const dh = async (priv, pub) => new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: pub }, priv, 256));
      const senderIdentity = b64(header.ik);
      const ephemeral = await ecdh(b64(header.ek));
      const spk = device.signedPrekey.privateKey;
      const secrets = [await dh(spk, await ecdh(senderIdentity.subarray(65))),
        await dh(device.identityDh.privateKey, ephemeral), await dh(spk, ephemeral)];
      if (opk) secrets.push(await dh(opk.privateKey, ephemeral));
      const way = `${from}:${header.d}>${to}:${device.deviceId}`;
      const material = await subtle.importKey('raw', join(...secrets), 'HKDF', false, ['deriveKey']);
      const key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: text('wrenspeak/session/v1'),
        info: join(text(way), senderIdentity, b64(device.identityKey)) }, material,
      { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
      const plain = await subtle.decrypt({ name: 'AES-GCM', iv: b64(copy.nonce),
        additionalData: text(`wrenspeak/copy/v1\n${way}\n${clientId || ''}\n${headerText}`) }, key, b64(sealed));
      return { content: JSON.parse(new TextDecoder().decode(plain)), usedOneTimeKey: opk !== null,
        extractable: [device.signing.privateKey, device.identityDh.privateKey, spk, opk && opk.privateKey]
          .some((k) => k && k.extractable) };
    }, account, copy, from, to, clientId);
  } finally {
    await probe.close();
  }
}

const storedCopies = (db, where) => sql(db.name, 'SELECT c.message_id, c.device_id, c.encrypted_body, c.nonce, ' +
  `IFNULL(m.client_id, '') FROM message_copies c JOIN messages m ON m.id = c.message_id WHERE ${where} ` +
  'ORDER BY c.message_id, c.device_id')
  .map(([id, device, body, nonce, clientId]) => ({ id, device: Number(device), body, nonce, clientId }));

test('alice writes to bob while both his devices are offline; each reads it later', { skip }, async (t) => {
  const world = await startWorld(t, undefined, [], {}, { devices: true });
  const browsers = [await world.browser.context(), await world.browser.context()];
  const ids = [];
  for (const [n, browser] of browsers.entries()) {
    const page = await world.open(browser, 2);
    await asDevice(page, 'bob', n + 1);
    ids.push(await ownDeviceId(page));
    assert.deepEqual(page.problems, []);
    await page.close();
  }

  // alice has never met bob or any device of his: she types his id in.
  const alice = await world.open(await world.browser.context(), 1);
  await asDevice(alice, 'alice', 1);
  await writeTo(alice, '2');
  await write(alice, 'Read this when you are back');
  await waitForText(alice, '.message.out .state', '✓');
  assert.equal(sent(alice, 'keys_claim').length, 1, 'the keys came from the directory');
  assert.equal(alice.sentFrames.filter((f) => f.includes('"message_type":"key"')).length, 0, 'no key offered in-band');
  // Each of bob's devices gave one one-time prekey.
  assert.deepEqual(sql(world.db.name, 'SELECT device_id, COUNT(*) FROM device_prekeys WHERE user_id = 2 AND claimed ' +
    'GROUP BY device_id ORDER BY device_id').map(([d, n]) => [Number(d), n]), ids.map((id) => [id, '1']));

  // Each stored copy opens by the documented convention, for its device alone.
  const stored = storedCopies(world.db, 'm.sender_id = 1');
  assert.deepEqual(stored.map((c) => c.device), ids);
  for (const [n, browser] of browsers.entries()) {
    const copy = stored[n];
    const opened = await openAsDocumented(browser, world.files.url, `${world.serverUrl} 2`, copy, '1', '2', copy.clientId);
    assert.equal(opened.content.text, 'Read this when you are back');
    assert.equal(opened.usedOneTimeKey, true);
    assert.equal(opened.extractable, false, 'no private key can be read out');
    const other = stored[1 - n];
    await assert.rejects(openAsDocumented(browser, world.files.url, `${world.serverUrl} 2`,
      { ...other, body: copy.body.split('.')[0] + '.' + other.body.split('.')[1] }, '1', '2', copy.clientId),
    'another device\'s copy does not open here');
    await assert.rejects(openAsDocumented(browser, world.files.url, `${world.serverUrl} 2`, copy, '1', '2', 'another-id'),
      'nor under another client_id');
  }

  // bob comes back on both, one after the other.
  for (const browser of browsers) {
    const page = await world.open(browser, 2);
    await asDevice(page, 'bob', 2);
    await waitForText(page, '[data-contact="1"] .unread', '1');
    await openConversation(page, '1');
    await waitForShown(page, 'in', 'Read this when you are back');
    assert.deepEqual(page.problems, []);
  }
  await waitForText(alice, '.message.out .state', '✓✓');
  assert.deepEqual(alice.problems, []);
});

test("a new device of bob's shows to alice as a new device, not as a changed key; a removed one gets nothing more",
  { skip }, async (t) => {
    const world = await startWorld(t, undefined, [], {}, { devices: true });
    const alice = await world.open(await world.browser.context(), 1);
    await asDevice(alice, 'alice', 1);
    const laptop = await world.open(await world.browser.context(), 2);
    await asDevice(laptop, 'bob', 1);
    await waitForText(alice, '[data-contact="2"] .name', 'bob');
    await openConversation(alice, '2');
    await write(alice, 'Before your phone');
    await waitForText(laptop, '[data-contact="1"] .unread', '1');
    await openConversation(laptop, '1');
    await write(laptop, 'Only the laptop so far');
    await waitForShown(alice, 'in', 'Only the laptop so far');

    // bob opens a second browser: a device of its own, with its own key.
    const phoneBrowser = await world.browser.context();
    let phone = await world.open(phoneBrowser, 2);
    await asDevice(phone, 'bob', 2);
    const phoneId = await ownDeviceId(phone);
    const phoneKey = await phone.$eval('#my-fingerprint', (n) => n.textContent);
    await waitForText(alice, '.message.event .text', 'bob added a device');
    assert.equal(await alice.$eval('.message.event code', (n) => n.textContent), phoneKey);
    assert.deepEqual(await shownTexts(alice), ['Before your phone', 'Only the laptop so far', 'bob added a device']);
    await waitForText(alice, '#peer-fingerprint', `device ${phoneId} ${phoneKey}`);
    assert.equal(await alice.$eval('#key-warning', (n) => n.hidden), true, 'no changed key');
    assert.equal(await alice.$('[data-contact="2"] .warn'), null);

    // Nothing to trust first: her next message goes to both at once.
    await write(alice, 'Now to both');
    await waitForShown(laptop, 'in', 'Now to both');
    await openConversation(phone, '1');
    await waitForShown(phone, 'in', 'Now to both');
    assert.deepEqual(await shownTexts(phone), ['Now to both'], 'a device registered later has nothing from before');

    // The laptop removes the phone: the phone is told, and gets nothing more.
    await laptop.click(`#my-devices [data-remove="${phoneId}"]`);
    await waitForText(phone, '#login-error', 'This browser was removed from your devices');
    await asDevice(laptop, 'bob', 1);
    await waitForText(alice, '.message.event:last-of-type .text', 'bob removed a device');
    await write(alice, 'After the phone was removed');
    await waitForShown(laptop, 'in', 'After the phone was removed');
    const last = sql(world.db.name, 'SELECT MAX(id) FROM messages WHERE sender_id = 1')[0][0];
    assert.deepEqual(copies(world.db, `m.id = ${last}`).map(([, d]) => d), [await ownDeviceId(laptop)]);
    assert.deepEqual(await shownTexts(phone), ['Now to both']);

    // Opened again, that browser is a new device, and still gets nothing from before.
    const problems = [...phone.problems];
    await phone.close();
    phone = await world.open(phoneBrowser, 2);
    await asDevice(phone, 'bob', 2);
    assert.notEqual(await ownDeviceId(phone), phoneId);
    await openConversation(phone, '1');
    assert.deepEqual(await shownTexts(phone), ['Now to both'], 'what it read before stays; nothing new came');
    await waitForText(alice, '.message.event:last-of-type .text', 'bob added a device');

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(laptop.problems, []);
    assert.deepEqual([...problems, ...phone.problems], []);
  });

// Start states the happy path never makes: a browser that holds messages
// from before the server had devices, and a page closed while the server
// held its message.

test('a server given devices later: the browsers become devices, keep what they had, and send what waited',
  { skip }, async (t) => {
    const world = await startWorld(t);
    const alice = await world.open(await world.browser.context(), 1);
    await waitForConnected(alice, 'alice');
    const bob = await world.open(await world.browser.context(), 2);
    await waitForConnected(bob, 'bob');
    await meet(alice, 'user 1', '1', bob, 'bob', '2');
    await openConversation(alice, '2');
    await openConversation(bob, '1');
    await write(alice, 'Before devices');
    await waitForShown(bob, 'in', 'Before devices');
    assert.equal(sent(bob, 'device_register').length, 1, 'asked once, and told no');

    // The operator stops the server, migrates, and starts it again; bob
    // writes while it is down.
    await world.server.stop();
    await write(bob, 'Written while the server was down');
    for (const file of DEVICE_MIGRATIONS) {
      sql(world.db.name, fs.readFileSync(new URL(`../../db/migrations/${file}`, import.meta.url), 'utf8'));
    }
    await world.server.start();
    await asDevice(alice, 'alice', 1);
    await asDevice(bob, 'bob', 1);
    await waitForShown(alice, 'in', 'Written while the server was down');
    await write(alice, 'After devices');
    await waitForShown(bob, 'in', 'After devices');
    for (const page of [alice, bob]) {
      assert.deepEqual(await shownTexts(page), ['Before devices', 'Written while the server was down', 'After devices']);
    }
    // The first went as before, the last as a copy for bob's device. (bob's
    // went as a copy if alice's browser was a device by the time he sent it,
    // else as before: whichever page reconnected first.)
    const stored = sql(world.db.name, "SELECT sender_id, has_copies, encrypted_body = '' FROM messages " +
      "WHERE message_type = 'text' ORDER BY id");
    assert.equal(stored.length, 3);
    assert.deepEqual([stored[0], stored[2]], [['1', '0', '0'], ['1', '1', '1']]);
    assert.equal(await alice.$eval('#key-warning', (n) => n.hidden), true);
    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bob.problems, []);
  });

test("a page closed while the server held its message: stored once, shown once on every device", { skip }, async (t) => {
  const world = await startWorld(t, undefined, [], {}, { devices: true });
  const alicesBrowser = await world.browser.context();
  let alice = await world.open(alicesBrowser, 1);
  await asDevice(alice, 'alice', 1);
  const alicesPhone = await world.open(await world.browser.context(), 1);
  await asDevice(alicesPhone, 'alice', 2);
  const bob = await world.open(await world.browser.context(), 2);
  await asDevice(bob, 'bob', 1);
  await waitForText(alice, '[data-contact="2"] .name', 'bob');
  await openConversation(alice, '2');
  await write(alice, 'A first one');
  await waitForText(bob, '[data-contact="1"] .unread', '1');
  await openConversation(bob, '1');
  await waitForShown(bob, 'in', 'A first one');
  await waitForText(alicesPhone, '[data-contact="2"] .name', 'bob');
  await openConversation(alicesPhone, '2');
  await waitForShown(alicesPhone, 'out', 'A first one');

  // The server takes the next one but cannot store it yet.
  const lock = await world.lockTable('messages');
  const before = sent(alice, 'message').length;
  await write(alice, 'Stored once, shown once');
  await waitUntil(() => sent(alice, 'message').length > before, 'the message on the wire');
  await waitUntil(() => sql(null, 'SELECT COUNT(*) FROM information_schema.processlist ' +
    `WHERE db = '${world.db.name}' AND info LIKE 'INSERT INTO messages%'`)[0][0] !== '0',
  'the server inserting the message');
  const first = sent(alice, 'message').at(-1);
  assert.equal(first.copies.length, 1);
  const problems = [...alice.problems];
  await alice.close();
  await lock.release();
  await waitForShown(bob, 'in', 'Stored once, shown once');

  // Opened again, the page sends it again under the same client_id: the
  // server answers with the stored one, and the copy for alice's phone
  // follows, once.
  alice = await world.open(alicesBrowser, 1);
  await asDevice(alice, 'alice', 2);
  await openConversation(alice, '2');
  const again = sent(alice, 'message').filter((f) => f.to === 2);
  assert.deepEqual(again.map((f) => f.client_id), [first.client_id]);
  const [stored] = sql(world.db.name, `SELECT id FROM messages WHERE client_id = '${first.client_id}'`);
  await waitForText(alice, `.message.out[data-id="${stored[0]}"] .state`, '✓');
  await waitForShown(alicesPhone, 'out', 'Stored once, shown once');
  await write(alice, 'And one after it');
  await waitForShown(bob, 'in', 'And one after it');
  await waitForShown(alicesPhone, 'out', 'And one after it');
  const expected = ['A first one', 'Stored once, shown once', 'And one after it'];
  assert.deepEqual(await shownTexts(bob), expected);
  assert.deepEqual(await shownTexts(alicesPhone), expected);
  assert.equal(sql(world.db.name, 'SELECT COUNT(*) FROM messages WHERE sender_id = 1 AND receiver_id = 2')[0][0], '3');
  assert.equal(sql(world.db.name, 'SELECT COUNT(*) FROM messages WHERE sender_id = 1 AND receiver_id = 1')[0][0], '3',
    'one copy of each for her phone');

  assert.deepEqual([...problems, ...alice.problems], []);
  assert.deepEqual(alicesPhone.problems, []);
  assert.deepEqual(bob.problems, []);
});

test("a device whose one-time prekeys were all handed out tops them up at its next connection, and reads with the new ones",
  { skip }, async (t) => {
    const world = await startWorld(t, undefined, [], { KEYS_CLAIMS_PER_HOUR: '100' }, { devices: true });
    const bobsBrowser = await world.browser.context();
    let bob = await world.open(bobsBrowser, 2);
    await asDevice(bob, 'bob', 1);
    const [registration] = sent(bob, 'device_register');
    assert.equal(registration.one_time_prekeys.length, 40);
    const problems = [...bob.problems];
    await bob.close();

    // carol, a stranger to bob, claims every one of them while he is away.
    const answers = await sendAs(world, 3, Array(40).fill(JSON.stringify({ type: 'keys_claim', user_id: 2 })));
    assert.ok(answers.every((a) => a.type === 'keys' && a.devices[0].one_time_prekey));
    const unclaimed = () => Number(sql(world.db.name,
      'SELECT COUNT(*) FROM device_prekeys WHERE user_id = 2 AND NOT claimed')[0][0]);
    assert.equal(unclaimed(), 0);

    bob = await world.open(bobsBrowser, 2);
    await asDevice(bob, 'bob', 1);
    await waitUntil(() => unclaimed() === 100, 'bob keeping 100 one-time prekeys again');
    const [upload] = sent(bob, 'keys_upload');
    assert.deepEqual(upload.one_time_prekeys.map((k) => k.key_id),
      Array.from({ length: 100 }, (_, i) => 42 + i), 'new ids, none used before');

    // alice's first message takes one of the new ones, and bob reads it.
    const alice = await world.open(await world.browser.context(), 1);
    await asDevice(alice, 'alice', 1);
    await writeTo(alice, '2');
    await write(alice, 'With a fresh key');
    await waitForText(bob, '[data-contact="1"] .unread', '1');
    await openConversation(bob, '1');
    await waitForShown(bob, 'in', 'With a fresh key');
    const [copy] = storedCopies(world.db, 'm.sender_id = 1');
    const header = JSON.parse(Buffer.from(copy.body.split('.')[0], 'base64').toString('utf8'));
    assert.ok(header.opk >= 42, `one-time prekey ${header.opk} is one of the new ones`);
    assert.deepEqual(alice.problems, []);
    assert.deepEqual([...problems, ...bob.problems], []);
  });
