// `DOMException`: the error the web classes throw for named failures. Host code throws it too
// (an op failure of the DOMException kind is built with this class).
import { defineClass, setToStringTag } from "./helpers.js";

// The legacy numeric codes, by name.
const codes = {
  IndexSizeError: 1,
  HierarchyRequestError: 3,
  WrongDocumentError: 4,
  InvalidCharacterError: 5,
  NoModificationAllowedError: 7,
  NotFoundError: 8,
  NotSupportedError: 9,
  InUseAttributeError: 10,
  InvalidStateError: 11,
  SyntaxError: 12,
  InvalidModificationError: 13,
  NamespaceError: 14,
  InvalidAccessError: 15,
  TypeMismatchError: 17,
  SecurityError: 18,
  NetworkError: 19,
  AbortError: 20,
  URLMismatchError: 21,
  QuotaExceededError: 22,
  TimeoutError: 23,
  InvalidNodeTypeError: 24,
  DataCloneError: 25,
};

const constants = [
  "INDEX_SIZE_ERR",
  "DOMSTRING_SIZE_ERR",
  "HIERARCHY_REQUEST_ERR",
  "WRONG_DOCUMENT_ERR",
  "INVALID_CHARACTER_ERR",
  "NO_DATA_ALLOWED_ERR",
  "NO_MODIFICATION_ALLOWED_ERR",
  "NOT_FOUND_ERR",
  "NOT_SUPPORTED_ERR",
  "INUSE_ATTRIBUTE_ERR",
  "INVALID_STATE_ERR",
  "SYNTAX_ERR",
  "INVALID_MODIFICATION_ERR",
  "NAMESPACE_ERR",
  "INVALID_ACCESS_ERR",
  "VALIDATION_ERR",
  "TYPE_MISMATCH_ERR",
  "SECURITY_ERR",
  "NETWORK_ERR",
  "ABORT_ERR",
  "URL_MISMATCH_ERR",
  "QUOTA_EXCEEDED_ERR",
  "TIMEOUT_ERR",
  "INVALID_NODE_TYPE_ERR",
  "DATA_CLONE_ERR",
];

export class DOMException {
  #message;
  #name;
  #code;

  constructor(message = "", name = "Error") {
    this.#message = `${message}`;
    this.#name = `${name}`;
    this.#code = codes[this.#name] ?? 0;
    // The stack of an error with the same message, and the frame records its stack text left,
    // which the host reads when a run ends with this exception.
    const error = new Error(this.#message);
    error.name = "DOMException";
    Object.defineProperty(this, "stack", {
      value: error.stack,
      writable: true,
      enumerable: false,
      configurable: true,
    });
    Object.defineProperty(this, "__frameData", {
      value: error.__frameData ?? "[]",
      enumerable: false,
      configurable: true,
    });
  }

  get message() {
    return this.#message;
  }

  get name() {
    return this.#name;
  }

  get code() {
    return this.#code;
  }
}

Object.setPrototypeOf(DOMException.prototype, Error.prototype);
for (const name of ["message", "name", "code"]) {
  Object.defineProperty(DOMException.prototype, name, { enumerable: true });
}
for (const [i, name] of constants.entries()) {
  const property = { value: i + 1, writable: false, enumerable: true, configurable: false };
  Object.defineProperty(DOMException, name, property);
  Object.defineProperty(DOMException.prototype, name, property);
}
setToStringTag(DOMException, "DOMException");

export function setupDOMException(global) {
  defineClass(global, "DOMException", DOMException);
}
