// Being away: messages written to someone offline reach them through sync
// when they come back, and a restarted server is reconnected to by itself.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { haveDatabase, waitForConnected, waitForText } from './harness.mjs';
import { startWorld } from './harness.mjs';
import { meet, rows } from './steps.mjs';

const skip = !haveDatabase && 'no test database (run through scripts/test.sh)';

async function openConversation(page, peer) {
  await page.focus(`[data-contact="${peer}"]`);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'compose');
}

async function write(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
const syncRequests = (page) => page.sentFrames.filter((f) => f.includes('"type":"sync"'));

test('bob catches up through sync after being offline', { skip }, async (t) => {
  const world = await startWorld(t);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  const bobsBrowser = await world.browser.context();
  let bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');

  await bob.close();
  await waitForText(alice, '#contacts [data-contact="2"] .status', 'offline');
  await openConversation(alice, '2');
  await write(alice, 'Written while you were out (1)');
  await write(alice, 'Written while you were out (2)');
  await alice.waitForFunction(() =>
    [...document.querySelectorAll('.message.out')].every((m) => m.dataset.state === 'sent') &&
    document.querySelectorAll('.message.out').length === 2);
  const problems = [...bob.problems];

  // bob comes back in the same browser: his key and cursor are still there.
  bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  await waitForText(bob, '[data-contact="1"] .unread', '2');
  await openConversation(bob, '1');
  assert.deepEqual(await texts(bob, '.message.in .text'),
    ['Written while you were out (1)', 'Written while you were out (2)']);
  await alice.waitForFunction(() =>
    [...document.querySelectorAll('.message.out .state')].every((s) => s.textContent === '✓✓'));

  // The cursor is kept: the next visit asks only for what came after the
  // last message, and nothing shows twice.
  const lastId = rows(world.db, "receiver_id = 2 AND message_type = 'text'").at(-1).id;
  problems.push(...bob.problems);
  await bob.close();
  bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  assert.deepEqual(syncRequests(bob), [`{"type":"sync","message_id":${lastId}}`]);
  await openConversation(bob, '1');
  assert.equal((await texts(bob, '.message.in .text')).length, 2);

  assert.deepEqual(alice.problems, []);
  assert.deepEqual([...problems, ...bob.problems], []);
});

test('the pages reconnect to a restarted server and then send what was written meanwhile', { skip }, async (t) => {
  const world = await startWorld(t);
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  const bob = await world.open(await world.browser.context(), 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  await openConversation(alice, '2');
  await openConversation(bob, '1');

  await world.server.stop();
  await waitForText(alice, '#connection', 'Connection lost');
  await waitForText(bob, '#connection', 'Connection lost');
  await write(alice, 'Written while the server was down');
  await waitForText(alice, '.message.out[data-state="queued"] .state', '…');

  await world.server.start();
  await waitForConnected(alice, 'alice');
  await waitForConnected(bob, 'bob');
  await waitForText(bob, '.message.in .text', 'Written while the server was down');
  await waitForText(alice, '.message.out .state', '✓✓');
  assert.equal(rows(world.db, "message_type = 'text'").length, 1, 'sent once');

  // While the server was down the browser itself reports each failed
  // connection attempt; nothing else may appear.
  const unexpected = (page) => page.problems.filter((p) =>
    !p.startsWith(`console: WebSocket connection to '${world.serverUrl}/' failed`));
  assert.deepEqual(unexpected(alice), []);
  assert.deepEqual(unexpected(bob), []);
});

// A browser whose storage is full (as a disk can be) cannot keep a long
// message: the cursor stays below it, and the next visit brings it again.
const LONG = 3 << 19;
test("a message bob's browser cannot store holds his cursor below it", { skip }, async (t) => {
  // A server that takes messages of 2 MiB (an operator's choice).
  const world = await startWorld(t, undefined, [],
    { MAX_MESSAGE_BYTES: String(4 << 20), MAX_QUEUE_BYTES: String(16 << 20) });
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  const bobsBrowser = await world.browser.context();
  // bob's browser has room for 1 MiB. (Chromium reads a quota when the
  // origin first stores something, so it is set before bob's first visit.)
  const probe = await bobsBrowser.newPage();
  await probe.goto(`${world.files.url}/style.css`);
  const storage = await probe.createCDPSession();
  const origin = world.files.url;
  await storage.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 1 << 20 });
  let bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  await meet(alice, 'user 1', '1', bob, 'bob', '2');
  const problems = [...bob.problems];
  await bob.close();

  await openConversation(alice, '2');
  await write(alice, 'Before the long one');
  // Pasted rather than typed: 1.5 MiB, 2 MiB once encrypted and in base64.
  await alice.$eval('#compose', (box, n) => { box.value = 'x'.repeat(n); }, LONG);
  await alice.keyboard.press('Enter');
  await write(alice, 'After the long one');
  await alice.waitForFunction(() => document.querySelectorAll('.message.out[data-state="sent"]').length === 3);
  const [, long] = rows(world.db, "receiver_id = 2 AND message_type = 'text'");

  bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  await waitForText(bob, '#notices', 'Catching up stopped');
  await openConversation(bob, '1');
  const first = await texts(bob, '.message.in .text');
  assert.equal(first[0], 'Before the long one');
  assert.ok(!first.some((text) => text.startsWith('xxx')), 'the long one is not shown unsaved');
  problems.push(...bob.problems);
  await bob.close();

  // Room again: the next visit asks from just below the long message.
  await storage.send('Storage.overrideQuotaForOrigin', { origin });
  await probe.close();
  bob = await world.open(bobsBrowser, 2);
  await waitForConnected(bob, 'bob');
  assert.equal(syncRequests(bob)[0], `{"type":"sync","message_id":${BigInt(long.id) - 1n}}`);
  await openConversation(bob, '1');
  const shown = await texts(bob, '.message.in .text');
  assert.deepEqual(shown.map((text) => (text.startsWith('xxx') ? text.length : text)),
    ['Before the long one', LONG, 'After the long one']);

  assert.deepEqual(alice.problems, []);
  assert.deepEqual([...problems, ...bob.problems], []);
});

test('a tab replaced by a newer connection of the same account says so and stays away', { skip }, async (t) => {
  const world = await startWorld(t, undefined, [], { MAX_CONNECTIONS_PER_USER: '1' });
  const first = await world.open(await world.browser.context(), 2);
  await waitForConnected(first, 'bob');
  const second = await world.open(await world.browser.context(), 2);
  await waitForConnected(second, 'bob');
  await waitForText(first, '#login-error', 'Replaced by a newer connection of this account');
  await first.waitForFunction(() => document.querySelector('#connection').dataset.state === 'stopped');
  assert.equal(first.sentFrames.filter((f) => f.includes('"type":"auth"')).length, 1, 'it did not come back');
  // The newer one goes on as ever.
  const alice = await world.open(await world.browser.context(), 1);
  await waitForConnected(alice, 'alice');
  await meet(alice, 'alice', '1', second, 'user 2', '2');
  assert.equal(await first.$eval('#connection', (n) => n.dataset.state), 'stopped');
  assert.deepEqual([...alice.problems, ...second.problems], []);
});
