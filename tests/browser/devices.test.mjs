// One person, several browsers: each browser is a device of its own, with
// its own keys; a message goes to every device of its recipient, what one
// device sends shows on the others, a contact's new device is a new device
// (not a changed key), and a removed device gets nothing more.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { haveDatabase, sql, startWorld, waitForConnected, waitForText, waitUntil } from './harness.mjs';
import { openConversation, shownTexts, write } from './steps.mjs';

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

const lastText = (page, dir) => `.message.${dir}:last-of-type .text`;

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
