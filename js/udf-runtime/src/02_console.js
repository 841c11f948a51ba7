// `console`: every call becomes a log line of the function run. The arguments are formatted
// here; the host adds the line with its level.
import { inspect } from "./helpers.js";
import { performOp } from "./syscall.js";

function getMessage(args) {
  return args.map((arg) => (typeof arg === "string" ? arg : inspect(arg)));
}

function labelText(label) {
  if (label === undefined) return "default";
  if (label === null) return "null";
  return label.toString();
}

function message(level) {
  return function (...args) {
    performOp("console/message", level, getMessage(args));
  };
}

export function setupConsole(global) {
  const console = Object.create({});
  const methods = {
    debug: message("DEBUG"),
    error: message("ERROR"),
    info: message("INFO"),
    log: message("LOG"),
    warn: message("WARN"),
    trace(...args) {
      const messages = getMessage(args);
      const error = new Error();
      // Reading the stack leaves the frame records on the error.
      void error.stack;
      const frames = JSON.parse(error.__frameData);
      performOp("console/trace", messages, frames);
    },
    time(label) {
      performOp("console/timeStart", labelText(label));
    },
    timeLog(label, ...args) {
      performOp("console/timeLog", labelText(label), getMessage(args));
    },
    timeEnd(label) {
      performOp("console/timeEnd", labelText(label));
    },
  };
  for (const [name, fn] of Object.entries(methods)) {
    Object.defineProperty(fn, "name", { value: name });
    console[name] = fn;
  }
  Object.defineProperty(console, Symbol.toStringTag, {
    value: "console",
    writable: false,
    enumerable: false,
    configurable: true,
  });
  Object.defineProperty(global, "console", {
    value: console,
    writable: true,
    enumerable: false,
    configurable: true,
  });
}
