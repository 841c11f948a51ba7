// Text encoding: `TextEncoder`, `TextDecoder`, their stream forms, `atob` and `btoa`. The host
// does every conversion; a streaming decoder's state lives on the host behind an opaque handle.
import { DOMException } from "./01_dom_exception.js";
import { defineClass, defineFunction, setToStringTag } from "./helpers.js";
import { performOp } from "./syscall.js";

function toText(value) {
  return typeof value === "string" ? value : `${value}`;
}

function isBufferSource(value) {
  return (
    ArrayBuffer.isView(value) ||
    value instanceof ArrayBuffer ||
    (typeof SharedArrayBuffer === "function" && value instanceof SharedArrayBuffer)
  );
}

export class TextEncoder {
  get encoding() {
    return "utf-8";
  }

  encode(input = "") {
    return performOp("textEncoder/encode", toText(input));
  }

  encodeInto(source, destination) {
    if (!(destination instanceof Uint8Array)) {
      throw new TypeError("Failed to execute 'encodeInto' on 'TextEncoder': parameter 2 is not of type 'Uint8Array'.");
    }
    const { bytes, read, written } = performOp(
      "textEncoder/encodeInto",
      toText(source),
      destination.length,
    );
    destination.set(bytes, 0);
    return { read, written };
  }
}
setToStringTag(TextEncoder, "TextEncoder");

export class TextDecoder {
  #encoding;
  #fatal;
  #ignoreBOM;
  // The host decoder of a stream being decoded, or null between streams.
  #handle = null;

  constructor(label = "utf-8", options = undefined) {
    const normalized = performOp("textEncoder/normalizeLabel", toText(label));
    if (normalized.error !== undefined) {
      throw new DOMException(normalized.error, "RangeError");
    }
    this.#encoding = normalized.label;
    this.#fatal = Boolean(options?.fatal);
    this.#ignoreBOM = Boolean(options?.ignoreBOM);
  }

  get encoding() {
    return this.#encoding;
  }

  get fatal() {
    return this.#fatal;
  }

  get ignoreBOM() {
    return this.#ignoreBOM;
  }

  decode(input = undefined, options = undefined) {
    const stream = Boolean(options?.stream);
    if (input !== undefined && !isBufferSource(input)) {
      throw new TypeError(
        "Failed to execute 'decode' on 'TextDecoder': " +
          "The provided value is not of type '(ArrayBuffer or ArrayBufferView)'",
      );
    }
    if (input === undefined) {
      // Without bytes, a call still ends an open stream: what it holds back is flushed.
      if (this.#handle === null) return "";
      input = new Uint8Array(0);
    }
    if (!stream && this.#handle === null) {
      return textOf(
        performOp("textEncoder/decodeSingle", {
          bytes: input,
          encoding: this.#encoding,
          fatal: this.#fatal,
          ignoreBOM: this.#ignoreBOM,
        }),
      );
    }
    if (this.#handle === null) {
      this.#handle = performOp("textEncoder/newDecoder", this.#encoding, this.#fatal, this.#ignoreBOM);
    }
    try {
      return textOf(performOp("textEncoder/decode", input, this.#handle, stream));
    } finally {
      if (!stream) this.#handle = null;
    }
  }
}
setToStringTag(TextDecoder, "TextDecoder");

function textOf(result) {
  if (result.error !== undefined) throw new TypeError(result.error);
  if (result.errorRangeError !== undefined) throw new RangeError(result.errorRangeError);
  return result.text;
}

function isHighSurrogate(code) {
  return code >= 0xd800 && code <= 0xdbff;
}

export class TextEncoderStream {
  #transform;

  constructor() {
    // A chunk's final high surrogate waits for the low one at the start of the next chunk.
    let held = "";
    this.#transform = new TransformStream({
      transform(chunk, controller) {
        let text = held + toText(chunk);
        held = "";
        if (text === "") return;
        if (isHighSurrogate(text.charCodeAt(text.length - 1))) {
          held = text.slice(-1);
          text = text.slice(0, -1);
          if (text === "") return;
        }
        controller.enqueue(performOp("textEncoder/encode", text));
      },
      flush(controller) {
        if (held !== "") controller.enqueue(new Uint8Array([239, 191, 189]));
      },
    });
  }

  get encoding() {
    return "utf-8";
  }

  get readable() {
    return this.#transform.readable;
  }

  get writable() {
    return this.#transform.writable;
  }
}
setToStringTag(TextEncoderStream, "TextEncoderStream");

export class TextDecoderStream {
  #decoder;
  #transform;

  constructor(label = "utf-8", options = undefined) {
    const decoder = new TextDecoder(label, options);
    this.#decoder = decoder;
    this.#transform = new TransformStream({
      transform(chunk, controller) {
        const text = decoder.decode(chunk, { stream: true });
        if (text !== "") controller.enqueue(text);
      },
      flush(controller) {
        const text = decoder.decode();
        if (text !== "") controller.enqueue(text);
      },
    });
  }

  get encoding() {
    return this.#decoder.encoding;
  }

  get fatal() {
    return this.#decoder.fatal;
  }

  get ignoreBOM() {
    return this.#decoder.ignoreBOM;
  }

  get readable() {
    return this.#transform.readable;
  }

  get writable() {
    return this.#transform.writable;
  }
}
setToStringTag(TextDecoderStream, "TextDecoderStream");

function atob(data) {
  const result = performOp("atob", String(data));
  if (result.error !== undefined) {
    throw new DOMException(`Failed to execute 'atob': ${result.error}`, "InvalidCharacterError");
  }
  return result.decoded;
}

function btoa(data) {
  const result = performOp("btoa", String(data));
  if (result.error !== undefined) {
    throw new DOMException(`Failed to execute 'btoa': ${result.error}`, "InvalidCharacterError");
  }
  return result.encoded;
}

export function setupTextEncoding(global) {
  defineFunction(global, "atob", atob);
  defineFunction(global, "btoa", btoa);
  defineClass(global, "TextEncoder", TextEncoder);
  defineClass(global, "TextDecoder", TextDecoder);
  defineClass(global, "TextDecoderStream", TextDecoderStream);
  defineClass(global, "TextEncoderStream", TextEncoderStream);
}
