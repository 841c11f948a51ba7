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

// Each method checks how many arguments it got and hands its declared parameters, unchanged and
// in order, to its op.
function required(method, count, given) {
  requiredArguments(given, count, `Failed to execute '${method}' on 'SubtleCrypto'`);
}
const subtleMethods = {
  async digest(algorithm, data) {
    required("digest", 2, arguments.length);
    return performOp("crypto/subtle/digest", algorithm, data);
  },
  async encrypt(algorithm, key, data) {
    required("encrypt", 3, arguments.length);
    return performOp("crypto/subtle/encrypt", algorithm, key, data);
  },
  async decrypt(algorithm, key, data) {
    required("decrypt", 3, arguments.length);
    return performOp("crypto/subtle/decrypt", algorithm, key, data);
  },
  async sign(algorithm, key, data) {
    required("sign", 3, arguments.length);
    return performOp("crypto/subtle/sign", algorithm, key, data);
  },
  async verify(algorithm, key, signature, data) {
    required("verify", 4, arguments.length);
    return performOp("crypto/subtle/verify", algorithm, key, signature, data);
  },
  async importKey(format, keyData, algorithm, extractable, keyUsages) {
    required("importKey", 5, arguments.length);
    return performOp("crypto/subtle/importKey", format, keyData, algorithm, extractable, keyUsages);
  },
  async exportKey(format, key) {
    required("exportKey", 2, arguments.length);
    return performOp("crypto/subtle/exportKey", format, key);
  },
  async deriveBits(algorithm, baseKey, length) {
    required("deriveBits", 3, arguments.length);
    return performOp("crypto/subtle/deriveBits", algorithm, baseKey, length);
  },
  async deriveKey(algorithm, baseKey, derivedKeyType, extractable, keyUsages) {
    required("deriveKey", 5, arguments.length);
    return performOp(
      "crypto/subtle/deriveKey",
      algorithm,
      baseKey,
      derivedKeyType,
      extractable,
      keyUsages,
    );
  },
  async generateKey(algorithm, extractable, keyUsages) {
    required("generateKey", 3, arguments.length);
    return performOp("crypto/subtle/generateKey", algorithm, extractable, keyUsages);
  },
};
for (const [name, method] of Object.entries(subtleMethods)) {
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
