// The browser client's service worker, for push only. A push from the server
// says no more than that messages wait for this device, and how many
// ({"type":"new_messages","count":N}): it shows "New message", never who
// wrote or what. A click brings the app forward (or opens it), which then
// fetches the messages with "sync" as it always does.

const TITLE = 'New message';

// How many messages wait, if the push says so; 0 when it does not.
function waiting(event) {
  try {
    const body = event.data ? event.data.json() : null;
    if (body && body.type === 'new_messages' && Number.isSafeInteger(body.count) && body.count > 0) {
      return body.count;
    }
  } catch {
    // Not JSON: still a push, so still a notification.
  }
  return 0;
}

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('push', (event) => {
  const count = waiting(event);
  const body = count === 1 ? '1 message is waiting.' : count > 1 ? `${count} messages are waiting.` : '';
  // One notification at a time: a newer push replaces the older one.
  event.waitUntil(self.registration.showNotification(TITLE, { body, tag: 'new-messages', renotify: true }));
});

// An open page of the app is told first (focusing may be refused), and
// catches up at once; without one, the app opens and catches up as it connects.
async function openApp() {
  const app = new URL('./', self.registration.scope).href;
  const windows = (await self.clients.matchAll({ type: 'window', includeUncontrolled: true }))
    .filter((w) => w.url.startsWith(app));
  const page = windows.find((w) => w.focused) || windows[0];
  if (!page) return self.clients.openWindow(app);
  page.postMessage({ type: 'new_messages' });
  return page.focus();
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(openApp());
});
