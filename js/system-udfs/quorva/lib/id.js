// Public document ids: base32 text of a varint table number, the 16-byte internal id and a
// little-endian Fletcher-16 checksum of the bytes before it.

const ALPHABET = "0123456789abcdefghjkmnpqrstvwxyz";
const MIN_LENGTH = 31;
const MAX_LENGTH = 37;
const INTERNAL_ID_LENGTH = 16;

const DECODE = new Map([...ALPHABET].map((ch, i) => [ch, i]));

function base32Decode(text) {
  const out = [];
  let acc = 0;
  let bits = 0;
  let position = 0;
  for (const ch of text) {
    const v = DECODE.get(ch);
    if (v === undefined) {
      throw new Error(`Invalid character ${ch} at position ${position} in ${text}`);
    }
    acc = ((acc << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
    position += ch.length;
  }
  return Uint8Array.from(out);
}

// The varint at `offset`: at most five bytes of seven bits each.
function readVarint(bytes, offset) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    if (offset + i >= bytes.length) throw new Error("Input truncated");
    const b = bytes[offset + i];
    if (i === 4 && (b & 0x80) !== 0) throw new Error("Integer is too large");
    value += (b & 0x7f) * 2 ** (7 * i);
    if ((b & 0x80) === 0) return { value, length: i + 1 };
  }
  throw new Error("Integer is too large");
}

function fletcher16(bytes) {
  let s1 = 0;
  let s2 = 0;
  for (const b of bytes) {
    s1 = (s1 + b) & 0xff;
    s2 = (s2 + s1) & 0xff;
  }
  return s1 | (s2 << 8);
}

// The table number and the internal id (16 bytes) of a public id text; throws when the text is
// not one.
export function decodeId(id) {
  if (id.length < MIN_LENGTH || id.length > MAX_LENGTH) {
    throw new Error(
      `Invalid ID length (length ${id.length}, expected between ${MIN_LENGTH} and ${MAX_LENGTH})`,
    );
  }
  const bytes = base32Decode(id);
  const { value: tableNumber, length } = readVarint(bytes, 0);
  const idEnd = length + INTERNAL_ID_LENGTH;
  if (bytes.length < idEnd + 2) throw new Error("Input truncated");
  const internalId = bytes.slice(length, idEnd);
  const found = bytes[idEnd] | (bytes[idEnd + 1] << 8);
  if (found !== fletcher16(bytes.subarray(0, idEnd))) throw new Error("Invalid version");
  return { tableNumber, internalId };
}

export function isId(id) {
  if (typeof id !== "string") return false;
  try {
    decodeId(id);
    return true;
  } catch {
    return false;
  }
}
