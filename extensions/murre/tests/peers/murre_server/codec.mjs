// Murre framing over DuckDB's binary serializer, written from the format: objects are u16 field
// ids with values, closed by 0xFFFF; integers are LEB128 (signed ones sign-extended); strings and
// blobs carry a varint length; nullable values a presence byte.

export const Kind = {
  CONNECTION_REQUEST: 1, CONNECTION_RESPONSE: 2, PREPARE_REQUEST: 3, PREPARE_RESPONSE: 4,
  FETCH_REQUEST: 7, FETCH_RESPONSE: 8, APPEND_REQUEST: 9, SUCCESS_RESPONSE: 10, TYPED_MUTATION_REQUEST: 14, DISCONNECT_MESSAGE: 11, ERROR_RESPONSE: 100,
};
export const KindName = Object.fromEntries(Object.entries(Kind).map(([k, v]) => [v, k]));
export const TypeId = { BOOLEAN: 10, INTEGER: 13, BIGINT: 14, DOUBLE: 23, VARCHAR: 25 };
const END = 0xffff;
const INVALID_INDEX = (1n << 64n) - 1n;

export class Writer {
  constructor() { this.parts = []; this.size = 0; }
  bytes(buf) { this.parts.push(buf); this.size += buf.length; }
  u8(v) { this.bytes(Buffer.from([v])); }
  field(id) { const b = Buffer.alloc(2); b.writeUInt16LE(id); this.bytes(b); }
  end() { this.field(END); }
  uvar(v) {
    let x = BigInt(v); const out = [];
    do { let byte = Number(x & 0x7fn); x >>= 7n; if (x !== 0n) byte |= 0x80; out.push(byte); } while (x !== 0n);
    this.bytes(Buffer.from(out));
  }
  svar(v) {
    let x = BigInt(v); const out = [];
    for (;;) {
      const byte = Number(x & 0x7fn); x >>= 7n;
      if ((x === 0n && (byte & 0x40) === 0) || (x === -1n && (byte & 0x40))) { out.push(byte); break; }
      out.push(byte | 0x80);
    }
    this.bytes(Buffer.from(out));
  }
  str(s) { const b = Buffer.from(s, 'utf8'); this.uvar(b.length); this.bytes(b); }
  blob(b) { this.uvar(b.length); this.bytes(b); }
  hugeint(v) { const x = BigInt.asIntN(128, BigInt(v)); this.svar(x >> 64n); this.uvar(x & ((1n << 64n) - 1n)); }
  done() { return Buffer.concat(this.parts, this.size); }
}

export class Reader {
  constructor(buf) { this.buf = buf; this.at = 0; }
  need(n) { if (this.at + n > this.buf.length) throw new Error('truncated message'); }
  u8() { this.need(1); return this.buf[this.at++]; }
  field() { this.need(2); const v = this.buf.readUInt16LE(this.at); this.at += 2; return v; }
  peekField() { this.need(2); return this.buf.readUInt16LE(this.at); }
  uvar() {
    let result = 0n, shift = 0n;
    for (;;) { const b = this.u8(); result |= BigInt(b & 0x7f) << shift; shift += 7n; if (!(b & 0x80)) return result; }
  }
  svar() {
    let result = 0n, shift = 0n, b;
    do { b = this.u8(); result |= BigInt(b & 0x7f) << shift; shift += 7n; } while (b & 0x80);
    if (b & 0x40) result -= 1n << shift;
    return result;
  }
  blob() { const n = Number(this.uvar()); this.need(n); const b = this.buf.subarray(this.at, this.at + n); this.at += n; return b; }
  str() { const n = Number(this.uvar()); this.need(n); const s = this.buf.toString('utf8', this.at, this.at + n); this.at += n; return s; }
  hugeint() { const upper = this.svar(); const lower = this.uvar(); return (upper << 64n) | lower; }
  // Reads an object by a table of field id -> reader; unknown ids are refused.
  object(fields) {
    const out = {};
    for (;;) {
      const id = this.field();
      if (id === END) return out;
      const f = fields[id];
      if (!f) throw new Error(`unknown field ${id}`);
      out[f[0]] = f[1](this);
    }
  }
}

const HEADER = { 1: ['type', (r) => Number(r.uvar())], 2: ['connection_id', (r) => r.str()], 3: ['client_query_id', (r) => r.uvar()] };
const BODIES = {
  [Kind.CONNECTION_REQUEST]: {
    1: ['auth_string', (r) => r.str()], 2: ['client_duckdb_version', (r) => r.str()], 3: ['client_platform', (r) => r.str()],
    4: ['min_supported_murre_version', (r) => r.uvar()], 5: ['max_supported_murre_version', (r) => r.uvar()],
  },
  [Kind.PREPARE_REQUEST]: {
    1: ['sql_query', (r) => r.str()], 2: ['replicated_table_read', (r) => r.u8() !== 0], 3: ['stale_read', (r) => r.u8() !== 0],
    4: ['raft_group_id', (r) => r.str()], 5: ['catalog_id', (r) => r.str()], 6: ['tenant_id', (r) => r.str()], 7: ['catalog_group', (r) => r.str()],
  },
  [Kind.FETCH_REQUEST]: { 1: ['uuid', (r) => r.hugeint()] },
  [Kind.TYPED_MUTATION_REQUEST]: {
    1: ['payload_type', (r) => Number(r.uvar())], 2: ['request_id', (r) => r.str()], 3: ['payload', (r) => r.blob()],
    4: ['catalog_id', (r) => r.str()], 5: ['tenant_id', (r) => r.str()], 6: ['raft_group_id', (r) => r.str()], 7: ['catalog_group', (r) => r.str()],
  },
  [Kind.APPEND_REQUEST]: {
    1: ['schema_name', (r) => r.str()], 2: ['table_name', (r) => r.str()], 3: ['append_chunk', (r) => decodeChunk(r)],
    4: ['request_id', (r) => r.str()], 5: ['catalog_id', (r) => r.str()], 6: ['tenant_id', (r) => r.str()],
    7: ['raft_group_id', (r) => r.str()], 8: ['catalog_group', (r) => r.str()],
  },
  [Kind.DISCONNECT_MESSAGE]: {},
};

function expect(r, id) { const got = r.field(); if (got !== id) throw new Error(`expected field ${id}, got ${got}`); }

function decodeData(r, type, count) {
  const fixed = { [TypeId.BOOLEAN]: 1, [TypeId.INTEGER]: 4, [TypeId.BIGINT]: 8, [TypeId.DOUBLE]: 8 }[type];
  if (type === TypeId.VARCHAR) { const n = Number(r.uvar()); return Array.from({ length: n }, () => r.str()); }
  if (!fixed) throw new Error(`peer codec does not support type id ${type}`);
  const b = r.blob();
  return Array.from({ length: count }, (_, i) => {
    switch (type) {
      case TypeId.BOOLEAN: return b[i] !== 0;
      case TypeId.INTEGER: return b.readInt32LE(4 * i);
      case TypeId.BIGINT: return b.readBigInt64LE(8 * i);
      default: return b.readDoubleLE(8 * i);
    }
  });
}

// The inverse of vector(): flat, constant, dictionary or sequence, expanded to `count` values.
function decodeVector(r, type, count) {
  let id = r.field();
  let kind = 0;
  if (id === 90) { kind = Number(r.uvar()); id = r.field(); }
  if (kind === 4) {
    if (id !== 91) throw new Error('sequence vector without start');
    const start = r.svar(); expect(r, 92); const step = r.svar(); expect(r, END);
    return Array.from({ length: count }, (_, i) => start + step * BigInt(i));
  }
  let selection = null;
  let stored = kind === 2 ? 1 : count;
  if (kind === 3) {
    if (id !== 91) throw new Error('dictionary vector without selection');
    selection = r.blob(); expect(r, 92); stored = Number(r.uvar()); id = r.field();
  }
  if (id !== 100) throw new Error(`expected field 100, got ${id}`);
  const hasNull = r.u8() !== 0;
  let mask = null;
  id = r.field();
  if (hasNull) { if (id !== 101) throw new Error('validity mask missing'); mask = r.blob(); id = r.field(); }
  if (id !== 102) throw new Error(`expected field 102, got ${id}`);
  const values = decodeData(r, type, stored);
  expect(r, END);
  if (mask) values.forEach((_, i) => { if (!(mask[i >> 3] & (1 << (i & 7)))) values[i] = null; });
  if (kind === 2) return Array.from({ length: count }, () => values[0]);
  if (selection) return Array.from({ length: count }, (_, i) => values[selection.readUInt32LE(4 * i)]);
  return values;
}

// One nullable chunk wrapper as the client writes it: { 300: { 100: rows, 101: types, 102: vectors } }.
export function decodeChunk(r) {
  if (r.u8() === 0) return null;
  expect(r, 300);
  expect(r, 100); const count = Number(r.uvar());
  expect(r, 101);
  const types = Array.from({ length: Number(r.uvar()) }, () => r.object({ 100: ['id', (x) => Number(x.uvar())] }).id);
  expect(r, 102);
  const n = Number(r.uvar());
  const columns = Array.from({ length: n }, (_, c) => decodeVector(r, types[c], count));
  expect(r, END);
  expect(r, END);
  return { count, types, columns };
}

// The typed DDL payloads: a four-byte magic, then one object. Logical types are read for their id
// alone; a type with extra info is refused.
const TYPE_NAMES = { 10: 'BOOLEAN', 11: 'TINYINT', 12: 'SMALLINT', 13: 'INTEGER', 14: 'BIGINT', 15: 'DATE',
  19: 'TIMESTAMP', 22: 'FLOAT', 23: 'DOUBLE', 25: 'VARCHAR', 26: 'BLOB' };
const simpleType = (r) => {
  const t = r.object({ 100: ['id', (x) => Number(x.uvar())] });
  if (!TYPE_NAMES[t.id]) throw new Error(`peer does not apply type id ${t.id}`);
  return TYPE_NAMES[t.id];
};
const text = (r) => r.str();
const flag = (r) => r.u8() !== 0;
const listOf = (read) => (r) => Array.from({ length: Number(r.uvar()) }, () => read(r));
const DDL_PAYLOADS = {
  1: ['MCS1', { 100: ['schema', text] }],
  4: ['MDT1', { 100: ['schema', text], 101: ['table', text] }],
  5: ['MDS1', { 100: ['schema', text], 101: ['cascade', flag] }],
  2: ['MCT1', { 100: ['schema', text], 101: ['table', text], 102: ['column_names', listOf(text)],
    103: ['column_types', listOf(simpleType)], 104: ['column_default_sql', listOf(text)],
    105: ['column_not_null', listOf((r) => Number(r.uvar()))], 106: ['table_constraint_sql', listOf(text)] }],
  8: ['MAC1', { 100: ['schema', text], 101: ['table', text], 102: ['column_name', text], 103: ['column_type', simpleType],
    104: ['if_column_not_exists', flag], 105: ['default_sql', text] }],
  9: ['MRC1', { 100: ['schema', text], 101: ['table', text], 102: ['column_name', text], 103: ['if_column_exists', flag] }],
  10: ['MNC1', { 100: ['schema', text], 101: ['table', text], 102: ['old_column_name', text], 103: ['new_column_name', text] }],
  11: ['MRT1', { 100: ['schema', text], 101: ['old_table_name', text], 102: ['new_table_name', text] }],
  16: ['MSD1', { 100: ['schema', text], 101: ['table', text], 102: ['column_name', text], 103: ['has_default', flag],
    104: ['default_sql', text] }],
};

// MTX1: { 100: list of encoded replicated entries }.
export function decodeBatchPayload(payload) {
  if (payload.length < 4 || payload.toString('latin1', 0, 4) !== 'MTX1') throw new Error('payload is missing MTX1');
  return new Reader(payload.subarray(4)).object({
    100: ['entries', (r) => Array.from({ length: Number(r.uvar()) }, () => r.blob())] }).entries;
}

// MRW1: { 100: old rows payload, 101: new rows payload }, each an encoded APPEND_REQUEST.
export function decodeReplaceRowsPayload(payload) {
  if (payload.length < 4 || payload.toString('latin1', 0, 4) !== 'MRW1') throw new Error('payload is missing MRW1');
  const blob = (r) => r.blob();
  return new Reader(payload.subarray(4)).object({ 100: ['old_rows', blob], 101: ['new_rows', blob] });
}

// murre.raft.v1.ReplicatedEntry, the fields the peer applies.
const ENTRY_FIELDS = { 3: 'group_id', 4: 'catalog_id', 5: 'tenant_id', 6: 'session_id', 7: 'payload_type',
  9: 'request_id', 10: 'payload', 14: 'catalog_group' };
export function decodeReplicatedEntry(buf) {
  const r = new Reader(buf);
  const out = {};
  while (r.at < buf.length) {
    const key = Number(r.uvar());
    const name = ENTRY_FIELDS[key >> 3];
    let value;
    if ((key & 7) === 0) value = Number(r.uvar());
    else if ((key & 7) === 2) value = r.blob();
    else throw new Error(`unexpected protobuf wire type ${key & 7}`);
    if (name) out[name] = name === 'payload' || typeof value === 'number' ? value : value.toString('utf8');
  }
  return out;
}

// SQL_GROUP_MAP_RECORD: "MMRSQLGRP", version 1, then texts (u64 length) and little-endian numbers.
export function decodeGroupMapRecord(payload) {
  let at = 0;
  const u64 = () => { const v = payload.readBigUInt64LE(at); at += 8; return v; };
  const str = () => { const n = Number(u64()); const s = payload.toString('utf8', at, at + n); at += n; return s; };
  if (str() !== 'MMRSQLGRP' || payload[at++] !== 1) throw new Error('malformed SQL_GROUP_MAP_RECORD payload');
  const record = { tenant_id: str(), catalog_id: str(), table_key: str(), mode: payload[at++] };
  Object.assign(record, { group_name: str(), shard_key: str(), initial_groups: u64(), shard_epoch: u64() });
  if (at !== payload.length) throw new Error('malformed SQL_GROUP_MAP_RECORD payload');
  return record;
}

export function decodeDdlPayload(type, payload) {
  const known = DDL_PAYLOADS[type === 7 ? 2 : type];
  if (!known) throw new Error(`peer does not apply payload type ${type}`);
  const [magic, fields] = known;
  if (payload.length < 4 || payload.toString('latin1', 0, 4) !== magic) throw new Error(`payload is missing ${magic}`);
  return { magic, ...new Reader(payload.subarray(4)).object(fields) };
}

export function decodeRequest(buf) {
  const r = new Reader(buf);
  const header = r.object(HEADER);
  if (header.client_query_id === INVALID_INDEX) delete header.client_query_id;
  const table = BODIES[header.type];
  if (!table) throw new Error(`unexpected request kind ${header.type}`);
  const body = r.object(table);
  if (r.at !== buf.length) throw new Error('bytes after the body');
  return { header, body };
}

function header(w, type, connectionId = '') {
  w.field(1); w.uvar(type);
  if (connectionId) { w.field(2); w.str(connectionId); }
  w.field(3); w.uvar(INVALID_INDEX);
  w.end();
}

function logicalType(w, id) { w.field(100); w.uvar(id); w.end(); }

// A column: { type, values } with JS values (null for NULL), or an encoded form
// { type, constant: v } / { type, sequence: [start, step] } / { type, dictionary: [values, codes] }.
function vectorBody(w, type, values) {
  const count = values.length;
  const hasNull = values.some((v) => v === null);
  w.field(100); w.u8(hasNull ? 1 : 0);
  if (hasNull) {
    const mask = Buffer.alloc(Math.ceil(count / 64) * 8, 0);
    values.forEach((v, i) => { if (v !== null) mask[i >> 3] |= 1 << (i & 7); });
    w.field(101); w.blob(mask);
  }
  w.field(102);
  switch (type) {
    case TypeId.BOOLEAN: w.blob(Buffer.from(values.map((v) => (v ? 1 : 0)))); break;
    case TypeId.INTEGER: { const b = Buffer.alloc(4 * count); values.forEach((v, i) => b.writeInt32LE(v ?? 0, 4 * i)); w.blob(b); break; }
    case TypeId.BIGINT: { const b = Buffer.alloc(8 * count); values.forEach((v, i) => b.writeBigInt64LE(BigInt(v ?? 0), 8 * i)); w.blob(b); break; }
    case TypeId.DOUBLE: { const b = Buffer.alloc(8 * count); values.forEach((v, i) => b.writeDoubleLE(v ?? 0, 8 * i)); w.blob(b); break; }
    case TypeId.VARCHAR: w.uvar(count); for (const v of values) w.str(v ?? ''); break;
    default: throw new Error(`peer codec does not support type id ${type}`);
  }
}

function vector(w, column, count) {
  if ('constant' in column) { w.field(90); w.uvar(2); vectorBody(w, column.type, [column.constant]); }
  else if ('sequence' in column) { w.field(90); w.uvar(4); w.field(91); w.svar(column.sequence[0]); w.field(92); w.svar(column.sequence[1]); }
  else if ('dictionary' in column) {
    const [dict, codes] = column.dictionary;
    const sel = Buffer.alloc(4 * count); codes.forEach((c, i) => sel.writeUInt32LE(c, 4 * i));
    w.field(90); w.uvar(3); w.field(91); w.blob(sel); w.field(92); w.uvar(dict.length);
    vectorBody(w, column.type, dict);
  } else vectorBody(w, column.type, column.values);
  w.end();
}

// One chunk wrapper: presence byte, then { 300: chunk }.
export function encodeChunk(columns, count) {
  const w = new Writer();
  w.u8(1);
  w.field(300);
  w.field(100); w.uvar(count);
  w.field(101); w.uvar(columns.length); for (const c of columns) logicalType(w, c.type);
  w.field(102); w.uvar(columns.length); for (const c of columns) vector(w, c, count);
  w.end();
  w.end();
  return w.done();
}

export function encodeConnectionResponse(connectionId) {
  const w = new Writer(); header(w, Kind.CONNECTION_RESPONSE, connectionId);
  w.field(1); w.str('v1.4.4'); w.field(2); w.str('linux_amd64'); w.field(3); w.uvar(1); w.end();
  return w.done();
}

export function encodePrepareResponse({ types, names, chunks, needsMoreFetch, uuid }) {
  const w = new Writer(); header(w, Kind.PREPARE_RESPONSE);
  if (types.length) { w.field(1); w.uvar(types.length); for (const t of types) logicalType(w, t); }
  if (names.length) { w.field(2); w.uvar(names.length); for (const n of names) w.str(n); }
  if (needsMoreFetch) { w.field(3); w.u8(1); }
  if (chunks.length) { w.field(4); w.uvar(chunks.length); for (const c of chunks) w.bytes(c); }
  w.field(5); w.hugeint(uuid);
  w.end();
  return w.done();
}

export function encodeFetchResponse(chunks, batchIndex) {
  const w = new Writer(); header(w, Kind.FETCH_RESPONSE);
  if (chunks.length) { w.field(1); w.uvar(chunks.length); for (const c of chunks) w.bytes(c); }
  w.field(2); w.uvar(batchIndex ?? INVALID_INDEX);
  w.end();
  return w.done();
}

export function encodeSuccess(metadata = '') {
  const w = new Writer(); header(w, Kind.SUCCESS_RESPONSE); w.field(1); w.str(metadata); w.end(); return w.done();
}

export function encodeError(message) {
  const w = new Writer(); header(w, Kind.ERROR_RESPONSE);
  if (message) { w.field(1); w.str(message); }
  w.end();
  return w.done();
}
