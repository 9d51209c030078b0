// s3rver on a free loopback port with the bucket "lake"; prints "PORT <n>" and runs until
// its standard input closes. S3RVER_BUCKETS names other buckets (comma-separated), and
// S3RVER_REQUEST_LOG a file that gets a line per request: method, URL, Range header and status.
const S3rver = require('s3rver');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 's3rver-'));
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: dir,
  resetOnClose: true,
  configureBuckets: (process.env.S3RVER_BUCKETS || 'lake').split(',').map((name) => ({ name })),
});

if (process.env.S3RVER_REQUEST_LOG) {
  const log = fs.openSync(process.env.S3RVER_REQUEST_LOG, 'a');
  // First in the chain, so that every request is logged, whatever answers it.
  server.middleware.unshift(async (ctx, next) => {
    await next();
    fs.writeSync(log, `${ctx.method} ${ctx.url} range=${ctx.headers.range || '-'} ${ctx.status}\n`);
  });
}

server.run().then((addr) => {
  process.stdout.write(`PORT ${addr.port}\n`);
});

const stop = () => server.close().finally(() => {
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
});
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
