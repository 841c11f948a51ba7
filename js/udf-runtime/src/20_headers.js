// `Headers`: [name, value] pairs in the order they were added; names are checked and lower-cased
// by the host.
import { performOp } from "./syscall.js";
import { defineClass, requiredArguments } from "./helpers.js";

function normalizeName(name, prefix) {
  const normalized = performOp("headers/normalizeName", String(name));
  if (normalized === null) {
    throw new TypeError(`${prefix}: Invalid name`);
  }
  return normalized;
}

// Leading and trailing tabs, spaces, CRs and LFs are dropped; a value must not hold NUL, CR or LF
// anywhere else, as those would end the header line when the request is sent.
function normalizeValue(value, prefix) {
  const text = String(value).replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, "");
  if (/[\0\r\n]/.test(text)) {
    throw new TypeError(`${prefix}: Invalid value`);
  }
  return text;
}

function prefixOf(method) {
  return `Failed to execute '${method}' on 'Headers'`;
}

// The pairs of a `Headers`, copied, for the host forms of requests and responses.
export let headerPairs;

export class Headers {
  #list = [];

  constructor(init = undefined) {
    if (init === undefined) return;
    const prefix = "Failed to construct 'Headers'";
    if (init instanceof Headers) {
      this.#list = init.#list.map(([name, value]) => [name, value]);
      return;
    }
    if (init === null || (typeof init !== "object" && typeof init !== "function")) {
      throw new TypeError(
        `${prefix}: The provided value is not of type '(record<ByteString, ByteString> or sequence<sequence<ByteString>>)'.`,
      );
    }
    if (Symbol.iterator in init) {
      for (const pair of init) {
        const entry = pair !== null && typeof pair === "object" ? Array.from(pair) : [];
        if (entry.length !== 2) {
          throw new TypeError(`${prefix}: Invalid value`);
        }
        this.#append(entry[0], entry[1], prefix);
      }
      return;
    }
    for (const key of Object.keys(init)) {
      this.#append(key, init[key], prefix);
    }
  }

  #append(name, value, prefix) {
    this.#list.push([normalizeName(name, prefix), normalizeValue(value, prefix)]);
  }

  append(name, value) {
    requiredArguments(arguments.length, 2, prefixOf("append"));
    this.#append(name, value, prefixOf("append"));
  }

  delete(name) {
    requiredArguments(arguments.length, 1, prefixOf("delete"));
    const key = normalizeName(name, prefixOf("delete"));
    this.#list = this.#list.filter(([n]) => n !== key);
  }

  get(name) {
    requiredArguments(arguments.length, 1, prefixOf("get"));
    const key = normalizeName(name, prefixOf("get"));
    const values = this.#list.filter(([n]) => n === key).map(([, v]) => v);
    return values.length === 0 ? null : values.join(", ");
  }

  getSetCookie() {
    return this.#list.filter(([n]) => n === "set-cookie").map(([, v]) => v);
  }

  has(name) {
    requiredArguments(arguments.length, 1, prefixOf("has"));
    const key = normalizeName(name, prefixOf("has"));
    return this.#list.some(([n]) => n === key);
  }

  set(name, value) {
    requiredArguments(arguments.length, 2, prefixOf("set"));
    const key = normalizeName(name, prefixOf("set"));
    const text = normalizeValue(value, prefixOf("set"));
    this.#list = this.#list.filter(([n]) => n !== key);
    this.#list.push([key, text]);
  }

  forEach(callback, thisArg = undefined) {
    requiredArguments(arguments.length, 1, prefixOf("forEach"));
    if (typeof callback !== "function") {
      throw new TypeError(`${prefixOf("forEach")}: parameter 1 is not of type 'Function'.`);
    }
    for (const [name, value] of this.#list.slice()) {
      callback.call(thisArg, value, name, this);
    }
  }

  *entries() {
    for (const [name, value] of this.#list.slice()) yield [name, value];
  }

  *keys() {
    for (const [name] of this.#list.slice()) yield name;
  }

  *values() {
    for (const [, value] of this.#list.slice()) yield value;
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  get [Symbol.toStringTag]() {
    return "Headers";
  }

  static {
    headerPairs = (headers) => headers.#list.map(([name, value]) => [name, value]);
  }
}

export function setupHeaders(global) {
  defineClass(global, "Headers", Headers);
}
