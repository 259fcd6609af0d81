// What the browser tests run against: a fresh database on the throwaway
// MariaDB that scripts/test.sh starts, the real server binary, web/ served by
// Debian's python3, and Debian's Chromium driven by puppeteer-core. Every
// process is started here and stopped here by its PID.

import { spawn, spawnSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const SOURCE_DIR = process.env.WRENSPEAK_SOURCE_DIR ||
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const WEB_DIR = path.join(SOURCE_DIR, 'web');
const SERVER_BINARY = process.env.WRENSPEAK_SERVER_BINARY ||
  path.join(SOURCE_DIR, 'build/test/wrenspeak-server');
const ADMIN_URL = process.env.WRENSPEAK_TEST_DB_ADMIN_URL || '';
export const ARTIFACTS = process.env.WRENSPEAK_BROWSER_ARTIFACTS ||
  path.join(SOURCE_DIR, 'build/test/browser');

export const haveDatabase = ADMIN_URL !== '';

// Children still running; killed outright if the test process dies early.
const running = new Map();
process.on('exit', () => {
  for (const pid of running.keys()) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

function track(child, name) {
  running.set(child.pid, name);
  child.on('exit', () => running.delete(child.pid));
  return child;
}

// Stops a child by PID: SIGTERM, then SIGKILL if it has not exited in time.
export async function stopProcess(child, grace = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  const outcome = await Promise.race([exited.then(() => 'exited'), sleep(grace).then(() => 'late')]);
  if (outcome === 'late') {
    process.kill(child.pid, 'SIGKILL');
    await exited;
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} exited with status ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`${what} did not listen on port ${port} within ${timeout} ms`);
}

// ------------------------------------------------------------ database

function adminOptions() {
  const url = new URL(ADMIN_URL);
  return {
    host: url.hostname, port: url.port || '3306',
    user: decodeURIComponent(url.username), password: decodeURIComponent(url.password),
  };
}

function mariadbCommand(database) {
  const o = adminOptions();
  const args = ['--no-defaults', '--protocol=tcp', '-h', o.host, '-P', o.port, '-u', o.user,
    '--batch', '--skip-column-names', '--raw'];
  if (database) args.push(database);
  return { args, env: { ...process.env, MYSQL_PWD: o.password } };
}

// Runs SQL with the mariadb client; returns the rows, tab-separated fields.
export function sql(database, statements) {
  const { args, env } = mariadbCommand(database);
  // Rows may hold bodies of several MiB.
  const run = spawnSync('mariadb', args, { input: statements, encoding: 'utf8', env, maxBuffer: 256 << 20 });
  if (run.status !== 0) throw new Error(`mariadb failed: ${run.error?.message || run.stderr}`);
  return run.stdout.split('\n').filter((line) => line !== '').map((line) => line.split('\t'));
}

// Holds LOCK TABLES <table> WRITE in a session of its own until release():
// meanwhile every statement of the server on that table waits, so a test
// can act while a request is known to be in the server's hands.
export async function lockTable(database, table) {
  const { args, env } = mariadbCommand(database);
  const child = track(spawn('mariadb', [...args, '--unbuffered'], { env, stdio: ['pipe', 'pipe', 'pipe'] }),
    'mariadb (lock)');
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let out = '';
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { err += chunk; });
  child.stdout.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('held')) resolve();
    });
    exited.then((code) => reject(new Error(`mariadb exited (${code}) before the lock was held: ${err}`)));
    child.stdin.write(`LOCK TABLES ${table} WRITE; SELECT 'held';\n`);
  });
  let released = null;
  return {
    release() {
      released = released || (async () => {
        child.stdin.end('UNLOCK TABLES;\n');
        const grace = sleep(5000).then(() => 'late');
        if (await Promise.race([exited, grace]) === 'late') await stopProcess(child);
      })();
      return released;
    },
  };
}

// Waits until check() returns something truthy, asking again every 50 ms;
// for states of the database, which tell no one when they change.
export async function waitUntil(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms`);
    await sleep(50);
  }
}

// `without` names migrations to leave out, for a database that an operator
// has not migrated.
export function createDatabase(users, without = []) {
  const name = `t_browser_${process.pid}_${randomBytes(3).toString('hex')}`;
  sql(null, `CREATE DATABASE ${name} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`);
  sql(name, fs.readFileSync(path.join(SOURCE_DIR, 'db/schema.sql'), 'utf8'));
  // The migrations, in order, as the test command and scripts/run.sh apply them.
  const migrations = path.join(SOURCE_DIR, 'db/migrations');
  if (fs.existsSync(migrations)) {
    const files = fs.readdirSync(migrations).filter((f) => f.endsWith('.sql') && !without.includes(f));
    for (const file of files.sort()) {
      sql(name, fs.readFileSync(path.join(migrations, file), 'utf8'));
    }
  }
  const values = users.map(([id, username]) => `(${id}, '${username}')`).join(', ');
  sql(name, `INSERT INTO users (id, username) VALUES ${values};`);
  const o = adminOptions();
  const url = `mysql://${encodeURIComponent(o.user)}:${encodeURIComponent(o.password)}@` +
    `${o.host}:${o.port}/${name}`;
  return { name, url, drop: () => sql(null, `DROP DATABASE IF EXISTS ${name};`) };
}

// ------------------------------------------------------------ tokens

const b64url = (buffer) => Buffer.from(buffer).toString('base64url');

export function signToken(secret, userId, lifetime = 3600) {
  const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const payload = b64url(JSON.stringify({ sub: userId, exp: Math.floor(Date.now() / 1000) + lifetime }));
  const signature = createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
  return `${header}.${payload}.${signature}`;
}

// ------------------------------------------------------------ server

export class Server {
  // `settings`: more of the server's environment, such as PRESENCE_SCOPE.
  constructor(databaseUrl, secret, settings = {}) {
    this.env = {
      PATH: '/usr/sbin:/usr/bin:/sbin:/bin', WS_HOST: '127.0.0.1', DATABASE_URL: databaseUrl,
      JWT_SECRET: secret, WRENSPEAK_LOG: 'info', WRENSPEAK_LOG_STYLE: 'never', ...settings,
    };
    // The test command's run id lets it find servers a test left behind.
    if (process.env.WRENSPEAK_TEST_RUN_ID) this.env.WRENSPEAK_TEST_RUN_ID = process.env.WRENSPEAK_TEST_RUN_ID;
    this.log = '';
    // An empty working directory: no .env file above it is picked up.
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wrenspeak-browser-server-'));
  }

  get url() { return `ws://127.0.0.1:${this.port}`; }

  // Starts the binary on a free port, or again on the same one after stop().
  async start() {
    this.port = this.port || await freePort();
    this.child = track(spawn(SERVER_BINARY, [], {
      cwd: this.dir, env: { ...this.env, WS_PORT: String(this.port) }, stdio: ['ignore', 'ignore', 'pipe'],
    }), 'wrenspeak-server');
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.log += chunk; });
    await waitForPort(this.port, this.child, 'wrenspeak-server');
  }

  async stop() {
    await stopProcess(this.child);
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ------------------------------------------------------------ static files

export class StaticFiles {
  // Debian's python3, as scripts/run.sh uses it.
  async start() {
    this.port = await freePort();
    this.child = track(spawn('/usr/bin/python3', ['-m', 'http.server', String(this.port),
      '--bind', '127.0.0.1', '--directory', WEB_DIR], { stdio: ['ignore', 'ignore', 'pipe'] }),
    'http.server');
    this.log = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.log += chunk; });
    await waitForPort(this.port, this.child, 'python3 -m http.server');
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  async stop() { await stopProcess(this.child); }
}

// ------------------------------------------------------------ browser

export const CHROMIUM_FLAGS = ['--headless=new', '--no-sandbox', '--disable-gpu',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-first-run'];

export class Browser {
  async start() {
    let puppeteer;
    try {
      puppeteer = (await import('puppeteer-core')).default;
    } catch (e) {
      throw new Error(`puppeteer-core is missing: run "npm ci" in tests/browser ` +
        `(scripts/test.sh does): ${e.message}`);
    }
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'wrenspeak-chromium-'));
    this.browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium', headless: false, userDataDir: this.profile,
      args: CHROMIUM_FLAGS, protocolTimeout: 30000,
    });
    const child = this.browser.process();
    this.pid = child.pid;
    track(child, 'chromium');
    this.child = child;
  }

  // A separate profile in memory: its own IndexedDB, like another person's browser.
  async context() { return this.browser.createBrowserContext(); }

  async stop() {
    if (this.browser) {
      await Promise.race([this.browser.close().catch(() => {}), sleep(5000)]);
      await stopProcess(this.child, 1000);
    }
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// A page of the client with every console error and page error recorded;
// `before(page)` runs before the page is loaded.
export async function openClient(context, webUrl, serverUrl, token, viewport, before) {
  const page = await context.newPage();
  await page.setViewport(viewport || { width: 1000, height: 720 });
  page.problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) =>
    page.problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  // The WebSocket frames the page sends and receives, as the test can see
  // them on the wire.
  page.sentFrames = [];
  page.receivedFrames = [];
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameSent', ({ response }) => page.sentFrames.push(response.payloadData));
  cdp.on('Network.webSocketFrameReceived', ({ response }) => page.receivedFrames.push(response.payloadData));
  if (before) await before(page);
  const fragment = new URLSearchParams({ server: serverUrl, token });
  await page.goto(`${webUrl}/#${fragment}`);
  return page;
}

export async function waitForText(page, selector, expected, timeout = 10000) {
  try {
    await page.waitForFunction((s, e) => {
      const node = document.querySelector(s);
      return node && !node.hidden && node.textContent.includes(e);
    }, { timeout }, selector, expected);
  } catch (e) {
    const actual = await page.$eval(selector, (node) => node.textContent).catch(() => '(no such element)');
    throw new Error(`"${selector}" never showed "${expected}"; it shows "${actual}" (${e.message})`);
  }
}

export async function waitForConnected(page, name) {
  await waitForText(page, '#connection', `Connected as ${name}`);
  await page.waitForFunction(() => document.querySelector('#connection').dataset.state === 'online');
}

export function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// The migrations that give the server devices. A page on a server without
// them keeps the key exchange it had before devices; the tests of that
// exchange (and of everything built on it) run there, and the tests of
// devices ask for them with { devices: true }.
export const DEVICE_MIGRATIONS = ['005_devices.sql', '006_message_copies.sql', '007_device_keys.sql'];

// Everything one test needs, stopped again when the test ends (also when it
// fails half-way through starting). `settings` go to the server's environment.
export async function startWorld(t, users = [[1, 'alice'], [2, 'bob'], [3, 'carol']], without = [],
  settings = {}, { devices = false } = {}) {
  const secret = randomBytes(24).toString('hex');
  const world = { secret, token: (id, lifetime) => signToken(secret, id, lifetime) };
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) {
      try { await cleanup(); } catch (e) { console.error(`clean-up: ${e.message}`); }
    }
  });
  world.db = createDatabase(users, devices ? without : [...without, ...DEVICE_MIGRATIONS]);
  cleanups.push(() => world.db.drop());
  world.server = new Server(world.db.url, secret, settings);
  cleanups.push(() => world.server.dispose());
  await world.server.start();
  world.files = new StaticFiles();
  cleanups.push(() => world.files.stop());
  await world.files.start();
  world.browser = new Browser();
  cleanups.push(() => world.browser.stop());
  await world.browser.start();
  world.serverUrl = world.server.url;
  // A lock the test forgot, or could not, release goes before the database.
  world.lockTable = async (table) => {
    const lock = await lockTable(world.db.name, table);
    cleanups.push(() => lock.release());
    return lock;
  };
  world.open = (context, id, viewport, before) =>
    openClient(context, world.files.url, world.serverUrl, world.token(id), viewport, before);
  return world;
}
