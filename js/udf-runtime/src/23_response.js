// `Response`, and the two forms in which a response crosses from or to the host: the record of a
// fetched response, and the record an HTTP action returns.
import { defineClass } from "./helpers.js";
import { performOp } from "./syscall.js";
import { extractStream } from "./06_streams.js";
import { Headers } from "./20_headers.js";
import { Body, extractBody, hostHeaderPairs } from "./23_request.js";

const redirectStatuses = [301, 302, 303, 307, 308];
const notJsonMessage = "Failed to execute 'json' on 'Response': The data is not JSON serializable";

// Access to a response's parts for fetch.
export let responseInternals;

export class Response {
  #status;
  #statusText;
  #headers;
  #body;
  #url = "";
  #type = "default";
  #redirected = false;

  constructor(body = null, init = undefined) {
    const options = init ?? {};
    let status = options.status === undefined ? 200 : options.status;
    if (typeof status === "string") status = Number(status);
    if (!Number.isInteger(status) || status < 200 || status > 599) {
      throw new RangeError(
        "Failed to construct 'Response': The status provided is outside the range [200, 599].",
      );
    }
    this.#status = status;
    this.#statusText = options.statusText === undefined ? "" : String(options.statusText);
    this.#headers = new Headers(options.headers);
    this.#body = extractBody(body, this.#headers, "Response");
  }

  static error() {
    const response = new Response(null, { status: 500 });
    response.#type = "error";
    return response;
  }

  static redirect(url, status = 302) {
    const text = globalThis.URL !== undefined && url instanceof URL ? url.href : String(url);
    const href = performOp("url/getUrlInfo", text, null).href;
    if (!redirectStatuses.includes(status)) {
      throw new RangeError("Failed to execute 'redirect' on 'Response': Invalid status code");
    }
    return new Response(null, { status, headers: { location: href } });
  }

  static json(data, init = undefined) {
    let text;
    try {
      text = JSON.stringify(data);
    } catch {
      throw new TypeError(notJsonMessage);
    }
    if (text === undefined) {
      throw new TypeError(notJsonMessage);
    }
    const options = init ?? {};
    const headers = new Headers(options.headers);
    if (!headers.has("content-type")) {
      headers.set("content-type", "application/json");
    }
    return new Response(text, { status: options.status, statusText: options.statusText, headers });
  }

  get status() {
    return this.#status;
  }

  get statusText() {
    return this.#statusText;
  }

  get ok() {
    return this.#status >= 200 && this.#status <= 299;
  }

  get headers() {
    return this.#headers;
  }

  get url() {
    return this.#url;
  }

  get type() {
    return this.#type;
  }

  get redirected() {
    return this.#redirected;
  }

  get body() {
    return this.#body.stream();
  }

  get bodyUsed() {
    return this.#body.used;
  }

  blob() {
    return this.#body.read("blob", "Response", this.#headers.get("content-type"));
  }

  text() {
    return this.#body.read("text", "Response", this.#headers.get("content-type"));
  }

  json() {
    return this.#body.read("json", "Response", this.#headers.get("content-type"));
  }

  arrayBuffer() {
    return this.#body.read("arrayBuffer", "Response", this.#headers.get("content-type"));
  }

  formData() {
    return this.#body.read("formData", "Response", this.#headers.get("content-type"));
  }

  clone() {
    const copy = new Response(null, { headers: this.#headers });
    copy.#status = this.#status;
    copy.#statusText = this.#statusText;
    copy.#url = this.#url;
    copy.#type = this.#type;
    copy.#redirected = this.#redirected;
    copy.#body = this.#body.clone("Response");
    return copy;
  }

  toJSON() {
    return {};
  }

  get [Symbol.toStringTag]() {
    return "Response";
  }

  static {
    responseInternals = {
      // A fetched response, from the record of the op "fetch".
      fromHost({ status, statusText, headerPairs, url, streamId }) {
        const response = new Response(null, { headers: headerPairs });
        response.#status = status;
        response.#statusText = statusText ?? "";
        response.#url = url ?? "";
        response.#type = "basic";
        if (streamId !== null && streamId !== undefined) {
          response.#body = new Body(extractStream(streamId), null);
        }
        return response;
      },
      markRedirected(response) {
        response.#redirected = true;
      },
      // The record an HTTP action returns.
      hostForm(response) {
        const record = {
          headerPairs: hostHeaderPairs(response.#headers, response.#body),
          status: response.#status,
          streamId: response.#body.hostStreamId(),
        };
        if (response.#url !== "") record.url = response.#url;
        return record;
      },
    };
  }
}

// What an HTTP action hands back to the host.
export function quorvaJsonFromResponse({ response }) {
  if (!(response instanceof Response)) {
    throw new Error("HTTP actions must return a Response");
  }
  return responseInternals.hostForm(response);
}

export function setupResponse(global) {
  defineClass(global, "Response", Response);
}
