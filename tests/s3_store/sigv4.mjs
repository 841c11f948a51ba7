// Checks AWS Signature Version 4 on requests to the test store: the Authorization header form
// and presigned URLs. Written from the signing rules; nothing outside Node's own modules.
import crypto from 'node:crypto';

export const UNSIGNED = 'UNSIGNED-PAYLOAD';
export const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

export function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}

// RFC 3986 unreserved characters stay; every other byte is %XX in upper case.
export function uriEncode(text, keepSlash) {
  const bytes = Buffer.from(text, 'utf8');
  let out = '';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-_.~]/.test(c) || (keepSlash && c === '/')) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// "a=1&b" into [name, value] pairs, decoded ("+" is a plus sign, as S3 reads it).
export function parseQuery(raw) {
  if (!raw) return [];
  return raw.split('&').filter((p) => p.length > 0).map((p) => {
    const eq = p.indexOf('=');
    const name = eq < 0 ? p : p.slice(0, eq);
    const value = eq < 0 ? '' : p.slice(eq + 1);
    return [decodeURIComponent(name), decodeURIComponent(value)];
  });
}

function canonicalQuery(pairs) {
  return pairs
    .map(([k, v]) => [uriEncode(k, false), uriEncode(v, false)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
}

function trimValue(v) {
  return v.trim().replace(/[ \t]+/g, ' ');
}

// Values of each header name as received, repeated names joined with ",".
function headerValues(rawHeaders) {
  const out = new Map();
  for (let i = 0; i < rawHeaders.length; i += 2) {
    const name = rawHeaders[i].toLowerCase();
    const value = trimValue(rawHeaders[i + 1]);
    out.set(name, out.has(name) ? `${out.get(name)},${value}` : value);
  }
  return out;
}

function canonicalRequest({ method, path, query, rawHeaders, signedHeaders, payloadHash }) {
  const values = headerValues(rawHeaders);
  const names = signedHeaders.split(';');
  let lines = '';
  for (const n of names) {
    if (!values.has(n)) return null;
    lines += `${n}:${values.get(n)}\n`;
  }
  // The path as S3 reads it: decoded, then encoded once.
  const canonicalPath = uriEncode(decodeURIComponent(path), true);
  return [method, canonicalPath, canonicalQuery(query), lines, signedHeaders, payloadHash].join('\n');
}

function signingKey(secret, date, region, service) {
  return hmac(hmac(hmac(hmac('AWS4' + secret, date), region), service), 'aws4_request');
}

// 20130524T000000Z as milliseconds since the epoch, or NaN.
export function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

export class AuthError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// Verifies one request. `keys` maps access key ids to {secret, sessionToken}. Returns
// {accessKey, payloadHash} where payloadHash is the hash the body must have (or UNSIGNED).
// `bodyHash()` gives the hex SHA-256 of the body. `service` is the credential scope's service.
// Throws AuthError.
export function verify({ method, path, query, rawHeaders, headers, keys, region, now, maxSkewMs, bodyHash, service = 's3' }) {
  const auth = headers['authorization'];
  const presigned = query.some(([k]) => k === 'X-Amz-Signature');
  if (!auth && !presigned) throw new AuthError(403, 'AccessDenied', 'Anonymous access is not allowed');
  let credential, signedHeaders, signature, amzDate, payloadHash, token, expires = null;
  let signedQuery = query;
  if (auth) {
    const m = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
    if (!m) throw new AuthError(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed');
    [, credential, signedHeaders, signature] = m;
    amzDate = headers['x-amz-date'];
    payloadHash = headers['x-amz-content-sha256'];
    token = headers['x-amz-security-token'];
    // Without the header (curl's --aws-sigv4 sends none) the body's own hash is signed.
    if (!payloadHash) payloadHash = bodyHash();
  } else {
    const q = new Map(query);
    if (q.get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256') {
      throw new AuthError(400, 'AuthorizationQueryParametersError', 'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256"');
    }
    credential = q.get('X-Amz-Credential');
    signedHeaders = q.get('X-Amz-SignedHeaders');
    signature = q.get('X-Amz-Signature');
    amzDate = q.get('X-Amz-Date');
    token = q.get('X-Amz-Security-Token');
    expires = Number(q.get('X-Amz-Expires'));
    if (!credential || !signedHeaders || !signature || !amzDate || !Number.isInteger(expires)) {
      throw new AuthError(400, 'AuthorizationQueryParametersError', 'Query-string authentication requires X-Amz-Credential, X-Amz-SignedHeaders, X-Amz-Signature, X-Amz-Date and X-Amz-Expires');
    }
    if (expires < 1 || expires > 604800) {
      throw new AuthError(400, 'AuthorizationQueryParametersError', 'X-Amz-Expires must be between 1 and 604800 seconds');
    }
    payloadHash = UNSIGNED;
    signedQuery = query.filter(([k]) => k !== 'X-Amz-Signature');
  }
  const parts = credential.split('/');
  if (parts.length !== 5 || parts[4] !== 'aws4_request' || parts[3] !== service) {
    throw new AuthError(400, 'AuthorizationHeaderMalformed', 'The credential scope is malformed');
  }
  const [accessKey, date, credRegion] = parts;
  const key = keys.get(accessKey);
  if (!key) throw new AuthError(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
  if (region && credRegion !== region) {
    throw new AuthError(400, 'AuthorizationHeaderMalformed', `the region '${credRegion}' is wrong; expecting '${region}'`);
  }
  const at = parseAmzDate(amzDate);
  if (Number.isNaN(at) || !amzDate.startsWith(date)) {
    throw new AuthError(403, 'AccessDenied', 'X-Amz-Date is missing or does not match the credential scope');
  }
  if (expires !== null) {
    if (now > at + expires * 1000) throw new AuthError(403, 'AccessDenied', 'Request has expired');
    if (at > now + maxSkewMs) throw new AuthError(403, 'AccessDenied', 'Request is not valid yet');
  } else if (Math.abs(now - at) > maxSkewMs) {
    throw new AuthError(403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.');
  }
  if (!signedHeaders.split(';').includes('host')) {
    throw new AuthError(400, 'AuthorizationHeaderMalformed', 'The host header must be signed');
  }
  const canonical = canonicalRequest({ method, path, query: signedQuery, rawHeaders, signedHeaders, payloadHash });
  if (canonical === null) throw new AuthError(403, 'SignatureDoesNotMatch', 'A signed header is missing from the request');
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, `${date}/${credRegion}/${service}/aws4_request`, sha256Hex(canonical)].join('\n');
  const expected = hmac(signingKey(key.secret, date, credRegion, service), stringToSign).toString('hex');
  const given = Buffer.from(signature, 'utf8');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, Buffer.from(expected, 'utf8'))) {
    throw new AuthError(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.');
  }
  if (key.sessionToken !== undefined && token !== key.sessionToken) {
    throw new AuthError(403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.');
  }
  return { accessKey, payloadHash };
}
