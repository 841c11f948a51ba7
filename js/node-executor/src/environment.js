// The environment that user code's modules are imported in: the request's variables applied as
// the process environment (one request at a time, until its imports are done), the globals a
// bundled module reaches its dependencies through, and the time limit of an import. Shared by
// the analysis of a package and the run of an action.
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import path from "node:path";
import { IS_HOSTED } from "./quorva.js";

const KEPT_VARIABLES = ["PATH", "PWD", "LANG", "NODE_PATH", "TZ", "UTC"];

// One holder at a time from applying a request's variables until its imports are done: an import
// waits on file loading, and a module evaluated meanwhile under another request's variables would
// stay cached under this request's envHash.
// A holder is given up after `holdLimitMs`, so that a module whose top level never finishes
// stalls only its own request.
let environmentLock = Promise.resolve();

async function withEnvironmentLock(work, holdLimitMs, limitError) {
  const previous = environmentLock;
  let release;
  environmentLock = new Promise((resolve) => {
    release = resolve;
  });
  await previous;
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(limitError()), holdLimitMs);
  });
  try {
    return await Promise.race([work(), limit]);
  } finally {
    clearTimeout(timer);
    release();
  }
}

export function environmentHash(variables) {
  return createHash("md5").update(JSON.stringify(variables)).digest("hex");
}

// Installs the request's variables as the process environment and returns their hash. Locally
// the environment stays in place after the work; a hosted service restores it.
async function withEnvironment(variables, work) {
  const kept = process.env;
  const env = {};
  for (const name of KEPT_VARIABLES) {
    if (kept[name] !== undefined) env[name] = kept[name];
  }
  const sorted = [...(variables ?? [])]
    .map((v) => ({ name: String(v.name), value: String(v.value) }))
    .sort((a, b) => a.name.localeCompare(b.name));
  for (const { name, value } of sorted) env[name] = value;
  process.env = env;
  try {
    return await work(environmentHash(sorted));
  } finally {
    if (IS_HOSTED) process.env = kept;
  }
}

const programFile = path.resolve(process.argv[1] ?? "local.cjs");
const programModule = typeof require === "function" ? require.main : undefined;

// Bundled user code reaches its external dependencies through a global require; it resolves
// from the module's own file so that the package's node_modules is found.
export function setupModuleGlobals(file) {
  globalThis.require = createRequire(file);
  globalThis.module = programModule;
  globalThis.exports = programModule?.exports;
  globalThis.__dirname = path.dirname(programFile);
  globalThis.__filename = programFile;
}

// The longest a timer can wait; longer delays would fire at once.
const MAX_TIMER_MS = 2 ** 31 - 1;
// What the server allows a request by default, for requests that name no limit of their own.
const DEFAULT_TIMEOUT_SECS = 600;

export function timerMs(timeoutSecs) {
  const secs = Number(timeoutSecs);
  const ms = (Number.isFinite(secs) && secs >= 0 ? secs : DEFAULT_TIMEOUT_SECS) * 1000;
  return Math.min(ms, MAX_TIMER_MS);
}

// Imports modules with the request's variables applied, the whole group under the lock.
export function importWithEnvironment(variables, work, {
  timeoutSecs = DEFAULT_TIMEOUT_SECS,
  limitError = () => new Error(`Importing modules timed out (maximum duration ${timeoutSecs}s)`),
} = {}) {
  return withEnvironmentLock(() => withEnvironment(variables, work), timerMs(timeoutSecs), limitError);
}
