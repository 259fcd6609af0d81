// The server's contact lists: the page adds who the user types in, asks for
// the roster at every connection, shows a contact who has not added the user
// back as pending, and without lists on the server behaves as it always did.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { haveDatabase, sql, startWorld, waitForConnected, waitForText, waitUntil } from './harness.mjs';
import { meet } from './steps.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';
const SCOPED = { PRESENCE_SCOPE: 'contacts' };

const sentOfType = (page, type) => page.sentFrames.filter((f) => JSON.parse(f).type === type);
const notices = (page) => page.$$eval('#notices li span', (nodes) => nodes.map((n) => n.textContent));

async function addInUi(page, id) {
  await page.focus('#add-id');
  await page.keyboard.type(id);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'compose');
}

// What the contact list shows of one contact, read at once.
const listed = (page, id) => page.$eval(`[data-contact="${id}"]`, (b) => ({
  name: b.querySelector('.name').textContent, status: b.querySelector('.status').textContent,
  pending: b.dataset.pending === 'true',
}));

test('a contact is pending until they add you back, then both see each other online', { skip }, async (t) => {
  const world = await startWorld(t, undefined, [], SCOPED);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  const bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');

  await addInUi(alice, '2');
  await alice.waitForSelector('[data-contact="2"][data-pending="true"]');
  assert.deepEqual(await listed(alice, '2'), { name: 'bob', status: 'pending', pending: true },
    'the roster names him, and has no status to tell');
  assert.deepEqual(sentOfType(alice, 'contact_add'), ['{"type":"contact_add","user_id":2}']);
  assert.equal(sentOfType(alice, 'roster').length, 2, 'at connecting, and after the add');

  // bob adds alice: the pair is mutual, and each hears of the other.
  await addInUi(bob, '1');
  await waitForText(alice, '[data-contact="2"] .status', 'online');
  await waitForText(bob, '[data-contact="1"] .status', 'online');
  assert.deepEqual(await listed(alice, '2'), { name: 'bob', status: 'online', pending: false });
  assert.deepEqual(await listed(bob, '1'), { name: 'alice', status: 'online', pending: false });
  assert.deepEqual(sql(world.db.name, 'SELECT user_id, contact_id FROM contacts ORDER BY user_id'),
    [['1', '2'], ['2', '1']]);

  // A refusal is matched to its own request (the key offered to the same id
  // is answered just before it) and told in the server's words.
  await addInUi(alice, '99');
  await waitForText(alice, '#notices', 'user 99 was not added to your contacts on the server: User not found.');

  // An id typed in while the server is away goes to the list on reconnecting;
  // the refused one is not asked for again.
  await world.server.stop();
  await waitForText(alice, '#connection', 'Connection lost');
  await addInUi(alice, '3');
  await world.server.start();
  await waitForConnected(alice, 'alice');
  await alice.waitForSelector('[data-contact="3"][data-pending="true"]');
  await waitUntil(() => sql(world.db.name, 'SELECT 1 FROM contacts WHERE user_id = 1 AND contact_id = 3').length,
    "carol on alice's list");
  assert.deepEqual(sentOfType(alice, 'contact_add').map((f) => JSON.parse(f).user_id), [2, 99, 3]);

  // While the server was down the browser reports each failed attempt.
  const unexpected = (page) => page.problems.filter((p) =>
    !p.startsWith(`console: WebSocket connection to '${world.serverUrl}/' failed`));
  assert.deepEqual(unexpected(alice), []);
  assert.deepEqual(unexpected(bob), []);
});

// Lists made before, by another client say, and a browser with nothing in
// it: the page knows at connecting who is online, though no presence about
// them will ever come (bob was online first).
test('a cleared browser shows its contacts with their status from the roster at connecting', { skip }, async (t) => {
  const world = await startWorld(t, [[1, 'alice'], [2, 'bob']], [], SCOPED);
  sql(world.db.name, 'INSERT INTO contacts (user_id, contact_id) VALUES (1, 2), (2, 1);');
  const bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  assert.deepEqual(await listed(bob, '1'), { name: 'alice', status: 'offline', pending: false });

  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  assert.deepEqual(await listed(alice, '2'), { name: 'bob', status: 'online', pending: false });
  // Known from the roster without a key: keys go both ways as for anyone met.
  await meet(alice, 'alice', '1', bob, 'bob', '2');

  // A reload forgets every status; the new connection asks again.
  await alice.reload();
  await waitForConnected(alice, 'alice');
  assert.equal(sentOfType(alice, 'roster').length, 2);
  assert.deepEqual(await listed(alice, '2'), { name: 'bob', status: 'online', pending: false });

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});

// An operator who has not run the migration that adds the contacts table.
test('without contact lists on the server, contacts are kept in the browser as before', { skip }, async (t) => {
  const world = await startWorld(t, undefined, ['004_contacts.sql']);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');

  await addInUi(alice, '3');
  assert.deepEqual(await listed(alice, '3'), { name: 'user 3', status: 'status unknown', pending: false });
  await alice.reload();
  await waitForConnected(alice, 'alice');
  await addInUi(alice, '2');
  assert.deepEqual(await listed(alice, '3'), { name: 'user 3', status: 'status unknown', pending: false },
    'kept in the browser over a reload');
  assert.deepEqual(await listed(alice, '2'), { name: 'user 2', status: 'status unknown', pending: false });

  // Each connection asked once, was refused, and asked for nothing more.
  assert.equal(sentOfType(alice, 'roster').length, 2);
  assert.deepEqual(sentOfType(alice, 'contact_add'), []);
  assert.deepEqual(await notices(alice), []);
  assert.deepEqual(alice.problems, []);
});
