// Dispatch of one /invoke request, the run of one action, the environment that user code sees,
// and the process-level failure handler.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { isQuorvaError } from "quorva/values";
// The library serialises an error's data before it leaves invokeAction; this covers errors that
// reach the program without passing through it.
import { serializeQuorvaErrorData } from "../../quorva/src/server/impl/values/errors.js";
import { analyze } from "./analyze.js";
import { buildDeps } from "./build_deps.js";
import { countEgressBytes, countEgressBytesSync } from "./bytesCounter.js";
import { importWithEnvironment, setupModuleGlobals, timerMs } from "./environment.js";
import { extractErrorMessage, frameDataOf, registerStackTraceFormatter } from "./errors.js";
import { ConsoleState, log, logDebug, logDurationMs, setupConsole } from "./log.js";
import {
  MEMORY_ALLOCATED_MB,
  consoleStateContext,
  devConsoleContext,
  syscallsContext,
} from "./quorva.js";
import { PackageRefcounts, maybeDownloadAndLinkPackages } from "./source_package.js";
import { SyscallsImpl } from "./syscalls.js";

const runtimeExit = process.exit.bind(process);
let numInvocations = 0;

const NO_HANDLER = "Cannot invoke syscall during module imports";

function currentHandler() {
  const handler = syscallsContext.getStore();
  if (handler === undefined) throw new Error(NO_HANDLER);
  return handler;
}

// The global object through which the server library in user code reaches the current action's
// callback handler, and a console that is always the current request's.
export function installGlobals() {
  globalThis.Quorva = {
    syscall: (op, jsonArgs) => currentHandler().syscall(op, jsonArgs),
    asyncSyscall: (op, jsonArgs) => currentHandler().asyncSyscall(op, jsonArgs),
    jsSyscall: (op, args) => currentHandler().asyncJsSyscall(op, args),
  };
  const processConsole = globalThis.console;
  Object.defineProperty(globalThis, "console", {
    get: () => devConsoleContext.getStore() ?? processConsole,
    set: () => {},
    configurable: true,
  });
}

// --- dispatch -------------------------------------------------------------------------------

function bindFailureHandler(stream) {
  for (const event of ["unhandledRejection", "uncaughtException"]) {
    process.removeAllListeners(event);
    process.on(event, (error) => handleProcessFailure(stream, event, error));
  }
  process.exit = (code) => {
    const how = code === undefined ? "with no exit code" : `with exit code ${code}`;
    handleProcessFailure(stream, "process.exit", new Error(`process.exit() called ${how}`));
    throw new Error("unreachable (unhandledRejectionHandler never returns)");
  };
}

// An unhandled failure leaves the process in an unknown state: answer the latest request with
// it, then exit once that reply has left.
function handleProcessFailure(stream, eventName, error) {
  log(`handling ${eventName}`);
  const reply = {
    type: "error",
    message: extractErrorMessage(error),
    name: eventName,
    frames: frameDataOf(error),
    syscallTrace: syscallsContext.getStore()?.syscallTrace ?? {},
    memoryAllocatedMb: MEMORY_ALLOCATED_MB,
    egressBytes: countEgressBytesSync(),
    numInvocations,
    totalExecutorTimeMs: 0,
    exitingProcess: true,
  };
  const text = JSON.stringify(reply);
  log(text);
  if (stream.writableEnded) {
    // The request it belonged to has been answered; the requests in flight carry on.
    log(`${eventName} after its request ended; not exiting`);
    return;
  }
  stream.end(text, () => runtimeExit(1));
}

export async function invoke(request, stream) {
  bindFailureHandler(stream);
  numInvocations += 1;
  const invocation = numInvocations;
  logDebug(`Environment numInvocations=${invocation}`);
  const start = performance.now();
  const state = new ConsoleState();
  const devConsole = setupConsole(stream, state);
  const result = await consoleStateContext.run(state, () =>
    devConsoleContext.run(devConsole, () => dispatch(request, invocation)),
  );
  logDurationMs("Total invocation time", start);
  logDebug(`Memory allocated: ${MEMORY_ALLOCATED_MB}MB`);
  if (!stream.writableEnded) stream.write(JSON.stringify(result));
}

function dispatch(request, invocation) {
  switch (request.type) {
    case "execute":
      return execute(request, invocation);
    case "analyze":
      return analyze(request);
    case "build_deps":
      return buildDeps(request);
    default:
      throw new Error(`Unknown request type ${request}`);
  }
}

// --- execute --------------------------------------------------------------------------------

async function execute(request, invocation) {
  const start = performance.now();
  const refs = new PackageRefcounts();
  try {
    const local = await maybeDownloadAndLinkPackages(refs, request.sourcePackage);
    const downloadTimeMs = logDurationMs("downloadTime", start);
    const udfPath = request.udfPath ?? {};
    const syscalls = new SyscallsImpl({
      udfPath,
      lambdaExecuteId: request.requestId,
      backendAddress: request.backendAddress,
      backendCallbackToken: request.backendCallbackToken,
      authHeader: request.authHeader,
      userIdentity: request.userIdentity,
      executionContext: request.executionContext,
      encodedParentTrace: request.encodedParentTrace,
      deployment: request.deployment,
    });
    await countEgressBytes();
    let outcome;
    try {
      if (!local.modules.includes(udfPath.canonicalizedPath)) {
        throw new Error(`Couldn't find module source for ${udfPath.canonicalizedPath}`);
      }
      outcome = await runAction({
        dir: local.dir,
        modulePath: udfPath.canonicalizedPath,
        functionName: udfPath.function ?? "default",
        args: request.args,
        environmentVariables: request.environmentVariables,
        timeoutSecs: request.timeoutSecs,
        syscalls,
      });
    } catch (e) {
      outcome = { type: "error", message: extractErrorMessage(e), exitingProcess: false };
      const name = errorName(e);
      if (name !== "") outcome.name = name;
    } finally {
      syscalls.dispose();
    }
    const egressBytes = await countEgressBytes();
    return {
      ...outcome,
      numInvocations: invocation,
      downloadTimeMs,
      totalExecutorTimeMs: logDurationMs("totalExecutorTime", start),
      syscallTrace: syscalls.syscallTrace,
      memoryAllocatedMb: MEMORY_ALLOCATED_MB,
      egressBytes,
    };
  } finally {
    refs.release();
  }
}

function errorName(e) {
  try {
    const name = e?.name;
    return name === undefined || name === null ? "" : String(name);
  } catch {
    return "";
  }
}

function asText(value) {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

const TIMED_OUT = Symbol("timed out");

async function runAction({ dir, modulePath, functionName, args, environmentVariables, timeoutSecs, syscalls }) {
  const modulesDir = path.join(dir, "modules");
  logDebug(`Executing ${modulePath}:${functionName} from ${dir}`);
  registerStackTraceFormatter(modulesDir);
  const file = path.join(modulesDir, modulePath);
  const start = performance.now();
  const timedOut = () =>
    new Error(`Action \`${functionName}\` execution timed out (maximum duration ${timeoutSecs}s)`);
  const module = await importWithEnvironment(
    environmentVariables,
    (envHash) => {
      setupModuleGlobals(file);
      return import(`${pathToFileURL(file).href}?envHash=${envHash}`);
    },
    { timeoutSecs, limitError: timedOut },
  );
  const importTimeMs = logDurationMs("importTimeMs", start);

  const fn = module[functionName];
  if (!fn) throw new Error(`Couldn't find action \`${functionName}\` in \`${modulePath}\``);
  if (fn.isAction !== true || typeof fn.invokeAction !== "function") {
    throw new Error(`\`${functionName}\` wasn't registered as a Quorva action in \`${modulePath}\``);
  }

  const runStart = performance.now();
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(TIMED_OUT), timerMs(timeoutSecs));
  });
  let result;
  try {
    result = await syscallsContext.run(syscalls, () =>
      Promise.race([
        new Promise((resolve) => resolve(fn.invokeAction(syscalls.lambdaExecuteId, args))),
        timeout,
      ]),
    );
  } catch (e) {
    clearTimeout(timer);
    const frames = frameDataOf(e);
    const thrown = isQuorvaError(e) ? serializeQuorvaErrorData(e) : e;
    const outcome = {
      type: "error",
      message: extractErrorMessage(thrown),
      name: errorName(thrown),
    };
    if (isQuorvaError(thrown)) outcome.data = thrown.data;
    outcome.frames = frames;
    outcome.udfTimeMs = logDurationMs("executeUdf", runStart);
    outcome.importTimeMs = importTimeMs;
    outcome.exitingProcess = false;
    return outcome;
  }
  clearTimeout(timer);
  if (result === TIMED_OUT) throw timedOut();
  if (typeof result !== "string") {
    throw new Error(`Action \`${functionName}\` did not return a string (returned \`${asText(result)}\`)`);
  }
  const udfTimeMs = logDurationMs("executeUdf", runStart);
  syscalls.assertNoPendingSyscalls();
  return { type: "success", udfReturn: result, udfTimeMs, importTimeMs };
}
