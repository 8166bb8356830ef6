// The independent s3rver as a process of its own, for tests that drive it
// with other clients (tests/s3/interop):
//
//   node --openssl-legacy-provider s3rver_serve.js BUCKET DIR
//
// Serves BUCKET from DIR at 127.0.0.1 on an ephemeral port, prints the port
// on one line and serves until SIGINT or SIGTERM. Any access key is taken
// (S3RVER/S3RVER is its own).
'use strict';

const S3rver = require('s3rver');

async function main() {
  const [bucket, directory] = process.argv.slice(2);
  if (!bucket || !directory) {
    console.error('usage: node s3rver_serve.js BUCKET DIR');
    process.exit(2);
  }
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: process.env.S3RVER_VERBOSE !== '1',
    directory,
    configureBuckets: [{name: bucket}],
  });
  const {port} = await server.run();
  process.stdout.write(`${port}\n`);
  const stop = async () => {
    await server.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch(err => {
  console.error(err);
  process.exit(1);
});
