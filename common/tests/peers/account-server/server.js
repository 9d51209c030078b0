'use strict';
// Stand-in for the account HTTP API that the desktop program and sessionferry's setup talk to.
//
//   node server.js --scenario FILE [--tls-cert PEM --tls-key PEM]
//
// Listens on 127.0.0.1 (plain http, and https when a certificate is given) on free ports and
// prints one line {"http": port, "https": port|null} once both are listening.
//
// The scenario file (JSON) holds:
//   topics         the topic list served to a signed-in, TOTP-verified session
//   invites        invite codes that can be accepted
//   users          accounts that exist before the run: [{email, password, mfa_secret}]
//   token_field    "token" (default) or "token_hex": the member that carries a minted token
//   token_prefix   what a token's name starts with before the table name ("sf-" by default)
//   signup_reply   members added to a successful sign-up's reply (e.g. code, mfa_required)
//   verify_code    the e-mail verification code that /auth/email/verify accepts
//   responses      {"METHOD /path": [reply, ...]}: canned replies served, one per call, before
//                  the built-in behaviour; reply = {status, body, set_cookie, repeat}
//   hang           ["METHOD /path", ...]: calls that are read and never answered
// Control calls (not part of the account API): GET /_peer/log, GET /_peer/state,
// POST /_peer/responses (body merged into `responses`).

const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const otplib = require('otplib');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const scenario = JSON.parse(fs.readFileSync(arg('--scenario'), 'utf8'));
const responses = scenario.responses || {};
const hang = new Set(scenario.hang || []);
const invites = new Set(scenario.invites || []);
const tokenField = scenario.token_field || 'token';
const tokenPrefix = scenario.token_prefix === undefined ? 'sf-' : scenario.token_prefix;

const users = new Map(); // email -> {password, secret, pendingSecret, signups}
for (const u of scenario.users || []) {
  users.set(u.email, { password: u.password, secret: u.mfa_secret || null, pendingSecret: null });
}
const csrfTokens = new Set();
const sessions = new Map(); // sid -> {email, mfaOk}
const log = [];
const minted = [];

const TOTP = { algorithm: 'sha512', digits: 6, period: 30 };

function codeMatches(secret, code) {
  if (typeof code !== 'string' || !/^[0-9]{6}$/.test(code) || !secret) return false;
  try {
    return otplib.verifySync({ ...TOTP, secret, token: code }).valid === true;
  } catch (e) {
    return false;
  }
}

function cookies(req) {
  const out = {};
  const raw = req.headers.cookie;
  if (!raw) return out;
  for (const part of raw.split(';')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}

function send(res, status, body, extraHeaders) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const headers = Object.assign({ 'content-type': 'application/json' }, extraHeaders || {});
  res.writeHead(status, headers);
  res.end(text);
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return undefined;
  }
}

function csrfOk(req, body) {
  const c = cookies(req).csrf_token;
  return body && typeof body.csrf_token === 'string' && c === body.csrf_token && csrfTokens.has(c);
}

function emailBodyOk(body) {
  return body && typeof body.email === 'string' && typeof body.password === 'string' &&
    Object.prototype.hasOwnProperty.call(body, 'turnstile_token') && body.turnstile_token === null;
}

function session(req) {
  const sid = cookies(req).qm_session;
  return sid ? sessions.get(sid) : undefined;
}

// A fresh session for `email`, as the header that sets its cookie.
function newSession(email) {
  const sid = crypto.randomBytes(18).toString('base64url');
  sessions.set(sid, { email, mfaOk: false });
  return { 'set-cookie': `qm_session=${sid}; Path=/; HttpOnly; SameSite=Lax` };
}

const routes = {
  'GET /auth/csrf': (req, res) => {
    const t = crypto.randomBytes(16).toString('hex');
    csrfTokens.add(t);
    send(res, 200, { csrf_token: t }, { 'set-cookie': `csrf_token=${t}; Path=/; SameSite=Strict` });
  },
  'POST /auth/email/signup': (req, res, body) => {
    if (!emailBodyOk(body)) return send(res, 400, { success: false, error: 'Bad request' });
    if (!csrfOk(req, body)) return send(res, 403, { success: false, error: 'CSRF check failed' });
    if (users.has(body.email)) {
      return send(res, 409, { success: false, code: 'EMAIL_EXISTS', error: 'Email already registered' });
    }
    users.set(body.email, { password: body.password, secret: null, pendingSecret: null });
    // A new account is signed in at once, as the real server does.
    send(res, 200, Object.assign({ success: true }, scenario.signup_reply || {}), newSession(body.email));
  },
  'POST /auth/email/verify': (req, res, body) => {
    if (!csrfOk(req, body)) return send(res, 403, { success: false, error: 'CSRF check failed' });
    if (!body || !users.has(body.email) || body.code !== scenario.verify_code) {
      return send(res, 400, { success: false, error: 'Invalid verification code' });
    }
    send(res, 200, { success: true }, newSession(body.email));
  },
  'POST /auth/email/resend': (req, res, body) => {
    if (!csrfOk(req, body)) return send(res, 403, { success: false, error: 'CSRF check failed' });
    if (!body || typeof body.email !== 'string') return send(res, 400, { success: false, error: 'Bad request' });
    send(res, 200, { success: true });
  },
  'POST /auth/email/login': (req, res, body) => {
    if (!emailBodyOk(body)) return send(res, 400, { success: false, error: 'Bad request' });
    if (!csrfOk(req, body)) return send(res, 403, { success: false, error: 'CSRF check failed' });
    const u = users.get(body.email);
    if (!u || u.password !== body.password) {
      return send(res, 401, { success: false, error: 'Invalid credentials' },
        { 'set-cookie': 'qm_session=; Path=/; Max-Age=0' });
    }
    send(res, 200, { success: true }, newSession(body.email));
  },
  'POST /auth/api/mfa/enroll/totp': (req, res) => {
    const s = session(req);
    if (!s) return send(res, 401, { error: 'Not signed in' });
    const u = users.get(s.email);
    if (u.secret) return send(res, 409, { error: 'MFA already enrolled' });
    u.pendingSecret = otplib.generateSecret({ length: 20 });
    send(res, 200, { secret: u.pendingSecret, method_type: 'totp' });
  },
  'POST /auth/api/mfa/verify-enrollment': (req, res, body) => {
    const s = session(req);
    if (!s) return send(res, 401, { error: 'Not signed in' });
    const u = users.get(s.email);
    if (!body || body.method_type !== 'totp' || body.secret !== u.pendingSecret) {
      return send(res, 400, { error: 'Unknown enrollment' });
    }
    if (!codeMatches(u.pendingSecret, body.code)) return send(res, 400, { error: 'Invalid code' });
    u.secret = u.pendingSecret;
    u.pendingSecret = null;
    s.mfaOk = true;
    send(res, 200, { success: true });
  },
  'POST /auth/api/mfa/verify/totp': (req, res, body) => {
    const s = session(req);
    if (!s) return send(res, 401, { error: 'Not signed in' });
    const u = users.get(s.email);
    if (!body || !codeMatches(u.secret, body.code)) return send(res, 400, { error: 'Invalid code' });
    s.mfaOk = true;
    send(res, 200, { success: true });
  },
  'GET /auth/api/topics': (req, res) => {
    const s = session(req);
    if (!s || !s.mfaOk) return send(res, 401, { error: 'MFA required' });
    send(res, 200, scenario.topics || []);
  },
  'POST /auth/api/web-tokens': (req, res, body) => {
    const s = session(req);
    if (!s || !s.mfaOk) return send(res, 401, { error: 'MFA required' });
    // Any purpose; a topic's token is named after its table, one without a topic (id 0) freely.
    const topic = (scenario.topics || []).find((t) => body && t.topic_id === body.topic_id);
    const named = topic ? body.name === `${tokenPrefix}${topic.table_name}`
      : body && body.topic_id === 0 && typeof body.name === 'string' && body.name.length > 0;
    if (!named || typeof body.purpose !== 'string' || !body.purpose || !Number.isInteger(body.hours) ||
        body.hours <= 0) {
      return send(res, 400, { error: 'Bad token request' });
    }
    const table = topic ? topic.table_name : null;
    const token = `qmt_${table || body.purpose}_${crypto.randomBytes(12).toString('hex')}`;
    minted.push({ table_name: table, token, purpose: body.purpose, hours: body.hours });
    send(res, 200, { [tokenField]: token, expires_in_hours: body.hours });
  },
};

function acceptInvite(req, res, code) {
  const s = session(req);
  if (!s || !s.mfaOk) return send(res, 401, { error: 'MFA required' });
  if (!invites.has(code)) return send(res, 404, { error: `Invite ${code} not found` });
  send(res, 200, { success: true });
}

function serveCanned(res, key) {
  const queue = responses[key];
  if (!queue || queue.length === 0) return false;
  const r = queue[0].repeat ? queue[0] : queue.shift();
  const headers = {};
  if (r.set_cookie) headers['set-cookie'] = r.set_cookie;
  send(res, r.status || 200, r.body === undefined ? '' : r.body, headers);
  return true;
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const body = text.length ? parseJson(text) : undefined;
    const key = `${req.method} ${req.url}`;
    if (req.url.startsWith('/_peer/')) return control(req, res, key, body);
    log.push({ method: req.method, path: req.url, headers: req.headers, body: text });
    if (hang.has(key)) return; // never answered: the client's time-out has to end it
    if (serveCanned(res, key)) return;
    const route = routes[key];
    if (route) return route(req, res, body);
    const invite = req.method === 'POST' && /^\/auth\/api\/invite\/([^/]*)\/accept$/.exec(req.url);
    if (invite) return acceptInvite(req, res, decodeURIComponent(invite[1]));
    send(res, 404, { error: `No route ${key}` });
  });
}

function control(req, res, key, body) {
  if (key === 'GET /_peer/log') return send(res, 200, log);
  if (key === 'GET /_peer/state') {
    const accounts = [...users.entries()].map(([email, u]) => ({ email, enrolled: !!u.secret, secret: u.secret }));
    return send(res, 200, { accounts, minted });
  }
  if (key === 'POST /_peer/responses' && body) {
    for (const [k, v] of Object.entries(body)) responses[k] = (responses[k] || []).concat(v);
    return send(res, 200, { ok: true });
  }
  send(res, 404, { error: 'unknown control call' });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function main() {
  const ports = { http: await listen(http.createServer(handle)), https: null };
  const cert = arg('--tls-cert');
  if (cert) {
    const tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(arg('--tls-key')) };
    ports.https = await listen(https.createServer(tls, handle));
  }
  process.stdout.write(JSON.stringify(ports) + '\n');
}

main().catch((e) => {
  process.stderr.write(`account-server: ${e.stack || e}\n`);
  process.exit(1);
});
