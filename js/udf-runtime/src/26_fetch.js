// `fetch`: the host sends one request at a time and never follows redirects itself; they are
// followed here.
import { defineFunction } from "./helpers.js";
import { performAsyncOp, performOp } from "./syscall.js";
import { blobIsStreaming } from "./09_file.js";
import { Headers } from "./20_headers.js";
import { Body, Request, requestInternals } from "./23_request.js";
import { responseInternals } from "./23_response.js";

const redirectStatuses = [301, 302, 303, 307, 308];
const maxRedirects = 20;
const redirectModes = ["follow", "manual", "error"];
// Headers that describe a body, dropped with it when a redirect turns the request into a GET.
const bodyHeaders = [
  "content-encoding",
  "content-language",
  "content-location",
  "content-type",
  "content-length",
];
// Credentials that must not reach another origin.
const credentialHeaders = ["authorization", "cookie", "proxy-authorization"];

function urlParts(url) {
  const info = performOp("url/getUrlInfo", url, null);
  const origin = `${info.scheme}://${info.host}`;
  return { origin, originAndPath: origin + info.pathname };
}

// Sends one request. Failures become `TypeError`s that name the URL without its query and
// fragment, which can hold secrets.
async function send(request) {
  const signal = request.signal;
  if (signal.aborted) {
    throw signal.reason ?? abortError();
  }
  const record = requestInternals.hostForm(request);
  try {
    return responseInternals.fromHost(await performAsyncOp("fetch", record));
  } catch (error) {
    if (error?.name === "AbortError") {
      throw error;
    }
    const { originAndPath } = urlParts(request.url);
    const message = String(error?.message ?? error);
    if (message.includes(originAndPath)) {
      throw new TypeError(message.replaceAll(request.url, originAndPath));
    }
    throw new TypeError(`fetch to ${originAndPath} failed: ${message}`);
  }
}

function abortError() {
  const error = new Error("This operation was aborted");
  error.name = "AbortError";
  return error;
}

export async function fetch(input, init = undefined) {
  const options = init ?? {};
  const mode = options.redirect === undefined ? "follow" : String(options.redirect);
  if (!redirectModes.includes(mode)) {
    throw new TypeError(
      `Failed to execute 'fetch': The provided value '${mode}' is not a valid enum value of type RequestRedirect.`,
    );
  }
  let request = new Request(input, init);
  // A body in memory is sent again on a redirect; a streamed one can be sent once.
  const { source } = requestInternals.body(request);
  const streamed = source instanceof ReadableStream || (source !== null && blobIsStreaming(source));
  let body = streamed ? null : source;
  let response = await send(request);
  if (mode === "manual") {
    return response;
  }
  for (let redirects = 0; ; ) {
    const status = response.status;
    if (!redirectStatuses.includes(status)) {
      return response;
    }
    if (mode === "error") {
      throw new TypeError("fetch attempted redirect");
    }
    const location = response.headers.get("location");
    if (location === null) {
      return response;
    }
    redirects += 1;
    const target = performOp("url/getUrlInfo", location, request.url).href;
    if (streamed && body === null && request.method !== "GET" && request.method !== "HEAD") {
      if (status !== 303) {
        throw new TypeError("fetch cannot redirect with streamed body");
      }
    }
    let method = request.method;
    const headers = new Headers(request.headers);
    if (
      ((status === 301 || status === 302) && method === "POST") ||
      (status === 303 && method !== "GET" && method !== "HEAD")
    ) {
      method = "GET";
      body = null;
      for (const name of bodyHeaders) headers.delete(name);
    }
    if (urlParts(target).origin !== urlParts(request.url).origin) {
      for (const name of credentialHeaders) headers.delete(name);
    }
    const policy = response.headers.get("referrer-policy");
    if (policy !== null && policy !== "") {
      headers.set("referrer-policy", policy);
    }
    const next = new Body(body, body === null ? null : body.size);
    request = requestInternals.make(target, method, headers, request.signal, next);
    response = await send(request);
    responseInternals.markRedirected(response);
    if (redirects === maxRedirects) {
      throw new TypeError("fetch too many redirects");
    }
  }
}

export function setupFetch(global) {
  defineFunction(global, "fetch", fetch);
}
