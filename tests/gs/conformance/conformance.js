// Google's own Cloud Storage client (@google-cloud/storage) against the
// project's local test server: if the server answered differently from the
// service, the official client would fail here. Run with
// STORAGE_EMULATOR_HOST=http://127.0.0.1:PORT and the bucket name as the
// only argument; prints one line per check and exits 1 on the first failure.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const {Storage} = require('@google-cloud/storage');

const bucketName = process.argv[2];
if (!process.env.STORAGE_EMULATOR_HOST || !bucketName) {
  console.error('usage: STORAGE_EMULATOR_HOST=http://127.0.0.1:PORT node conformance.js BUCKET');
  process.exit(2);
}

const storage = new Storage({projectId: 'conformance', retryOptions: {maxRetries: 0}});
const bucket = storage.bucket(bucketName);

// Deterministic content of n bytes.
function content(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

function pgfName(level, min, max) {
  const hex = v => v.toString(16).padStart(16, '0');
  return `db/pgf/${level}/${hex(min)}-${hex(max)}.pgf`;
}

async function expectStatus(promise, code) {
  try {
    await promise;
  } catch (err) {
    // Calls over the JSON API fail with an ApiError carrying `code`; the
    // resumable upload session fails with a GaxiosError carrying `status`.
    const status = err.code ?? err.status;
    assert.equal(status, code, `expected HTTP ${code}, got ${status}: ${err.message}`);
    return err;
  }
  assert.fail(`expected HTTP ${code}, the call succeeded`);
}

const checks = [];
function check(name, fn) {
  checks.push({name, fn});
}

const small = content(5000, 7);
const large = content(700 * 1024 + 13, 11);  // three resumable chunks, the last one short
const stamp = '2023-11-14T22:13:20.123Z';

check('multipart upload with ifGenerationMatch=0 and custom metadata', async () => {
  const file = bucket.file(pgfName(0, 1, 1));
  await file.save(small, {
    resumable: false,
    preconditionOpts: {ifGenerationMatch: 0},
    metadata: {metadata: {'tarnwell-timestamp': stamp}},
  });
  const [md] = await file.getMetadata();
  assert.equal(Number(md.size), small.length);
  assert.equal(md.metadata['tarnwell-timestamp'], stamp);
  assert.ok(Number(md.generation) > 0);
});

check('a second upload under ifGenerationMatch=0 fails with 412 and keeps the object', async () => {
  const file = bucket.file(pgfName(0, 1, 1));
  await expectStatus(
    file.save(Buffer.from('other'), {resumable: false, preconditionOpts: {ifGenerationMatch: 0}}), 412);
  await expectStatus(
    file.save(Buffer.from('other'), {resumable: true, preconditionOpts: {ifGenerationMatch: 0}}), 412);
  const [data] = await file.download();
  assert.ok(data.equals(small));
});

check('resumable upload in 256 KiB chunks (308 Resume Incomplete between them)', async () => {
  const file = bucket.file(pgfName(0, 2, 3));
  await file.save(large, {
    resumable: true,
    chunkSize: 256 * 1024,
    preconditionOpts: {ifGenerationMatch: 0},
    metadata: {metadata: {'tarnwell-timestamp': '2023-11-14T22:13:21Z'}},
  });
  const [data] = await file.download();  // whole-object download, validated by crc32c
  assert.ok(data.equals(large));
  const [md] = await file.getMetadata();
  assert.equal(md.metadata['tarnwell-timestamp'], '2023-11-14T22:13:21Z');
});

check('resumable upload in one request, then md5 validation of the download', async () => {
  const data = content(300 * 1024, 3);
  const file = bucket.file(pgfName(0, 4, 4));
  await file.save(data, {resumable: true, preconditionOpts: {ifGenerationMatch: 0}});
  const [back] = await file.download({validation: 'md5'});
  assert.ok(back.equals(data));
  const [md] = await file.getMetadata();
  assert.equal(md.md5Hash, crypto.createHash('md5').update(data).digest('base64'));
});

check('more objects at other levels and outside the prefix', async () => {
  for (const [level, min, max] of [[0, 5, 5], [0, 6, 9], [1, 1, 9], [9, 1, 9]]) {
    await bucket.file(pgfName(level, min, max)).save(content(100 + min, min), {
      resumable: false,
      preconditionOpts: {ifGenerationMatch: 0},
    });
  }
  await bucket.file('dbx/pgf/0/0000000000000001-0000000000000001.pgf').save(Buffer.from('x'), {resumable: false});
});

check('list with prefix returns the level in byte order with sizes and metadata', async () => {
  const [files] = await bucket.getFiles({prefix: 'db/pgf/0/'});
  assert.deepEqual(files.map(f => f.name),
                   [pgfName(0, 1, 1), pgfName(0, 2, 3), pgfName(0, 4, 4), pgfName(0, 5, 5), pgfName(0, 6, 9)]);
  assert.equal(Number(files[0].metadata.size), small.length);
  assert.equal(files[0].metadata.metadata['tarnwell-timestamp'], stamp);
  assert.ok(!Number.isNaN(Date.parse(files[0].metadata.updated)));
});

check('list with prefix and startOffset starts at the offset', async () => {
  const [files] = await bucket.getFiles({prefix: 'db/pgf/0/', startOffset: 'db/pgf/0/0000000000000004'});
  assert.deepEqual(files.map(f => f.name), [pgfName(0, 4, 4), pgfName(0, 5, 5), pgfName(0, 6, 9)]);
  const [none] = await bucket.getFiles({prefix: 'db/pgf/0/', startOffset: 'db/pgf/0/0000000000000007'});
  assert.deepEqual(none, []);
  const [ranged] = await bucket.getFiles({prefix: 'db/pgf/', startOffset: 'db/pgf/0/0000000000000005',
                                          endOffset: 'db/pgf/9/'});
  assert.deepEqual(ranged.map(f => f.name), [pgfName(0, 5, 5), pgfName(0, 6, 9), pgfName(1, 1, 9)]);
});

check('list pages with maxResults and pageToken', async () => {
  const names = [];
  let query = {prefix: 'db/pgf/', maxResults: 2, autoPaginate: false};
  let pages = 0;
  while (query) {
    const [files, next] = await bucket.getFiles(query);
    assert.ok(files.length <= 2);
    names.push(...files.map(f => f.name));
    query = next;
    pages++;
  }
  assert.equal(pages, 4);
  const [all] = await bucket.getFiles({prefix: 'db/pgf/'});
  assert.deepEqual(names, all.map(f => f.name));
  assert.equal(names.length, 7);
});

check('list with a fields selection returns only those fields', async () => {
  const [files, , resp] = await bucket.getFiles({
    prefix: 'db/pgf/0/', autoPaginate: false, fields: 'items(name,size,metadata),nextPageToken'});
  assert.equal(files.length, 5);
  for (const item of resp.items) {
    assert.deepEqual(Object.keys(item).filter(k => k !== 'metadata').sort(), ['name', 'size']);
  }
  assert.equal(resp.items[0].metadata['tarnwell-timestamp'], stamp);
});

check('ranged downloads: a span, an open end, and past the end (416)', async () => {
  const file = bucket.file(pgfName(0, 2, 3));
  const [span] = await file.download({start: 262140, end: 262150});
  assert.ok(span.equals(large.subarray(262140, 262151)));
  const [tail] = await file.download({start: large.length - 5});
  assert.ok(tail.equals(large.subarray(large.length - 5)));
  await expectStatus(file.download({start: large.length + 10}), 416);
});

check('a missing object is 404 for metadata, download and delete', async () => {
  const file = bucket.file('db/pgf/0/missing.pgf');
  const [exists] = await file.exists();
  assert.equal(exists, false);
  await expectStatus(file.getMetadata(), 404);
  await expectStatus(file.download(), 404);
  await expectStatus(file.delete(), 404);
});

check('delete removes the object from listings', async () => {
  await bucket.file(pgfName(0, 5, 5)).delete();
  const [files] = await bucket.getFiles({prefix: 'db/pgf/0/'});
  assert.deepEqual(files.map(f => f.name), [pgfName(0, 1, 1), pgfName(0, 2, 3), pgfName(0, 4, 4), pgfName(0, 6, 9)]);
  const [exists] = await bucket.file(pgfName(0, 5, 5)).exists();
  assert.equal(exists, false);
});

check('a missing bucket is 404', async () => {
  await expectStatus(storage.bucket('no-such-bucket').getFiles(), 404);
});

check('buckets can be created, and a second creation conflicts', async () => {
  const [b] = await storage.createBucket(bucketName + '-new');
  assert.equal(b.name, bucketName + '-new');
  await expectStatus(storage.createBucket(bucketName + '-new'), 409);
});

(async () => {
  for (const {name, fn} of checks) {
    try {
      await fn();
      console.log(`ok - ${name}`);
    } catch (err) {
      console.log(`not ok - ${name}`);
      console.error(err && err.stack ? err.stack : err);
      process.exit(1);
    }
  }
  console.log(`all ${checks.length} checks passed`);
})();
