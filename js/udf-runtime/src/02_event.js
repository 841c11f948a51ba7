// `Event` and `EventTarget` after the DOM's event dispatch, and `Window`, the prototype of the
// global object, which makes the global itself an event target. Targets here never form trees:
// an event's path is its target alone, so dispatch has only the at-target phase (capture
// listeners first, then the others).
import { DOMException } from "./01_dom_exception.js";
import { defineClass, requiredArguments, setToStringTag } from "./helpers.js";

const NONE = 0;
const CAPTURING_PHASE = 1;
const AT_TARGET = 2;
const BUBBLING_PHASE = 3;

// Set by `Event` for the dispatch below: the event's private state.
let eventState;

export class Event {
  #type;
  #bubbles;
  #cancelable;
  #composed;
  #timeStamp;
  // Shared with dispatch through `eventState`.
  #state = {
    target: null,
    currentTarget: null,
    eventPhase: NONE,
    canceled: false,
    stopPropagation: false,
    stopImmediatePropagation: false,
    dispatching: false,
    // Set by the first dispatch: an event is dispatched at most once.
    dispatched: false,
    inPassiveListener: false,
  };

  static {
    eventState = (event) => event.#state;
  }

  constructor(type, eventInitDict = undefined) {
    requiredArguments(arguments.length, 1, "Failed to construct 'Event'");
    this.#type = `${type}`;
    this.#bubbles = Boolean(eventInitDict?.bubbles);
    this.#cancelable = Boolean(eventInitDict?.cancelable);
    this.#composed = Boolean(eventInitDict?.composed);
    this.#timeStamp = Date.now();
  }

  get type() {
    return this.#type;
  }

  get target() {
    return this.#state.target;
  }

  get srcElement() {
    return this.#state.target;
  }

  get currentTarget() {
    return this.#state.currentTarget;
  }

  get eventPhase() {
    return this.#state.eventPhase;
  }

  get bubbles() {
    return this.#bubbles;
  }

  get cancelable() {
    return this.#cancelable;
  }

  get composed() {
    return this.#composed;
  }

  get isTrusted() {
    return false;
  }

  get timeStamp() {
    return this.#timeStamp;
  }

  get defaultPrevented() {
    return this.#state.canceled;
  }

  get returnValue() {
    return !this.#state.canceled;
  }

  set returnValue(value) {
    if (!value) this.preventDefault();
  }

  get cancelBubble() {
    return this.#state.stopPropagation;
  }

  set cancelBubble(value) {
    if (value) this.#state.stopPropagation = true;
  }

  composedPath() {
    return this.#state.dispatching && this.#state.currentTarget !== null ? [this.#state.currentTarget] : [];
  }

  stopPropagation() {
    this.#state.stopPropagation = true;
  }

  stopImmediatePropagation() {
    this.#state.stopPropagation = true;
    this.#state.stopImmediatePropagation = true;
  }

  preventDefault() {
    if (this.#cancelable && !this.#state.inPassiveListener) this.#state.canceled = true;
  }
}
for (const [name, value] of Object.entries({ NONE, CAPTURING_PHASE, AT_TARGET, BUBBLING_PHASE })) {
  const property = { value, writable: false, enumerable: true, configurable: false };
  Object.defineProperty(Event, name, property);
  Object.defineProperty(Event.prototype, name, property);
}
setToStringTag(Event, "Event");

// Each target's listeners by event type, in the order they were added. The map is beside the
// target rather than in it, so that the global object, whose constructor never runs, has one.
const listenersOf = new WeakMap();

function listeners(target, type, create) {
  let byType = listenersOf.get(target);
  if (byType === undefined) {
    if (!create) return undefined;
    byType = new Map();
    listenersOf.set(target, byType);
  }
  let list = byType.get(type);
  if (list === undefined && create) {
    list = [];
    byType.set(type, list);
  }
  return list;
}

function flattenOptions(options) {
  if (typeof options === "boolean") return { capture: options };
  if (options === undefined || options === null) return { capture: false };
  return {
    capture: Boolean(options.capture),
    once: Boolean(options.once),
    passive: Boolean(options.passive),
    signal: options.signal,
  };
}

// Removes the listeners of `type` that `matches` picks. A dispatch under way holds its own copy
// of the list and skips what is marked removed.
function removeListeners(target, type, matches) {
  const list = listeners(target, type, false);
  if (list === undefined) return;
  let kept = 0;
  for (const listener of list) {
    if (matches(listener)) {
      listener.removed = true;
    } else {
      list[kept++] = listener;
    }
  }
  list.length = kept;
}

export class EventTarget {
  addEventListener(type, callback, options = undefined) {
    requiredArguments(arguments.length, 2, "Failed to execute 'addEventListener' on 'EventTarget'");
    const { capture, once, passive, signal } = flattenOptions(options);
    if (callback === null || callback === undefined) return;
    if (signal?.aborted) return;
    type = `${type}`;
    const target = this ?? globalThis;
    const list = listeners(target, type, true);
    if (list.some((l) => l.callback === callback && l.capture === capture)) return;
    list.push({ callback, capture, once, passive, removed: false });
    if (signal !== undefined) {
      signal.addEventListener("abort", () => removeListeners(target, type, (l) => l.callback === callback));
    }
  }

  removeEventListener(type, callback, options = undefined) {
    requiredArguments(arguments.length, 2, "Failed to execute 'removeEventListener' on 'EventTarget'");
    removeListeners(this ?? globalThis, `${type}`, (l) => l.callback === callback);
  }

  dispatchEvent(event) {
    requiredArguments(arguments.length, 1, "Failed to execute 'dispatchEvent' on 'EventTarget'");
    if (!(event instanceof Event)) {
      throw new TypeError("Failed to execute 'dispatchEvent' on 'EventTarget': parameter 1 is not of type 'Event'.");
    }
    const state = eventState(event);
    if (state.dispatched || state.dispatching || state.eventPhase !== NONE) {
      throw new DOMException("Invalid event state.", "InvalidStateError");
    }
    state.dispatched = true;
    const target = this ?? globalThis;
    state.target = target;
    const list = listeners(target, event.type, false);
    if (list === undefined || list.length === 0) return true;
    state.dispatching = true;
    state.eventPhase = AT_TARGET;
    state.currentTarget = target;
    try {
      invoke(target, event, state, list.slice(), true);
      invoke(target, event, state, list.slice(), false);
    } finally {
      state.dispatching = false;
      state.eventPhase = NONE;
      state.currentTarget = null;
      state.stopPropagation = false;
      state.stopImmediatePropagation = false;
    }
    return !state.canceled;
  }
}
setToStringTag(EventTarget, "EventTarget");

function invoke(target, event, state, list, capture) {
  if (state.stopPropagation) return;
  for (const listener of list) {
    if (listener.removed || listener.capture !== capture) continue;
    if (listener.once) removeListeners(target, event.type, (l) => l === listener);
    state.inPassiveListener = listener.passive;
    try {
      const { callback } = listener;
      if (typeof callback === "function") {
        callback.call(target, event);
      } else if (typeof callback.handleEvent === "function") {
        callback.handleEvent(event);
      }
    } catch (error) {
      // A failing listener does not stop the others; its error is reported as a browser would.
      globalThis.console?.error(error);
    } finally {
      state.inPassiveListener = false;
    }
    if (state.stopImmediatePropagation) return;
  }
}

export class Window extends EventTarget {
  constructor() {
    super();
    throw new TypeError("Illegal constructor");
  }
}
setToStringTag(Window, "Window");

export function setupEvent(global) {
  Object.setPrototypeOf(global, Window.prototype);
  defineClass(global, "Event", Event);
  defineClass(global, "EventTarget", EventTarget);
}
