// Starts s3rver on 127.0.0.1 at a free port with the buckets the interop tests use, its objects
// in <directory>, and writes the port to <port-file> once it listens.
//
//   node --openssl-legacy-provider start.mjs <port-file> <directory> [bucket ...]
//
// (s3rver pages ListObjectsV2 only with OpenSSL's legacy provider.)
import fs from 'node:fs';
import S3rver from 's3rver';

const [portFile, directory, ...extra] = process.argv.slice(2);
const buckets = extra.length > 0 ? extra : ['quorva-exports', 'quorva-snapshot-imports',
  'quorva-modules', 'quorva-files', 'quorva-search'];
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: buckets.map((name) => ({ name })),
});
const { port } = await server.run();
fs.writeFileSync(`${portFile}.tmp`, String(port));
fs.renameSync(`${portFile}.tmp`, portFile);
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
