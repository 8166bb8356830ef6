// AWS's own S3 client (@aws-sdk/client-s3) against an S3 server: the
// project's local test server, and the independent s3rver, so that what our
// server and our client might share in error is caught by a third party.
//
//   node conformance.js ours ENDPOINT BUCKET   (s3-test-server, started
//                                              with -min-part-size 5242880)
//   node conformance.js s3rver                 (starts s3rver in-process)
//
// Prints one line per check ("ok - ...", "skip - ... (why)") and exits 1 at
// the first failure.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const {
  S3Client,
  HeadBucketCommand,
  PutObjectCommand,
  GetObjectCommand,
  HeadObjectCommand,
  ListObjectsV2Command,
  DeleteObjectCommand,
  DeleteObjectsCommand,
  CreateMultipartUploadCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
  AbortMultipartUploadCommand,
  ListPartsCommand,
} = require('@aws-sdk/client-s3');
const {NodeHttpHandler} = require('@smithy/node-http-handler');

// Deterministic content of n bytes: SHA-256 in counter mode.
function content(n, seed) {
  const blocks = [];
  for (let i = 0; i * 32 < n; i++) blocks.push(crypto.createHash('sha256').update(`${seed}:${i}`).digest());
  return Buffer.concat(blocks).subarray(0, n);
}

function pgfName(level, min, max) {
  const hex = v => v.toString(16).padStart(16, '0');
  return `db/pgf/${level}/${hex(min)}-${hex(max)}.pgf`;
}

async function bodyOf(resp) {
  return Buffer.from(await resp.Body.transformToByteArray());
}

async function expectError(promise, code, status) {
  try {
    await promise;
  } catch (err) {
    assert.equal(err.name, code, `expected ${code}, got ${err.name}: ${err.message}`);
    if (status) assert.equal(err.$metadata.httpStatusCode, status);
    return err;
  }
  assert.fail(`expected ${code}, the request succeeded`);
}

function makeClient(endpoint, credentials, extra = {}) {
  return new S3Client({
    endpoint,
    region: 'us-east-1',
    credentials,
    forcePathStyle: true,
    maxAttempts: 1,
    ...extra,
  });
}

// Every name resolves to this machine, so that virtual-hosted requests
// (BUCKET.localhost) reach the local server whatever the resolver knows.
function loopbackAgent() {
  return new http.Agent({
    keepAlive: true,
    lookup: (host, opts, cb) => {
      if (opts && opts.all) return cb(null, [{address: '127.0.0.1', family: 4}]);
      return cb(null, '127.0.0.1', 4);
    },
  });
}

async function run(target) {
  const {endpoint, bucket, credentials, conditionalPut, virtualHost} = target;
  const s3 = makeClient(endpoint, credentials);
  const checks = [];
  const check = (name, fn, skipWhy) => checks.push({name, fn, skipWhy});

  const files = [
    {key: pgfName(0, 1, 1), data: content(1000, 1)},
    {key: pgfName(0, 2, 2), data: content(1, 2)},
    {key: pgfName(0, 3, 5), data: content(70000, 3)},
    {key: pgfName(1, 1, 5), data: content(4096, 4)},
    {key: 'db/odd names/a b+c%d~é😀.pgf', data: content(17, 5)},
    {key: 'db/empty', data: Buffer.alloc(0)},
  ];
  const created = '2024-02-29T12:34:56.789Z';

  check('bucket exists', async () => {
    await s3.send(new HeadBucketCommand({Bucket: bucket}));
  });

  check('write objects with metadata', async () => {
    for (const f of files) {
      const put = {Bucket: bucket, Key: f.key, Body: f.data, Metadata: {'tarnwell-timestamp': created}};
      if (conditionalPut) put.IfNoneMatch = '*';
      const resp = await s3.send(new PutObjectCommand(put));
      assert.equal(resp.ETag, `"${crypto.createHash('md5').update(f.data).digest('hex')}"`);
    }
  });

  check(
    'an overwrite under If-None-Match: * is refused with 412 and changes nothing',
    async () => {
      const f = files[0];
      await expectError(
        s3.send(new PutObjectCommand({Bucket: bucket, Key: f.key, Body: Buffer.from('other'), IfNoneMatch: '*'})),
        'PreconditionFailed',
        412,
      );
      const got = await bodyOf(await s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key})));
      assert.ok(got.equals(f.data));
    },
    conditionalPut ? null : 'the server does not support If-None-Match on PUT',
  );

  check('list by prefix in pages of two', async () => {
    const keys = [];
    let token;
    let pages = 0;
    do {
      const resp = await s3.send(
        new ListObjectsV2Command({Bucket: bucket, Prefix: 'db/pgf/', MaxKeys: 2, ContinuationToken: token}),
      );
      pages++;
      for (const c of resp.Contents || []) {
        keys.push(c.Key);
        const f = files.find(x => x.key === c.Key);
        assert.equal(c.Size, f.data.length);
        assert.ok(c.LastModified instanceof Date);
      }
      token = resp.IsTruncated ? resp.NextContinuationToken : undefined;
      if (resp.IsTruncated) assert.ok(token);
    } while (token);
    const want = files.map(f => f.key).filter(k => k.startsWith('db/pgf/')).sort();
    assert.deepEqual(keys, want);
    assert.equal(pages, 2);
  });

  check('list from a start name, and with a delimiter', async () => {
    const after = await s3.send(new ListObjectsV2Command({Bucket: bucket, Prefix: 'db/pgf/0/', StartAfter: pgfName(0, 1, 1)}));
    assert.deepEqual(
      (after.Contents || []).map(c => c.Key),
      [pgfName(0, 2, 2), pgfName(0, 3, 5)],
    );
    const levels = await s3.send(new ListObjectsV2Command({Bucket: bucket, Prefix: 'db/pgf/', Delimiter: '/'}));
    assert.deepEqual(
      (levels.CommonPrefixes || []).map(p => p.Prefix),
      ['db/pgf/0/', 'db/pgf/1/'],
    );
    assert.equal((levels.Contents || []).length, 0);
    const none = await s3.send(new ListObjectsV2Command({Bucket: bucket, Prefix: 'nothing/'}));
    assert.equal(none.KeyCount, 0);
    assert.equal(none.IsTruncated, false);
  });

  check('read ranges', async () => {
    const f = files[2];
    const mid = await s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key, Range: 'bytes=1000-1999'}));
    assert.equal(mid.$metadata.httpStatusCode, 206);
    assert.equal(mid.ContentRange, `bytes 1000-1999/${f.data.length}`);
    assert.ok((await bodyOf(mid)).equals(f.data.subarray(1000, 2000)));
    const tail = await s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key, Range: 'bytes=69990-'}));
    assert.ok((await bodyOf(tail)).equals(f.data.subarray(69990)));
    const past = await s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key, Range: 'bytes=69000-99999'}));
    assert.ok((await bodyOf(past)).equals(f.data.subarray(69000)));
    await expectError(
      s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key, Range: `bytes=${f.data.length}-`})),
      'InvalidRange',
      416,
    );
  });

  check(
    'read a suffix range',
    async () => {
      const f = files[2];
      const suffix = await s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key, Range: 'bytes=-7'}));
      assert.equal(suffix.ContentRange, `bytes ${f.data.length - 7}-${f.data.length - 1}/${f.data.length}`);
      assert.ok((await bodyOf(suffix)).equals(f.data.subarray(f.data.length - 7)));
    },
    target.suffixRange ? null : 'the server does not answer suffix ranges',
  );

  check('read whole objects, odd names and the empty one included', async () => {
    for (const f of files) {
      const got = await bodyOf(await s3.send(new GetObjectCommand({Bucket: bucket, Key: f.key})));
      assert.ok(got.equals(f.data), f.key);
    }
  });

  check('head gives size and metadata; a missing key is 404', async () => {
    const f = files[2];
    const head = await s3.send(new HeadObjectCommand({Bucket: bucket, Key: f.key}));
    assert.equal(head.ContentLength, f.data.length);
    assert.equal(head.Metadata['tarnwell-timestamp'], created);
    await expectError(s3.send(new HeadObjectCommand({Bucket: bucket, Key: 'db/missing'})), 'NotFound', 404);
    await expectError(s3.send(new GetObjectCommand({Bucket: bucket, Key: 'db/missing'})), 'NoSuchKey', 404);
  });

  const partSize = 5 << 20;
  const big = content(2 * partSize + 1234, 9);
  const bigKey = pgfName(9, 1, 5);

  check('multipart upload', async () => {
    const up = await s3.send(
      new CreateMultipartUploadCommand({Bucket: bucket, Key: bigKey, Metadata: {'tarnwell-timestamp': created}}),
    );
    const parts = [];
    for (let i = 0, n = 1; i < big.length; i += partSize, n++) {
      const resp = await s3.send(
        new UploadPartCommand({
          Bucket: bucket,
          Key: bigKey,
          UploadId: up.UploadId,
          PartNumber: n,
          Body: big.subarray(i, i + partSize),
        }),
      );
      parts.push({PartNumber: n, ETag: resp.ETag});
    }
    if (target.listParts) {
      const listed = await s3.send(new ListPartsCommand({Bucket: bucket, Key: bigKey, UploadId: up.UploadId}));
      assert.deepEqual(
        listed.Parts.map(p => p.PartNumber),
        [1, 2, 3],
      );
    } else {
      console.log('# ListParts left out: the server does not list parts');
    }
    const done = await s3.send(
      new CompleteMultipartUploadCommand({
        Bucket: bucket,
        Key: bigKey,
        UploadId: up.UploadId,
        MultipartUpload: {Parts: parts},
      }),
    );
    assert.ok(done.ETag); // AWS writes md5-of-md5s-N; nothing may rely on the form
    const got = await bodyOf(await s3.send(new GetObjectCommand({Bucket: bucket, Key: bigKey})));
    assert.equal(crypto.createHash('sha256').update(got).digest('hex'), crypto.createHash('sha256').update(big).digest('hex'));
    const head = await s3.send(new HeadObjectCommand({Bucket: bucket, Key: bigKey}));
    assert.equal(head.Metadata['tarnwell-timestamp'], created);
  });

  check(
    'an aborted multipart upload leaves nothing',
    async () => {
    const key = pgfName(9, 6, 7);
    const up = await s3.send(new CreateMultipartUploadCommand({Bucket: bucket, Key: key}));
    await s3.send(
      new UploadPartCommand({Bucket: bucket, Key: key, UploadId: up.UploadId, PartNumber: 1, Body: content(100, 1)}),
    );
    await s3.send(new AbortMultipartUploadCommand({Bucket: bucket, Key: key, UploadId: up.UploadId}));
    if (target.listParts) {
      await expectError(
        s3.send(new ListPartsCommand({Bucket: bucket, Key: key, UploadId: up.UploadId})),
        'NoSuchUpload',
        404,
      );
    }
    await expectError(s3.send(new HeadObjectCommand({Bucket: bucket, Key: key})), 'NotFound', 404);
    },
    target.listParts ? null : 'the server neither lists parts nor aborts uploads',
  );

  check(
    'a request signed with the wrong secret is refused',
    async () => {
      const wrong = makeClient(endpoint, {...credentials, secretAccessKey: credentials.secretAccessKey + 'x'});
      await expectError(
        wrong.send(new GetObjectCommand({Bucket: bucket, Key: files[0].key})),
        'SignatureDoesNotMatch',
        403,
      );
    },
    target.checksSignatures ? null : 'the server does not check Signature Version 4 signatures',
  );

  check(
    'virtual-hosted addressing',
    async () => {
      const vh = makeClient(virtualHost, credentials, {
        forcePathStyle: false,
        requestHandler: new NodeHttpHandler({httpAgent: loopbackAgent()}),
      });
      const key = 'db/virtual host';
      await vh.send(new PutObjectCommand({Bucket: bucket, Key: key, Body: Buffer.from('vhost')}));
      const got = await bodyOf(await s3.send(new GetObjectCommand({Bucket: bucket, Key: key})));
      assert.equal(got.toString(), 'vhost');
      const listed = await vh.send(new ListObjectsV2Command({Bucket: bucket, Prefix: key}));
      assert.deepEqual(
        listed.Contents.map(c => c.Key),
        [key],
      );
      await vh.send(new DeleteObjectCommand({Bucket: bucket, Key: key}));
    },
    virtualHost ? null : 'not set up for this server',
  );

  check('delete one object, then the rest at once', async () => {
    await s3.send(new DeleteObjectCommand({Bucket: bucket, Key: files[0].key}));
    await expectError(s3.send(new HeadObjectCommand({Bucket: bucket, Key: files[0].key})), 'NotFound', 404);
    const rest = files.slice(1).map(f => ({Key: f.key}));
    rest.push({Key: bigKey});
    // s3rver fails a batch whose keys share a directory (it removes the
    // emptied directory once per key), so it is given one key a batch.
    const batch = target.deleteBatch || rest.length;
    for (let i = 0; i < rest.length; i += batch) {
      const objects = rest.slice(i, i + batch);
      const resp = await s3.send(new DeleteObjectsCommand({Bucket: bucket, Delete: {Objects: objects}}));
      assert.equal((resp.Deleted || []).length, objects.length);
      assert.equal((resp.Errors || []).length, 0);
    }
    const left = await s3.send(new ListObjectsV2Command({Bucket: bucket, Prefix: 'db/'}));
    assert.equal(left.KeyCount, 0);
  });

  let passed = 0;
  let skipped = 0;
  for (const {name, fn, skipWhy} of checks) {
    if (skipWhy) {
      console.log(`skip - ${name} (${skipWhy})`);
      skipped++;
      continue;
    }
    try {
      await fn();
      console.log(`ok - ${name}`);
      passed++;
    } catch (err) {
      console.log(`not ok - ${name}`);
      console.log(err && err.stack ? err.stack : err);
      return false;
    }
  }
  console.log(`${target.name}: ${passed} passed, 0 failed, ${skipped} skipped`);
  return true;
}

async function main() {
  const [mode, endpoint, bucket] = process.argv.slice(2);
  if (mode === 'ours' && endpoint && bucket) {
    const port = new URL(endpoint).port;
    return run({
      name: 's3-test-server',
      endpoint,
      bucket,
      credentials: {accessKeyId: 'AKIDTESTKITS3', secretAccessKey: 'testkit/s3+secret'},
      conditionalPut: true,
      suffixRange: true,
      listParts: true,
      checksSignatures: true,
      virtualHost: `http://localhost:${port}`,
    });
  }
  if (mode === 's3rver') {
    const S3rver = require('s3rver');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 's3rver-'));
    const server = new S3rver({
      address: '127.0.0.1',
      port: 0,
      silent: process.env.S3RVER_VERBOSE !== '1',
      directory: dir,
      configureBuckets: [{name: 'conformance'}],
    });
    const {port} = await server.run();
    try {
      return await run({
        name: 's3rver',
        endpoint: `http://127.0.0.1:${port}`,
        bucket: 'conformance',
        credentials: {accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER'},
        conditionalPut: false,
        suffixRange: false,
        listParts: false,
        checksSignatures: false,
        deleteBatch: 1,
        virtualHost: null,
      });
    } finally {
      await server.close();
      fs.rmSync(dir, {recursive: true, force: true});
    }
  }
  console.error('usage: node conformance.js ours ENDPOINT BUCKET | node conformance.js s3rver');
  process.exit(2);
}

main().then(
  ok => process.exit(ok ? 0 : 1),
  err => {
    console.error(err);
    process.exit(1);
  },
);
