// Trust on first use: a contact's new key is shown, and nothing is encrypted
// to it until the user trusts it; keys reach contacts however they were met.
// And a refused token is told in words.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';

import { haveDatabase, sql, startWorld, waitForConnected, waitForText } from './harness.mjs';
import { contactKey, meet, myFingerprint, openConversation, rows, write } from './steps.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';

test("a contact's changed key is shown, used only once trusted, and vouches only for its own messages", { skip }, async (t) => {
  const world = await startWorld(t);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  let bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  const oldKey = await myFingerprint(bob);
  await openConversation(alice, '2');
  await write(alice, 'Before the change');
  await waitForText(alice, '.message.out .state', '✓');

  // bob again, in a browser that has never seen him: a new key pair. He
  // catches up, finds alice's key, and answers with his new one. He writes
  // from there, then leaves that browser for a third one and writes again.
  const keys = [];
  const problems = [];
  for (const n of ['second', 'third']) {
    problems.push(...bob.problems);
    await bob.close();
    bob = await world.open(await world.browser.context(), 2);
    await waitForConnected(bob, 'bob');
    keys.push(await myFingerprint(bob));
    await waitForText(alice, '#key-warning-text', `it was ${oldKey}, it is now ${keys.at(-1)}`);
    await openConversation(bob, '1');
    await write(bob, `From my ${n} browser`);
    await waitForText(alice, '.message.in:last-child .text', `From my ${n} browser`);
  }
  const [secondKey, thirdKey] = keys;
  assert.equal(new Set([oldKey, secondKey, thirdKey]).size, 3);
  await waitForText(alice, '[data-contact="2"] .warn', '⚠');
  assert.equal(await contactKey(alice, '2'), oldKey, 'the old key stays until the new one is trusted');
  const flags = () => alice.$$eval('.message.in', (items) =>
    items.map((m) => [m.querySelector('.text').textContent, !!m.querySelector('.flag')]));
  assert.deepEqual(await flags(), [['From my second browser', true], ['From my third browser', true]]);

  // Until alice trusts it, her message waits, and says why.
  await alice.focus('#compose');
  await write(alice, 'After the change');
  await waitForText(alice, '.message.out[data-state="queued"] .waiting', "Waiting until you trust bob's new key.");
  assert.equal(rows(world.db, "sender_id = 1 AND message_type = 'text'").length, 1);

  // Trusting the third key vouches for what that key opened, not for what
  // the second one, never trusted, did.
  await alice.focus('#accept-key');
  await alice.keyboard.press('Enter');
  await alice.waitForFunction(() => document.querySelector('#key-warning').hidden);
  assert.equal(await contactKey(alice, '2'), thirdKey);
  assert.deepEqual(await flags(), [['From my second browser', true], ['From my third browser', false]]);
  await waitForText(bob, '.message.in:last-child .text', 'After the change');
  // The message written for his first key cannot be read in his new browser.
  await waitForText(bob, '.message.in.locked .text', 'could not be decrypted');
  await waitForText(alice, '.message.out:last-child .state', '✓✓');
  assert.equal(await alice.$('.message.out .waiting'), null);

  assert.deepEqual(alice.problems, []);
  assert.deepEqual([...problems, ...bob.problems], []);
});

// The state a user reaches by using another client first: alice and bob
// each have a stored message from the other, then each opens this client in
// a browser with nothing in it. Each learns of the other from a message, not
// from a first presence, and still has to offer a key.
test('keys go both ways when both met through messages stored before', { skip }, async (t) => {
  const world = await startWorld(t, [[1, 'alice'], [2, 'bob']]);
  const noise = () => randomBytes(48).toString('base64');
  sql(world.db.name, 'INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type) VALUES ' +
    `(1, 2, '${noise()}', '${randomBytes(12).toString('base64')}', 'text'), ` +
    `(2, 1, '${noise()}', '${randomBytes(12).toString('base64')}', 'text');`);

  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  await waitForText(alice, '[data-contact="2"] .name', 'user 2');
  await openConversation(alice, '2');
  await waitForText(alice, '.message.in.locked .text', 'could not be decrypted');
  await write(alice, 'Can you read this?');
  await waitForText(alice, '.message.out[data-state="queued"] .waiting', "Waiting for user 2's key");

  const bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  await openConversation(bob, '1');
  await waitForText(bob, '.message.in:last-child .text', 'Can you read this?');
  await waitForText(bob, '.message.in.locked .text', 'could not be decrypted');
  await waitForText(alice, '.message.out .state', '✓✓');
  assert.equal(await alice.$('.message.out .waiting'), null);
  assert.deepEqual(rows(world.db, "message_type = 'key'").map((r) => `${r.sender}>${r.receiver}`).sort(),
    ['1>2', '2>1'], 'one key each way');

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});

test('a refused token is told in words', { skip }, async (t) => {
  const world = await startWorld(t);
  const context = await world.browser.context();
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => m.type() === 'error' && page.problems.push(m.text()));
  const fragment = new URLSearchParams({ server: world.serverUrl, token: world.token(3, -60) });
  await page.goto(`${world.files.url}/#${fragment}`);
  await waitForText(page, '#login-error', 'The server refused the token: Invalid or expired token.');
  await waitForText(page, '#connection', 'Disconnected');
  assert.equal(await page.evaluate(() => location.hash), '', 'the token leaves the address bar');
  assert.deepEqual(page.problems, []);
});
