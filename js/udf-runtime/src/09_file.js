// `Blob` and `File`. A blob is a list of parts and a size: a part is a range of an immutable byte
// copy, or a range of a stream that can be read once (a blob made from a request body or a stored
// file, whose bytes are not all in memory).
import { performOp } from "./syscall.js";
import { defineClass, requiredArguments, throwNotImplementedMethodError } from "./helpers.js";

// One pass over a stream, shared by every blob that holds a range of it.
class StreamSource {
  constructor(stream) {
    this.stream = stream;
    this.used = false;
  }
  take() {
    if (this.used) {
      throw new TypeError("Can't re-read streaming Blob");
    }
    this.used = true;
    return this.stream;
  }
}

// `end` is null for a range that runs to the end of its source.
class Part {
  constructor(source, start, end, size) {
    this.source = source;
    this.start = start;
    this.end = end;
    this.size = size;
  }
  get streaming() {
    return this.source instanceof StreamSource;
  }
  slice(start, end) {
    if (!this.streaming) {
      const bytes = this.source.subarray(this.start + start, this.start + end);
      return new Part(bytes, 0, null, bytes.length);
    }
    if (this.source.used) {
      throw new TypeError("Can't re-read streaming Blob");
    }
    return new Part(this.source, this.start + start, this.start + end, end - start);
  }
}

function bytesPart(bytes) {
  return new Part(bytes, 0, null, bytes.length);
}

export function utf8Encode(text) {
  return performOp("textEncoder/encode", text);
}

export function utf8Decode(bytes) {
  const result = performOp("textEncoder/decodeSingle", {
    bytes,
    encoding: "utf-8",
    fatal: false,
    ignoreBOM: false,
  });
  if (result.error !== undefined) {
    throw new TypeError(result.error);
  }
  return result.text;
}

// The type as stored: lower case when it is printable ASCII only, else empty.
function normalizeType(type) {
  if (type === undefined) return "";
  const text = String(type);
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c > 0x7e) return "";
  }
  return text.toLowerCase();
}

function toParts(blobParts) {
  if (blobParts === undefined) return [];
  if (blobParts === null || typeof blobParts !== "object" || !(Symbol.iterator in blobParts)) {
    throw new TypeError(
      "Failed to construct 'Blob': The provided value cannot be converted to a sequence.",
    );
  }
  const parts = [];
  for (const element of blobParts) {
    if (element instanceof Blob) {
      parts.push(...partsOf(element));
    } else if (typeof element === "string") {
      parts.push(bytesPart(utf8Encode(element)));
    } else if (element instanceof ArrayBuffer) {
      parts.push(bytesPart(new Uint8Array(element.slice(0))));
    } else if (ArrayBuffer.isView(element)) {
      parts.push(
        bytesPart(new Uint8Array(element.buffer, element.byteOffset, element.byteLength).slice()),
      );
    } else {
      throwNotImplementedMethodError(
        "constructor with unsupported Blob part",
        "Blob",
        "Only ArrayBuffer, Blob and string supported",
      );
    }
  }
  return parts;
}

function readOptions(options, what) {
  if (options === undefined || options === null) return {};
  if (typeof options !== "object" && typeof options !== "function") {
    throw new TypeError(
      `Failed to construct '${what}': The provided value is not of type '${what}PropertyBag'.`,
    );
  }
  return options;
}

// Every chunk of a stream, as bytes.
async function readStream(stream) {
  const reader = stream.getReader();
  const chunks = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value instanceof Uint8Array ? value : new Uint8Array(value));
  }
  return concatBytes(chunks);
}

export function concatBytes(chunks) {
  if (chunks.length === 1) return chunks[0];
  let length = 0;
  for (const chunk of chunks) length += chunk.byteLength;
  const out = new Uint8Array(length);
  let offset = 0;
  for (const chunk of chunks) {
    out.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return out;
}

// Takes the stream of every streaming part (each can be read once), before anything is read.
function takeStreams(parts) {
  for (const part of parts) {
    if (part.streaming && part.source.used) {
      throw new TypeError("Can't re-read streaming Blob");
    }
  }
  return parts.map((part) => (part.streaming ? part.source.take() : null));
}

// The bytes of a part; `stream` is the taken stream of a streaming part.
async function readPart(part, stream) {
  if (stream === null) {
    return part.source.subarray(part.start, part.start + part.size);
  }
  const bytes = await readStream(stream);
  return part.end === null ? bytes.subarray(part.start) : bytes.subarray(part.start, part.end);
}

function clampPosition(position, size) {
  if (position === undefined) return undefined;
  let n = Math.trunc(Number(position));
  if (Number.isNaN(n)) n = 0;
  if (n < 0) return Math.max(size + n, 0);
  return Math.min(n, size);
}

// The parts of a blob.
let partsOf;
// Whether a blob holds a range of a stream (and so can be read once).
export let blobIsStreaming;

export class Blob {
  #parts;
  #size;
  #type;

  constructor(blobParts = undefined, options = undefined) {
    const bag = readOptions(options, "Blob");
    this.#parts = toParts(blobParts);
    this.#size = this.#parts.reduce((sum, part) => sum + part.size, 0);
    this.#type = normalizeType(bag.type);
  }

  // A blob of one stream of the stated size, read at most once.
  static fromStream(stream, size, type) {
    const blob = new Blob([], { type });
    blob.#parts = [new Part(new StreamSource(stream), 0, null, size)];
    blob.#size = size;
    return blob;
  }

  get size() {
    return this.#size;
  }

  get type() {
    return this.#type;
  }

  slice(start = undefined, end = undefined, contentType = undefined) {
    const from = clampPosition(start, this.#size) ?? 0;
    const to = clampPosition(end, this.#size) ?? this.#size;
    const parts = [];
    let offset = 0;
    for (const part of this.#parts) {
      const partStart = offset;
      offset += part.size;
      if (offset <= from || partStart >= to || part.size === 0) continue;
      const a = Math.max(from - partStart, 0);
      const b = Math.min(to - partStart, part.size);
      parts.push(a === 0 && b === part.size && !part.streaming ? part : part.slice(a, b));
    }
    const blob = new Blob([], { type: contentType });
    blob.#parts = parts;
    blob.#size = Math.max(to - from, 0);
    return blob;
  }

  // All bytes of the blob, in one array.
  // All bytes of the blob in one array of its own, shared with no other blob.
  async #bytes() {
    const parts = this.#parts;
    const streams = takeStreams(parts);
    const chunks = [];
    for (let i = 0; i < parts.length; ++i) {
      chunks.push(await readPart(parts[i], streams[i]));
    }
    if (chunks.length === 1 && streams[0] !== null) {
      return chunks[0].byteLength === chunks[0].buffer.byteLength ? chunks[0] : chunks[0].slice();
    }
    return chunks.length === 1 ? chunks[0].slice() : concatBytes(chunks);
  }

  async arrayBuffer() {
    return (await this.#bytes()).buffer;
  }

  static {
    partsOf = (blob) => blob.#parts;
    blobIsStreaming = (blob) => blob.#parts.some((part) => part.streaming);
  }

  async text() {
    return utf8Decode(await this.#bytes());
  }

  stream() {
    const parts = this.#parts;
    const streams = takeStreams(parts);
    // A whole stream is handed over as it is.
    const whole = parts.length === 1 && parts[0].start === 0 && parts[0].end === null;
    if (whole && streams[0] !== null) {
      return streams[0];
    }
    let index = 0;
    return new ReadableStream({
      type: "bytes",
      async pull(controller) {
        while (index < parts.length) {
          const i = index++;
          // Enqueuing hands the buffer over: give the stream a copy.
          const bytes = (await readPart(parts[i], streams[i])).slice();
          if (bytes.length === 0) continue;
          controller.enqueue(bytes);
          return;
        }
        controller.close();
      },
    });
  }

  get [Symbol.toStringTag]() {
    return "Blob";
  }
}

export class File extends Blob {
  #name;
  #lastModified;

  constructor(fileBits, fileName, options = undefined) {
    requiredArguments(arguments.length, 2, "Failed to construct 'File'");
    const bag = readOptions(options, "File");
    super(fileBits, bag);
    this.#name = String(fileName);
    if (bag.lastModified !== undefined) {
      this.#lastModified = Number(bag.lastModified);
    } else {
      this.#lastModified = Date.now();
    }
  }

  get name() {
    return this.#name;
  }

  get lastModified() {
    return this.#lastModified;
  }

  get [Symbol.toStringTag]() {
    return "File";
  }
}

export function setupBlob(global) {
  defineClass(global, "Blob", Blob);
  defineClass(global, "File", File);
}
