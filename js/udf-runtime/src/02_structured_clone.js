// `structuredClone`: the host copies the value with the engine's serializer.
import { throwUncatchableDeveloperError } from "./helpers.js";
import { performOp } from "./syscall.js";

export function setupStructuredClone(global) {
  function structuredClone(value, options) {
    if (options !== undefined) {
      throwUncatchableDeveloperError("structuredClone with transfer not supported");
    }
    return performOp("structuredClone", value);
  }
  Object.defineProperty(global, "structuredClone", {
    value: structuredClone,
    writable: true,
    enumerable: true,
    configurable: true,
  });
}
