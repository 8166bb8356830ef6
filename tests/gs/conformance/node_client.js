// Google's own Cloud Storage client as a tool for the end-to-end tests:
// replicas uploaded by it, and objects read back by it. Needs
// STORAGE_EMULATOR_HOST.
//
//   node node_client.js upload DIR BUCKET PREFIX
//       uploads DIR/pgf/<level>/<file> as PREFIX/pgf/<level>/<file> (PREFIX
//       may be empty) under ifGenerationMatch=0, alternating multipart and
//       resumable uploads; prints the names uploaded, one a line
//   node node_client.js dump BUCKET PREFIX
//       prints one JSON array: for every object under PREFIX, its name, size,
//       custom metadata and the SHA-256 of its content as downloaded (the
//       download itself checked against the object's crc32c)
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {Storage} = require('@google-cloud/storage');

const storage = new Storage({projectId: 'e2e', retryOptions: {maxRetries: 0}});

async function upload(dir, bucketName, prefix) {
  const bucket = storage.bucket(bucketName);
  const pgf = path.join(dir, 'pgf');
  let i = 0;
  for (const level of fs.readdirSync(pgf).sort()) {
    for (const file of fs.readdirSync(path.join(pgf, level)).sort()) {
      const name = (prefix ? prefix + '/' : '') + `pgf/${level}/${file}`;
      await bucket.file(name).save(fs.readFileSync(path.join(pgf, level, file)), {
        resumable: i++ % 2 === 1,
        preconditionOpts: {ifGenerationMatch: 0},
        contentType: 'application/octet-stream',
      });
      console.log(name);
    }
  }
}

async function dump(bucketName, prefix) {
  const bucket = storage.bucket(bucketName);
  const [files] = await bucket.getFiles({prefix});
  const out = [];
  for (const f of files) {
    const [data] = await f.download();
    out.push({
      name: f.name,
      size: Number(f.metadata.size),
      metadata: f.metadata.metadata || {},
      sha256: crypto.createHash('sha256').update(data).digest('hex'),
    });
  }
  console.log(JSON.stringify(out));
}

(async () => {
  const [cmd, ...args] = process.argv.slice(2);
  if (cmd === 'upload' && args.length === 3) return upload(...args);
  if (cmd === 'dump' && args.length === 2) return dump(...args);
  console.error('usage: node node_client.js upload DIR BUCKET PREFIX | dump BUCKET PREFIX');
  process.exit(2);
})().catch(err => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
