// What a message goes through on its way: a page that goes away before the
// server confirms it, and a stored ciphertext sent again under another
// client_id. The recipient sees each message once.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { haveDatabase, sql, startWorld, waitForConnected, waitForText, waitUntil } from './harness.mjs';
import { decryptAsDocumented, meet, openConversation, pairSecrets, rows, sendAs, shownTexts, write } from './steps.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';

const textsSent = (page) => page.sentFrames.map((f) => JSON.parse(f))
  .filter((f) => f.type === 'message' && f.message_type === 'text');

test("a page reloaded while the server held its message: stored once, shown once", { skip }, async (t) => {
  const world = await startWorld(t);
  const alicesBrowser = await world.browser.context();
  let alice = await world.open(alicesBrowser, 1);
  await waitForConnected(alice, 'alice');
  const bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  await openConversation(alice, '2');
  await openConversation(bob, '1');

  // The server takes the message but cannot store it yet: its insert waits
  // for the lock, so no message_sent can reach the page before it goes.
  const lock = await world.lockTable('messages');
  await write(alice, 'Stored once, shown once');
  await waitUntil(() => textsSent(alice).length === 1, 'the message on the wire');
  await waitUntil(() => sql(null, 'SELECT COUNT(*) FROM information_schema.processlist ' +
    `WHERE db = '${world.db.name}' AND info LIKE 'INSERT INTO messages%'`)[0][0] !== '0',
  'the server inserting the message');
  const [first] = textsSent(alice);
  assert.match(first.client_id, /^[\x20-\x7e]{1,64}$/);
  assert.equal(await alice.$eval('.message.out', (m) => m.dataset.state), 'sending');
  const problems = [...alice.problems];
  await alice.close();

  // The first request is stored after all, and reaches bob.
  await lock.release();
  await waitUntil(() => rows(world.db, "sender_id = 1 AND message_type = 'text'").length === 1,
    'the first request stored');
  await waitForText(bob, '.message.in .text', 'Stored once, shown once');

  // alice opens the page again: the message is still waiting in her
  // browser, goes again with the same client_id, and the server answers
  // with the first one's id instead of storing it again.
  alice = await world.open(alicesBrowser, 1);
  await waitForConnected(alice, 'alice');
  await openConversation(alice, '2');
  const [stored] = rows(world.db, "sender_id = 1 AND message_type = 'text'");
  assert.equal(stored.clientId, first.client_id);
  await waitForText(alice, `.message.out[data-id="${stored.id}"] .state`, '✓');
  const resent = textsSent(alice);
  assert.equal(resent.length, 1, 'sent once more');
  assert.equal(resent[0].client_id, first.client_id);
  assert.deepEqual(await shownTexts(alice, '.message.out .text'), ['Stored once, shown once']);

  // bob handles frames in order: once the next message shows, any second
  // copy would have shown before it.
  await write(alice, 'And one after it');
  await waitForText(bob, '.message.in:last-child .text', 'And one after it');
  assert.deepEqual(await shownTexts(bob, '.message.in .text'), ['Stored once, shown once', 'And one after it']);
  assert.equal(rows(world.db, "sender_id = 1 AND message_type = 'text'").length, 2);

  assert.deepEqual([...problems, ...alice.problems], []);
  assert.deepEqual(bob.problems, []);
});

test('a ciphertext sent again under another client_id is not shown a second time', { skip }, async (t) => {
  const world = await startWorld(t);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  const bobsBrowser = await world.browser.context();
  let bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  await openConversation(alice, '2');
  await openConversation(bob, '1');
  await write(alice, 'Said once');
  await waitForText(bob, '.message.in .text', 'Said once');

  // Someone who can send as alice (another client of hers, or whoever holds
  // her token) sends the stored ciphertext again: the server cannot know it
  // and stores it anew.
  const [original] = rows(world.db, "sender_id = 1 AND message_type = 'text'");
  const replay = (clientId) => JSON.stringify({ type: 'message', to: 2, message_type: 'text',
    encrypted_body: original.body, nonce: original.nonce, ...(clientId ? { client_id: clientId } : {}) });
  // Once live, under another client_id...
  let [answer] = await sendAs(world, 1, [replay('replayed-under-another-id')]);
  assert.equal(answer.type, 'message_sent');
  // ...and once without any while bob is away, so that it reaches him through sync.
  const problems = [...bob.problems];
  await bob.close();
  [answer] = await sendAs(world, 1, [replay(null)]);
  assert.equal(answer.type, 'message_sent');
  bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  await openConversation(bob, '1');

  await write(alice, 'Said after the replays');
  await waitForText(bob, '.message.in:last-child .text', 'Said after the replays');
  assert.deepEqual(await shownTexts(bob, '.message.in .text'), ['Said once', 'Said after the replays']);
  assert.equal(await bob.$('[data-contact="1"] .unread'), null, 'no unread message left over');

  // All three are stored; by the documented convention only the first opens:
  // the ciphertext is bound to the client_id it was first sent with.
  const stored = rows(world.db, "sender_id = 1 AND message_type = 'text'");
  assert.deepEqual(stored.map((r) => r.clientId).slice(1, 3), ['replayed-under-another-id', null]);
  const bobsKey = rows(world.db, "sender_id = 2 AND message_type = 'key'")[0].body;
  const { secrets } = await pairSecrets(alice, world.serverUrl, '1', { bob: bobsKey });
  assert.equal(await decryptAsDocumented(secrets.bob, stored[0]), 'Said once');
  await assert.rejects(decryptAsDocumented(secrets.bob, stored[1]));
  await assert.rejects(decryptAsDocumented(secrets.bob, stored[2]));

  assert.deepEqual(alice.problems, []);
  assert.deepEqual([...problems, ...bob.problems], []);
});

// An operator who has not run the migration that adds messages.client_id:
// the server refuses client_ids, and the page sends without them.
test('on a database without client_id the page sends without, and says what that costs', { skip }, async (t) => {
  const world = await startWorld(t, [[1, 'alice'], [2, 'bob']], ['003_messages_client_id.sql']);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  const bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  await openConversation(alice, '2');
  await openConversation(bob, '1');
  await write(alice, 'Sent without a client_id');
  await waitForText(bob, '.message.in .text', 'Sent without a client_id');
  await waitForText(alice, '#notices', 'a message resent after a lost connection may reach its recipient twice');
  assert.equal(textsSent(alice).at(-1).client_id, undefined);
  assert.deepEqual(sql(world.db.name, 'SELECT sender_id, message_type FROM messages ORDER BY sender_id, message_type'),
    [['1', 'key'], ['1', 'text'], ['2', 'key']], 'each stored once');
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
