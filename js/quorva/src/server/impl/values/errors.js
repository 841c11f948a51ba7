// The error whose `data` reaches the caller as a value, beside its message.

import { valueToJson } from "./value.js";

// The function runtime reads the property "QuorvaErrorSymbol" of a thrown error, and treats the
// error as one of these when the property it names holds true.
const IDENTIFYING_SYMBOL = Symbol.for("QuorvaError");

function messageOf(data) {
  if (typeof data === "string") return data;
  try {
    return JSON.stringify(valueToJson(data));
  } catch {
    return String(data);
  }
}

export class QuorvaError extends Error {
  constructor(data) {
    super(messageOf(data));
    this.name = "QuorvaError";
    this.data = data;
    Object.defineProperty(this, IDENTIFYING_SYMBOL, { value: true, enumerable: false });
    Object.defineProperty(this, "QuorvaErrorSymbol", {
      value: IDENTIFYING_SYMBOL,
      enumerable: false,
    });
  }
}

export function isQuorvaError(e) {
  return typeof e === "object" && e !== null && e[IDENTIFYING_SYMBOL] === true;
}

// Before an error leaves a function, its data becomes the JSON text of its value form, which the
// server reads. Data that is not a value is an error of the function itself.
export function serializeQuorvaErrorData(e) {
  if (!isQuorvaError(e) || e.dataSerialized === true) return e;
  let text;
  try {
    text = JSON.stringify(valueToJson(e.data === undefined ? null : e.data, "QuorvaError data"));
  } catch (inner) {
    return new Error(`QuorvaError data is not a Quorva value: ${inner.message}`);
  }
  Object.defineProperty(e, "data", { value: text, writable: true, configurable: true });
  Object.defineProperty(e, "dataSerialized", { value: true, enumerable: false });
  return e;
}
