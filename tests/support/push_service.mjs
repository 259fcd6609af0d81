// A push service for the push tests, on 127.0.0.1: it makes Web Push
// subscriptions (its own P-256 key and 16-byte secret each), takes pushes to
// them as a push service would, decrypting each body with http_ece (an
// implementation of RFC 8291 apart from the server's) and verifying its VAPID
// signature, and also serves as a push gateway. Everything it was sent is
// kept for the test to read.
//
//   node push_service.mjs <port file> [<cert> <key> <other cert> <other key>]
//
// The port file gets the plain port; with the certificates also the ports
// of an https listener with each (the same service behind all of them).
//   POST /subscribe/<behaviour>  -> {"endpoint","p256dh","auth"}
//   POST /push/<id>              a push to that subscription, answered by its behaviour
//   POST /gateway/<behaviour>    a gateway notification
//   POST /release/<id>[/<status>] answers the held pushes of a "hold" subscription (201 or the status)
//   POST /close-idle             closes every kept-alive connection that is idle
//   GET  /records                every request taken, in order, each with the
//                                connection it came on ({port, request}: the
//                                client's port and the request's number there)
//
// Behaviours: 201, 404, 410, 429 (the first push: 429 with Retry-After: 2,
// then 201), 500 (the first 500, then 201), slow (the first answered only
// after 3 s, later ones 201), hold (held until released), 301 (a redirect to
// /moved/<id>, which records a request if it is ever followed), cut (a push
// on a connection that has carried one before is cut off unanswered).

import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../browser/package.json'));
const ece = require('http_ece');

const [portFile, cert, key, otherCert, otherKey] = process.argv.slice(2);
const subscriptions = new Map();
const records = [];
const held = new Map();  // id -> [response]
let nextId = 1;
let origin = '';  // of the plain listener

const b64url = (buffer) => Buffer.from(buffer).toString('base64url');

// The origin a request came to, as a push's audience must name it.
const originOf = (req) => `${req.socket.encrypted ? 'https' : 'http'}://127.0.0.1:${req.socket.localPort}`;

function verifyVapid(authorization, audience) {
  const m = /^vapid t=([A-Za-z0-9_.-]+), k=([A-Za-z0-9_-]+)$/.exec(authorization || '');
  if (!m) return { ok: false, error: 'no vapid authorization' };
  const [, token, key] = m;
  const parts = token.split('.');
  if (parts.length !== 3) return { ok: false, error: 'not a JWT' };
  const header = JSON.parse(Buffer.from(parts[0], 'base64url'));
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url'));
  const point = Buffer.from(key, 'base64url');
  if (point.length !== 65 || point[0] !== 4) return { ok: false, error: 'k is not a P-256 point' };
  const publicKey = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64url(point.subarray(1, 33)), y: b64url(point.subarray(33)) },
    format: 'jwk',
  });
  const signed = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), { key: publicKey, dsaEncoding: 'ieee-p1363' },
                               Buffer.from(parts[2], 'base64url'));
  const now = Math.floor(Date.now() / 1000);
  const errors = [];
  if (header.alg !== 'ES256') errors.push(`alg ${header.alg}`);
  if (!signed) errors.push('signature does not verify');
  if (claims.aud !== audience) errors.push(`aud ${claims.aud}`);
  if (!(claims.exp > now && claims.exp <= now + 24 * 3600)) errors.push(`exp ${claims.exp}`);
  if (typeof claims.sub !== 'string' || !claims.sub) errors.push('no sub');
  return { ok: errors.length === 0, error: errors.join('; '), sub: claims.sub };
}

function answer(res, status, headers = {}) {
  res.writeHead(status, { 'Content-Length': 0, ...headers });
  res.end();
}

function takePush(id, req, body, res) {
  const s = subscriptions.get(id);
  if (!s) return answer(res, 404);
  s.pushes += 1;
  const record = { path: req.url, subscription: id, behaviour: s.behaviour, headers: req.headers, connection: connectionOf(req) };
  try {
    record.decrypted = ece.decrypt(body, { version: 'aes128gcm', privateKey: s.key, authSecret: s.auth }).toString();
  } catch (e) {
    record.decrypt_error = String(e);
  }
  record.vapid = verifyVapid(req.headers.authorization, originOf(req));
  records.push(record);
  const first = s.pushes === 1;
  switch (s.behaviour) {
    case '404': return answer(res, 404);
    case '410': return answer(res, 410);
    case '429': return first ? answer(res, 429, { 'Retry-After': '2' }) : answer(res, 201);
    case '500': return answer(res, first ? 500 : 201);
    case 'slow': return first ? setTimeout(() => answer(res, 201), 3000).unref() : answer(res, 201);
    case 'hold': held.set(id, [...(held.get(id) || []), res]); return;
    case '301': return answer(res, 301, { Location: `${origin}/moved/${id}` });
    case 'cut': return record.connection.request > 1 ? req.socket.destroy() : answer(res, 201);
    default: return answer(res, 201);
  }
}

function connectionOf(req) {
  return { port: req.socket.remotePort, request: req.socket.requestsTaken };
}

function handle(req, res) {
  req.socket.requestsTaken = (req.socket.requestsTaken || 0) + 1;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const [, kind, arg] = req.url.split('/');
    if (req.method === 'GET' && kind === 'records') {
      const text = JSON.stringify(records);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      return res.end(text);
    }
    if (req.method !== 'POST') return answer(res, 405);
    if (kind === 'subscribe') {
      const key = crypto.createECDH('prime256v1');
      key.generateKeys();
      const id = String(nextId++);
      const auth = crypto.randomBytes(16);
      subscriptions.set(id, { behaviour: arg, key, auth: b64url(auth), pushes: 0 });
      const text = JSON.stringify({ endpoint: `${origin}/push/${id}`, p256dh: b64url(key.getPublicKey()), auth: b64url(auth) });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      return res.end(text);
    }
    if (kind === 'push') return takePush(arg, req, body, res);
    if (kind === 'release') {
      const status = Number(req.url.split('/')[3]) || 201;
      for (const r of held.get(arg) || []) answer(r, status);
      held.delete(arg);
      return answer(res, 200);
    }
    if (kind === 'close-idle') {
      for (const server of servers) server.closeIdleConnections();
      return answer(res, 200, { Connection: 'close' });
    }
    if (kind === 'gateway') {
      records.push({ path: req.url, headers: req.headers, body: body.toString(), connection: connectionOf(req) });
      return answer(res, Number(arg) || 201);
    }
    records.push({ path: req.url, headers: req.headers });  // e.g. a redirect followed
    return answer(res, 404);
  });
}

const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const servers = [http.createServer(handle)];
if (cert) {
  for (const [c, k] of [[cert, key], [otherCert, otherKey]])
    servers.push(https.createServer({ cert: fs.readFileSync(c), key: fs.readFileSync(k) }, handle));
}
const ports = await Promise.all(servers.map(listening));
origin = `http://127.0.0.1:${ports[0]}`;
fs.writeFileSync(`${portFile}.tmp`, ports.join(' '));
fs.renameSync(`${portFile}.tmp`, portFile);
process.on('SIGTERM', () => process.exit(0));
