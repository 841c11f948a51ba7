// `Request`, the body that requests and responses share, and the two forms in which a request
// crosses to the host: the record of an outgoing fetch, and the record an HTTP action receives.
import { performAsyncOp, performOp } from "./syscall.js";
import { defineClass, throwNotImplementedMethodError } from "./helpers.js";
import { AbortController, AbortSignal } from "./03_abort_signal.js";
import { constructStreamId, extractStream } from "./06_streams.js";
import { Blob, blobIsStreaming } from "./09_file.js";
import { Headers, headerPairs } from "./20_headers.js";
import { FormData, formDataToBlob, parseFormData } from "./21_formdata.js";

// A body: nothing, a blob, or a stream; `knownLength` is its size in bytes when known.
export class Body {
  constructor(source, knownLength) {
    this.source = source;
    this.knownLength = knownLength;
    this.used = false;
  }

  get isStream() {
    return this.source instanceof ReadableStream;
  }

  // The body as a stream (null without a body); a blob body becomes that stream from now on.
  stream() {
    if (this.source instanceof Blob) {
      this.source = this.source.stream();
    }
    return this.source;
  }

  // The body as a blob typed `type`.
  async blob(type) {
    const options = { type: type ?? undefined };
    if (this.source === null) {
      return new Blob([], options);
    }
    if (this.source instanceof Blob) {
      return this.source.slice(0, this.source.size, options.type);
    }
    if (this.knownLength !== null) {
      return Blob.fromStream(this.source, this.knownLength, options.type);
    }
    const reader = this.source.getReader();
    const chunks = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (!(value instanceof ArrayBuffer || ArrayBuffer.isView(value))) {
        throw new TypeError("Received non-Uint8Array chunk");
      }
      chunks.push(value);
    }
    return new Blob(chunks, options);
  }

  // One of the body readers; a body is read at most once.
  async read(reader, className, contentType) {
    if (this.source !== null) {
      if (this.used) {
        throw new TypeError(
          `Failed to execute '${reader}' on '${className}': body stream already read`,
        );
      }
      this.used = true;
    }
    try {
      const blob = await this.blob(contentType);
      switch (reader) {
        case "blob":
          return blob;
        case "text":
          return await blob.text();
        case "json":
          return JSON.parse(await blob.text());
        case "arrayBuffer":
          return await blob.arrayBuffer();
        default:
          return await parseFormData(blob, contentType);
      }
    } catch (error) {
      // The engine's refusal of a buffer says nothing of why: read whole, a body is held in its
      // parts and again joined, within the function's ArrayBuffer memory.
      if (error instanceof RangeError && error.message === "Array buffer allocation failed") {
        throw new RangeError(
          `${error.message}: reading this body whole takes more than a function's ArrayBuffers ` +
            "may hold at once (ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE), as its parts and joined; " +
            "read a body this large from its stream, a part at a time",
        );
      }
      throw error;
    }
  }

  // A second body with the same bytes: a stream is split in two, this body keeping one branch.
  clone(className) {
    if (this.used) {
      throw new TypeError(`Failed to execute 'clone' on '${className}': body stream already read`);
    }
    if (this.source === null || (this.source instanceof Blob && !blobIsStreaming(this.source))) {
      return new Body(this.source, this.knownLength);
    }
    const [mine, theirs] = this.stream().tee();
    this.source = mine;
    return new Body(theirs, this.knownLength);
  }

  // The id of a host stream carrying the body (ended at once without a body).
  hostStreamId() {
    if (this.used && this.source !== null) {
      throw new TypeError("Body has already been read");
    }
    this.used = true;
    return constructStreamId(this.stream() ?? undefined);
  }
}

function lengthFromHeaders(headers) {
  const value = headers.get("content-length");
  return value !== null && /^[0-9]+$/.test(value) ? Number(value) : null;
}

const requestBodyTypes = "string | ArrayBuffer | Blob | FormData | ReadableStream | null";
const responseBodyTypes = "string | ArrayBuffer | Blob | ReadableStream | null";

// The body of a constructor's `body` option; sets the content type the body implies when the
// headers have none.
export function extractBody(body, headers, className) {
  if (body === undefined || body === null) {
    return new Body(null, null);
  }
  let source;
  let defaultType = null;
  if (typeof body === "string") {
    source = new Blob([body]);
    defaultType = "text/plain;charset=UTF-8";
  } else if (globalThis.URLSearchParams !== undefined && body instanceof URLSearchParams) {
    source = new Blob([body.toString()]);
    if (className === "Request") defaultType = "application/x-www-form-urlencoded;charset=UTF-8";
  } else if (body instanceof FormData) {
    source = formDataToBlob(body);
    headers.set("content-type", source.type);
  } else if (body instanceof ReadableStream) {
    source = body;
  } else if (body instanceof Blob) {
    source = body;
    if (body.type !== "") defaultType = body.type;
  } else if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
    source = new Blob([body]);
  } else {
    const types = className === "Request" ? requestBodyTypes : responseBodyTypes;
    throwNotImplementedMethodError(`constructor with body type other than ${types}`, className);
  }
  if (defaultType !== null && !headers.has("content-type")) {
    headers.set("content-type", defaultType);
  }
  return new Body(source, source instanceof Blob ? source.size : lengthFromHeaders(headers));
}

// The header pairs of a host form: "content-length" from the known length unless set.
export function hostHeaderPairs(headers, body) {
  const pairs = headerPairs(headers);
  if (body.knownLength !== null && !headers.has("content-length")) {
    pairs.push(["content-length", String(body.knownLength)]);
  }
  return pairs;
}

const normalizedMethods = ["DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"];
const methodToken = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;

function normalizeMethod(method) {
  const text = String(method);
  if (!methodToken.test(text)) {
    throw new TypeError(`'${text}' is not a valid HTTP method.`);
  }
  const upper = text.toUpperCase();
  return normalizedMethods.includes(upper) ? upper : text;
}

function parseRequestUrl(input) {
  let info;
  try {
    info = performOp("url/getUrlInfo", input, null);
  } catch {
    throw new TypeError(`Failed to parse URL from ${input}`);
  }
  if (info.scheme !== "http" && info.scheme !== "https") {
    throw new TypeError(
      `Unsupported URL scheme -- http and https are supported (scheme was ${info.scheme})`,
    );
  }
  return info.href;
}

// A host stream that ends when the signal aborts; the host aborts the request then.
function signalStreamId(signal) {
  const id = performOp("stream/create");
  const close = () => {
    try {
      performOp("stream/extend", id, undefined, true);
    } catch {
      // The request is over and its streams are gone: nothing is left to abort.
    }
  };
  if (signal.aborted) {
    close();
  } else {
    signal.addEventListener("abort", close, { once: true });
  }
  return id;
}

const notImplementedGetters = [
  "destination",
  "referrer",
  "referrerPolicy",
  "mode",
  "credentials",
  "cache",
  "redirect",
  "integrity",
  "keepalive",
  "isReloadNavigation",
  "isHistoryNavigation",
  "duplex",
];

// Access to a request's parts for fetch and the host forms.
export let requestInternals;

export class Request {
  #url;
  #method;
  #headers;
  #signal;
  #body;

  constructor(input, init = undefined) {
    const options = init ?? {};
    let url;
    let method = "GET";
    let inputRequest = null;
    if (input instanceof Request) {
      inputRequest = input;
      url = input.#url;
      method = input.#method;
    } else if (globalThis.URL !== undefined && input instanceof URL) {
      url = parseRequestUrl(input.href);
    } else if (typeof input === "string") {
      url = parseRequestUrl(input);
    } else if (input === undefined) {
      throw new TypeError("Request URL is undefined");
    } else {
      throw new TypeError(`Failed to parse URL from ${String(input)}`);
    }
    this.#url = url;
    if (options.method !== undefined) {
      method = normalizeMethod(options.method);
    }
    this.#method = method;
    if (options.headers !== undefined) {
      this.#headers = new Headers(options.headers);
    } else {
      this.#headers = new Headers(inputRequest?.#headers);
    }
    if (options.signal !== undefined && options.signal !== null) {
      if (!(options.signal instanceof AbortSignal)) {
        throw new TypeError(
          "Failed to construct 'Request': member signal is not of type AbortSignal.",
        );
      }
      this.#signal = options.signal;
    } else {
      this.#signal = inputRequest?.#signal ?? new AbortController().signal;
    }
    const handsOver = options.body === undefined || options.body === null;
    const inputBody = handsOver ? inputRequest?.#body : undefined;
    if (
      (method === "GET" || method === "HEAD") &&
      (!handsOver || (inputBody !== undefined && inputBody.source !== null))
    ) {
      throw new TypeError(
        "Failed to construct 'Request': Request with GET/HEAD method cannot have body.",
      );
    }
    if (!handsOver) {
      this.#body = extractBody(options.body, this.#headers, "Request");
    } else if (inputBody !== undefined && inputBody.source !== null) {
      if (inputBody.used) {
        throw new TypeError(
          "Failed to construct 'Request': Cannot construct a Request with a Request object that has already been used.",
        );
      }
      this.#body = new Body(inputBody.source, inputBody.knownLength);
      inputBody.used = true;
    } else {
      this.#body = new Body(null, null);
    }
  }

  get url() {
    return this.#url;
  }

  get method() {
    return this.#method;
  }

  get headers() {
    return this.#headers;
  }

  get signal() {
    return this.#signal;
  }

  get body() {
    return this.#body.stream();
  }

  get bodyUsed() {
    return this.#body.used;
  }

  blob() {
    return this.#body.read("blob", "Request", this.#headers.get("content-type"));
  }

  text() {
    return this.#body.read("text", "Request", this.#headers.get("content-type"));
  }

  json() {
    return this.#body.read("json", "Request", this.#headers.get("content-type"));
  }

  arrayBuffer() {
    return this.#body.read("arrayBuffer", "Request", this.#headers.get("content-type"));
  }

  formData() {
    return this.#body.read("formData", "Request", this.#headers.get("content-type"));
  }

  clone() {
    const copy = new Request(this.#url, {
      method: this.#method,
      headers: this.#headers,
      signal: this.#signal,
    });
    copy.#body = this.#body.clone("Request");
    return copy;
  }

  toJSON() {
    return {};
  }

  get [Symbol.toStringTag]() {
    return "Request";
  }

  static {
    for (const name of notImplementedGetters) {
      Object.defineProperty(Request.prototype, name, {
        get() {
          throwNotImplementedMethodError(`get ${name}`, "Request");
        },
        configurable: true,
        enumerable: false,
      });
    }
    requestInternals = {
      body: (request) => request.#body,
      // A request with the given parts; `body` is a `Body`.
      make(url, method, headers, signal, body) {
        const request = new Request(url, { method, headers, signal });
        request.#body = body;
        return request;
      },
      // The record of the op "fetch".
      hostForm(request) {
        const signal = signalStreamId(request.#signal);
        return {
          url: request.#url,
          headerPairs: hostHeaderPairs(request.#headers, request.#body),
          method: request.#method,
          streamId: request.#body.source === null ? null : request.#body.hostStreamId(),
          signal,
        };
      },
    };
  }
}

// The request of an HTTP action, from the record the host made of it.
export function requestFromQuorvaJson({ quorvaJson }) {
  const { url, headerPairs: pairs, method, streamId, signal } = quorvaJson;
  const controller = new AbortController();
  performAsyncOp("stream/readPart", signal).then(
    () => controller.abort(),
    () => {},
  );
  const headers = new Headers(pairs);
  const body =
    streamId === null || streamId === undefined
      ? new Body(null, null)
      : new Body(extractStream(streamId), lengthFromHeaders(headers));
  return requestInternals.make(url, method, headers, controller.signal, body);
}

export function setupRequest(global) {
  defineClass(global, "Request", Request);
}
