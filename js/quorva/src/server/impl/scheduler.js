// ctx.scheduler: run a function later (ts in seconds since the epoch) or cancel a scheduled run.
// Mutations schedule inside their transaction ("1.0/schedule", "1.0/cancel_job"); actions through
// the server ("1.0/actions/schedule", "1.0/actions/cancel_job"), with the same arguments.

import { valueToJson } from "./values/value.js";
import { getFunctionAddress } from "./functionName.js";
import { performAsyncSyscall } from "./syscall.js";
import { version } from "./version.js";

function argsJson(args) {
  return valueToJson(args === undefined ? {} : args, "scheduled function arguments");
}

function validateDelay(delayMs) {
  if (typeof delayMs !== "number") throw new Error("`delayMs` must be a number");
  if (!Number.isFinite(delayMs)) throw new Error("`delayMs` must be a finite number");
  if (delayMs < 0) throw new Error("`delayMs` must be non-negative");
}

// `requestId`: the action's run, which the Node.js runtime checks on every call (absent in
// mutations, and ignored by the in-process runtime).
export function setupScheduler(scheduleSyscall, cancelSyscall, requestId) {
  const schedule = (ts, fn, args) =>
    performAsyncSyscall(scheduleSyscall, {
      requestId,
      ...getFunctionAddress(fn),
      ts,
      args: argsJson(args),
      version,
    });
  return {
    runAfter(delayMs, fn, args) {
      validateDelay(delayMs);
      return schedule((Date.now() + delayMs) / 1000, fn, args);
    },
    runAt(when, fn, args) {
      let ms;
      if (when instanceof Date) ms = when.valueOf();
      else if (typeof when === "number") ms = when;
      else throw new Error("The invoke time must a Date or a timestamp");
      if (!Number.isFinite(ms)) throw new Error("The invoke time must be a finite timestamp");
      return schedule(ms / 1000, fn, args);
    },
    async cancel(id) {
      if (typeof id !== "string")
        throw new Error("scheduler.cancel takes the id of a scheduled function");
      await performAsyncSyscall(cancelSyscall, { requestId, id, version });
    },
  };
}

export const setupMutationScheduler = () => setupScheduler("1.0/schedule", "1.0/cancel_job");
export const setupActionScheduler = (requestId) =>
  setupScheduler("1.0/actions/schedule", "1.0/actions/cancel_job", requestId);
