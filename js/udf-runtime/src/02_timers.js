// Timers: each waits through the host's "sleep". Timeouts and intervals share one id counter and
// one table of live timers, so either clear function clears either kind.
import { defineFunction, throwNotImplementedMethodError } from "./helpers.js";
import { performAsyncOp } from "./syscall.js";

let nextId = 1;
// Live timer id -> the time it is due.
const timers = new Map();

function delayOf(delay) {
  if (!delay) return 0;
  const ms = Number(delay);
  return ms > 0 ? ms : 0;
}

function schedule(kind, id, callback, delay, args) {
  timers.set(id, Date.now() + delay);
  performAsyncOp("sleep", kind, delay).then(() => {
    if (!timers.has(id)) return;
    try {
      callback(...args);
    } finally {
      if (timers.has(id)) {
        if (kind === "setInterval") {
          schedule(kind, id, callback, delay, args);
        } else {
          timers.delete(id);
        }
      }
    }
  });
}

function timer(kind) {
  return function (callback, delay = 0, ...args) {
    if (typeof callback === "string") throwNotImplementedMethodError("code string argument", kind);
    const id = nextId++;
    schedule(kind, id, callback, delayOf(delay), args);
    return id;
  };
}

function clear(id) {
  timers.delete(id);
}

export function setupTimers(global) {
  const setTimeout = timer("setTimeout");
  const setInterval = timer("setInterval");
  Object.defineProperty(setTimeout, "name", { value: "setTimeout" });
  Object.defineProperty(setInterval, "name", { value: "setInterval" });
  defineFunction(global, "setTimeout", setTimeout);
  defineFunction(global, "setInterval", setInterval);
  defineFunction(global, "clearTimeout", function clearTimeout(id) {
    clear(id);
  });
  defineFunction(global, "clearInterval", function clearInterval(id) {
    clear(id);
  });
}
