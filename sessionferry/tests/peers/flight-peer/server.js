'use strict';
// Arrow Flight DoExchange server standing in for the Quillmarsh ingestion endpoint.
//
//   node server.js [--port N] [--log FILE] [--mode MODE] [--quiet] [--silent]
//                  [--tls-cert PEM --tls-key PEM] [--tokens table=token,...]
//                  [--refuse table[=CODE],...] [--stall table,...] [--max-message BYTES]
//                  [--late-replies MS] [--drop-batch table=N,...] [--hold-replies N]
//
// Listens on 127.0.0.1 only and prints {"port": N} once listening. Every DoExchange call is
// decoded on its own with apache-arrow: the first message must carry a PATH descriptor and
// an IPC Schema, every later one an IPC RecordBatch. One JSON line per event goes to the
// log file (or standard output):
//   {"event":"stream","id":n,"path":[...],"token":"...","schema":[{"name","type","nullable"}]}
//   {"event":"batch","id":n,"table":"...","rows":[{...}],"num_rows":k,"t":ms,"batch_id":"..."}
//                                                                   (rows omitted with --quiet)
//   {"event":"repeat","id":n,"table":"...","num_rows":k,"batch_id":"..."}   a batch taken already
//   {"event":"end","id":n,"batches":k}   the client ended its request stream
//   {"event":"error","id":n,"message":"..."}
// Modes: accept (default) answers the schema with one empty message, confirms every batch
// with a put result of its own ({"rows":k} in app_metadata; not with --silent, where only
// the call's final OK confirms), and ends the call when the client ends; refuse fails every
// call with UNAUTHENTICATED before any reply;
// fail-after-metadata sends headers, then fails with PERMISSION_DENIED; end-early ends
// every call at once; never-close answers but never ends a call. --tokens refuses calls
// whose bearer token does not match the table's. --refuse fails the calls of the named tables
// after their schema with UNAUTHENTICATED or PERMISSION_DENIED (the default). --stall answers the
// schema of the named tables, then reads their batches but never confirms one nor ends the
// call (a topic the server never answers). --max-message
// refuses larger messages with RESOURCE_EXHAUSTED (gRPC's own limit, 4 MiB by default).
// A batch message may name itself in its app_metadata ({"batch_id": "..."}): a batch whose
// id the table took already is confirmed again but not taken twice. --late-replies sends
// each put result MS milliseconds after its batch was taken (a server that answers late);
// a call that breaks meanwhile loses them, as a real one would. --drop-batch ends the call
// that brings the table's Nth batch (counted from 1 over the peer's life) without taking it or
// anything after it on that call, and does so again with every later copy of that batch under
// its batch_id (logged as {"event":"dropped",...}): a batch whose every call breaks.
// --hold-replies keeps the put results of each table's batches from its Nth on (counted from 1
// over the peer's life) until the peer gets SIGUSR2; the held ones then go, and later ones as
// they would: a client that keeps a bounded window of batches waits at a point a test knows.
// A test freezes the peer with SIGSTOP and restarts it on the same --port and --log.

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const arrow = require('apache-arrow');

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}
const flag = (name) => process.argv.includes(name);

const mode = arg('--mode', 'accept');
const quiet = flag('--quiet');
const silent = flag('--silent');
const refused = new Map(
  (arg('--refuse', '') || '').split(',').filter(Boolean).map((kv) => {
    const [t, code] = kv.split('=');
    return [t, code || 'PERMISSION_DENIED'];
  }));
const stalled = new Set((arg('--stall', '') || '').split(',').filter(Boolean));
const maxMessage = arg('--max-message');
const lateReplies = Number(arg('--late-replies', '0'));
const holdFrom = Number(arg('--hold-replies', '0'));
let holding = holdFrom > 0;
const held = [];  // put results kept back until SIGUSR2
const received = new Map();  // per table: how many batch messages it was sent
process.on('SIGUSR2', () => {
  holding = false;
  for (const send of held.splice(0)) send();
});
const dropAt = new Map(
  (arg('--drop-batch', '') || '').split(',').filter(Boolean).map((kv) => {
    const [t, n] = kv.split('=');
    return [t, Number(n)];
  }));
// Per table: how many batches it was sent (copies of a dropped one not counted), and the id dropped.
const batchCount = new Map();
const droppedIds = new Map();
const logFile = arg('--log');
// Per table, the ids of the batches it took; a peer restarted on the same --log knows those
// its earlier run took, as a server keeps them with its data.
const takenIds = new Map();
if (logFile && fs.existsSync(logFile)) {
  for (const l of fs.readFileSync(logFile, 'utf8').split('\n')) {
    let e;
    try { e = JSON.parse(l); } catch (_) { continue; }
    if (e.event !== 'batch' || typeof e.batch_id !== 'string') continue;
    if (!takenIds.has(e.table)) takenIds.set(e.table, new Set());
    takenIds.get(e.table).add(e.batch_id);
  }
}
const tokens = new Map(
  (arg('--tokens', '') || '').split(',').filter(Boolean).map((kv) => kv.split('=')));
const logFd = logFile ? fs.openSync(logFile, 'a') : 1;

function log(obj) {
  fs.writeSync(logFd, JSON.stringify(obj, (k, v) => (typeof v === 'bigint' ? v.toString() : v)) + '\n');
}

// Frames one Flight message as an IPC stream message: continuation marker, metadata
// length, metadata padded to 8 bytes, then the body.
function frame(header, body) {
  const pad = (8 - ((header.length + 8) % 8)) % 8;
  const prefix = Buffer.alloc(8);
  prefix.writeUInt32LE(0xffffffff, 0);
  prefix.writeInt32LE(header.length + pad, 4);
  return Buffer.concat([prefix, header, Buffer.alloc(pad), body || Buffer.alloc(0)]);
}
const EOS = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);

function typeName(t) {
  if (t instanceof arrow.Timestamp) return `Timestamp<${arrow.TimeUnit[t.unit]}${t.timezone ? ',' + t.timezone : ''}>`;
  if (t instanceof arrow.Int) return `Int${t.bitWidth}`;
  if (t instanceof arrow.Float) return `Float${t.precision === arrow.Precision.DOUBLE ? 64 : 32}`;
  if (t instanceof arrow.Utf8) return 'Utf8';
  if (t instanceof arrow.Bool) return 'Bool';
  return String(t);
}

function rowsOf(table) {
  const out = [];
  const fields = table.schema.fields;
  for (let r = 0; r < table.numRows; r++) {
    const row = {};
    fields.forEach((f, c) => {
      const col = table.getChildAt(c);
      let v = col.get(r);
      // Timestamps as their raw integer (microseconds), not apache-arrow's milliseconds.
      if (f.type instanceof arrow.Timestamp && v !== null) v = Number(col.data[0].values[r]);
      if (typeof v === 'bigint') v = Number(v);
      row[f.name] = v;
    });
    out.push(row);
  }
  return out;
}

// The batch id a message names in its app_metadata, or null.
function batchIdOf(msg) {
  if (!msg.app_metadata || msg.app_metadata.length === 0) return null;
  try {
    const id = JSON.parse(Buffer.from(msg.app_metadata).toString('utf8')).batch_id;
    return typeof id === 'string' && id !== '' ? id : null;
  } catch (_) {
    return null;
  }
}

let nextId = 1;

function doExchange(call) {
  const id = nextId++;
  const auth = call.metadata.get('authorization')[0];
  const token = auth ? String(auth).replace(/^Bearer /, '') : null;
  let schemaFrame = null;
  let table = null;
  let batches = 0;
  let ended = false;
  let dropped = false;  // this call was ended for a dropped batch: the rest of it is ignored
  let lateOnes = 0;  // put results still to be sent, late or held
  let endWaits = null;

  if (mode === 'refuse') {
    call.emit('error', { code: grpc.status.UNAUTHENTICATED, details: 'invalid ingestion token' });
    return;
  }
  if (mode === 'fail-after-metadata') {
    call.sendMetadata(new grpc.Metadata());
  }

  call.on('data', (msg) => {
    if (dropped) return;
    try {
      if (!schemaFrame) {
        const d = msg.flight_descriptor;
        const p = d ? d.path : [];
        table = p[p.length - 1];
        schemaFrame = frame(msg.data_header, null);
        const schema = arrow.tableFromIPC(Buffer.concat([schemaFrame, EOS])).schema;
        log({
          event: 'stream', id, path: p, descriptor_type: d ? d.type : null, token,
          schema: schema.fields.map((f) => ({ name: f.name, type: typeName(f.type), nullable: f.nullable })),
        });
        if (refused.has(table)) {
          call.emit('error', { code: grpc.status[refused.get(table)], details: 'table ' + table + ' refused' });
          return;
        }
        if (tokens.size && tokens.get(table) !== token) {
          call.emit('error', { code: grpc.status.UNAUTHENTICATED, details: 'token does not match table' });
          return;
        }
        if (mode === 'fail-after-metadata') {
          call.emit('error', { code: grpc.status.PERMISSION_DENIED, details: 'table not writable' });
          return;
        }
        if (mode === 'end-early') {
          ended = true;
          call.end();
          return;
        }
        call.write({ app_metadata: Buffer.alloc(0) });
        return;
      }
      const t = arrow.tableFromIPC(Buffer.concat([schemaFrame, frame(msg.data_header, msg.data_body), EOS]));
      batches++;
      const batchId = batchIdOf(msg);
      if (dropAt.has(table)) {
        const again = batchId !== null && droppedIds.get(table) === batchId;
        if (!again) batchCount.set(table, (batchCount.get(table) || 0) + 1);
        if (again || batchCount.get(table) === dropAt.get(table)) {
          if (batchId !== null) droppedIds.set(table, batchId);
          log({ event: 'dropped', id, table, num_rows: t.numRows, batch_id: batchId });
          dropped = true;
          ended = true;
          call.end();
          return;
        }
      }
      if (!takenIds.has(table)) takenIds.set(table, new Set());
      const taken = takenIds.get(table);
      if (batchId !== null && taken.has(batchId)) {
        log({ event: 'repeat', id, table, num_rows: t.numRows, batch_id: batchId });
      } else {
        // A stalled table's batches are read but never taken in.
        const ev = { event: stalled.has(table) ? 'unconfirmed' : 'batch', id, table, num_rows: t.numRows, t: Date.now() };
        if (!quiet) ev.rows = rowsOf(t);
        if (batchId !== null) ev.batch_id = batchId;
        log(ev);
        if (batchId !== null && !stalled.has(table)) taken.add(batchId);
      }
      received.set(table, (received.get(table) || 0) + 1);
      if (!silent && !ended && !stalled.has(table)) {
        const reply = () => call.write({ app_metadata: Buffer.from(JSON.stringify({ rows: t.numRows })) });
        const later = () => {
          reply();
          if (--lateOnes === 0 && endWaits) endWaits();
        };
        if (holding && received.get(table) >= holdFrom) {
          lateOnes++;
          held.push(() => (lateReplies > 0 ? setTimeout(later, lateReplies) : later()));
        } else if (lateReplies > 0) {
          lateOnes++;
          setTimeout(later, lateReplies);
        } else {
          reply();
        }
      }
    } catch (e) {
      log({ event: 'error', id, message: String(e && e.stack || e) });
      call.emit('error', { code: grpc.status.INVALID_ARGUMENT, details: 'undecodable message: ' + e.message });
    }
  });
  call.on('end', () => {
    log({ event: 'end', id, batches });
    if (mode === 'never-close' || ended || stalled.has(table)) return;
    // The call ends once the late put results have left.
    if (lateOnes > 0) endWaits = () => call.end();
    else call.end();
  });
  call.on('error', () => {});
}

const def = protoLoader.loadSync(path.join(__dirname, 'flight.proto'), { keepCase: true, defaults: false });
const proto = grpc.loadPackageDefinition(def).arrow.flight.protocol;
const server = new grpc.Server(maxMessage ? { 'grpc.max_receive_message_length': Number(maxMessage) } : {});
server.addService(proto.FlightService.service, { DoExchange: doExchange });

let creds = grpc.ServerCredentials.createInsecure();
if (arg('--tls-cert')) {
  creds = grpc.ServerCredentials.createSsl(null, [
    { cert_chain: fs.readFileSync(arg('--tls-cert')), private_key: fs.readFileSync(arg('--tls-key')) },
  ], false);
}
server.bindAsync(`127.0.0.1:${arg('--port', '0')}`, creds, (err, port) => {
  if (err) {
    process.stderr.write(String(err) + '\n');
    process.exit(1);
  }
  if (server.start && !server.started) { try { server.start(); } catch (_) { /* newer grpc-js starts itself */ } }
  process.stdout.write(JSON.stringify({ port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
