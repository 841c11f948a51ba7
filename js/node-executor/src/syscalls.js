// The callback handler of one action run: the syscalls that the server library inside the user's
// code makes through the global `Quorva` object, answered here or turned into HTTP callbacks to
// the server's /api/actions routes, with retries where a repeat is safe.
import { randomUUID } from "node:crypto";
import { QuorvaError } from "quorva/values";
import { devConsoleContext, CALLBACK_INITIAL_BACKOFF_MS } from "./quorva.js";
import { log } from "./log.js";

export const MAX_PENDING_SYSCALLS = 1000;
export const STATUS_CODE_BAD_REQUEST = 400;
export const STATUS_CODE_UDF_FAILED = 560;
export const CALLBACK_MAX_ATTEMPTS = 5;
export const CALLBACK_MAX_BACKOFF_MS = 20000;
export const CONNECT_PHASE_ERROR_CODES = [
  "ECONNREFUSED",
  "ENOTFOUND",
  "EAI_AGAIN",
  "UND_ERR_CONNECT_TIMEOUT",
];

const OUTSIDE_DATABASE =
  "The Quorva database object is being used outside of a Quorva query or mutation. Didyou mean to use `ctx.query` or `ctx.mutation` to access the database?";
const OUTSIDE_SCHEDULER =
  "The mutation scheduler is being used outside of a Quorva mutation. Didyou mean to use `ctx.mutation` to access the database?";
const INVALID_SYSCALL =
  "Invalid syscall. The Quorva syscalls are for internal Quorva use and should not be called directly.";
const LEFTOVER_STATE =
  "Leftover state detected. This typically happens if there are dangling promises from a previous request. Did you forget to await your promises?";

// A promise that never settles: a callback failing after its run has ended must not surface as
// an unhandled rejection in some later request on this process.
const parked = () => new Promise(() => {});
class Parked extends Error {}

// --- argument shapes ------------------------------------------------------------------------
// Each key: [type, optional]. Unknown keys are dropped; null stands for absent where optional.
const str = ["string", false];
const optStr = ["string", true];
const any = ["any", false];
const FUNCTION_CALL = { name: optStr, reference: optStr, functionHandle: optStr, args: any, version: str };
const SHAPES = {
  function: FUNCTION_CALL,
  vectorSearch: { query: any, version: str },
  schedule: { ...FUNCTION_CALL, ts: ["number", false] },
  cancelJob: { id: str, version: str },
  version: { version: str },
  storageId: { storageId: str, version: str },
  createFunctionHandle: { name: optStr, reference: optStr, version: str },
  auditLog: { body: ["object", false], version: str },
};

function hasType(value, type) {
  switch (type) {
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "object":
      return value !== null && typeof value === "object" && !Array.isArray(value);
    default:
      return value !== undefined;
  }
}

function validate(shape, args) {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return null;
  const out = {};
  for (const [key, [type, optional]] of Object.entries(shape)) {
    const value = args[key];
    if (value === undefined || (value === null && optional)) {
      if (optional) continue;
      return null;
    }
    if (!hasType(value, type)) return null;
    out[key] = value;
  }
  return out;
}

// --- reply shapes ---------------------------------------------------------------------------
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const REPLIES = {
  function: (v) =>
    isObject(v) &&
    ((v.status === "success" && "value" in v) ||
      (v.status === "error" && typeof v.errorMessage === "string")),
  vectorSearch: (v) => isObject(v) && Array.isArray(v.results),
  scheduleJob: (v) => isObject(v) && typeof v.jobId === "string",
  url: (v) => isObject(v) && typeof v.url === "string",
  optionalUrl: (v) => isObject(v) && (typeof v.url === "string" || v.url === null),
  handle: (v) => isObject(v) && typeof v.handle === "string",
  any: () => true,
};

function causeCodes(error) {
  const cause = error && error.cause;
  if (cause === undefined || cause === null) return [];
  if (Array.isArray(cause.errors) && cause.errors.length > 0) return cause.errors.map((e) => e && e.code);
  return [cause.code];
}

function pendingName(name) {
  let n = name;
  if (n.startsWith("1.0/")) n = n.slice(4);
  if (n.startsWith("actions/")) n = n.slice(8);
  if (n.startsWith("storage")) n = `storage ${n.slice(7)}`;
  return n;
}

export class SyscallsImpl {
  constructor({
    udfPath,
    lambdaExecuteId,
    backendAddress,
    backendCallbackToken,
    authHeader = null,
    userIdentity = null,
    executionContext = {},
    encodedParentTrace = null,
    deployment = null,
  }) {
    this.udfPath = udfPath;
    this.lambdaExecuteId = lambdaExecuteId;
    this.backendAddress = backendAddress;
    this.backendCallbackToken = backendCallbackToken;
    this.authHeader = authHeader ?? null;
    this.userIdentity = userIdentity ?? null;
    this.executionContext = executionContext ?? {};
    this.encodedParentTrace = encodedParentTrace ?? null;
    this.deployment = deployment ?? null;
    this.syscallTrace = {};
    this.pendingSyscallCount = {};
    this.mutationSessionId = randomUUID();
    this.nextMutationRequestId = 0;
    this.abortController = new AbortController();
  }

  dispose() {
    this.abortController.abort();
  }

  get aborted() {
    return this.abortController.signal.aborted;
  }

  syscall(op, _jsonArgs) {
    if (op === "1.0/queryCleanup" || op === "1.0/queryStream" || op === "1.0/db/normalizeId") {
      throw new Error(OUTSIDE_DATABASE);
    }
    throw new Error(`Unknown operation ${op}`);
  }

  totalPending() {
    let total = 0;
    for (const n of Object.values(this.pendingSyscallCount)) total += n;
    return total;
  }

  async asyncSyscall(op, jsonArgs) {
    if (this.totalPending() >= MAX_PENDING_SYSCALLS) {
      throw new Error("Too many concurrent operations.");
    }
    this.pendingSyscallCount[op] = (this.pendingSyscallCount[op] ?? 0) + 1;
    const start = performance.now();
    let failed = false;
    try {
      return JSON.stringify(await this.runAsyncSyscall(op, jsonArgs));
    } catch (e) {
      failed = true;
      throw e;
    } finally {
      this.pendingSyscallCount[op] -= 1;
      const stats = (this.syscallTrace[op] ??= { invocations: 0, errors: 0, totalDurationMs: 0 });
      stats.invocations += 1;
      if (failed) stats.errors += 1;
      stats.totalDurationMs += performance.now() - start;
    }
  }

  async runAsyncSyscall(op, jsonArgs) {
    switch (op) {
      case "1.0/actions/query":
        return this.runFunction("query", "/api/actions/query", jsonArgs, { retry: true });
      case "1.0/actions/mutation":
        return this.runFunction("mutation", "/api/actions/mutation", jsonArgs, {
          retry: true,
          mutation: true,
        });
      case "1.0/actions/action":
        return this.runFunction("action", "/api/actions/action", jsonArgs, { retry: false });
      case "1.0/actions/vectorSearch": {
        const a = this.checkArgs("vector search", SHAPES.vectorSearch, jsonArgs);
        return this.callback(a.version, { query: a.query }, "/api/actions/vector_search",
          "vector search", { reply: REPLIES.vectorSearch });
      }
      case "1.0/schedule":
        throw new Error(OUTSIDE_SCHEDULER);
      case "1.0/actions/schedule":
      case "actions/schedule": {
        const a = this.checkArgs("schedule", SHAPES.schedule, jsonArgs);
        const body = {
          reference: a.reference,
          functionHandle: a.functionHandle,
          udfPath: a.name,
          udfArgs: a.args,
          scheduledTs: a.ts,
        };
        const reply = await this.callback(a.version, body, "/api/actions/schedule_job",
          "schedule", { reply: REPLIES.scheduleJob });
        return reply.jobId;
      }
      case "1.0/actions/cancel_job": {
        const a = this.checkArgs("cancel job", SHAPES.cancelJob, jsonArgs);
        await this.callback(a.version, { id: a.id }, "/api/actions/cancel_job", "cancel job",
          { reply: REPLIES.any });
        return null;
      }
      case "1.0/getUserIdentity":
        this.checkArgs("get user identity", null, jsonArgs);
        return this.userIdentity;
      case "1.0/storageGenerateUploadUrl": {
        const a = this.checkArgs("generate upload url", SHAPES.version, jsonArgs);
        return this.generateUploadUrl(a.version);
      }
      case "1.0/storageGetUrl": {
        const a = this.checkArgs("storage get url", SHAPES.storageId, jsonArgs);
        return this.getUrl(a.version, a.storageId);
      }
      case "1.0/storageGetMetadata": {
        const a = this.checkArgs("storage get metadata", SHAPES.storageId, jsonArgs);
        return this.callback(a.version, { storageId: a.storageId },
          "/api/actions/storage_get_metadata", "storage get metadata", { reply: REPLIES.any });
      }
      case "1.0/storageDelete": {
        const a = this.checkArgs("storage delete", SHAPES.storageId, jsonArgs);
        return this.callback(a.version, { storageId: a.storageId }, "/api/actions/storage_delete",
          "storage delete", { reply: REPLIES.any });
      }
      case "1.0/createFunctionHandle": {
        const a = this.checkArgs("create function handle", SHAPES.createFunctionHandle, jsonArgs,
          { skipRequestId: true });
        const reply = await this.callback(a.version, { udfPath: a.name, reference: a.reference },
          "/api/actions/create_function_handle", "create function handle",
          { reply: REPLIES.handle });
        return reply.handle;
      }
      case "1.0/auditLog": {
        const a = this.checkArgs("audit log", SHAPES.auditLog, jsonArgs, { skipRequestId: true });
        return this.callback(a.version, { body: a.body }, "/api/actions/audit_log", "audit log",
          { reply: REPLIES.any });
      }
      case "1.0/getFunctionMetadata": {
        const path = this.udfPath.canonicalizedPath;
        const dot = path.lastIndexOf(".");
        const slash = path.lastIndexOf("/");
        const stem = dot > slash ? path.slice(0, dot) : path;
        return { name: `${stem}:${this.udfPath.function}`, componentPath: "" };
      }
      case "1.0/getDeploymentMetadata":
        return this.deployment;
      case "1.0/getRequestMetadata": {
        const c = this.executionContext;
        return {
          ip: c.ip ?? null,
          userAgent: c.userAgent ?? null,
          requestId: c.requestId,
          scheduledFunctionId: c.parentScheduledJob ?? null,
          authToken: bearerToken(this.authHeader),
        };
      }
      default:
        throw new Error(`Unknown operation ${op}`);
    }
  }

  async asyncJsSyscall(op, args) {
    switch (op) {
      case "storage/storeBlob":
        return this.storeBlob(args);
      case "storage/getBlob":
        return this.getBlob(args);
      default:
        throw new Error(`Unknown operation ${op}`);
    }
  }

  assertNoPendingSyscalls() {
    for (const [name, count] of Object.entries(this.pendingSyscallCount)) {
      if (count <= 0) continue;
      const message = `You have an outstanding ${pendingName(name)} call. Operations should be awaited or they might not run. Not awaiting promises might result in unexpected failures.`;
      const c = devConsoleContext.getStore();
      if (c) c.warn(message);
      else log(message);
    }
  }

  checkRequestId(requestId) {
    if (requestId === undefined || requestId === null || requestId === "") {
      throw new Error(INVALID_SYSCALL);
    }
    if (requestId !== this.lambdaExecuteId) throw new Error(LEFTOVER_STATE);
  }

  // Parses and checks a syscall's arguments; `shape` null keeps them all.
  checkArgs(operation, shape, jsonArgs, { skipRequestId = false } = {}) {
    const parsed = typeof jsonArgs === "string" ? JSON.parse(jsonArgs) : jsonArgs;
    const { requestId, ...rest } = parsed !== null && typeof parsed === "object" ? parsed : {};
    if (!skipRequestId) this.checkRequestId(requestId);
    if (shape === null) return rest;
    const valid = validate(shape, rest);
    if (valid === null) {
      throw new Error(`Invalid ${operation} request with args ${JSON.stringify(rest)}`);
    }
    return valid;
  }

  async runFunction(operation, route, jsonArgs, { retry, mutation = false }) {
    const a = this.checkArgs(operation, SHAPES.function, jsonArgs);
    const body = { path: a.name, reference: a.reference, functionHandle: a.functionHandle, args: a.args };
    if (mutation) {
      // Taken once, so that every retry names the same mutation and the server can answer a
      // repeat with the recorded outcome.
      body.mutationIdentifier = {
        sessionId: this.mutationSessionId,
        requestId: this.nextMutationRequestId++,
      };
    }
    const reply = await this.callback(a.version, body, route, operation, {
      reply: REPLIES.function,
      retry,
      checkStatus: functionReplyStatus,
    });
    if (reply.status === "success") return reply.value;
    if (reply.errorData !== undefined) {
      const error = new QuorvaError(reply.errorData);
      error.message = reply.errorMessage;
      throw error;
    }
    throw new Error(reply.errorMessage);
  }

  async generateUploadUrl(version) {
    const reply = await this.callback(version, {}, "/api/actions/storage_generate_upload_url",
      "generate upload url", { reply: REPLIES.url });
    return reply.url;
  }

  async getUrl(version, storageId) {
    const reply = await this.callback(version, { storageId }, "/api/actions/storage_get_url",
      "storage get url", { reply: REPLIES.optionalUrl });
    return reply.url;
  }

  headers(version) {
    const c = this.executionContext;
    const h = {
      "Content-Type": "application/json",
      "Quorva-Client": `actions-${version}`,
      "Quorva-Action-Callback-Token": this.backendCallbackToken,
      "Quorva-Action-Function-Name": `${this.udfPath.canonicalizedPath}:${this.udfPath.function}`,
      "Quorva-Request-Id": c.requestId,
    };
    if (c.parentScheduledJob != null) h["Quorva-Parent-Scheduled-Job"] = c.parentScheduledJob;
    if (c.parentScheduledJobComponentId != null) {
      h["Quorva-Parent-Scheduled-Job-Component-Id"] = c.parentScheduledJobComponentId;
    }
    // The original client's own values: one that is not header text would fail every callback
    // of the run, so it is left out.
    if (isHeaderText(c.ip)) h["Quorva-Request-Client-Ip"] = c.ip;
    if (isHeaderText(c.userAgent)) h["Quorva-Request-Client-User-Agent"] = c.userAgent;
    if (c.executionId !== undefined) h["Quorva-Execution-Id"] = c.executionId;
    if (c.isRoot !== undefined) h["Quorva-Root-Request"] = c.isRoot ? "true" : "false";
    if (this.authHeader !== null) h.Authorization = this.authHeader;
    if (this.encodedParentTrace !== null) h["Quorva-Encoded-Parent-Trace"] = this.encodedParentTrace;
    return h;
  }

  // Waits the back-off after attempt `n`; an abort ends the wait by parking the call.
  backoff(n) {
    const cap = Math.min(CALLBACK_MAX_BACKOFF_MS, CALLBACK_INITIAL_BACKOFF_MS * 2 ** (n - 1));
    const ms = Math.random() * cap;
    const signal = this.abortController.signal;
    return new Promise((resolve, reject) => {
      if (signal.aborted) return reject(new Parked());
      const onAbort = () => {
        clearTimeout(timer);
        reject(new Parked());
      };
      const timer = setTimeout(() => {
        signal.removeEventListener("abort", onAbort);
        resolve();
      }, ms);
      signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  // One callback with its retries. Every failure after the run has ended parks the call.
  async callback(version, body, route, operation, { reply: replyShape, retry = false, checkStatus }) {
    try {
      return await this.callbackAttempts(version, body, route, operation, replyShape, retry, checkStatus);
    } catch (e) {
      if (e instanceof Parked || this.aborted) return parked();
      throw e;
    }
  }

  async callbackAttempts(version, body, route, operation, replyShape, retry, checkStatus) {
    const headers = this.headers(version);
    const url = new URL(route, this.backendAddress);
    const text = JSON.stringify(body);
    const limit = retry ? CALLBACK_MAX_ATTEMPTS : 1;
    const signal = this.abortController.signal;
    let attempts = 0;
    for (;;) {
      if (signal.aborted) throw new Parked();
      attempts += 1;
      let response;
      try {
        response = await fetch(url, { method: "POST", headers, body: text, signal });
      } catch (e) {
        if (signal.aborted) throw new Parked();
        const codes = causeCodes(e);
        const connecting = codes.length > 0 && codes.every((c) => CONNECT_PHASE_ERROR_CODES.includes(c));
        const allowed = retry || connecting ? CALLBACK_MAX_ATTEMPTS : 1;
        if (attempts >= allowed) {
          const code = codes[0] ?? "unknown cause";
          throw new Error(
            `Transient network error running ${operation} (${code}, ${attempts} attempt${attempts === 1 ? "" : "s"})`,
          );
        }
        await this.backoff(attempts);
        continue;
      }
      if (response.status >= 500 && response.status <= 599 &&
          response.status !== STATUS_CODE_UDF_FAILED && attempts < limit) {
        await response.arrayBuffer().catch(() => {});
        await this.backoff(attempts);
        continue;
      }
      let replyText;
      try {
        replyText = await response.text();
      } catch {
        if (signal.aborted) throw new Parked();
        throw new Error(`Transient error while running ${operation}`);
      }
      (checkStatus ?? defaultReplyStatus)(response.status, replyText, operation);
      let parsedReply;
      try {
        parsedReply = JSON.parse(replyText);
      } catch {
        throw new Error(`Transient error while running ${operation}`);
      }
      if (!replyShape(parsedReply)) throw new Error(`Transient error while running ${operation}`);
      return parsedReply;
    }
  }

  async storeBlob(args) {
    const { requestId, blob, version, options } = args ?? {};
    if (requestId === undefined || blob === undefined || version === undefined) {
      throw new Error("requestId, blob, and version are required for storeBlob");
    }
    this.checkRequestId(requestId);
    if (!(blob instanceof Blob)) {
      throw new Error(
        "store() expects a Blob. If you are trying to store a Request, `await request.blob()` will give you the correct input.",
      );
    }
    const headers = { "Content-Type": blob.type };
    if (options && options.sha256) headers.Digest = `sha-256=${options.sha256}`;
    const uploadUrl = await this.generateUploadUrl(version);
    let response;
    let text;
    try {
      response = await fetch(uploadUrl, {
        method: "POST",
        headers,
        body: blob,
        signal: this.abortController.signal,
      });
      text = await response.text();
    } catch (e) {
      if (this.aborted) return parked();
      throw e;
    }
    if (!response.ok) throw new Error(`Error uploading file: ${text}`);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      reply = null;
    }
    if (!isObject(reply) || reply.storageId === undefined) {
      throw new Error("Did not get a storageId in store blob response");
    }
    return reply.storageId;
  }

  async getBlob(args) {
    const { requestId, storageId, version } = args ?? {};
    if (requestId === undefined || storageId === undefined || version === undefined) {
      throw new Error("requestId, storageId, and version are required for getBlob");
    }
    this.checkRequestId(requestId);
    const url = await this.getUrl(version, storageId);
    if (url === null) return null;
    try {
      const response = await fetch(url, { signal: this.abortController.signal });
      return await response.blob();
    } catch (e) {
      if (this.aborted) return parked();
      throw e;
    }
  }
}

function functionReplyStatus(status, text) {
  if ((status >= 200 && status < 300) || status === STATUS_CODE_UDF_FAILED) return;
  throw new Error(text);
}

function defaultReplyStatus(status, text, operation) {
  if (status >= 200 && status < 300) return;
  if (status === STATUS_CODE_BAD_REQUEST) throw new Error(`Invalid ${operation} request: ${text}`);
  throw new Error(`Transient error while running ${operation}: ${text}`);
}

function isHeaderText(value) {
  return typeof value === "string" && /^[\t\x20-\x7e]*$/.test(value);
}

function bearerToken(header) {
  if (typeof header !== "string" || header.length < 7) return null;
  if (header.slice(0, 7).toLowerCase() !== "bearer ") return null;
  return header.slice(7).trim();
}
