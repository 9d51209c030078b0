'use strict';
// A scripted Postgres wire-protocol server (protocol 3, simple queries only).
//
//   node server.js [--rules FILE] [--log FILE] [--password PW]
//
// Listens on 127.0.0.1 on a free port and prints {"port": N}. Refuses TLS ("N"), asks for
// a clear-text password when --password is given, records every connection's statements
// and answers each by the first rule whose "match" text occurs in it:
//   [{"match": "USE ", "error": "Catalog does not exist"}]     -> ErrorResponse
// and by CommandComplete otherwise. Log lines (JSON):
//   {"event":"connect","id":n,"params":{...},"password":"..."}  {"event":"query","id":n,"sql":"..."}
//   {"event":"close","id":n}

const fs = require('fs');
const net = require('net');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const rules = arg('--rules') ? JSON.parse(fs.readFileSync(arg('--rules'), 'utf8')) : [];
const password = arg('--password');
const logFd = arg('--log') ? fs.openSync(arg('--log'), 'a') : 1;
const log = (o) => fs.writeSync(logFd, JSON.stringify(o) + '\n');

function msg(type, body) {
  const len = Buffer.alloc(4);
  len.writeInt32BE(body.length + 4);
  return Buffer.concat([Buffer.from(type), len, body]);
}
const int32 = (n) => { const b = Buffer.alloc(4); b.writeInt32BE(n); return b; };
const cstr = (s) => Buffer.concat([Buffer.from(s, 'utf8'), Buffer.from([0])]);
const ready = () => msg('Z', Buffer.from('I'));
function error(severity, code, text) {
  return msg('E', Buffer.concat([
    Buffer.from('S'), cstr(severity), Buffer.from('V'), cstr(severity),
    Buffer.from('C'), cstr(code), Buffer.from('M'), cstr(text), Buffer.from([0])]));
}

let nextId = 1;
const server = net.createServer((sock) => {
  const id = nextId++;
  let buf = Buffer.alloc(0);
  let started = false;
  let authed = !password;
  let params = {};
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (!started) {
        if (buf.length < 8) return;
        const len = buf.readInt32BE(0);
        if (buf.length < len) return;
        const code = buf.readInt32BE(4);
        const body = buf.subarray(8, len);
        buf = buf.subarray(len);
        if (code === 80877103 || code === 80877104) { sock.write('N'); continue; }
        const parts = body.toString('utf8').split('\0');
        for (let i = 0; i + 1 < parts.length; i += 2) if (parts[i]) params[parts[i]] = parts[i + 1];
        started = true;
        if (password) { sock.write(msg('R', int32(3))); continue; }
        welcome(null);
        continue;
      }
      if (buf.length < 5) return;
      const type = String.fromCharCode(buf[0]);
      const len = buf.readInt32BE(1);
      if (buf.length < len + 1) return;
      const body = buf.subarray(5, len + 1);
      buf = buf.subarray(len + 1);
      if (type === 'p' && !authed) {
        const given = body.toString('utf8').replace(/\0$/, '');
        if (given !== password) {
          log({ event: 'connect', id, params, password: given, refused: true });
          sock.end(error('FATAL', '28P01', `password authentication failed for user "${params.user}"`));
          return;
        }
        authed = true;
        welcome(given);
      } else if (type === 'Q') {
        const sql = body.toString('utf8').replace(/\0$/, '');
        log({ event: 'query', id, sql });
        const rule = rules.find((r) => sql.includes(r.match));
        if (rule && rule.close) { sock.destroy(); return; }
        if (rule && rule.error) sock.write(Buffer.concat([error('ERROR', 'XX000', rule.error), ready()]));
        else sock.write(Buffer.concat([msg('C', cstr('OK')), ready()]));
      } else if (type === 'X') {
        sock.end();
        return;
      }
    }
  });
  function welcome(given) {
    log({ event: 'connect', id, params, password: given });
    sock.write(Buffer.concat([
      msg('R', int32(0)),
      msg('S', Buffer.concat([cstr('server_version'), cstr('15.0')])),
      msg('S', Buffer.concat([cstr('client_encoding'), cstr('UTF8')])),
      msg('S', Buffer.concat([cstr('standard_conforming_strings'), cstr('on')])),
      msg('K', Buffer.concat([int32(id), int32(42)])),
      ready(),
    ]));
  }
  sock.on('close', () => log({ event: 'close', id }));
  sock.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.on('SIGTERM', () => process.exit(0));
