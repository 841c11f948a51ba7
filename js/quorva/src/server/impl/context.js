// The parts of a function's context besides the database: the caller's identity, nested calls,
// function handles, component arguments and the metadata of the run.

import { jsonToValue, valueToJson } from "./values/value.js";
import { getFunctionAddress } from "./functionName.js";
import { performAsyncSyscall, performSyscall } from "./syscall.js";
import { version } from "./version.js";

export function setupAuth(requestId) {
  return {
    getUserIdentity: () => performAsyncSyscall("1.0/getUserIdentity", { requestId }),
  };
}

async function runUdf(udfType, fn, args, extra) {
  const request = {
    udfType,
    args: valueToJson(args === undefined ? {} : args, "function arguments"),
    ...getFunctionAddress(fn),
    ...extra,
  };
  return jsonToValue(await performAsyncSyscall("1.0/runUdf", request));
}

// `runQuery(fn, args, { snapshot: true })` reads the caller's snapshot without adding to what the
// caller read.
export function runQuery(fn, args, options) {
  return runUdf(options?.snapshot === true ? "snapshotQuery" : "query", fn, args, {});
}

export function runMutation(fn, args, options) {
  const extra =
    options?.transactionLimits === undefined
      ? {}
      : { transactionLimits: options.transactionLimits };
  return runUdf("mutation", fn, args, extra);
}

export function createFunctionHandle(fn) {
  return performAsyncSyscall("1.0/createFunctionHandle", { ...getFunctionAddress(fn), version });
}

// A component's argument by name; undefined when the component has none of that name.
export function componentArg(_ctx, name) {
  if (typeof name !== "string") throw new Error("componentArg takes an argument name");
  const result = performSyscall("1.0/componentArgument", { name });
  return "value" in result ? result.value : undefined;
}

export const metadata = {
  getTransactionMetrics: () => performAsyncSyscall("1.0/getTransactionMetrics", {}),
  getRequestMetadata: () => performAsyncSyscall("1.0/getRequestMetadata", {}),
  getFunctionMetadata: () => performAsyncSyscall("1.0/getFunctionMetadata", {}),
  getDeploymentMetadata: () => performAsyncSyscall("1.0/getDeploymentMetadata", {}),
};
