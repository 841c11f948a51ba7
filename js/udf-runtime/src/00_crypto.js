// `crypto`: random values and UUIDs from the run's generator, and `crypto.subtle`, whose methods
// hand their arguments to the host's Web Crypto ops unchanged and answer with a promise.
import { DOMException } from "./01_dom_exception.js";
import {
  defineClass,
  requiredArguments,
  setToStringTag,
  throwNotImplementedMethodError,
  throwUncatchableDeveloperError,
} from "./helpers.js";
import { performOp } from "./syscall.js";

// Only this module makes instances.
const illegal = Symbol("crypto");

export class SubtleCrypto {
  constructor(key = undefined) {
    if (key !== illegal) throwUncatchableDeveloperError("Illegal constructor: SubtleCrypto");
  }

  inspect() {
    return "SubtleCrypto {}";
  }
}
setToStringTag(SubtleCrypto, "SubtleCrypto");

// Method name -> the number of arguments it needs.
const subtleMethods = {
  digest: 2,
  encrypt: 3,
  decrypt: 3,
  sign: 3,
  verify: 4,
  importKey: 5,
  exportKey: 2,
  deriveBits: 3,
  deriveKey: 5,
  generateKey: 3,
};
for (const [name, required] of Object.entries(subtleMethods)) {
  const op = `crypto/subtle/${name}`;
  const prefix = `Failed to execute '${name}' on 'SubtleCrypto'`;
  const method = {
    async [name](...args) {
      requiredArguments(args.length, required, prefix);
      return performOp(op, ...args);
    },
  }[name];
  Object.defineProperty(SubtleCrypto.prototype, name, {
    value: method,
    writable: true,
    enumerable: true,
    configurable: true,
  });
}
for (const name of ["wrapKey", "unwrapKey"]) {
  Object.defineProperty(SubtleCrypto.prototype, name, {
    value: {
      async [name]() {
        throwNotImplementedMethodError(name, "SubtleCrypto");
      },
    }[name],
    writable: true,
    enumerable: true,
    configurable: true,
  });
}

export class Crypto {
  #subtle = new SubtleCrypto(illegal);

  constructor(key = undefined) {
    if (key !== illegal) throwUncatchableDeveloperError("Illegal constructor: Crypto");
  }

  get subtle() {
    return this.#subtle;
  }

  getRandomValues(array) {
    requiredArguments(arguments.length, 1, "Failed to execute 'getRandomValues' on 'Crypto'");
    if (array instanceof Float32Array || array instanceof Float64Array || array instanceof DataView) {
      throw new DOMException("The provided ArrayBufferView is not an integer array type", "TypeMismatchError");
    }
    if (!ArrayBuffer.isView(array)) {
      throw new TypeError(
        "Failed to execute 'getRandomValues' on 'Crypto': parameter 1 is not of type 'ArrayBufferView'.",
      );
    }
    const bytes = performOp("crypto/getRandomValues", array.byteLength);
    new Uint8Array(array.buffer, array.byteOffset, array.byteLength).set(bytes);
    return array;
  }

  randomUUID() {
    return performOp("crypto/randomUUID");
  }

  inspect() {
    return "Crypto {}";
  }
}
setToStringTag(Crypto, "Crypto");

export function setupCrypto(global) {
  const crypto = new Crypto(illegal);
  defineClass(global, "Crypto", Crypto);
  defineClass(global, "SubtleCrypto", SubtleCrypto);
  Object.defineProperty(global, "crypto", {
    get() {
      return crypto;
    },
    enumerable: true,
    configurable: true,
  });
}
