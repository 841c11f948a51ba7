// Script values and their JSON form, the form in which arguments, results and documents cross
// between functions and the server:
//   null, booleans, strings, arrays and plain objects as themselves; numbers as JSON numbers,
//   except NaN, the infinities and -0, which are {"$float": base64 of the 8 little-endian IEEE
//   bytes}; bigints (64-bit integers) as {"$integer": base64 of the 8 little-endian two's
//   complement bytes}; ArrayBuffers as {"$bytes": base64}.
// Field names may not start with "$", so a special object is never mistaken for a document field.
// An object field whose value is undefined is left out; undefined anywhere else is refused.

import { fromByteArray, toByteArray } from "./base64.js";

const MIN_INT64 = -(2n ** 63n);
const MAX_INT64 = 2n ** 63n - 1n;

function isSpecialFloat(n) {
  return Number.isNaN(n) || !Number.isFinite(n) || Object.is(n, -0);
}

function eightBytes(text, kind) {
  const bytes = toByteArray(text);
  if (bytes.length !== 8) throw new Error(`${kind} must be exactly eight bytes`);
  return new DataView(bytes.buffer);
}

export function bigintToJson(n) {
  if (n < MIN_INT64 || n > MAX_INT64) {
    throw new Error(`BigInt ${n} does not fit into a 64-bit signed integer.`);
  }
  const view = new DataView(new ArrayBuffer(8));
  view.setBigInt64(0, n, true);
  return { $integer: fromByteArray(new Uint8Array(view.buffer)) };
}

function floatToJson(n) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, n, true);
  return { $float: fromByteArray(new Uint8Array(view.buffer)) };
}

function isPlainObject(value) {
  const proto = Object.getPrototypeOf(value);
  return proto === null || proto === Object.prototype || proto?.constructor?.name === "Object";
}

function describe(value) {
  if (value === undefined) return "undefined";
  if (typeof value === "function") return `function ${value.name || "(anonymous)"}`;
  if (typeof value === "symbol") return value.toString();
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function fail(value, context, reason) {
  const where = context ? ` in ${context}` : "";
  throw new Error(`${reason}${where}: ${describe(value)} is not a supported Quorva value.`);
}

// The JSON form of `value`. `context` names the place for error messages ("arguments", ...).
export function valueToJson(value, context = "") {
  return toJson(value, context, "", new Set());
}

function toJson(value, context, path, seen) {
  if (value === null || typeof value === "boolean" || typeof value === "string") return value;
  if (value === undefined) {
    fail(value, context, path ? `undefined at ${path}` : "undefined");
  }
  if (typeof value === "bigint") return bigintToJson(value);
  if (typeof value === "number") return isSpecialFloat(value) ? floatToJson(value) : value;
  if (typeof value === "function" || typeof value === "symbol") {
    fail(value, context, path ? `Unsupported type at ${path}` : "Unsupported type");
  }
  if (value instanceof ArrayBuffer) return { $bytes: fromByteArray(new Uint8Array(value)) };
  if (seen.has(value)) fail(value, context, `Cyclic value at ${path || "the top level"}`);
  seen.add(value);
  try {
    if (Array.isArray(value)) {
      return value.map((item, i) => toJson(item, context, `${path}[${i}]`, seen));
    }
    if (!isPlainObject(value)) {
      const name = value.constructor?.name ?? "object";
      fail(value, context, `Plain objects only${path ? ` at ${path}` : ""} (found a ${name})`);
    }
    const out = {};
    for (const key of Object.keys(value)) {
      const field = value[key];
      if (field === undefined) continue;
      if (key.startsWith("$")) {
        throw new Error(`Field name ${key} starts with a '$', which is reserved.`);
      }
      define(out, key, toJson(field, context, path ? `${path}.${key}` : key, seen));
    }
    return out;
  } finally {
    seen.delete(value);
  }
}

// Defined, not assigned: a field named "__proto__" stays a field.
function define(target, key, value) {
  Object.defineProperty(target, key, {
    value,
    enumerable: true,
    writable: true,
    configurable: true,
  });
}

// The script value of a JSON form (the inverse of `valueToJson`).
export function jsonToValue(json) {
  if (json === null || typeof json === "boolean" || typeof json === "string") return json;
  if (typeof json === "number") return json;
  if (Array.isArray(json)) return json.map(jsonToValue);
  if (typeof json !== "object") throw new Error(`Unexpected JSON value ${String(json)}`);
  const keys = Object.keys(json);
  if (keys.length === 1) {
    const [key] = keys;
    const payload = json[key];
    if (key === "$integer" || key === "$float" || key === "$bytes") {
      if (typeof payload !== "string") throw new Error(`Malformed ${key} field`);
      if (key === "$integer") return eightBytes(payload, "Int64").getBigInt64(0, true);
      if (key === "$bytes") return toByteArray(payload).buffer;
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
    define(out, key, jsonToValue(json[key]));
  }
  return out;
}

// The JSON form of a patch: like `valueToJson`, but a top-level field set to undefined is kept as
// {"$undefined": null}, which removes the field.
export function patchValueToJson(value) {
  if (
    value === null ||
    typeof value !== "object" ||
    Array.isArray(value) ||
    !isPlainObject(value)
  ) {
    fail(value, "patch", "A patch must be a plain object");
  }
  const out = {};
  for (const key of Object.keys(value)) {
    const field = value[key];
    if (key.startsWith("$")) {
      throw new Error(`Field name ${key} starts with a '$', which is reserved.`);
    }
    define(out, key, field === undefined ? { $undefined: null } : valueToJson(field, "patch"));
  }
  return out;
}
