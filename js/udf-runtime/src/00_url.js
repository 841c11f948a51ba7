// `URL` and `URLSearchParams`. The host parses and serialises; a URL keeps the record the host
// gave it and the search parameters built from that record's query.
import { defineClass, requiredArguments, setToStringTag, throwNotImplementedMethodError } from "./helpers.js";
import { performOp } from "./syscall.js";

function toText(value) {
  return typeof value === "string" ? value : `${value}`;
}

// The schemes whose URLs have a tuple origin.
const originSchemes = new Set(["ftp", "http", "https", "ws", "wss"]);

// Set by the classes below: what one of them must change in the other's private state.
let newLinkedParams;
let replacePairs;
let applyPairs;

export class URLSearchParams {
  #list = [];
  // The URL these parameters are the query of, if any.
  #url = null;

  static {
    newLinkedParams = (url, search) => {
      const params = new URLSearchParams();
      params.#url = url;
      params.#list = parsePairs(search);
      return params;
    };
    replacePairs = (params, search) => {
      params.#list = parsePairs(search);
    };
  }

  constructor(init = undefined) {
    if (init === undefined || init === null) return;
    if (typeof init === "object" || typeof init === "function") {
      if (init instanceof URLSearchParams) {
        this.#list = init.#list.map(([name, value]) => [name, value]);
      } else if (typeof init[Symbol.iterator] === "function") {
        for (const pair of init) {
          const iterable = typeof pair === "object" && pair !== null && typeof pair[Symbol.iterator] === "function";
          const entry = iterable ? [...pair] : null;
          if (entry === null || entry.length !== 2) {
            throw new TypeError(
              "Failed to construct 'URLSearchParams': Failed to construct 'URLSearchParams': " +
                "Sequence initializer must only contain pair elements",
            );
          }
          this.#list.push([toText(entry[0]), toText(entry[1])]);
        }
      } else {
        for (const key of Object.keys(init)) {
          this.#list.push([key, toText(init[key])]);
        }
      }
      return;
    }
    const text = toText(init);
    this.#list = parsePairs(text.startsWith("?") ? text.slice(1) : text);
  }

  // After a change: the URL's query follows, and the pairs are read back from it.
  #changed() {
    if (this.#url !== null) applyPairs(this.#url, this.#list);
  }

  get size() {
    return this.#list.length;
  }

  append(name, value) {
    requiredArguments(arguments.length, 2, "Failed to execute 'append' on 'URLSearchParams'");
    this.#list.push([toText(name), toText(value)]);
    this.#changed();
  }

  delete(name, value = undefined) {
    requiredArguments(arguments.length, 1, "Failed to execute 'delete' on 'URLSearchParams'");
    name = toText(name);
    if (value === undefined) {
      this.#list = this.#list.filter((pair) => pair[0] !== name);
    } else {
      value = toText(value);
      this.#list = this.#list.filter((pair) => pair[0] !== name || pair[1] !== value);
    }
    this.#changed();
  }

  get(name) {
    requiredArguments(arguments.length, 1, "Failed to execute 'get' on 'URLSearchParams'");
    name = toText(name);
    const pair = this.#list.find((p) => p[0] === name);
    return pair === undefined ? null : pair[1];
  }

  getAll(name) {
    requiredArguments(arguments.length, 1, "Failed to execute 'getAll' on 'URLSearchParams'");
    name = toText(name);
    return this.#list.filter((p) => p[0] === name).map((p) => p[1]);
  }

  has(name, value = undefined) {
    requiredArguments(arguments.length, 1, "Failed to execute 'has' on 'URLSearchParams'");
    name = toText(name);
    if (value === undefined) return this.#list.some((p) => p[0] === name);
    value = toText(value);
    return this.#list.some((p) => p[0] === name && p[1] === value);
  }

  set(name, value) {
    requiredArguments(arguments.length, 2, "Failed to execute 'set' on 'URLSearchParams'");
    name = toText(name);
    value = toText(value);
    const list = [];
    let found = false;
    for (const pair of this.#list) {
      if (pair[0] !== name) {
        list.push(pair);
      } else if (!found) {
        found = true;
        list.push([name, value]);
      }
    }
    if (!found) list.push([name, value]);
    this.#list = list;
    this.#changed();
  }

  sort() {
    this.#list.sort((a, b) => a[0].localeCompare(b[0]));
    this.#changed();
  }

  forEach(callback, thisArg = undefined) {
    requiredArguments(arguments.length, 1, "Failed to execute 'forEach' on 'URLSearchParams'");
    if (typeof callback !== "function") {
      throw new TypeError("Failed to execute 'forEach' on 'URLSearchParams': parameter 1 is not of type 'Function'.");
    }
    for (let i = 0; i < this.#list.length; ++i) {
      const [name, value] = this.#list[i];
      callback.call(thisArg, value, name, this);
    }
  }

  *entries() {
    for (let i = 0; i < this.#list.length; ++i) {
      const [name, value] = this.#list[i];
      yield [name, value];
    }
  }

  *keys() {
    for (let i = 0; i < this.#list.length; ++i) yield this.#list[i][0];
  }

  *values() {
    for (let i = 0; i < this.#list.length; ++i) yield this.#list[i][1];
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  toString() {
    return performOp("url/stringifyUrlSearchParams", this.#list);
  }

  toJSON() {
    return {};
  }
}
setToStringTag(URLSearchParams, "URLSearchParams");

function parsePairs(search) {
  return search === "" ? [] : performOp("url/getUrlSearchParamPairs", search);
}

export class URL {
  #info;
  // Made on first use: most URLs never have their parameters read.
  #searchParams = null;

  static {
    applyPairs = (url, pairs) => {
      url.#info = performOp("url/updateUrlInfo", url.#info.href, { searchParams: pairs });
      replacePairs(url.#searchParams, url.#info.search);
    };
  }

  constructor(input, base = undefined) {
    this.#info = performOp("url/getUrlInfo", toText(input), base === undefined ? null : toText(base));
  }

  static canParse(input, base = undefined) {
    try {
      new URL(input, base);
      return true;
    } catch {
      return false;
    }
  }

  static parse(input, base = undefined) {
    try {
      return new URL(input, base);
    } catch {
      return null;
    }
  }

  #update(key, value) {
    this.#info = performOp("url/updateUrlInfo", this.#info.href, { [key]: value });
    if (this.#searchParams !== null) replacePairs(this.#searchParams, this.#info.search);
  }

  get href() {
    return this.#info.href;
  }

  set href(value) {
    this.#update("href", toText(value));
  }

  get origin() {
    const { scheme, host } = this.#info;
    return originSchemes.has(scheme) ? `${scheme}://${host}` : "null";
  }

  get protocol() {
    return `${this.#info.scheme}:`;
  }

  set protocol(value) {
    this.#update("protocol", toText(value));
  }

  get username() {
    return this.#info.username;
  }

  set username(_value) {
    throwNotImplementedMethodError("set username", "URL");
  }

  get password() {
    return this.#info.password;
  }

  set password(_value) {
    throwNotImplementedMethodError("set password", "URL");
  }

  get host() {
    return this.#info.host;
  }

  set host(_value) {
    throwNotImplementedMethodError("set host", "URL");
  }

  get hostname() {
    return this.#info.hostname;
  }

  set hostname(value) {
    const text = toText(value);
    this.#update("hostname", text === "" ? null : text);
  }

  get port() {
    return this.#info.port;
  }

  set port(value) {
    this.#update("port", toText(value));
  }

  get pathname() {
    return this.#info.pathname;
  }

  set pathname(value) {
    this.#update("pathname", toText(value));
  }

  get search() {
    const search = this.#info.search;
    return search === "" ? "" : `?${search}`;
  }

  set search(value) {
    let text = toText(value);
    if (text.startsWith("?")) text = text.slice(1);
    this.#update("search", text === "" ? null : text);
  }

  get searchParams() {
    if (this.#searchParams === null) this.#searchParams = newLinkedParams(this, this.#info.search);
    return this.#searchParams;
  }

  get hash() {
    const hash = this.#info.hash;
    return hash === "" ? "" : `#${hash}`;
  }

  set hash(value) {
    let text = toText(value);
    if (text.startsWith("#")) text = text.slice(1);
    this.#update("hash", text === "" ? null : text);
  }

  toString() {
    return this.#info.href;
  }

  toJSON() {
    return this.#info.href;
  }
}
setToStringTag(URL, "URL");

export function setupURL(global) {
  defineClass(global, "URL", URL);
  defineClass(global, "URLSearchParams", URLSearchParams);
}
