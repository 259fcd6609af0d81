// Trust on first use: a contact's new key is shown, and nothing is encrypted
// to it until the user trusts it. And a refused token is told in words.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { haveDatabase, startWorld, waitForConnected, waitForText } from './harness.mjs';
import { contactKey, meet, myFingerprint, rows } from './steps.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';

async function openConversation(page, peer) {
  await page.focus(`[data-contact="${peer}"]`);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'compose');
}

test("a contact's changed key is shown and used only once trusted", { skip }, async (t) => {
  const world = await startWorld(t);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  let bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  const oldKey = await myFingerprint(bob);
  await openConversation(alice, '2');
  await alice.keyboard.type('Before the change');
  await alice.keyboard.press('Enter');
  await waitForText(alice, '.message.out .state', '✓');
  const problems = [...bob.problems];
  await bob.close();

  // bob again, in a browser that has never seen him: a new key pair. He
  // catches up, finds alice's key, and answers with his new one.
  bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  const newKey = await myFingerprint(bob);
  assert.notEqual(newKey, oldKey);
  await waitForText(alice, '[data-contact="2"] .warn', '⚠');
  await waitForText(alice, '#key-warning-text', `it was ${oldKey}, it is now ${newKey}`);
  assert.equal(await contactKey(alice, '2'), oldKey, 'the old key stays until the new one is trusted');

  // Until alice trusts it, her message waits.
  await alice.focus('#compose');
  await alice.keyboard.type('After the change');
  await alice.keyboard.press('Enter');
  await waitForText(alice, '.message.out[data-state="queued"] .text', 'After the change');
  assert.equal(rows(world.db, "sender_id = 1 AND message_type = 'text'").length, 1);

  await alice.focus('#accept-key');
  await alice.keyboard.press('Enter');
  await alice.waitForFunction(() => document.querySelector('#key-warning').hidden);
  assert.equal(await contactKey(alice, '2'), newKey);
  await openConversation(bob, '1');
  await waitForText(bob, '.message.in:last-child .text', 'After the change');
  // The message written for his old key cannot be read in his new browser.
  await waitForText(bob, '.message.in.locked .text', 'could not be decrypted');
  await waitForText(alice, '.message.out:last-child .state', '✓✓');

  assert.deepEqual(alice.problems, []);
  assert.deepEqual([...problems, ...bob.problems], []);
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
