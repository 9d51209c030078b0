// s3rver on a free loopback port with the bucket "lake"; prints "PORT <n>" and runs until
// its standard input closes.
const S3rver = require('s3rver');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 's3rver-'));
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: false,
  directory: dir,
  resetOnClose: true,
  configureBuckets: [{ name: 'lake' }],
});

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
