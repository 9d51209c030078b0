// A scripted stand-in for the account server over TLS: OPAQUE login (the server side of
// @serenity-kit/opaque, with registration records made here for the identity key-stretching
// function), signed requests checked and logged, signed or scripted replies.
//   node server.mjs --tls DIR --token T [--script S] [--resumption] [--secrets FILE] [--mfa-code C]
//                   [--expires-at JSON]
// Scripts that misbehave on the wire: "stall" (signed requests get no reply), "trickle" (one byte of
// the reply every 200 ms), "huge" (a 64 MiB reply), "redirect" (302 elsewhere), "no-echo" (signed
// without the sequence echo), "login-stall" and "login-deep" (the login start never answers, or
// answers 10 MB of "[").
// With --secrets it serves the secrets, ducklakes and buckets of FILE (see fixtures/secrets.json).
// The web account API (CSRF, sign-up, e-mail login with a session cookie, TOTP enrolment and
// check, backup codes, the bootstrap token) knows user@example.com / glimmerz9071234; TOTP codes
// are SHA-512 (otplib), and --mfa-code C is accepted as well.
// prints PORT=n, writes DIR/ca.pem, logs one line per request on standard output.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { server as opaqueServer, ready } from "@serenity-kit/opaque";
import { ristretto255, ristretto255_hasher } from "@noble/curves/ed25519";
import { expand_message_xmd } from "@noble/curves/abstract/hash-to-curve";
import { sha512 } from "@noble/hashes/sha512";
import { generateSecret, verify as verifyTotp } from "otplib";

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const tlsDir = option("--tls");
const token = option("--token");
let script = option("--script") ?? "";
const resumption = args.includes("--resumption");
const secretsFile = option("--secrets");
const mfaCode = option("--mfa-code");
const expiresAtJson = option("--expires-at");
const readFixture = () =>
  secretsFile ? JSON.parse(fs.readFileSync(secretsFile, "utf8")) : { secrets: [], ducklakes: [], buckets: [] };
const fixture = readFixture();
const stored = new Map(fixture.secrets.map((s) => [s.name, s]));
const catalogVersions = fixture.catalog_versions ?? {};
if (!tlsDir || !token) {
  console.error("usage: node server.mjs --tls DIR --token T [--script S] [--resumption]");
  process.exit(2);
}

// The labels the client derives its session keys with (extensions/quillmarsh/opaque-client/session_labels.h).
const labelsHeader = fs.readFileSync(
  new URL("../../../opaque-client/session_labels.h", import.meta.url), "utf8");
const label = (name) => labelsHeader.match(new RegExp(`#define ${name} "([^"]+)"`))[1];
const SALT = label("QM_LABEL_SESSION_SALT");
const REQUEST_INTEGRITY = label("QM_LABEL_REQUEST_INTEGRITY");
const RESPONSE_INTEGRITY = label("QM_LABEL_RESPONSE_INTEGRITY");
const RESPONSE_ENCRYPTION = label("QM_LABEL_RESPONSE_ENCRYPTION");
const RESUMPTION = label("QM_LABEL_SESSION_RESUMPTION");
const TERMINATOR = label("QM_LABEL_SCOPE_TERMINATOR");

// --- TLS: a CA of our own and a certificate for the loopback names ---
function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const f = (n) => path.join(dir, n);
  const run = (...a) => execFileSync("openssl", a, { stdio: "ignore" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
      "-subj", "/CN=peer test CA", "-keyout", f("ca.key"), "-out", f("ca.pem"));
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
      "-keyout", f("server.key"), "-out", f("server.csr"));
  fs.writeFileSync(f("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial",
      "-days", "2", "-extfile", f("ext.cnf"), "-out", f("server.pem"));
  return { key: fs.readFileSync(f("server.key")), cert: fs.readFileSync(f("server.pem")) };
}

// --- encodings ---
const std64 = (b) => Buffer.from(b).toString("base64");
const url64 = (b) => Buffer.from(b).toString("base64url");
const fromStd = (s) => Buffer.from(s, "base64");
const fromUrl = (s) => Buffer.from(s, "base64url");
const sha256hex = (b) => crypto.createHash("sha256").update(b).digest("hex");
const hmac = (alg, key, data) => crypto.createHmac(alg, key).update(data).digest();
const u16 = (n) => Buffer.from([n >> 8, n & 255]);

// --- OPAQUE registration with the identity key-stretching function ---
const ORDER = ristretto255.Point.Fn ? ristretto255.Point.Fn.ORDER : 2n ** 252n + 27742317777372353535851937790883648493n;
const CONTEXT = Buffer.concat([Buffer.from("OPRFV1-"), Buffer.from([0]), Buffer.from("-ristretto255-SHA512")]);
const leToBig = (b) => Buffer.from(b).reverse().reduce((acc, x) => (acc << 8n) | BigInt(x), 0n);
const bigToLe = (n) => {
  const out = Buffer.alloc(32);
  for (let i = 0; i < 32; i++, n >>= 8n) out[i] = Number(n & 255n);
  return out;
};
const mod = (a) => ((a % ORDER) + ORDER) % ORDER;
const invert = (a) => {
  let [t, newT, r, newR] = [0n, 1n, ORDER, mod(a)];
  while (newR !== 0n) {
    const q = r / newR;
    [t, newT] = [newT, t - q * newT];
    [r, newR] = [newR, r - q * newR];
  }
  return mod(t);
};
const hkdfExpand = (prk, info, length) => {
  let block = Buffer.alloc(0);
  const out = [];
  for (let i = 1; Buffer.concat(out).length < length; i++) {
    block = hmac("sha512", prk, Buffer.concat([block, info, Buffer.from([i])]));
    out.push(block);
  }
  return Buffer.concat(out).subarray(0, length);
};
function deriveKeyPair(seed, info) {
  const input = Buffer.concat([seed, u16(info.length), Buffer.from(info)]);
  for (let counter = 0; counter < 256; counter++) {
    const uniform = expand_message_xmd(Buffer.concat([input, Buffer.from([counter])]),
                                       Buffer.concat([Buffer.from("DeriveKeyPair"), CONTEXT]), 64, sha512);
    const sk = mod(leToBig(uniform));
    if (sk !== 0n) return { sk, pk: Buffer.from(ristretto255.Point.BASE.multiply(sk).toBytes()) };
  }
  throw new Error("DeriveKeyPair failed");
}
function register(serverSetup, userIdentifier, password) {
  const blind = mod(leToBig(crypto.randomBytes(64))) || 1n;
  const element = ristretto255_hasher.hashToCurve(password, { DST: Buffer.concat([Buffer.from("HashToGroup-"), CONTEXT]) });
  const request = element.multiply(blind).toBytes();
  const { registrationResponse } = opaqueServer.createRegistrationResponse({
    serverSetup, userIdentifier, registrationRequest: url64(request) });
  const response = fromUrl(registrationResponse);
  const evaluated = ristretto255.Point.fromHex(response.subarray(0, 32));
  const serverPublicKey = response.subarray(32, 64);
  const unblinded = Buffer.from(evaluated.multiply(invert(blind)).toBytes());
  const oprfOutput = crypto.createHash("sha512")
    .update(Buffer.concat([u16(password.length), password, u16(32), unblinded, Buffer.from("Finalize")])).digest();
  const randomized = hmac("sha512", Buffer.alloc(64), Buffer.concat([oprfOutput, oprfOutput]));
  const nonce = crypto.randomBytes(32);
  const maskingKey = hkdfExpand(randomized, Buffer.from("MaskingKey"), 64);
  const authKey = hkdfExpand(randomized, Buffer.concat([nonce, Buffer.from("AuthKey")]), 64);
  const seed = hkdfExpand(randomized, Buffer.concat([nonce, Buffer.from("PrivateKey")]), 32);
  const { pk } = deriveKeyPair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
  const cleartext = Buffer.concat([serverPublicKey, u16(32), serverPublicKey, u16(32), pk]);
  const tag = hmac("sha512", authKey, Buffer.concat([nonce, cleartext]));
  return url64(Buffer.concat([pk, maskingKey, nonce, tag]));
}

// --- session keys and signatures, as the client derives them ---
const sessionKeyOf = (sessionKey, info) => Buffer.from(crypto.hkdfSync("sha256", sessionKey, SALT, info, 32));
const compactDate = (d) => d.toISOString().replace(/[-:]/g, "").replace(/\.\d+Z$/, "Z");

function verifyRequest(req, body, session) {
  const h = (n) => req.headers[n] ?? "";
  const [pathPart, query = ""] = req.url.split(/\?(.*)/s);
  const block = ["x-quillmarsh-cipher-version", "x-quillmarsh-ciphers", "x-quillmarsh-credential",
                 "x-quillmarsh-date", "x-quillmarsh-sequence"].map((n) => `${n}:${h(n)}\n`).join("");
  const signedList = "x-quillmarsh-cipher-version;x-quillmarsh-ciphers;x-quillmarsh-credential;x-quillmarsh-date;x-quillmarsh-sequence";
  const canonical = [req.method, pathPart, query, block, signedList, sha256hex(body)].join("\n");
  const dateStamp = h("x-quillmarsh-date").slice(0, 8);
  let key = sessionKeyOf(session.sessionKey, REQUEST_INTEGRITY);
  for (const part of [dateStamp, session.region, "secrets", TERMINATOR]) key = hmac("sha256", key, part);
  const expected = std64(hmac("sha256", key, canonical));
  return expected === h("x-quillmarsh-signature");
}

// Scripts that spoil signatures or dates apply to API replies only, never to the login's.
function signReply(res, status, body, session, extra = {}, scripted = true) {
  const headers = { "x-quillmarsh-date": compactDate(new Date()), ...extra };
  if (scripted && script === "odd-date") headers["x-quillmarsh-date"] = new Date().toUTCString();
  const names = Object.keys(headers).map((n) => n.toLowerCase()).sort();
  const toSign = `${status}\n${names.map((n) => `${n}:${headers[n]}\n`).join("")}\n${names.join(";")}\n${sha256hex(body)}`;
  let signature = std64(hmac("sha256", sessionKeyOf(session.sessionKey, RESPONSE_INTEGRITY), toSign));
  if (scripted && script === "bad-signature") signature = signature.replace(/^./, (c) => (c === "A" ? "B" : "A"));
  res.writeHead(status, { "content-type": "application/json", ...headers, "x-quillmarsh-response-signature": signature });
  res.end(body);
}

function envelope(plaintext, session) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv("aes-256-gcm", sessionKeyOf(session.sessionKey, RESPONSE_ENCRYPTION), nonce);
  const sealed = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  const mac = hmac("sha256", sessionKeyOf(session.sessionKey, RESPONSE_INTEGRITY), Buffer.concat([nonce, sealed]));
  return JSON.stringify({ encrypted: true, nonce: std64(nonce), ciphertext: std64(sealed), hmac: mac.toString("hex") });
}

// --- the server ---
await ready;
const serverSetup = opaqueServer.createSetup();
const records = new Map();  // user id -> registration record
const addUser = (password) => {
  const id = sha256hex(password);
  records.set(id, register(serverSetup, id, password));
};
addUser(Buffer.from(token));
const logins = new Map();  // state id -> { serverLoginState, userId }
const sessions = new Map();  // access token -> session
let scripted = 0;

const reply = (res, status, obj) => {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(obj));
};

// --- the web account API ---
const csrfTokens = new Set();
const users = new Map([["user@example.com", { password: "glimmerz9071234", totp: generateSecret(), enrolled: true }]]);
const webSessions = new Map();  // cookie value -> { email, mfa }
const codeAccepted = async (secret, code) =>
  (mfaCode !== undefined && code === mfaCode) ||
  (typeof code === "string" && /^\d{6}$/.test(code) &&
   (await verifyTotp({ secret, token: code, algorithm: "sha512" }).catch(() => ({ valid: false }))).valid);

async function account(req, res, body) {
  const path = req.url;
  const paths = ["/auth/csrf", "/auth/email/signup", "/auth/email/login", "/auth/api/mfa/enroll/totp",
                 "/auth/api/mfa/verify-enrollment", "/auth/api/mfa/verify/totp", "/auth/api/bootstrap-token"];
  if (!paths.includes(path)) return false;
  console.log(`${req.method} ${path} body=${body} cookie=${req.headers.cookie ?? ""}`);
  const answer = (status, obj) => (reply(res, status, obj), true);
  if (script === `${path}:429`) return answer(429, { error: "slow down" });
  if (script === `${path}:long`) {
    res.writeHead(400, { "content-type": "text/plain" });
    res.end("x".repeat(501));
    return true;
  }
  if (path === "/auth/csrf" && req.method === "GET") {
    const csrf = crypto.randomBytes(16).toString("hex");
    csrfTokens.add(csrf);
    if (script === "csrf-number") return answer(200, { csrf_token: 12345 });
    if (script === "csrf-empty") return answer(200, { csrf_token: "" });
    return answer(200, { csrf_token: csrf });
  }
  let request;
  try {
    request = body ? JSON.parse(body) : {};
  } catch {
    return answer(400, { error: "body is not JSON" });
  }
  if (req.headers["content-type"] !== "application/json") return answer(415, { error: "JSON only" });
  if (path === "/auth/email/signup" || path === "/auth/email/login") {
    if (!csrfTokens.has(request.csrf_token)) return answer(403, { error: "bad csrf token" });
    const user = users.get(request.email);
    if (path === "/auth/email/signup") {
      if (user) return answer(200, { success: false, error: "account exists" });
      users.set(request.email, { password: request.password, totp: null, enrolled: false });
      return answer(200, { success: true });
    }
    if (!user || user.password !== request.password) return answer(401, { success: false, error: "wrong e-mail or password" });
    const cookie = crypto.randomBytes(16).toString("hex");
    webSessions.set(cookie, { email: request.email, mfa: false });
    const cookies = script === "cookie-two"
      ? ["mysession=decoy; Path=/", `session=${cookie}; Path=/; HttpOnly; Secure`]
      : script === "cookie-mixed"
        ? `mysession=decoy; Path=/; session=${cookie}; HttpOnly; Secure; SameSite=Strict`
        : `session=${cookie}; Path=/; HttpOnly; Secure`;
    res.setHeader("Set-Cookie", cookies);
    return answer(200, { success: true });
  }
  const cookie = (req.headers.cookie ?? "").split(";").map((c) => c.trim().split("="))
    .find(([name]) => name === "session")?.[1];
  const session = webSessions.get(cookie);
  if (!session) return answer(401, { error: "no web session" });
  const user = users.get(session.email);
  if (path === "/auth/api/mfa/enroll/totp") {
    user.totp = generateSecret();
    return answer(200, { secret: user.totp });
  }
  if (path === "/auth/api/mfa/verify-enrollment") {
    if (request.method_type !== "totp" || !user.totp || !(await codeAccepted(user.totp, request.code)))
      return answer(200, { success: false, error: "Invalid TOTP code" });
    user.enrolled = true;
    const codes = Array.from({ length: 8 }, () => crypto.randomBytes(4).toString("hex"));
    return answer(200, { success: true, backup_codes: codes });
  }
  if (path === "/auth/api/mfa/verify/totp") {
    if (!user.enrolled || !(await codeAccepted(user.totp, request.code)))
      return answer(200, { success: false, error: "Invalid MFA code" });
    session.mfa = true;
    return answer(200, { success: true });
  }
  if (!session.mfa) return answer(403, { error: "second factor required" });
  return answer(200, { bootstrap_token: token });
}

async function handle(req, res, body) {
  const log = (line) => console.log(`${req.method} ${req.url} ${line}`);
  if (await account(req, res, body)) return;
  if (req.url === "/auth/api/opaque-login-start") {
    if (script === "login-stall") return log("login stalled");
    if (script === "login-deep") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end("[".repeat(10 * 1024 * 1024));
    }
    const { user_id, credential_request } = JSON.parse(body);
    const record = records.get(user_id);
    if (!record) {
      log("unknown user");
      return reply(res, 401, { error: "unknown user" });
    }
    const { serverLoginState, loginResponse } = opaqueServer.startLogin({
      serverSetup, registrationRecord: record, startLoginRequest: url64(fromStd(credential_request)), userIdentifier: user_id });
    const stateId = crypto.randomBytes(16).toString("hex");
    logins.set(stateId, { serverLoginState });
    log("login started");
    return reply(res, 200, { credential_response: std64(fromUrl(loginResponse)), state_id: stateId });
  }
  if (req.url === "/auth/api/opaque-login-finish") {
    const { state_id, credential_finalization } = JSON.parse(body);
    const login = logins.get(state_id);
    logins.delete(state_id);
    if (!login) return reply(res, 400, { error: "unknown state" });
    let sessionKey;
    try {
      ({ sessionKey } = opaqueServer.finishLogin({
        serverLoginState: login.serverLoginState, finishLoginRequest: url64(fromStd(credential_finalization)) }));
    } catch (e) {
      log("login refused");
      return reply(res, 401, { success: false, error: "login refused" });
    }
    const session = { sessionKey: fromUrl(sessionKey), region: "eu-test" };
    const accessToken = crypto.randomBytes(32).toString("hex");
    sessions.set(accessToken, session);
    if (resumption) {
      const refresh = hmac("sha256", session.sessionKey, Buffer.concat([Buffer.from(RESUMPTION), Buffer.from([1])]));
      addUser(refresh);
    }
    const expiresAt = Math.floor(Date.now() / 1000) + 24 * 3600;
    log(`login finished expires_at=${expiresAt}`);
    const extra = resumption ? { "x-quillmarsh-session-resumption": "enabled" } : {};
    const finish = JSON.stringify({ success: true, access_token: accessToken, expires_at: expiresAt, region: "eu-test" });
    const shaped = expiresAtJson === undefined ? finish : finish.replace(/"expires_at":\d+/, `"expires_at":${expiresAtJson}`);
    return signReply(res, 200, shaped, session, extra, false);
  }
  const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  const session = sessions.get(bearer);
  const quill = Object.keys(req.headers).filter((n) => n.startsWith("x-quillmarsh-")).sort();
  const sequence = req.headers["x-quillmarsh-sequence"];
  if (!session) {
    log(`bearer=${bearer ? "unknown" : "none"} headers=${quill.join(",")}`);
    return reply(res, 401, { error: "no session" });
  }
  const ok = verifyRequest(req, body, session);
  log(`bearer=${bearer.slice(0, 8)}... headers=${quill.join(",")} sequence=${sequence} ` +
      `idempotency-key=${req.headers["idempotency-key"]} ${ok ? "signature ok" : "signature BAD"}`);
  if (!ok) return reply(res, 403, { error: "bad signature" });
  // POST /test/script BODY changes the script from here on.
  if (req.url === "/test/script") {
    script = body;
    return signReply(res, 200, JSON.stringify({ ok: true }), session, { "x-quillmarsh-sequence": sequence }, false);
  }
  if (script === "stall") return;
  if (script === "redirect") {
    res.writeHead(302, { location: "https://127.0.0.1:1/elsewhere", "content-type": "text/plain" });
    return res.end("moved");
  }
  if (script === "huge") {
    res.writeHead(200, { "content-type": "application/json" });
    const chunk = Buffer.alloc(1024 * 1024, 0x20);
    let left = 64;
    const more = () => {
      while (left > 0) {
        left--;
        if (!res.write(chunk)) return res.once("drain", more);
      }
      res.end();
    };
    res.on("error", () => {});
    return more();
  }
  if (script === "trickle") {
    res.writeHead(200, { "content-type": "application/json" });
    const timer = setInterval(() => res.write(" "), 200);
    res.on("close", () => clearInterval(timer));
    return;
  }
  // The API answers normally whatever other script: those shape the replies to other paths.
  const routed = route(req, body);
  if (routed) {
    console.log(`${req.method} ${req.url} body=${body}`);
    const extra = sequence === undefined ? {} : { "x-quillmarsh-sequence": sequence };
    return signReply(res, routed.status, routed.body, session, extra);
  }
  const counted = script.match(/^(\d+)x(\d+)$/);
  if (counted && scripted < Number(counted[2])) {
    scripted++;
    return reply(res, Number(counted[1]), { error: `scripted ${counted[1]}` });
  }
  if (script === "429" || script === "404") return reply(res, Number(script), { error: `scripted ${script}` });

  const answer = JSON.stringify({ ok: true, method: req.method, path: req.url, body });
  if (script === "unsigned") return reply(res, 200, JSON.parse(answer));
  const echo = script === "replay" ? String(Number(sequence) + 1) : script === "no-echo" ? undefined : sequence;
  const extra = echo === undefined ? {} : { "x-quillmarsh-sequence": echo };
  if (script === "envelope") {
    return signReply(res, 200, envelope(answer, session), session, { ...extra, "x-quillmarsh-encrypted": "true", "x-quillmarsh-cipher": "0x0001" });
  }
  return signReply(res, 200, answer, session, extra);
}

// The secrets, listings and Murre credentials API; null for any other path.
function route(req, body) {
  const url = new URL(req.url, "https://peer");
  const path = url.pathname;
  const json = (status, value) => ({ status, body: value === null ? "null" : JSON.stringify(value) });
  const scopeMatch = (secret, p) => secret.scope.some((prefix) => p.startsWith(prefix));
  if (path === "/secrets" && req.method === "GET") return json(200, [...stored.values()]);
  if (path === "/secrets" && req.method === "POST") {
    const { secret, on_conflict } = JSON.parse(body);
    if (stored.has(secret.name) && on_conflict !== "replace") return json(409, { error: "secret exists" });
    stored.set(secret.name, secret);
    return json(201, { ok: true });
  }
  if (path === "/secrets/match" && req.method === "POST") {
    const { path: p, type } = JSON.parse(body);
    const found = [...stored.values()].find((s) => s.type === type && scopeMatch(s, p));
    return json(200, found ?? null);
  }
  if (path === "/secrets/get" && req.method === "POST") return json(200, stored.get(JSON.parse(body).name) ?? null);
  // The listings are read afresh, so a test may change them between calls.
  if (path === "/secrets/ducklakes" && req.method === "GET") return json(200, readFixture().ducklakes);
  if (path === "/secrets/ducklakes" && req.method === "POST") return json(201, { ok: true });
  if (path === "/secrets/buckets" && req.method === "GET") return json(200, readFixture().buckets);
  if (path === "/test/catalog-version" && req.method === "POST") {
    const { id, version, catalog_name } = JSON.parse(body);
    catalogVersions[id] = { version, catalog_name };
    return json(200, { ok: true });
  }
  if (path.startsWith("/secrets/") && req.method === "DELETE") {
    const name = decodeURIComponent(path.slice("/secrets/".length));
    if (name.startsWith("refused")) return json(403, { error: "not yours" });
    return stored.delete(name) ? { status: 204, body: "" } : json(404, { error: "no such secret" });
  }
  if (path === "/api/v1/catalog-versions") return json(200, { catalogs: catalogVersions });
  if (path === "/auth/api/murre/credentials") {
    const expires = new Date(Date.now() + 3600 * 1000).toISOString().replace(/\.\d+Z$/, "Z");
    return json(200, { token: "murre-token-1", expires_at: expires, endpoint: "murre://127.0.0.1:7000" });
  }
  return null;
}

const tls = makeCertificates(tlsDir);
const httpsServer = https.createServer(tls, (req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    handle(req, res, Buffer.concat(chunks).toString("utf8")).catch((e) => {
      console.log(`${req.method} ${req.url} error ${e.message}`);
      reply(res, 500, { error: e.message });
    });
  });
});
httpsServer.listen(0, "127.0.0.1", () => console.log(`PORT=${httpsServer.address().port}`));
process.on("SIGTERM", () => {
  httpsServer.close(() => process.exit(0));
  httpsServer.closeAllConnections();  // stalled replies must not keep it alive
});
