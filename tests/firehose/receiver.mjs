// A loopback receiver of the Firehose PutRecordBatch call, for tests: it checks each request as
// the service does (SigV4 for the "firehose" service, the JSON 1.1 target and body, the
// service's limits) and keeps the records of each delivery stream in arrival order. Streams must
// be created first; a request for another stream is refused as the service refuses it.
//
// In a test:    const r = await startFirehoseReceiver({ port: 0 });  ...  await r.close();
// As a process: node receiver.mjs --port-file F [--region us-east-1]
//                                 [--access-key K --secret-key S]
//
// Admin calls (no signature; loopback only), JSON in and out, also offered as methods:
//   POST /_admin/streams {name}        create a delivery stream (createStream)
//   POST /_admin/faults [{stream?, times?, kind, status?, code?, message?, records?, ms?}]
//        (addFaults) the next matching requests fail: kind "status" answers `status` with the
//        error `code` (default 500 ServiceUnavailableException); "reset" destroys the connection
//        without an answer; "reject" accepts the request but fails the records at the indices
//        `records` (default: all) with `code` (default ServiceUnavailableException) and `message`
//        (default "Slow down."; null: none), keeping the others; "delay" holds the request `ms` milliseconds, then serves it. Each rule applies
//        `times` times (default 1, -1 forever).
//   GET  /_admin/records?stream=s      the texts of the stream's records, in arrival order
//   GET  /_admin/requests?stream=s     the log: [{stream, records, status, outcome}]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

import { AuthError, parseQuery, sha256Hex, UNSIGNED, verify } from '../s3_store/sigv4.mjs';

export const TARGET = 'Firehose_20150804.PutRecordBatch';
const MAX_RECORDS = 500;
const MAX_RECORD_BYTES = 1000 * 1024;
const MAX_REQUEST_BYTES = 4 * 1024 * 1024;
const STREAM_NAME = /^[a-zA-Z0-9_.-]{1,64}$/;

class ServiceError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'content-type': 'application/x-amz-json-1.1',
    'content-length': body.length,
    'x-amzn-requestid': crypto.randomUUID(),
    ...headers,
  });
  res.end(body);
}

function sendError(res, e) {
  sendJson(res, e.status, { __type: e.code, message: e.message }, { 'x-amzn-errortype': `${e.code}:` });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      // Read on past the limit so that the answer is not a reset connection.
      if (size <= MAX_REQUEST_BYTES + 1024) chunks.push(c);
    });
    req.on('end', () => resolve({ body: Buffer.concat(chunks), size }));
    req.on('error', reject);
  });
}

// The records of a PutRecordBatch body, decoded; throws the service's refusals.
function parseBatch(body) {
  let input;
  try {
    input = JSON.parse(body.toString('utf8'));
  } catch {
    throw new ServiceError(400, 'SerializationException', 'Start of structure or map found where not expected.');
  }
  if (input === null || typeof input !== 'object' || Array.isArray(input)) {
    throw new ServiceError(400, 'SerializationException', 'Expected a structure.');
  }
  const name = input.DeliveryStreamName;
  if (typeof name !== 'string' || !STREAM_NAME.test(name)) {
    throw new ServiceError(400, 'ValidationException', "1 validation error detected: Value at 'deliveryStreamName' failed to satisfy constraint");
  }
  const records = input.Records;
  if (!Array.isArray(records) || records.length < 1 || records.length > MAX_RECORDS) {
    throw new ServiceError(400, 'ValidationException', `1 validation error detected: Value at 'records' failed to satisfy constraint: Member must have length between 1 and ${MAX_RECORDS}`);
  }
  const data = records.map((r, i) => {
    if (r === null || typeof r !== 'object' || typeof r.Data !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(r.Data) || r.Data.length % 4 !== 0) {
      throw new ServiceError(400, 'SerializationException', `Record ${i}: Data is not base64 text`);
    }
    const bytes = Buffer.from(r.Data, 'base64');
    if (bytes.length > MAX_RECORD_BYTES) {
      throw new ServiceError(400, 'ValidationException', `1 validation error detected: Value at 'records.${i + 1}.member.data' failed to satisfy constraint: Member must have length less than or equal to ${MAX_RECORD_BYTES}`);
    }
    return bytes;
  });
  return { name, data };
}

export async function startFirehoseReceiver({
  port = 0,
  region = 'us-east-1',
  accessKeyId = 'quorva-test-key',
  secretAccessKey = 'quorva-test-secret',
} = {}) {
  const keys = new Map([[accessKeyId, { secret: secretAccessKey }]]);
  // stream -> [Buffer]
  const streams = new Map();
  let faults = [];
  const requestLog = [];

  function takeFault(stream) {
    const i = faults.findIndex((f) => f.stream === undefined || f.stream === stream);
    if (i < 0) return null;
    const f = faults[i];
    if (f.times !== -1) {
      f.times = (f.times ?? 1) - 1;
      if (f.times <= 0) faults.splice(i, 1);
    }
    return f;
  }

  async function putRecordBatch(req, res, body) {
    const { payloadHash } = verify({
      method: req.method,
      path: req.url.split('?')[0],
      query: parseQuery(req.url.split('?')[1] || ''),
      rawHeaders: req.rawHeaders,
      headers: req.headers,
      keys,
      region,
      now: Date.now(),
      maxSkewMs: 15 * 60 * 1000,
      bodyHash: () => sha256Hex(body),
      service: 'firehose',
    });
    if (payloadHash === UNSIGNED || payloadHash !== sha256Hex(body)) {
      throw new AuthError(400, 'InvalidSignatureException', 'The payload hash does not match the body.');
    }
    if (req.headers['x-amz-target'] !== TARGET) {
      throw new ServiceError(400, 'UnknownOperationException', `Unknown operation ${req.headers['x-amz-target']}`);
    }
    if (!/^application\/x-amz-json-1\.1\b/.test(req.headers['content-type'] || '')) {
      throw new ServiceError(400, 'SerializationException', 'Expected the content type application/x-amz-json-1.1');
    }
    const { name, data } = parseBatch(body);
    const entry = { stream: name, records: data.length, status: 200, outcome: 'stored' };
    requestLog.push(entry);
    if (!streams.has(name)) {
      entry.status = 400;
      entry.outcome = 'ResourceNotFoundException';
      throw new ServiceError(400, 'ResourceNotFoundException', `Firehose ${name} under account 000000000000 not found.`);
    }
    let fault = takeFault(name);
    if (fault && fault.kind === 'delay') {
      await new Promise((r) => setTimeout(r, fault.ms ?? 0));
      fault = null;
    }
    if (fault && fault.kind === 'reset') {
      entry.status = 0;
      entry.outcome = 'reset';
      req.socket.destroy();
      return;
    }
    if (fault && fault.kind === 'status') {
      entry.status = fault.status ?? 500;
      entry.outcome = fault.code ?? 'ServiceUnavailableException';
      throw new ServiceError(entry.status, entry.outcome, fault.message ?? 'Slow down.');
    }
    const rejected = new Set(fault && fault.kind === 'reject' ? (fault.records ?? data.map((_, i) => i)) : []);
    const responses = data.map((bytes, i) => {
      if (rejected.has(i)) {
        const entry = { ErrorCode: fault.code ?? 'ServiceUnavailableException' };
        if (fault.message !== null) entry.ErrorMessage = fault.message ?? 'Slow down.';
        return entry;
      }
      streams.get(name).push(bytes);
      return { RecordId: crypto.randomBytes(16).toString('hex') };
    });
    const failed = responses.filter((r) => r.ErrorCode !== undefined).length;
    if (failed > 0) entry.outcome = `rejected ${failed}`;
    sendJson(res, 200, { Encrypted: false, FailedPutCount: failed, RequestResponses: responses });
  }

  const methods = {
    createStream(name) {
      if (!streams.has(name)) streams.set(name, []);
    },
    addFaults(rules) {
      faults.push(...rules.map((r) => ({ ...r })));
    },
    records(stream) {
      return (streams.get(stream) ?? []).map((b) => b.toString('utf8'));
    },
    requests(stream) {
      return requestLog.filter((e) => stream === undefined || e.stream === stream);
    },
  };

  function admin(req, res, body) {
    const [path, rawQuery] = req.url.split('?');
    const query = new Map(parseQuery(rawQuery || ''));
    const input = body.length > 0 ? JSON.parse(body.toString('utf8')) : null;
    if (req.method === 'POST' && path === '/_admin/streams') {
      methods.createStream(input.name);
      return sendJson(res, 200, {});
    }
    if (req.method === 'POST' && path === '/_admin/faults') {
      methods.addFaults(input);
      return sendJson(res, 200, {});
    }
    if (req.method === 'GET' && path === '/_admin/records') return sendJson(res, 200, methods.records(query.get('stream')));
    if (req.method === 'GET' && path === '/_admin/requests') return sendJson(res, 200, methods.requests(query.get('stream')));
    return sendJson(res, 404, { message: `no admin call ${req.method} ${path}` });
  }

  const server = http.createServer(async (req, res) => {
    try {
      const { body, size } = await readBody(req);
      if (req.url.startsWith('/_admin/')) return admin(req, res, body);
      if (req.method !== 'POST' || req.url.split('?')[0] !== '/') {
        throw new ServiceError(404, 'UnknownOperationException', `${req.method} ${req.url}`);
      }
      if (size > MAX_REQUEST_BYTES) {
        throw new ServiceError(413, 'RequestEntityTooLarge', 'The request is larger than 4 MiB.');
      }
      await putRecordBatch(req, res, body);
    } catch (e) {
      if (e instanceof ServiceError || e instanceof AuthError) return sendError(res, e);
      sendJson(res, 500, { __type: 'InternalFailure', message: String(e?.stack ?? e) });
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const bound = server.address().port;
  return {
    port: bound,
    url: `http://127.0.0.1:${bound}`,
    ...methods,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const arg = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const receiver = await startFirehoseReceiver({
    region: arg('--region', 'us-east-1'),
    accessKeyId: arg('--access-key', 'quorva-test-key'),
    secretAccessKey: arg('--secret-key', 'quorva-test-secret'),
  });
  const portFile = arg('--port-file');
  if (portFile) {
    fs.writeFileSync(`${portFile}.tmp`, String(receiver.port));
    fs.renameSync(`${portFile}.tmp`, portFile);
  }
  process.on('SIGTERM', () => receiver.close().then(() => process.exit(0)));
}
