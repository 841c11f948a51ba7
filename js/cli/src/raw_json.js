// Reads members of a JSON object without re-serializing them: the finish step must hand the
// start-push answer back byte for byte, and a parse/stringify round trip would change numbers
// beyond 2^53, escapes and key order.

function fail(what) {
  throw new Error(`The server's answer is not the JSON object expected: ${what}`);
}

const WS = new Set([0x20, 0x09, 0x0a, 0x0d]);

function skipWs(bytes, i) {
  while (i < bytes.length && WS.has(bytes[i])) i++;
  return i;
}

// The index just past the string that starts at `i` (a double quote).
function skipString(bytes, i) {
  for (i++; i < bytes.length; i++) {
    if (bytes[i] === 0x5c) i++;
    else if (bytes[i] === 0x22) return i + 1;
  }
  fail("a string does not end");
}

// The index just past the value that starts at `i`. Only the nesting is followed: the value
// itself is checked by whoever parses it.
function skipValue(bytes, i) {
  i = skipWs(bytes, i);
  if (i >= bytes.length) fail("a value is missing");
  const c = bytes[i];
  if (c === 0x22) return skipString(bytes, i);
  if (c === 0x7b || c === 0x5b) {
    let depth = 0;
    for (; i < bytes.length; i++) {
      const b = bytes[i];
      if (b === 0x22) {
        i = skipString(bytes, i) - 1;
      } else if (b === 0x7b || b === 0x5b) {
        depth++;
      } else if (b === 0x7d || b === 0x5d) {
        depth--;
        if (depth === 0) return i + 1;
      }
    }
    fail("an object or array does not end");
  }
  // A number, true, false or null: up to the next delimiter.
  while (i < bytes.length && !WS.has(bytes[i]) && ![0x2c, 0x7d, 0x5d].includes(bytes[i])) i++;
  return i;
}

// The raw bytes of each top-level member of the object in `bytes` (a Buffer), by key. A key given
// twice is refused, as the server's readers refuse it.
export function rawMembers(bytes) {
  const members = new Map();
  let i = skipWs(bytes, 0);
  if (bytes[i] !== 0x7b) fail("it is not an object");
  i = skipWs(bytes, i + 1);
  if (bytes[i] === 0x7d) return members;
  for (;;) {
    i = skipWs(bytes, i);
    if (bytes[i] !== 0x22) fail("a key is missing");
    const keyEnd = skipString(bytes, i);
    const key = JSON.parse(bytes.subarray(i, keyEnd).toString("utf8"));
    i = skipWs(bytes, keyEnd);
    if (bytes[i] !== 0x3a) fail(`no ":" after the key ${key}`);
    const start = skipWs(bytes, i + 1);
    const end = skipValue(bytes, start);
    if (members.has(key)) fail(`the key ${key} is given twice`);
    members.set(key, bytes.subarray(start, end));
    i = skipWs(bytes, end);
    if (bytes[i] === 0x2c) {
      i++;
      continue;
    }
    if (bytes[i] === 0x7d) break;
    fail("a member is not followed by , or }");
  }
  if (skipWs(bytes, i + 1) !== bytes.length) fail("something follows the object");
  return members;
}

// A JSON object body made of members whose values are either raw JSON bytes (Buffers, sent as
// they are) or JavaScript values (stringified); members whose value is undefined are left out.
export function jsonObjectBytes(members) {
  const parts = [];
  for (const [key, value] of Object.entries(members)) {
    if (value === undefined) continue;
    parts.push(Buffer.from(`${parts.length === 0 ? "{" : ","}${JSON.stringify(key)}:`, "utf8"));
    parts.push(Buffer.isBuffer(value) ? value : Buffer.from(JSON.stringify(value), "utf8"));
  }
  parts.push(Buffer.from(parts.length === 0 ? "{}" : "}", "utf8"));
  return Buffer.concat(parts);
}
