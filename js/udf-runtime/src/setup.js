// The script runtime: `setup` installs the globals that user functions see. It runs once per
// process, while the server builds the startup snapshot every isolate starts from.
import { throwUncatchableDeveloperError } from "./helpers.js";
import { setupURL } from "./00_url.js";
import { setupCrypto } from "./00_crypto.js";
import { setupDOMException } from "./01_dom_exception.js";
import { setupConsole } from "./02_console.js";
import { setupEvent } from "./02_event.js";
import { performOp } from "./syscall.js";
import { setupTimers } from "./02_timers.js";
import { setupAbortSignal } from "./03_abort_signal.js";
import { setupAsyncHooks } from "./04_async_hooks.js";
import { setupStreams } from "./06_streams.js";
import { setupTextEncoding } from "./08_text_encoding.js";
import { setupPerformance } from "./27_performance.js";
import { setupSourceMapping } from "./errors.js";
import { setupStructuredClone } from "./02_structured_clone.js";
import { setupBlob } from "./09_file.js";
import { setupHeaders } from "./20_headers.js";
import { setupFormData } from "./21_formdata.js";
import { requestFromQuorvaJson, setupRequest } from "./23_request.js";
import { quorvaJsonFromResponse, setupResponse } from "./23_response.js";
import { setupFetch } from "./26_fetch.js";
import { getBlob, storeBlob } from "./storage.js";

function defineHidden(target, name, value) {
  Object.defineProperty(target, name, { value, writable: true, enumerable: false, configurable: true });
}

function setupDate(global) {
  const OriginalDate = global.Date;
  delete global.Date;
  function Date(...args) {
    if (new.target === undefined) {
      return new Date().toString();
    }
    const target = new.target === Date ? OriginalDate : new.target;
    if (args.length === 0) {
      return Reflect.construct(OriginalDate, [Date.now()], target);
    }
    return Reflect.construct(OriginalDate, args, target);
  }
  Object.defineProperty(Date, "length", { value: 7, configurable: true });
  Object.defineProperty(Date, "prototype", { value: OriginalDate.prototype, writable: false });
  defineHidden(OriginalDate.prototype, "constructor", Date);
  defineHidden(Date, "parse", OriginalDate.parse);
  defineHidden(Date, "UTC", OriginalDate.UTC);
  defineHidden(Date, "now", function now() {
    return performOp("now");
  });
  defineHidden(global, "Date", Date);
}

// Objects, functions and symbols outside the global registry.
function canBeHeldWeakly(value) {
  if (typeof value === "object") return value !== null;
  if (typeof value === "function") return true;
  if (typeof value === "symbol") return Symbol.keyFor(value) === undefined;
  return false;
}

// Functions keep no weak references: a target stays alive as long as its WeakRef.
class WeakRef {
  #target;
  constructor(target) {
    if (!canBeHeldWeakly(target)) {
      throw new TypeError("target must be an object");
    }
    this.#target = target;
  }
  deref() {
    return this.#target;
  }
  get [Symbol.toStringTag]() {
    return "WeakRef";
  }
}

// Cleanup callbacks are never called.
class FinalizationRegistry {
  constructor(cleanup) {
    if (typeof cleanup !== "function") {
      throw new TypeError("cleanup must be callable");
    }
  }
  register(target, holdings, unregisterToken) {
    if (!canBeHeldWeakly(target)) {
      throw new TypeError("target must be an object");
    }
    if (target === holdings) {
      throw new TypeError("target and holdings must not be same");
    }
    if (unregisterToken !== undefined && !canBeHeldWeakly(unregisterToken)) {
      throw new TypeError("unregisterToken must be an object");
    }
  }
  unregister(unregisterToken) {
    if (!canBeHeldWeakly(unregisterToken)) {
      throw new TypeError("unregisterToken must be an object");
    }
    return false;
  }
  get [Symbol.toStringTag]() {
    return "FinalizationRegistry";
  }
}

function setupMisc(global) {
  delete global.Math.random;
  defineHidden(global.Math, "random", function random() {
    return performOp("random");
  });
  const env = new Proxy(
    {},
    {
      get(target, key) {
        if (typeof key !== "string") {
          return Reflect.get(target, key);
        }
        const value = performOp("environmentVariables/get", key);
        if (value === null) {
          return key === "inspect" ? () => "[process.env]" : undefined;
        }
        return value;
      },
    },
  );
  global.process = { env };
  global.self = global;
  defineHidden(global, "WeakRef", WeakRef);
  defineHidden(global, "FinalizationRegistry", FinalizationRegistry);
}

// The script-side services the server library calls by name. The classes that serve the
// request, response and storage entries register them here as they are installed.
const jsSyscalls = new Map();

export function registerJsSyscall(name, handler) {
  jsSyscalls.set(name, handler);
}

function jsSyscall(name, args) {
  const handler = jsSyscalls.get(name);
  if (handler === undefined) {
    throwUncatchableDeveloperError(`Unknown JS syscall: ${name}`);
  }
  return handler(args);
}

export function setup(global) {
  setupSourceMapping(global);
  setupDate(global);
  setupMisc(global);
  setupURL(global);
  setupCrypto(global);
  setupDOMException(global);
  setupConsole(global);
  setupEvent(global);
  setupStructuredClone(global);
  setupTimers(global);
  setupAbortSignal(global);
  setupAsyncHooks(global);
  setupStreams(global);
  setupTextEncoding(global);
  setupBlob(global);
  setupHeaders(global);
  setupFormData(global);
  setupRequest(global);
  setupResponse(global);
  setupFetch(global);
  setupPerformance(global);
  registerJsSyscall("requestFromQuorvaJson", requestFromQuorvaJson);
  registerJsSyscall("quorvaJsonFromResponse", quorvaJsonFromResponse);
  registerJsSyscall("storage/storeBlob", storeBlob);
  registerJsSyscall("storage/getBlob", getBlob);
  global.Quorva.jsSyscall = jsSyscall;
}

// The snapshot build calls `setup` through this global and deletes it: a module namespace made
// while the snapshot is built would not survive serialisation.
globalThis.__quorvaSetup = setup;
