// Signs a table of requests with AWS's own Signature Version 4 signer
// (@smithy/signature-v4, the one the AWS SDK for JavaScript signs with), for
// the C++ signer's test to compare with:
//
//   node sign.js TABLE.json
//
// TABLE.json is an array of {method, host, path (not encoded), query
// {name: value}, headers {name: value}, payloadHash, region, time (ms),
// accessKeyId, secretAccessKey, sessionToken}. Prints a JSON array of the
// Authorization headers, in the same order.
"use strict";

const fs = require("fs");
const { SignatureV4 } = require("@smithy/signature-v4");
const { Sha256 } = require("@aws-crypto/sha256-js");

// The path as AWS's S3 client puts a key in a URL: each segment escaped
// like encodeURIComponent, and !'()* too.
function escapePath(path) {
  return path
    .split("/")
    .map((seg) => encodeURIComponent(seg).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase()))
    .join("/");
}

async function main() {
  const table = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const out = [];
  for (const t of table) {
    const credentials = { accessKeyId: t.accessKeyId, secretAccessKey: t.secretAccessKey };
    if (t.sessionToken) credentials.sessionToken = t.sessionToken;
    const signer = new SignatureV4({
      credentials,
      region: t.region,
      service: "s3",
      sha256: Sha256,
      uriEscapePath: false, // S3 encodes the path once and never normalises it
      applyChecksum: true,
    });
    const headers = { host: t.host, "x-amz-content-sha256": t.payloadHash };
    for (const [k, v] of Object.entries(t.headers)) headers[k] = v;
    const [hostname, port] = t.host.split(":");
    const signed = await signer.sign(
      {
        method: t.method,
        protocol: "https:",
        hostname,
        port: port ? Number(port) : undefined,
        path: escapePath(t.path),
        query: t.query,
        headers,
      },
      { signingDate: new Date(t.time) },
    );
    out.push(signed.headers.authorization);
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
