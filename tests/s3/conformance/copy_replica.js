// AWS's own S3 client reading what tarnwell wrote and writing what tarnwell
// reads: copies every object under FROM to TO in BUCKET with GetObject and
// PutObject (metadata kept, If-None-Match: *), after checking that each one
// carries the tarnwell-timestamp metadata as an RFC 3339 time. Prints the
// number of objects copied.
//
//   node copy_replica.js ENDPOINT BUCKET FROM TO
//
// Credentials from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
'use strict';

const {S3Client, ListObjectsV2Command, GetObjectCommand, PutObjectCommand} = require('@aws-sdk/client-s3');

async function main() {
  const [endpoint, bucket, from, to] = process.argv.slice(2);
  const s3 = new S3Client({endpoint, region: 'us-east-1', forcePathStyle: true});
  let token;
  let copied = 0;
  do {
    const page = await s3.send(
        new ListObjectsV2Command({Bucket: bucket, Prefix: from, ContinuationToken: token}));
    for (const o of page.Contents || []) {
      const got = await s3.send(new GetObjectCommand({Bucket: bucket, Key: o.Key}));
      const body = Buffer.from(await got.Body.transformToByteArray());
      if (body.length !== o.Size) throw new Error(`${o.Key}: ${body.length} bytes, listed ${o.Size}`);
      const stamp = (got.Metadata || {})['tarnwell-timestamp'];
      if (!stamp || Number.isNaN(Date.parse(stamp))) throw new Error(`${o.Key}: no tarnwell-timestamp (${stamp})`);
      await s3.send(new PutObjectCommand({
        Bucket: bucket,
        Key: to + o.Key.slice(from.length),
        Body: body,
        Metadata: got.Metadata,
        IfNoneMatch: '*',
      }));
      copied++;
    }
    token = page.NextContinuationToken;
  } while (token);
  console.log(copied);
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
