// Parses each body of a JSON list [[boundary, [body bytes]], ...] with busboy and writes, per body,
// {"error": text} or {"parts": [[name, filename or null, mimeType, [content bytes], isFile], ...]}.
// Field contents are busboy's decoded text, re-encoded as UTF-8.
// Usage: node busboy_check.js <inputs.json> <outputs.json> (NODE_PATH holds busboy).
'use strict';
const fs = require('fs');
const busboy = require('busboy');

function parse([boundary, body]) {
  return new Promise((resolve) => {
    const parts = [];
    let done = false;
    const finish = (value) => {
      if (!done) {
        done = true;
        resolve(value);
      }
    };
    const bb = busboy({
      headers: {'content-type': `multipart/form-data; boundary="${boundary}"`},
      preservePath: true,
      defParamCharset: 'utf8',
      limits: {fieldSize: Infinity, fieldNameSize: Infinity},
    });
    bb.on('field', (name, value, info) => {
      parts.push([name, null, info.mimeType, [...Buffer.from(value, 'utf8')], false]);
    });
    bb.on('file', (name, stream, info) => {
      const entry = [name, info.filename === undefined ? null : info.filename, info.mimeType, [], true];
      parts.push(entry);
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => { entry[3] = [...Buffer.concat(chunks)]; });
      stream.on('error', (e) => finish({error: String(e.message)}));
    });
    bb.on('error', (e) => finish({error: String(e.message)}));
    bb.on('close', () => finish({parts}));
    bb.end(Buffer.from(body));
  });
}

(async () => {
  const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const outputs = [];
  for (const input of inputs) outputs.push(await parse(input));
  fs.writeFileSync(process.argv[3], JSON.stringify(outputs));
})();
