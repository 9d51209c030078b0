// A scripted Murre server for client tests: HTTP/2 over mutual TLS, its own codec, and an
// independent DuckDB (@duckdb/node-api) as its engine. Prints PORT=n, then one JSON line per
// request.
//   node server.mjs --tls DIR --token T [--script S] [--rows-per-chunk N] [--prepare-chunks N]
//                   [--vectors flat|compressed] [--cache-results]
//                   [--mode plain|clustered] [--group G] [--db FILE] [--port N]
// Plain, murre_raft_status() lists nothing; clustered, it names the group and reports Raft started,
// murre_activate_catalog_group() answers "ok,<group>", and the catalog-group metadata lease is always granted.
// Scripts (comma-separated): refuse=N (close the first N connections before TLS), reset (close
// every connection), delay=MS, status=CODE, error=TEXT, http1, oversized=BYTES, raw=HEX,
// invalid-connection-once, empty-body, kind=NAME, chunk-columns=N, fail-append-after=N,
// fail-batch-after=N.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import path from 'node:path';
import { DuckDBInstance, listValue } from '@duckdb/node-api';
import * as codec from './codec.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const dir = opt('--tls');
const token = opt('--token', 'tok1');
const rowsPerChunk = Number(opt('--rows-per-chunk', '2048'));
const prepareChunks = Number(opt('--prepare-chunks', '1'));
const compressed = opt('--vectors', 'flat') === 'compressed';
const cacheResults = args.includes('--cache-results');
const script = {};
for (const item of (opt('--script', '') || '').split(',').filter(Boolean)) {
  const eq = item.indexOf('=');
  script[eq < 0 ? item : item.slice(0, eq)] = eq < 0 ? true : item.slice(eq + 1);
}

function openssl(...a) { execFileSync('openssl', a, { cwd: dir, stdio: 'pipe' }); }
function makeCa(name) {
  if (fs.existsSync(path.join(dir, `${name}.pem`))) return;
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '30',
    '-subj', `/CN=${name}`, '-keyout', `${name}.key`, '-out', `${name}.pem`);
}
function makeLeaf(name, ca, san, usage, days = '30') {
  if (fs.existsSync(path.join(dir, `${name}.pem`))) return;
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    `subjectAltName=${san}\nextendedKeyUsage=${usage}\nbasicConstraints=CA:FALSE\n`);
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', `/CN=${name}`,
    '-keyout', `${name}.key`, '-out', `${name}.csr`);
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`, '-CAcreateserial',
    '-days', days, '-extfile', `${name}.ext`, '-out', `${name}.pem`);
}
fs.mkdirSync(dir, { recursive: true });
makeCa('ca');
makeCa('ca2');
makeLeaf('server', 'ca', 'IP:127.0.0.1,DNS:localhost', 'serverAuth');
makeLeaf('server_other_name', 'ca', 'DNS:elsewhere.example', 'serverAuth');
makeLeaf('server_expired', 'ca', 'IP:127.0.0.1,DNS:localhost', 'serverAuth', '-1');
makeLeaf('client', 'ca', 'URI:murre-node://node-a', 'clientAuth');
makeLeaf('client_noauth', 'ca', 'URI:murre-node://node-b', 'serverAuth');
makeLeaf('client_ca2', 'ca2', 'URI:murre-node://node-c', 'clientAuth');
const serverName = opt('--server-cert', 'server');

const mode = opt('--mode', 'plain');
const group = opt('--group', 'g1');
const db = await DuckDBInstance.create(opt('--db', ':memory:'));
{
  const setup = await db.connect();
  const status = mode === 'clustered'
    ? `SELECT * FROM (VALUES ('raft_group_id', '${group}'), ('raft_started', 'true')) s(key, value)`
    : 'SELECT NULL::VARCHAR AS key, NULL::VARCHAR AS value WHERE false';
  await setup.run(`CREATE OR REPLACE MACRO murre_raft_status() AS TABLE ${status}`);
  await setup.run(`CREATE OR REPLACE MACRO murre_activate_catalog_group() AS 'ok,${group}'`);
  await setup.run("CREATE OR REPLACE MACRO murre_enter_catalog_group_metadata_lease(g, t, c) AS 'ok,lease'");
  await setup.run("CREATE OR REPLACE MACRO murre_finish_catalog_group_metadata_lease(g, t, c) AS 'ok'");
  setup.closeSync();
}
const sessions = new Set();
const results = new Map();
const cache = new Map();
let invalidOnce = !!script['invalid-connection-once'];
let refused = 0;

function log(entry) { process.stdout.write(`${JSON.stringify(entry, (k, v) => (typeof v === 'bigint' ? v.toString() : v))}\n`); }

const TYPE_IDS = { BOOLEAN: codec.TypeId.BOOLEAN, INTEGER: codec.TypeId.INTEGER, BIGINT: codec.TypeId.BIGINT,
  DOUBLE: codec.TypeId.DOUBLE, VARCHAR: codec.TypeId.VARCHAR };

function column(type, values) {
  if (!compressed || values.length === 0) return { type, values };
  if (values.every((v) => v === values[0])) return { type, constant: values[0] };
  if ((type === codec.TypeId.BIGINT || type === codec.TypeId.INTEGER) && values.length > 1 && !values.includes(null)) {
    const step = BigInt(values[1]) - BigInt(values[0]);
    if (values.every((v, i) => BigInt(v) === BigInt(values[0]) + step * BigInt(i))) return { type, sequence: [values[0], step] };
  }
  if (type === codec.TypeId.VARCHAR) {
    const dict = [...new Set(values)];
    if (dict.length * 2 < values.length) return { type, dictionary: [dict, values.map((v) => dict.indexOf(v))] };
  }
  return { type, values };
}

async function runQuery(sql) {
  if (cacheResults && cache.has(sql)) return cache.get(sql);
  const connection = await db.connect();
  try {
    const reader = await connection.runAndReadAll(sql);
    const names = reader.columnNames();
    const types = reader.columnTypes().map((t) => {
      const id = TYPE_IDS[t.toString()];
      if (!id) throw new Error(`peer codec does not support type ${t}`);
      return id;
    });
    const columns = reader.getColumns();
    const rows = reader.currentRowCount;
    const chunks = [];
    for (let start = 0; start < rows; start += rowsPerChunk) {
      const count = Math.min(rowsPerChunk, rows - start);
      chunks.push(codec.encodeChunk(types.map((t, c) => column(t, columns[c].slice(start, start + count))), count));
    }
    const width = Number(script['chunk-columns'] ?? types.length);
    if (width !== types.length && rows > 0) {
      chunks.push(codec.encodeChunk(types.slice(0, width).map((t, c) => column(t, columns[c].slice(0, 1))), 1));
    }
    const result = { names, types, chunks };
    if (cacheResults) cache.set(sql, result);
    return result;
  } finally {
    connection.closeSync();
  }
}

async function handle(body) {
  const decoding = performance.now();
  const { header, body: fields } = codec.decodeRequest(body);
  const kind = codec.KindName[header.type];
  const entry = { kind, header, fields: { ...fields }, bytes: body.length, decode_ms: +(performance.now() - decoding).toFixed(2) };
  if (entry.fields.auth_string !== undefined) entry.fields.auth_string = '<redacted>';
  switch (header.type) {
    case codec.Kind.CONNECTION_REQUEST: {
      if (fields.auth_string !== token) return [entry, codec.encodeError('Invalid Murre authentication token')];
      const id = crypto.randomUUID();
      sessions.add(id);
      return [entry, codec.encodeConnectionResponse(id)];
    }
    case codec.Kind.PREPARE_REQUEST: {
      if (invalidOnce || !sessions.has(header.connection_id)) {
        invalidOnce = false;
        return [entry, codec.encodeError('Invalid connection id')];
      }
      if (script.error) return [entry, codec.encodeError(script.error)];
      let result;
      try { result = await runQuery(fields.sql_query); } catch (e) { return [entry, codec.encodeError(e.message)]; }
      const uuid = BigInt.asIntN(128, BigInt(`0x${crypto.randomBytes(16).toString('hex')}`));
      const first = result.chunks.slice(0, prepareChunks);
      const rest = result.chunks.slice(prepareChunks);
      if (rest.length) results.set(uuid, { rest, next: 0, batch: 1 });
      return [entry, codec.encodePrepareResponse({ types: result.types, names: result.names, chunks: first, needsMoreFetch: rest.length > 0, uuid })];
    }
    case codec.Kind.FETCH_REQUEST: {
      if (!sessions.has(header.connection_id)) return [entry, codec.encodeError('Invalid connection id')];
      const r = results.get(fields.uuid);
      if (!r || r.next >= r.rest.length) { results.delete(fields.uuid); return [entry, codec.encodeFetchResponse([], null)]; }
      const batch = r.batch++;
      entry.batch_index = batch;
      return [entry, codec.encodeFetchResponse([r.rest[r.next++]], batch)];
    }
    case codec.Kind.TYPED_MUTATION_REQUEST: {
      if (!sessions.has(header.connection_id)) return [entry, codec.encodeError('Invalid connection id')];
      if (mode !== 'clustered') return [entry, codec.encodeError('typed mutations need a Raft group')];
      // --script fail-batch-after=N: transaction batches after the first N are refused.
      if (fields.payload_type === 15 && script['fail-batch-after'] !== undefined &&
          ++batchesSeen > Number(script['fail-batch-after'])) {
        return [entry, codec.encodeError('scripted batch refusal')];
      }
      let answer;
      const started = performance.now();
      try { answer = await applyTypedMutation(entry, fields); } catch (e) { return [entry, codec.encodeError(e.message)]; }
      entry.apply_ms = +(performance.now() - started).toFixed(2);
      return [entry, codec.encodeSuccess(answer)];
    }
    case codec.Kind.APPEND_REQUEST: {
      if (!sessions.has(header.connection_id)) return [entry, codec.encodeError('Invalid connection id')];
      // --script fail-append-after=N: appends after the first N are refused.
      if (script['fail-append-after'] !== undefined && ++appendsSeen > Number(script['fail-append-after'])) {
        return [entry, codec.encodeError('scripted append refusal')];
      }
      const chunk = fields.append_chunk;
      entry.fields.append_chunk = chunk && { rows: chunk.count };
      const connection = await db.connect();
      const started = performance.now();
      try { await applyAppend(connection, fields, chunk); } catch (e) { return [entry, codec.encodeError(e.message)]; } finally { connection.closeSync(); }
      entry.apply_ms = +(performance.now() - started).toFixed(2);
      return [entry, codec.encodeSuccess('ok')];
    }
    case codec.Kind.DISCONNECT_MESSAGE:
      sessions.delete(header.connection_id);
      return [entry, codec.encodeSuccess()];
    default:
      return [entry, codec.encodeError(`unexpected ${kind}`)];
  }
}

const quote = (name) => `"${name.replaceAll('"', '""')}"`;
const physicalSchema = (tenant, catalog, schema) =>
  `__M_c${crypto.createHash('sha256').update(`${tenant}\x1f${catalog}`).digest('hex').slice(0, 16)}__${schema}`;

// The SQL that applies one typed DDL payload to the tenant's physical schema.
function ddlSql(fields, d) {
  const schema = quote(physicalSchema(fields.tenant_id, fields.catalog_id, d.schema));
  if (d.magic === 'MCS1') return `CREATE SCHEMA ${schema}`;
  if (d.magic === 'MDS1') return `DROP SCHEMA ${schema}${d.cascade ? ' CASCADE' : ''}`;
  if (d.magic === 'MDT1') return `DROP TABLE ${schema}.${quote(d.table)}`;
  const table = `${quote(physicalSchema(fields.tenant_id, fields.catalog_id, d.schema))}.${quote(d.table ?? d.old_table_name)}`;
  switch (d.magic) {
    case 'MNC1': return `ALTER TABLE ${table} RENAME COLUMN ${quote(d.old_column_name)} TO ${quote(d.new_column_name)}`;
    case 'MRT1': return `ALTER TABLE ${table} RENAME TO ${quote(d.new_table_name)}`;
    case 'MAC1': return `ALTER TABLE ${table} ADD COLUMN ${d.if_column_not_exists ? 'IF NOT EXISTS ' : ''}${quote(d.column_name)} ${d.column_type}${d.default_sql ? ` DEFAULT ${d.default_sql}` : ''}`;
    case 'MRC1': return `ALTER TABLE ${table} DROP COLUMN ${d.if_column_exists ? 'IF EXISTS ' : ''}${quote(d.column_name)}`;
    default: return `ALTER TABLE ${table} ALTER COLUMN ${quote(d.column_name)} ${d.has_default ? `SET DEFAULT ${d.default_sql}` : 'DROP DEFAULT'}`;
  }
}

function createTableSql(schema, d, replace) {
  const columns = d.column_names.map((name, i) => `${quote(name)} ${d.column_types[i]}`
    + (d.column_default_sql[i] ? ` DEFAULT ${d.column_default_sql[i]}` : '') + (d.column_not_null[i] ? ' NOT NULL' : ''));
  return `CREATE ${replace ? 'OR REPLACE ' : ''}TABLE ${schema}.${quote(d.table)} (${[...columns, ...d.table_constraint_sql].join(', ')})`;
}

let appliedIndex = 0;
let appendsSeen = 0;
let batchesSeen = 0;

// Rows of one append, one list parameter per column (a VALUES list of every row costs the peer
// ten times as much); the table is the tenant's physical one when clustered.
async function applyAppend(connection, fields, chunk) {
  if (!chunk || chunk.count === 0) return;
  const schema = mode === 'clustered' ? physicalSchema(fields.tenant_id, fields.catalog_id, fields.schema_name) : fields.schema_name;
  const width = chunk.columns.length;
  const columns = chunk.columns.map((values) => values.slice(0, chunk.count));
  // A column of NULLs alone gives the list no element type; such chunks take the VALUES form.
  if (columns.every((values) => values.some((v) => v !== null))) {
    const unnested = columns.map((_, c) => `unnest($${c + 1})`).join(', ');
    await connection.run(`INSERT INTO ${quote(schema)}.${quote(fields.table_name)} SELECT ${unnested}`, columns.map((values) => listValue(values)));
    return;
  }
  const row = `(${Array.from({ length: width }, () => '?').join(', ')})`;
  const values = [];
  for (let i = 0; i < chunk.count; i += 1) for (let c = 0; c < width; c += 1) values.push(chunk.columns[c][i]);
  await connection.run(`INSERT INTO ${quote(schema)}.${quote(fields.table_name)} VALUES ${Array(chunk.count).fill(row).join(', ')}`, values);
}

// Rows of a rows payload, whole, in the table's own schema.
async function deleteRows(connection, fields, chunk) {
  if (!chunk || chunk.count === 0) return;
  const schema = mode === 'clustered' ? physicalSchema(fields.tenant_id, fields.catalog_id, fields.schema_name) : fields.schema_name;
  const table = `${quote(schema)}.${quote(fields.table_name)}`;
  const described = await connection.runAndReadAll(`SELECT column_name FROM duckdb_columns() WHERE schema_name = $1 AND table_name = $2 ORDER BY column_index`, [schema, fields.table_name]);
  const names = described.getRows().map((r) => quote(r[0]));
  const row = `(${names.map(() => '?').join(', ')})`;
  const values = [];
  for (let i = 0; i < chunk.count; i += 1) for (let c = 0; c < names.length; c += 1) values.push(chunk.columns[c][i]);
  const match = names.map((n) => `t.${n} IS NOT DISTINCT FROM v.${n}`).join(' AND ');
  await connection.run(`DELETE FROM ${table} t WHERE EXISTS (SELECT 1 FROM (VALUES ${Array(chunk.count).fill(row).join(', ')}) v(${names.join(', ')}) WHERE ${match})`, values);
}

// One mutation of any applied kind: appends and row payloads, or typed DDL.
async function applyOne(connection, entry, fields) {
  const type = fields.payload_type;
  if (type === 3 || type === 6 || type === 12) {
    const { body } = codec.decodeRequest(fields.payload);
    const target = { ...fields, ...body };
    entry.rows = body.append_chunk?.count ?? 0;
    if (type === 12) return deleteRows(connection, target, body.append_chunk);
    if (type === 6) {
      const schema = mode === 'clustered' ? physicalSchema(target.tenant_id, target.catalog_id, target.schema_name) : target.schema_name;
      await connection.run(`DELETE FROM ${quote(schema)}.${quote(target.table_name)}`);
    }
    return applyAppend(connection, target, body.append_chunk);
  }
  if (type === 13) {
    const { old_rows: oldRows, new_rows: newRows } = codec.decodeReplaceRowsPayload(fields.payload);
    const before = codec.decodeRequest(oldRows).body;
    const after = codec.decodeRequest(newRows).body;
    entry.rows = before.append_chunk?.count ?? 0;
    await deleteRows(connection, { ...fields, ...before }, before.append_chunk);
    return applyAppend(connection, { ...fields, ...after }, after.append_chunk);
  }
  if (type === 18) {
    entry.payload = codec.decodeGroupMapRecord(fields.payload);
    return undefined;
  }
  const decoded = codec.decodeDdlPayload(type, fields.payload);
  entry.payload = decoded;
  if (decoded.magic === 'MCT1') {
    const schema = quote(physicalSchema(fields.tenant_id, fields.catalog_id, decoded.schema));
    await connection.run(`CREATE SCHEMA IF NOT EXISTS ${schema}`);
    return connection.run(createTableSql(schema, decoded, type === 7));
  }
  return connection.run(ddlSql(fields, decoded));
}

// One typed mutation on `connection`; a batch's children apply in one transaction.
async function applyOn(connection, entry, fields) {
  if (fields.payload_type === 15) {
    const children = codec.decodeBatchPayload(fields.payload).map(codec.decodeReplicatedEntry);
    entry.children = children.map((c) => ({ payload_type: c.payload_type, request_id: c.request_id }));
    await connection.run('BEGIN TRANSACTION');
    try {
      for (const child of children) await applyOne(connection, {}, child);
      await connection.run('COMMIT');
    } catch (e) { await connection.run('ROLLBACK'); throw e; }
  } else if (fields.payload_type === 13) {
    // The old rows go and the new ones arrive together.
    await connection.run('BEGIN TRANSACTION');
    try {
      await applyOne(connection, entry, fields);
      await connection.run('COMMIT');
    } catch (e) { await connection.run('ROLLBACK'); throw e; }
  } else {
    await applyOne(connection, entry, fields);
  }
  return `ok,applied_index=${++appliedIndex}`;
}

async function applyTypedMutation(entry, fields) {
  entry.fields.payload = fields.payload.toString('hex');
  const connection = await db.connect();
  try { return await applyOn(connection, entry, fields); } finally { connection.closeSync(); }
}

function peerCertificate(socket) {
  const cert = socket.getPeerCertificate?.();
  return cert && cert.subject ? { subject: cert.subject.CN, san: cert.subjectaltname } : null;
}

async function respond(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks);
  const base = { http: req.httpVersion, path: req.url, peer_certificate: peerCertificate(req.socket) };
  if (script.delay) await new Promise((r) => setTimeout(r, Number(script.delay)));
  const send = (status, bytes, type = 'application/vnd.duckdb') => {
    res.writeHead(status, { 'content-type': type });
    res.end(bytes);
  };
  if (script.status) { log({ ...base, kind: 'scripted-status' }); return send(Number(script.status), Buffer.from(script.body ?? 'scripted failure'), 'text/plain'); }
  if (script.oversized) { log({ ...base, kind: 'scripted-oversized' }); return send(200, Buffer.alloc(Number(script.oversized), 0x41)); }
  if (script.raw !== undefined) { log({ ...base, kind: 'scripted-raw' }); return send(200, Buffer.from(script.raw, 'hex')); }
  if (script['empty-body']) { log({ ...base, kind: 'scripted-empty' }); return send(200, Buffer.alloc(0)); }
  if (script['binary-500']) { log({ ...base, kind: 'scripted-binary' }); return send(500, crypto.randomBytes(Number(script['binary-500'])), 'application/octet-stream'); }
  try {
    const [entry, reply] = await handle(body);
    log({ ...base, ...entry });
    if (script.kind && entry.kind === 'PREPARE_REQUEST') return send(200, codec.encodeSuccess());
    if (script['error-bytes'] && entry.kind === 'PREPARE_REQUEST') return send(200, codec.encodeError('e'.repeat(Number(script['error-bytes']))));
    send(200, reply);
  } catch (e) {
    log({ ...base, kind: 'undecodable', error: e.message });
    send(400, Buffer.from(e.message), 'text/plain');
  }
}

const http1 = !!script.http1;
const tls = {
  key: fs.readFileSync(path.join(dir, `${serverName}.key`)),
  cert: fs.readFileSync(path.join(dir, `${serverName}.pem`)),
  ca: fs.readFileSync(path.join(dir, 'ca.pem')),
  requestCert: true,
  rejectUnauthorized: true,
};
// The HTTP/1.1 script is a plain TLS server that offers no h2 at all.
const server = http1 ? https.createServer({ ...tls, ALPNProtocols: ['http/1.1'] })
  : http2.createSecureServer({ ...tls, ALPNProtocols: ['h2'], maxSessionMemory: 1024 });
server.on('connection', (socket) => {
  const limit = script.reset ? Infinity : Number(script.refuse ?? 0);
  if (refused < limit) { refused += 1; log({ kind: 'refused-handshake', count: refused }); socket.destroy(); }
});
server.on('tlsClientError', (e) => log({ kind: 'tls-error', error: e.message }));
server.on('request', (req, res) => { respond(req, res).catch((e) => log({ kind: 'failure', error: e.message })); });
server.listen(Number(opt('--port', '0')), '127.0.0.1', () => process.stdout.write(`PORT=${server.address().port}\n`));
process.on('SIGTERM', () => { server.close(); process.exit(0); });
