// An S3-compatible object store for tests, on loopback, holding everything in memory.
//
//   node server.mjs --port-file F [--metadata-port-file M] [--region us-east-1]
//                   [--access-key K --secret-key S] [--min-part-size 5242880] [--page-size 1000]
//
// It checks SigV4 (Authorization headers and presigned URLs) against its keys and answers the
// requests the server's S3 client sends: PutObject, CreateMultipartUpload, UploadPart,
// CompleteMultipartUpload (the object keeps the parts' buffers, nothing is copied),
// AbortMultipartUpload, GetObject with Range, HeadObject, DeleteObject, ListObjectsV2 with
// pages; CRC32 checksums are checked and answered. Buckets exist as soon as they are named.
// Path style (http://127.0.0.1:P/bucket/key) and virtual-host style
// (http://bucket.localhost:P/key) both work.
//
// Admin calls (no signature; loopback only), JSON in and out:
//   POST /_admin/reset                   forget objects, uploads, faults and the request log
//   POST /_admin/keys {accessKeyId, secretAccessKey, sessionToken?}   accept another key
//   POST /_admin/faults [{op?, method?, bucket?, key?, times?, kind, status?, code?, bytes?}]
//        kind "status": answer `status` with error `code`; "cut": end a GET's body after
//        `bytes` bytes (the connection is destroyed); "no-content-range": leave out
//        Content-Range; "wrong-checksum": a whole-object GET names another CRC32;
//        "error-200": a CompleteMultipartUpload answers 200 with an <Error>
//        document; "delay": hold the request `ms` milliseconds before serving it (or, with a
//        `status`, before answering that error). Each rule applies `times` times (default 1,
//        -1 forever).
//   GET  /_admin/requests?bucket=b&op=o&key=s   the log: [{op, method, bucket, key, path, query,
//                                        headers, status}] (filtered: bucket, operation, keys
//                                        containing s)
//   GET  /_admin/uploads?bucket=b&key=s  the open multipart uploads
// Tests that share one store use buckets of their own, so faults and logs name a bucket.
//   GET  /_admin/objects?bucket=b        the objects of a bucket with their part counts
//   POST /_admin/metadata {expiresInSeconds?, containerToken?, webIdentityToken?, imds?: bool}
//        the credentials the metadata listener hands out (a fresh temporary key each call)
//
// The metadata listener (optional second port) answers the EC2 instance metadata service
// (IMDSv2: PUT /latest/api/token, then the role and its credentials), STS's
// AssumeRoleWithWebIdentity (a POST of that action, with the admin-set token) and, on any other
// path, the container credentials endpoint, with the temporary key; requests are logged as op
// "metadata".
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import zlib from 'node:zlib';

import { AuthError, parseQuery, sha256Hex, UNSIGNED, verify } from './sigv4.mjs';

const args = process.argv.slice(2);
function arg(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

const region = arg('--region', 'us-east-1');
const minPartSize = Number(arg('--min-part-size', String(5 * 1024 * 1024)));
const defaultPageSize = Number(arg('--page-size', '1000'));
const S3_NS = 'http://s3.amazonaws.com/doc/2006-03-01/';

const keys = new Map();
keys.set(arg('--access-key', 'quorva-test-key'), { secret: arg('--secret-key', 'quorva-test-secret') });

// bucket -> Map(key -> {parts: [Buffer], size, etag, crc32, lastModified, contentType, sse})
let buckets = new Map();
// uploadId -> {bucket, key, checksumAlgorithm, sse, parts: Map(number -> {data, etag, crc32})}
let uploads = new Map();
let faults = [];
let requestLog = [];
let metadata = { expiresInSeconds: 3600, containerToken: undefined, imds: true, current: null };

function bucketOf(name) {
  if (!buckets.has(name)) buckets.set(name, new Map());
  return buckets.get(name);
}

function crc32Of(buffers) {
  let crc = 0;
  for (const b of buffers) crc = zlib.crc32(b, crc);
  return crc;
}
function crcText(crc) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(crc >>> 0);
  return b.toString('base64');
}
function md5Hex(buffers) {
  const h = crypto.createHash('md5');
  for (const b of buffers) h.update(b);
  return h.digest('hex');
}

function xmlEscape(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
}
function xmlUnescape(s) {
  return s.replace(/&(amp|lt|gt|quot|apos|#(\d+)|#x([0-9a-fA-F]+));/g, (m, name, dec, hex) => {
    if (dec) return String.fromCodePoint(Number(dec));
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[name];
  });
}
function xmlDoc(root, inner) {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<${root} xmlns="${S3_NS}">${inner}</${root}>`;
}
function leaf(name, value) {
  return `<${name}>${xmlEscape(value)}</${name}>`;
}

class S3Error extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function sendError(res, status, code, message, resource, method) {
  const requestId = crypto.randomBytes(8).toString('hex').toUpperCase();
  res.statusCode = status;
  res.setHeader('x-amz-request-id', requestId);
  if (method === 'HEAD') {
    res.end();
    return;
  }
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error>${leaf('Code', code)}${leaf('Message', message)}${leaf('Resource', resource)}${leaf('RequestId', requestId)}</Error>`;
  res.setHeader('Content-Type', 'application/xml');
  res.setHeader('Content-Length', Buffer.byteLength(body));
  res.end(body);
}

function sendXml(res, status, xml, headers = {}) {
  res.statusCode = status;
  for (const [k, v] of Object.entries(headers)) if (v !== undefined) res.setHeader(k, v);
  res.setHeader('Content-Type', 'application/xml');
  res.setHeader('Content-Length', Buffer.byteLength(xml));
  res.end(xml);
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.statusCode = status;
  res.setHeader('Content-Type', 'application/json');
  res.setHeader('Content-Length', Buffer.byteLength(body));
  res.end(body);
}

// Which bucket and key a request names: virtual-host style when the host is
// "<bucket>.localhost", path style otherwise.
function address(req, path) {
  const host = (req.headers.host || '').replace(/:\d+$/, '');
  const decoded = decodeURIComponent(path);
  const vh = /^(.+)\.localhost$/.exec(host);
  if (vh) return { bucket: vh[1], key: decoded.slice(1) };
  const rest = decoded.slice(1);
  const slash = rest.indexOf('/');
  if (slash < 0) return { bucket: rest, key: '' };
  return { bucket: rest.slice(0, slash), key: rest.slice(slash + 1) };
}

function operation(method, key, q) {
  if (key === '') {
    if (method === 'GET' && q.get('list-type') === '2') return 'ListObjectsV2';
    if (method === 'PUT') return 'CreateBucket';
    if (method === 'HEAD') return 'HeadBucket';
    return 'Unsupported';
  }
  if (method === 'POST' && q.has('uploads')) return 'CreateMultipartUpload';
  if (method === 'PUT' && q.has('uploadId') && q.has('partNumber')) return 'UploadPart';
  if (method === 'POST' && q.has('uploadId')) return 'CompleteMultipartUpload';
  if (method === 'DELETE' && q.has('uploadId')) return 'AbortMultipartUpload';
  if (method === 'PUT') return 'PutObject';
  if (method === 'GET') return 'GetObject';
  if (method === 'HEAD') return 'HeadObject';
  if (method === 'DELETE') return 'DeleteObject';
  return 'Unsupported';
}

// The first rule that matches, used up once.
function takeFault(op, method, bucket, key) {
  for (const f of faults) {
    if (f.times === 0) continue;
    if (f.bucket && f.bucket !== bucket) continue;
    if (f.op && f.op !== op) continue;
    if (f.method && f.method !== method) continue;
    if (f.key && !key.includes(f.key)) continue;
    if (f.times > 0) f.times -= 1;
    return f;
  }
  return null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(chunks));
    req.on('error', reject);
  });
}

function checkCrc(headers, chunks) {
  const given = headers['x-amz-checksum-crc32'];
  const crc = crcText(crc32Of(chunks));
  if (given !== undefined && given !== crc) {
    throw new S3Error(400, 'BadDigest', 'The CRC32 you specified did not match the calculated checksum.');
  }
  return crc;
}

function objectHeaders(o) {
  return {
    ETag: o.etag,
    'Last-Modified': o.lastModified.toUTCString(),
    'Content-Type': o.contentType || 'binary/octet-stream',
    'Accept-Ranges': 'bytes',
    'x-amz-server-side-encryption': o.sse,
  };
}

// Writes bytes [start, end) of the object's parts, ending early after `cut` bytes.
function writeRange(res, parts, start, end, cut) {
  let offset = 0;
  let written = 0;
  for (const p of parts) {
    const from = Math.max(start, offset);
    const to = Math.min(end, offset + p.length);
    if (from < to) {
      let slice = p.subarray(from - offset, to - offset);
      if (cut !== null && written + slice.length > cut) {
        slice = slice.subarray(0, cut - written);
        if (slice.length > 0) res.write(slice);
        // The client sees a connection that ends before Content-Length.
        res.socket.end();
        res.socket.destroySoon?.();
        return;
      }
      res.write(slice);
      written += slice.length;
    }
    offset += p.length;
  }
  res.end();
}

function parseRange(text, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(text);
  if (!m || (m[1] === '' && m[2] === '')) return null;  // ignored, as S3 does
  let start, end;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0) return 'invalid';
    start = Math.max(0, size - n);
    end = size;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size : Math.min(size, Number(m[2]) + 1);
    if (m[2] !== '' && Number(m[2]) < start) return null;
  }
  if (start >= size) return 'invalid';
  return { start, end };
}

function parseCompletion(xml) {
  if (!/^\s*(<\?xml[^>]*\?>)?\s*<CompleteMultipartUpload[\s>]/.test(xml)) {
    throw new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema.');
  }
  const parts = [];
  const re = /<Part>([\s\S]*?)<\/Part>/g;
  let m;
  while ((m = re.exec(xml)) !== null) {
    const body = m[1];
    const get = (name) => {
      const x = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(body);
      return x ? xmlUnescape(x[1]) : undefined;
    };
    parts.push({ number: Number(get('PartNumber')), etag: get('ETag'), crc32: get('ChecksumCRC32') });
  }
  if (parts.length === 0) {
    throw new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema.');
  }
  return parts;
}

async function handleS3(req, res, path, rawQuery, entry) {
  const query = parseQuery(rawQuery);
  const q = new Map(query);
  const { bucket, key } = address(req, path);
  const op = operation(req.method, key, q);
  entry.op = op;
  entry.bucket = bucket;
  entry.key = key;
  const chunks = await readBody(req);
  const { payloadHash } = verify({
    method: req.method, path, query, rawHeaders: req.rawHeaders, headers: req.headers, keys, region,
    now: Date.now(), maxSkewMs: 15 * 60 * 1000, bodyHash: () => sha256Hex(Buffer.concat(chunks)),
  });
  if (payloadHash !== UNSIGNED && payloadHash !== sha256Hex(Buffer.concat(chunks))) {
    throw new S3Error(400, 'XAmzContentSHA256Mismatch', 'The provided \'x-amz-content-sha256\' header does not match what was computed.');
  }
  const fault = takeFault(op, req.method, bucket, key);
  if (fault && fault.kind === 'delay') {
    await new Promise((resolve) => setTimeout(resolve, Number(fault.ms || 0)));
    if (fault.status) throw new S3Error(fault.status, fault.code || 'InternalError', 'Injected fault');
  }
  if (fault && fault.kind === 'status') {
    throw new S3Error(fault.status || 500, fault.code || 'InternalError', 'Injected fault');
  }
  if (!bucket || bucket.startsWith('_')) throw new S3Error(400, 'InvalidBucketName', 'The specified bucket is not valid.');
  if ((op === 'PutObject' || op === 'UploadPart') && req.headers['content-length'] === undefined) {
    throw new S3Error(411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
  }
  const objects = bucketOf(bucket);

  switch (op) {
    case 'CreateBucket':
    case 'HeadBucket':
      res.statusCode = 200;
      res.end();
      return;
    case 'PutObject': {
      if (req.headers['x-amz-copy-source']) throw new S3Error(501, 'NotImplemented', 'Copies are not supported here');
      const crc = checkCrc(req.headers, chunks);
      const size = chunks.reduce((n, c) => n + c.length, 0);
      const o = {
        parts: chunks, size, etag: `"${md5Hex(chunks)}"`, crc32: crc, lastModified: new Date(),
        contentType: req.headers['content-type'], sse: req.headers['x-amz-server-side-encryption'],
      };
      objects.set(key, o);
      res.statusCode = 200;
      res.setHeader('ETag', o.etag);
      if (req.headers['x-amz-checksum-crc32']) res.setHeader('x-amz-checksum-crc32', crc);
      res.end();
      return;
    }
    case 'CreateMultipartUpload': {
      const algorithm = req.headers['x-amz-checksum-algorithm'];
      if (algorithm !== undefined && algorithm !== 'CRC32') {
        throw new S3Error(400, 'InvalidRequest', 'Only the CRC32 checksum algorithm is supported here');
      }
      const sse = req.headers['x-amz-server-side-encryption'];
      if (sse !== undefined && sse !== 'AES256') throw new S3Error(400, 'InvalidArgument', 'Server-side encryption must be AES256');
      const uploadId = crypto.randomBytes(24).toString('base64url');
      uploads.set(uploadId, { bucket, key, checksumAlgorithm: algorithm, sse, parts: new Map(), created: new Date() });
      sendXml(res, 200, xmlDoc('InitiateMultipartUploadResult', leaf('Bucket', bucket) + leaf('Key', key) + leaf('UploadId', uploadId)), {
        'x-amz-server-side-encryption': sse, 'x-amz-checksum-algorithm': algorithm,
      });
      return;
    }
    case 'UploadPart': {
      const upload = uploads.get(q.get('uploadId'));
      if (!upload || upload.bucket !== bucket || upload.key !== key) {
        throw new S3Error(404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
      }
      const number = Number(q.get('partNumber'));
      if (!Number.isInteger(number) || number < 1 || number > 10000) {
        throw new S3Error(400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive');
      }
      const crc = checkCrc(req.headers, chunks);
      if (upload.checksumAlgorithm === 'CRC32' && req.headers['x-amz-checksum-crc32'] === undefined) {
        throw new S3Error(400, 'InvalidRequest', 'The upload was created using a crc32 checksum. The part must carry its crc32 checksum.');
      }
      const etag = `"${md5Hex(chunks)}"`;
      upload.parts.set(number, { data: chunks, size: chunks.reduce((n, c) => n + c.length, 0), etag, crc32: crc });
      res.statusCode = 200;
      res.setHeader('ETag', etag);
      if (upload.checksumAlgorithm === 'CRC32') res.setHeader('x-amz-checksum-crc32', crc);
      if (upload.sse) res.setHeader('x-amz-server-side-encryption', upload.sse);
      res.end();
      return;
    }
    case 'CompleteMultipartUpload': {
      const uploadId = q.get('uploadId');
      const upload = uploads.get(uploadId);
      if (!upload || upload.bucket !== bucket || upload.key !== key) {
        throw new S3Error(404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
      }
      const listed = parseCompletion(Buffer.concat(chunks).toString('utf8'));
      for (let i = 1; i < listed.length; i++) {
        if (listed[i].number <= listed[i - 1].number) {
          throw new S3Error(400, 'InvalidPartOrder', 'The list of parts was not in ascending order. The parts list must be specified in order by part number.');
        }
      }
      const used = [];
      for (let i = 0; i < listed.length; i++) {
        const p = listed[i];
        const have = upload.parts.get(p.number);
        if (!have || have.etag !== p.etag) {
          throw new S3Error(400, 'InvalidPart', 'One or more of the specified parts could not be found. The part might not have been uploaded, or the specified entity tag might not have matched the part\'s entity tag.');
        }
        if (upload.checksumAlgorithm === 'CRC32' && p.crc32 !== have.crc32) {
          throw new S3Error(400, 'InvalidPart', `The checksum of part ${p.number} does not match the part's checksum.`);
        }
        if (i < listed.length - 1 && have.size < minPartSize) {
          throw new S3Error(400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.');
        }
        used.push(have);
      }
      // The object keeps the parts' buffers as they are.
      const parts = used.flatMap((p) => p.data);
      const etag = `"${md5Hex(used.map((p) => Buffer.from(p.etag.slice(1, -1), 'hex')))}-${used.length}"`;
      let crc32;
      if (upload.checksumAlgorithm === 'CRC32') {
        const binary = used.map((p) => Buffer.from(p.crc32, 'base64'));
        crc32 = `${crcText(crc32Of(binary))}-${used.length}`;
      }
      const o = {
        parts, size: used.reduce((n, p) => n + p.size, 0), etag, crc32, lastModified: new Date(),
        contentType: undefined, sse: upload.sse,
      };
      if (fault && fault.kind === 'error-200') {
        // S3 may fail a completion after it has begun to answer 200.
        sendXml(res, 200, `<?xml version="1.0" encoding="UTF-8"?>\n<Error>${leaf('Code', fault.code || 'InternalError')}${leaf('Message', 'Injected fault')}</Error>`);
        return;
      }
      objects.set(key, o);
      uploads.delete(uploadId);
      const inner = leaf('Location', `http://${req.headers.host}/${bucket}/${key}`) + leaf('Bucket', bucket) + leaf('Key', key) + leaf('ETag', etag) + (crc32 ? leaf('ChecksumCRC32', crc32) : '');
      sendXml(res, 200, xmlDoc('CompleteMultipartUploadResult', inner), { 'x-amz-server-side-encryption': upload.sse });
      return;
    }
    case 'AbortMultipartUpload': {
      const uploadId = q.get('uploadId');
      const upload = uploads.get(uploadId);
      if (!upload || upload.bucket !== bucket || upload.key !== key) {
        throw new S3Error(404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
      }
      uploads.delete(uploadId);
      res.statusCode = 204;
      res.end();
      return;
    }
    case 'GetObject':
    case 'HeadObject': {
      const o = objects.get(key);
      if (!o) throw new S3Error(404, 'NoSuchKey', 'The specified key does not exist.');
      const headers = objectHeaders(o);
      let start = 0;
      let end = o.size;
      let status = 200;
      const rangeText = req.headers['range'];
      if (rangeText !== undefined) {
        const r = parseRange(rangeText, o.size);
        if (r === 'invalid') throw new S3Error(416, 'InvalidRange', 'The requested range is not satisfiable');
        if (r) {
          start = r.start;
          end = r.end;
          status = 206;
          if (!(fault && fault.kind === 'no-content-range')) headers['Content-Range'] = `bytes ${start}-${end - 1}/${o.size}`;
        }
      }
      if (status === 200 && o.crc32 && req.headers['x-amz-checksum-mode'] === 'ENABLED') {
        headers['x-amz-checksum-crc32'] = fault && fault.kind === 'wrong-checksum' ? 'AAAAAA==' : o.crc32;
      }
      res.statusCode = status;
      for (const [k, v] of Object.entries(headers)) if (v !== undefined) res.setHeader(k, v);
      res.setHeader('Content-Length', end - start);
      if (op === 'HeadObject') {
        res.end();
        return;
      }
      writeRange(res, o.parts, start, end, fault && fault.kind === 'cut' ? Number(fault.bytes || 0) : null);
      return;
    }
    case 'DeleteObject':
      objects.delete(key);
      res.statusCode = 204;
      res.end();
      return;
    case 'ListObjectsV2': {
      const prefix = q.get('prefix') || '';
      const maxKeys = q.has('max-keys') ? Number(q.get('max-keys')) : defaultPageSize;
      if (!Number.isInteger(maxKeys) || maxKeys < 0) throw new S3Error(400, 'InvalidArgument', 'Provided max-keys not an integer or within integer range');
      const pageSize = Math.min(maxKeys, defaultPageSize);
      let after = q.get('start-after') || '';
      const token = q.get('continuation-token');
      if (token !== undefined) {
        after = Buffer.from(token, 'base64url').toString('utf8');
      }
      const names = [...objects.keys()].filter((k) => k.startsWith(prefix) && k > after).sort();
      const page = names.slice(0, pageSize);
      const truncated = names.length > page.length;
      let inner = leaf('Name', bucket) + leaf('Prefix', prefix) + leaf('KeyCount', page.length) + leaf('MaxKeys', maxKeys) + leaf('IsTruncated', truncated ? 'true' : 'false');
      if (token !== undefined) inner += leaf('ContinuationToken', token);
      if (truncated) inner += leaf('NextContinuationToken', Buffer.from(page[page.length - 1], 'utf8').toString('base64url'));
      for (const k of page) {
        const o = objects.get(k);
        inner += `<Contents>${leaf('Key', k)}${leaf('LastModified', o.lastModified.toISOString())}${leaf('ETag', o.etag)}${leaf('Size', o.size)}${leaf('StorageClass', 'STANDARD')}</Contents>`;
      }
      sendXml(res, 200, xmlDoc('ListBucketResult', inner));
      return;
    }
    default:
      throw new S3Error(501, 'NotImplemented', 'A header or query you provided implies functionality that is not implemented.');
  }
}

async function handleAdmin(req, res, path, rawQuery) {
  const chunks = await readBody(req);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : null;
  const q = new Map(parseQuery(rawQuery));
  if (req.method === 'POST' && path === '/_admin/reset') {
    buckets = new Map();
    uploads = new Map();
    faults = [];
    requestLog = [];
    return sendJson(res, 200, {});
  }
  if (req.method === 'POST' && path === '/_admin/keys') {
    keys.set(body.accessKeyId, { secret: body.secretAccessKey, sessionToken: body.sessionToken });
    return sendJson(res, 200, {});
  }
  if (req.method === 'POST' && path === '/_admin/faults') {
    faults = faults.concat(body.map((f) => ({ ...f, times: f.times === undefined ? 1 : f.times })));
    return sendJson(res, 200, {});
  }
  if (req.method === 'GET' && path === '/_admin/requests') {
    const bucket = q.get('bucket');
    const op = q.get('op');
    const key = q.get('key');
    return sendJson(res, 200, requestLog.filter((e) => (bucket === undefined || e.bucket === bucket) &&
      (op === undefined || e.op === op) && (key === undefined || (e.key || '').includes(key))));
  }
  if (req.method === 'GET' && path === '/_admin/uploads') {
    const bucket = q.get('bucket');
    const key = q.get('key');
    return sendJson(res, 200, [...uploads.entries()].filter(([, u]) => (bucket === undefined || u.bucket === bucket) &&
      (key === undefined || u.key.includes(key))).map(([id, u]) => ({
      uploadId: id, bucket: u.bucket, key: u.key, checksumAlgorithm: u.checksumAlgorithm ?? null,
      sse: u.sse ?? null, parts: [...u.parts.keys()].sort((a, b) => a - b),
    })));
  }
  if (req.method === 'GET' && path === '/_admin/objects') {
    const objects = buckets.get(q.get('bucket')) || new Map();
    return sendJson(res, 200, [...objects.entries()].sort().map(([k, o]) => ({
      key: k, size: o.size, etag: o.etag, crc32: o.crc32 ?? null, buffers: o.parts.length,
      sse: o.sse ?? null, contentType: o.contentType ?? null,
    })));
  }
  if (req.method === 'POST' && path === '/_admin/metadata') {
    metadata = { ...metadata, ...body, current: null };
    return sendJson(res, 200, {});
  }
  sendJson(res, 404, { error: 'no such admin call' });
}

function logEntry(req, path, rawQuery) {
  const headers = {};
  for (const [k, v] of Object.entries(req.headers)) {
    if (k !== 'authorization') headers[k] = v;
  }
  return { op: null, method: req.method, bucket: null, key: null, path, query: rawQuery, headers, status: 0 };
}

const server = http.createServer((req, res) => {
  const url = req.url || '/';
  const qm = url.indexOf('?');
  const path = qm < 0 ? url : url.slice(0, qm);
  const rawQuery = qm < 0 ? '' : url.slice(qm + 1);
  if (path.startsWith('/_admin/')) {
    handleAdmin(req, res, path, rawQuery).catch((e) => sendJson(res, 500, { error: String(e) }));
    return;
  }
  const entry = logEntry(req, path, rawQuery);
  requestLog.push(entry);
  res.on('finish', () => { entry.status = res.statusCode; });
  handleS3(req, res, path, rawQuery, entry).catch((e) => {
    const resource = path;
    if (e instanceof S3Error || e instanceof AuthError) {
      entry.status = e.status;
      sendError(res, e.status, e.code, e.message, resource, req.method);
    } else if (e instanceof URIError) {
      sendError(res, 400, 'InvalidURI', 'Couldn\'t parse the specified URI.', resource, req.method);
    } else {
      sendError(res, 500, 'InternalError', String(e && e.stack || e), resource, req.method);
    }
  });
});
server.keepAliveTimeout = 30000;
server.requestTimeout = 0;

// ---- the metadata listener

function temporaryKey() {
  if (!metadata.current) {
    const accessKeyId = 'ASIA' + crypto.randomBytes(8).toString('hex').toUpperCase();
    const secretAccessKey = crypto.randomBytes(20).toString('base64');
    const sessionToken = crypto.randomBytes(32).toString('base64');
    keys.set(accessKeyId, { secret: secretAccessKey, sessionToken });
    metadata.current = {
      Code: 'Success', Type: 'AWS-HMAC', AccessKeyId: accessKeyId, SecretAccessKey: secretAccessKey,
      Token: sessionToken, Expiration: new Date(Date.now() + metadata.expiresInSeconds * 1000).toISOString().replace(/\.\d+Z$/, 'Z'),
      LastUpdated: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    };
  }
  return metadata.current;
}

const imdsTokens = new Set();
const metadataServer = http.createServer((req, res) => {
  readBody(req).then((chunks) => {
    const entry = { op: 'metadata', method: req.method, path: req.url, query: '', headers: { ...req.headers }, status: 0 };
    requestLog.push(entry);
    res.on('finish', () => { entry.status = res.statusCode; });
    const path = req.url || '/';
    if (path.startsWith('/latest/')) {
      if (!metadata.imds) { res.statusCode = 404; res.end(); return; }
      if (req.method === 'PUT' && path === '/latest/api/token') {
        if (!req.headers['x-aws-ec2-metadata-token-ttl-seconds']) { res.statusCode = 400; res.end(); return; }
        const token = crypto.randomBytes(16).toString('hex');
        imdsTokens.add(token);
        res.statusCode = 200;
        res.end(token);
        return;
      }
      if (!imdsTokens.has(req.headers['x-aws-ec2-metadata-token'])) { res.statusCode = 401; res.end(); return; }
      if (path === '/latest/meta-data/iam/security-credentials/') { res.statusCode = 200; res.end('quorva-role'); return; }
      if (path === '/latest/meta-data/iam/security-credentials/quorva-role') {
        return sendJson(res, 200, temporaryKey());
      }
      res.statusCode = 404;
      res.end();
      return;
    }
    const form = new Map(parseQuery(Buffer.concat(chunks).toString('utf8').replace(/\+/g, '%20')));
    if (req.method === 'POST' && form.get('Action') === 'AssumeRoleWithWebIdentity') {
      if (metadata.webIdentityToken === undefined || form.get('WebIdentityToken') !== metadata.webIdentityToken) {
        return sendXml(res, 400, `<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>${leaf('Code', 'InvalidIdentityToken')}${leaf('Message', 'The web identity token is not valid')}</Error></ErrorResponse>`);
      }
      entry.role = form.get('RoleArn');
      entry.session = form.get('RoleSessionName');
      const k = temporaryKey();
      const creds = leaf('AccessKeyId', k.AccessKeyId) + leaf('SecretAccessKey', k.SecretAccessKey) + leaf('SessionToken', k.Token) + leaf('Expiration', k.Expiration);
      return sendXml(res, 200, `<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleWithWebIdentityResult><Credentials>${creds}</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>`);
    }
    if (metadata.containerToken !== undefined && req.headers['authorization'] !== metadata.containerToken) {
      return sendJson(res, 403, { message: 'bad token' });
    }
    const k = temporaryKey();
    sendJson(res, 200, { AccessKeyId: k.AccessKeyId, SecretAccessKey: k.SecretAccessKey, Token: k.Token, Expiration: k.Expiration });
  });
});

function listen(srv, file) {
  srv.listen(0, '127.0.0.1', () => {
    const tmp = `${file}.tmp`;
    fs.writeFileSync(tmp, String(srv.address().port));
    fs.renameSync(tmp, file);
  });
}

const metadataPortFile = arg('--metadata-port-file');
if (metadataPortFile) listen(metadataServer, metadataPortFile);
listen(server, arg('--port-file'));

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
