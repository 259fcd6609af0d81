// Two people, two browsers, one conversation: keys, an encrypted message,
// its receipts, typing, presence, and what the server keeps of it.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { artifact, haveDatabase, sql, startWorld, waitForConnected, waitForText } from './harness.mjs';
import { decryptAsDocumented, meet, pairSecrets, rows } from './steps.mjs';

test('alice and bob talk end to end in two browsers', { skip: !haveDatabase && 'no test database (run through scripts/test.sh)' }, async (t) => {
  const world = await startWorld(t);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  // bob reads on a phone-sized screen.
  const bob = await world.open(await world.browser.context(), 2, { width: 360, height: 740 });
  await waitForConnected(bob, 'bob');

  // Keys: each side shows the other's fingerprint exactly as its owner does.
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  const keyRows = rows(world.db, "message_type = 'key'");
  assert.deepEqual(keyRows.map((r) => `${r.sender}>${r.receiver}`).sort(), ['1>2', '2>1'],
    'one key each way, no more');

  // alice writes with the keyboard only: the contact, Enter, the text, Enter.
  const secretText = 'Meet me at the old mill at 6 🐦';
  await alice.focus('[data-contact="2"]');
  await alice.keyboard.press('Enter');
  await alice.waitForFunction(() => document.activeElement.id === 'compose');
  await alice.keyboard.type(secretText);
  await alice.keyboard.press('Enter');
  await waitForText(alice, '.message.out[data-state="sent"] .state', '✓');
  const sent = await alice.$eval('.message.out', (m) => ({ id: m.dataset.id, state: m.querySelector('.state').textContent }));
  assert.equal(sent.state, '✓', 'stored and not yet read: one tick');

  // bob has not opened the conversation: unread, and still only one tick.
  await waitForText(bob, '[data-contact="1"] .unread', '1');
  assert.equal(await alice.$eval('.message.out .state', (s) => s.textContent), '✓');

  await bob.focus('[data-contact="1"]');
  await bob.keyboard.press('Enter');
  await waitForText(bob, '.message.in .text', secretText);
  await waitForText(alice, `.message.out[data-id="${sent.id}"] .state`, '✓✓');
  await waitForText(alice, '#contacts [data-contact="2"] .status', 'online');

  // Typing shows while bob has something in the box, and goes when he clears it.
  await bob.keyboard.type('On my');
  await waitForText(alice, '#typing', 'bob is typing…');
  for (let i = 0; i < 'On my'.length; i++) await bob.keyboard.press('Backspace');
  await alice.waitForFunction(() => document.querySelector('#typing').textContent === '');

  // bob answers; alice reads it at once, since her conversation is open.
  await bob.keyboard.type('I will be there.');
  await bob.keyboard.press('Enter');
  await waitForText(alice, '.message.in .text', 'I will be there.');
  await waitForText(bob, '.message.out[data-state="read"] .state', '✓✓');

  // bob steps away; alice sees it.
  await bob.select('#presence', 'away');
  await waitForText(alice, '#contacts [data-contact="2"] .status', 'away');
  await waitForText(alice, '#peer-status', 'away');

  // The stored row: not the plaintext, and readable with the pair's key only.
  const [row] = rows(world.db, `id = ${sent.id}`);
  assert.equal(row.type, 'text');
  assert.ok(!row.body.includes('mill') && !Buffer.from(row.body, 'base64').toString('latin1').includes('mill'),
    'the body is not the plaintext');
  assert.equal(Buffer.from(row.nonce, 'base64').length, 12, '96-bit nonce');
  const bobKey = keyRows.find((r) => r.sender === '2').body;
  const aliceKey = keyRows.find((r) => r.sender === '1').body;
  const fromAlice = await pairSecrets(alice, world.server.url, '1', { bob: bobKey });
  const fromBob = await pairSecrets(bob, world.server.url, '2', { alice: aliceKey });
  assert.deepEqual(fromAlice.secrets.bob, fromBob.secrets.alice, 'both sides derive the same ECDH secret');
  assert.equal(fromAlice.extractable, false, "alice's private key is not extractable");
  assert.equal(fromAlice.exportRefused, true, "alice's private key cannot be exported");
  assert.equal(await decryptAsDocumented(fromAlice.secrets.bob, row), secretText);
  // A stranger's key, or the pair's key for the other direction, does not open it.
  await assert.rejects(decryptAsDocumented(fromAlice.stranger, row));
  await assert.rejects(decryptAsDocumented(fromAlice.secrets.bob, { ...row, sender: row.receiver, receiver: row.sender }));
  // Every message goes with a client_id, which the ciphertext is bound to.
  assert.match(row.clientId, /^[\x20-\x7e]{1,64}$/);
  await assert.rejects(decryptAsDocumented(fromAlice.secrets.bob, { ...row, clientId: `${row.clientId}x` }));
  await assert.rejects(decryptAsDocumented(fromAlice.secrets.bob, { ...row, clientId: null }));
  // Nonces are not reused.
  const nonces = rows(world.db, "message_type = 'text'").map((r) => r.nonce);
  assert.equal(new Set(nonces).size, nonces.length);

  // At 360 px nothing runs off the side.
  const overflow = await bob.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `bob's page is ${overflow}px wider than the screen`);

  await alice.screenshot({ path: artifact('conversation-alice.png') });
  await bob.screenshot({ path: artifact('conversation-bob.png') });
  assert.ok(!world.server.log.includes(secretText), 'the server log never holds the text');
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
  assert.deepEqual(sql(world.db.name, "SELECT COUNT(*) FROM messages WHERE message_type = 'text'"), [['2']]);
});
