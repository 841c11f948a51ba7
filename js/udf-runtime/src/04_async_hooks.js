// Asynchronous context: `AsyncLocalStorage` and `AsyncResource`. V8 keeps one embedder value per
// context across `then` and `await`; the snapshot build put its two accessors on `Quorva`, and
// they are taken off again here. The value is a map from storage to store, copied before every
// change so that a continuation that captured it keeps what it saw.
let getContinuationData;
let setContinuationData;

export function takeContinuationDataFunctions(quorva) {
  getContinuationData = quorva.getContinuationPreservedEmbedderData;
  setContinuationData = quorva.setContinuationPreservedEmbedderData;
  delete quorva.getContinuationPreservedEmbedderData;
  delete quorva.setContinuationPreservedEmbedderData;
}

export function getContinuationPreservedEmbedderData() {
  return getContinuationData();
}

export function setContinuationPreservedEmbedderData(value) {
  setContinuationData(value);
}

function currentContext() {
  const context = getContinuationData();
  return context instanceof Map ? context : undefined;
}

// Runs `fn` with `context` as the current one, then restores the one before.
function runInContext(context, fn, thisArg, args) {
  const previous = getContinuationData();
  setContinuationData(context);
  try {
    return Reflect.apply(fn, thisArg, args);
  } finally {
    setContinuationData(previous);
  }
}

function withStore(context, storage, store) {
  const copy = new Map(context);
  copy.set(storage, store);
  return copy;
}

export class AsyncLocalStorage {
  #enabled = false;

  static bind(fn) {
    if (typeof fn !== "function") throw new TypeError("fn must be a function");
    const context = currentContext();
    return function bound(...args) {
      return runInContext(context, fn, this, args);
    };
  }

  static snapshot() {
    const context = currentContext();
    return (fn, ...args) => runInContext(context, fn, undefined, args);
  }

  disable() {
    this.#enabled = false;
    const context = currentContext();
    if (context !== undefined && context.has(this)) {
      const copy = new Map(context);
      copy.delete(this);
      setContinuationData(copy.size === 0 ? undefined : copy);
    }
  }

  getStore() {
    if (!this.#enabled) return undefined;
    return currentContext()?.get(this);
  }

  enterWith(store) {
    this.#enabled = true;
    const context = currentContext();
    if (context !== undefined && context.has(this) && context.get(this) === store) return;
    setContinuationData(withStore(context, this, store));
  }

  run(store, fn, ...args) {
    const context = currentContext();
    if (this.#enabled && context !== undefined && context.has(this) && context.get(this) === store) {
      return Reflect.apply(fn, undefined, args);
    }
    this.#enabled = true;
    return runInContext(withStore(context, this, store), fn, undefined, args);
  }

  exit(fn, ...args) {
    return this.run(undefined, fn, ...args);
  }
}

export class AsyncResource {
  #context;

  constructor(type, options = undefined) {
    if (typeof type !== "string") throw new TypeError("type must be a string");
    this.#context = currentContext();
  }

  static bind(fn, type = undefined, thisArg = undefined) {
    const resource = new AsyncResource(type ?? (fn?.name || "bound-anonymous-fn"));
    return resource.bind(fn, thisArg);
  }

  runInAsyncScope(fn, thisArg = undefined, ...args) {
    return runInContext(this.#context, fn, thisArg, args);
  }

  bind(fn, thisArg = undefined) {
    if (typeof fn !== "function") throw new TypeError("fn must be a function");
    const resource = this;
    return function bound(...args) {
      return resource.runInAsyncScope(fn, thisArg === undefined ? this : thisArg, ...args);
    };
  }
}

export function setupAsyncHooks(global) {
  takeContinuationDataFunctions(global.Quorva);
  for (const [name, value] of [
    ["AsyncLocalStorage", AsyncLocalStorage],
    ["AsyncResource", AsyncResource],
  ]) {
    Object.defineProperty(global, name, { value, writable: true, enumerable: false, configurable: true });
  }
}
