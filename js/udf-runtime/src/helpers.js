// Small helpers shared by the runtime's globals.
import objectInspect from "object-inspect";
import { performOp } from "./syscall.js";

// Ends the running function with a developer error that script code cannot catch.
export function throwUncatchableDeveloperError(message) {
  performOp("throwUncatchableDeveloperError", message);
  // The host never returns from the op above; should it, the caller must still not go on.
  throw new Error(message);
}

// The documentation on actions, where refusals that actions lift point users.
export const ACTIONS_DOCS_URL = "https://docs.quorva.dev/functions/actions";

export function throwNotImplementedMethodError(methodText, className, detail) {
  let message = `Not implemented: ${methodText} for ${className}`;
  if (detail !== undefined) {
    message += `: ${detail}`;
  }
  message += `. Consider calling an action defined in Node.js instead (${ACTIONS_DOCS_URL}).`;
  throwUncatchableDeveloperError(message);
}

export function requiredArguments(passed, required, prefix) {
  if (passed < required) {
    const head = prefix ? `${prefix}: ` : "";
    const noun = required === 1 ? "argument" : "arguments";
    throw new TypeError(`${head}${required} ${noun} required, but only ${passed} present.`);
  }
}

// A fresh copy of the bytes an ArrayBuffer or a view covers.
export function copyBuffer(source) {
  if (source instanceof ArrayBuffer) {
    return new Uint8Array(source.slice(0));
  }
  const bytes = new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
  return new Uint8Array(bytes);
}

// The text of a value as the console and the classes' `inspect()` show it.
export function inspect(value) {
  return objectInspect(value, { maxStringLength: 32768, indent: 2, customInspect: true });
}

// A global class (an interface object): writable, configurable, not enumerable.
export function defineClass(global, name, value) {
  Object.defineProperty(global, name, { value, writable: true, enumerable: false, configurable: true });
}

// A global function (an operation of the global object): writable, enumerable, configurable.
export function defineFunction(global, name, value) {
  Object.defineProperty(global, name, { value, writable: true, enumerable: true, configurable: true });
}

// The string tag a class's instances show in `Object.prototype.toString`.
export function setToStringTag(cls, tag) {
  Object.defineProperty(cls.prototype, Symbol.toStringTag, { value: tag, configurable: true });
}
