// `AbortController` and `AbortSignal`: a signal is an event target that fires "abort" once, with
// the reason its controller gave.
import { DOMException } from "./01_dom_exception.js";
import { Event, EventTarget } from "./02_event.js";
import { defineClass, setToStringTag } from "./helpers.js";

// Only this module makes signals.
const illegal = Symbol("AbortSignal");

let signalAbort;

export class AbortSignal extends EventTarget {
  #aborted = false;
  #reason = undefined;
  #onabort = null;
  #onabortListener = null;

  static {
    signalAbort = (signal, reason) => {
      if (signal.#aborted) return;
      signal.#aborted = true;
      signal.#reason = reason === undefined ? new DOMException("This operation was aborted", "AbortError") : reason;
      signal.dispatchEvent(new Event("abort"));
    };
  }

  constructor(key = undefined) {
    if (key !== illegal) throw new TypeError("Illegal constructor");
    super();
  }

  static abort(reason = undefined) {
    const signal = new AbortSignal(illegal);
    signalAbort(signal, reason);
    return signal;
  }

  get aborted() {
    return this.#aborted;
  }

  get reason() {
    return this.#reason;
  }

  throwIfAborted() {
    if (this.#aborted) throw this.#reason;
  }

  get onabort() {
    return this.#onabort;
  }

  // The handler takes its place among the listeners when it is first set.
  set onabort(handler) {
    const callable = typeof handler === "function" || (typeof handler === "object" && handler !== null);
    this.#onabort = callable ? handler : null;
    if (this.#onabort !== null && this.#onabortListener === null) {
      this.#onabortListener = (event) => {
        if (typeof this.#onabort === "function") this.#onabort.call(this, event);
      };
      this.addEventListener("abort", this.#onabortListener);
    }
  }
}
setToStringTag(AbortSignal, "AbortSignal");

export class AbortController {
  #signal = new AbortSignal(illegal);

  get signal() {
    return this.#signal;
  }

  abort(reason = undefined) {
    signalAbort(this.#signal, reason);
  }
}
setToStringTag(AbortController, "AbortController");

export function setupAbortSignal(global) {
  defineClass(global, "AbortController", AbortController);
  defineClass(global, "AbortSignal", AbortSignal);
}
