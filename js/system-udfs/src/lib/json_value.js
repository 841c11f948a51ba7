// Values from their JSON form: plain JSON, with 64-bit integers as {"$integer": base64 of eight
// little-endian bytes}, the floats JSON cannot write (NaN, the infinities, -0) as {"$float": ...}
// and bytes as {"$bytes": base64}. Other field names may not start with "$".

const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const BASE64_VALUES = new Map([...BASE64].map((ch, i) => [ch, i]));
BASE64_VALUES.set("-", 62);
BASE64_VALUES.set("_", 63);

// Standard or URL-safe base64, padded or not.
export function base64ToBytes(text) {
  const body = text.replace(/=+$/, "");
  if (body.length % 4 === 1) throw new Error(`Invalid base64 text: ${text}`);
  const out = new Uint8Array(Math.floor((body.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let n = 0;
  for (const ch of body) {
    const v = BASE64_VALUES.get(ch);
    if (v === undefined) throw new Error(`Invalid base64 character ${ch} in ${text}`);
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

function eightBytes(text, kind) {
  const bytes = base64ToBytes(text);
  if (bytes.length !== 8) throw new Error(`${kind} must be exactly eight bytes`);
  return new DataView(bytes.buffer);
}

function isSpecialFloat(n) {
  return Number.isNaN(n) || !Number.isFinite(n) || Object.is(n, -0);
}

export function jsonToValue(json) {
  if (json === null || typeof json === "boolean" || typeof json === "string") return json;
  if (typeof json === "number") {
    if (!Number.isFinite(json)) throw new Error(`${json} is not a valid JSON value`);
    return json;
  }
  if (Array.isArray(json)) return json.map(jsonToValue);
  if (typeof json !== "object") throw new Error(`Unexpected type of ${String(json)}`);
  const keys = Object.keys(json);
  if (keys.length === 1 && keys[0].startsWith("$")) {
    const [key] = keys;
    const payload = json[key];
    if (key === "$integer" || key === "$float" || key === "$bytes") {
      if (typeof payload !== "string") throw new Error(`Malformed ${key} field`);
      if (key === "$integer") return eightBytes(payload, "Int64").getBigInt64(0, true);
      if (key === "$bytes") return base64ToBytes(payload).buffer;
      const f = eightBytes(payload, "Float64").getFloat64(0, true);
      if (!isSpecialFloat(f)) throw new Error(`Float64 ${f} should be encoded as a number`);
      return f;
    }
  }
  const out = {};
  for (const key of keys) {
    if (key.startsWith("$")) {
      throw new Error(`Field name ${key} starts with a '$', which is reserved.`);
    }
    // Defined, not assigned: a field named "__proto__" stays a field.
    Object.defineProperty(out, key, {
      value: jsonToValue(json[key]),
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return out;
}
