// Two kinds of output. The program's own diagnostics go to the process's standard output and
// never into a reply. The developer console of each request turns the user's console calls into
// log lines written into that request's reply stream, within the per-request limits.
import { Console } from "node:console";
import { Writable } from "node:stream";
import { inspect } from "node:util";

// Made before the global console is replaced, so it always reaches standard output.
const processConsole = new Console({ stdout: process.stdout, stderr: process.stderr });
let debugEnabled = false;

export function setDebug(enabled) {
  debugEnabled = enabled === true;
}

export function log(...args) {
  processConsole.log(...args);
}

export function logDebug(...args) {
  if (debugEnabled) processConsole.log(...args);
}

// Milliseconds since `start` (a performance.now() reading); printed with --debug.
export function logDurationMs(label, start) {
  const ms = performance.now() - start;
  if (debugEnabled) processConsole.log(`${label}: ${ms.toFixed(2)}ms`);
  return ms;
}

export const MAX_LOG_LINES = 256;
export const MAX_LOG_LINE_CHARS_TOTAL = 1_048_576;
const MAX_STRING_ARG_LENGTH = 32_768;

export class ConsoleState {
  constructor() {
    this.sentLines = 0;
    this.totalSentLineLength = 0;
    this.logLimitHit = false;
    this.timers = new Map();
  }
}

// Strings read as written (as the function runtime's console shows them), other values as
// inspection shows them; long strings are cut either way, with the cut marked.
function argumentText(arg) {
  if (typeof arg === "string") {
    if (arg.length <= MAX_STRING_ARG_LENGTH) return arg;
    const rest = arg.length - MAX_STRING_ARG_LENGTH;
    return `${arg.slice(0, MAX_STRING_ARG_LENGTH)}... ${rest} more character${rest > 1 ? "s" : ""}`;
  }
  try {
    return inspect(arg, { maxStringLength: MAX_STRING_ARG_LENGTH, customInspect: true });
  } catch (e) {
    return `[value that cannot be shown: ${e && e.message}]`;
  }
}

function writeLine(stream, level, messages) {
  // A run's stray code may log after its reply ended; such lines have nowhere to go.
  if (stream.writableEnded || stream.destroyed) return;
  const line = {
    kind: "LogLine",
    data: { messages, isTruncated: false, timestamp: Date.now(), level },
  };
  stream.write(`${JSON.stringify(line)}\n`);
}

// Sends one console call as a log line, unless the request's limits say otherwise.
export function putLogLine(stream, state, level, args) {
  if (state.logLimitHit) return;
  const messages = args.map(argumentText);
  let length = messages.length > 0 ? messages.length - 1 : 0;
  for (const m of messages) length += m.length;
  if (state.totalSentLineLength + length > MAX_LOG_LINE_CHARS_TOTAL) {
    state.logLimitHit = true;
    writeLine(stream, "ERROR", [
      "Log overflow (maximum 1M characters). Remaining log lines omitted.",
    ]);
    return;
  }
  if (state.sentLines >= MAX_LOG_LINES) {
    state.logLimitHit = true;
    writeLine(stream, "ERROR", ["Log overflow (maximum 256). Remaining log lines omitted."]);
    return;
  }
  writeLine(stream, level, messages);
  state.totalSentLineLength += length;
  state.sentLines += 1;
}

function labelText(label) {
  if (label === undefined) return "default";
  if (label === null) return "null";
  return String(label);
}

const discard = () =>
  new Writable({
    write(_chunk, _encoding, done) {
      done();
    },
  });

// The console a request's code sees. Methods of the runtime's console that route through
// log/warn/error (assert, count, table, trace, group, ...) become log lines too; what they write
// straight to the output streams is discarded.
export function setupConsole(stream, state) {
  const c = new Console({ stdout: discard(), stderr: discard() });
  const put = (level) =>
    function (...args) {
      putLogLine(stream, state, level, args);
    };
  c.debug = put("DEBUG");
  c.error = put("ERROR");
  c.info = put("INFO");
  c.log = put("LOG");
  c.warn = put("WARN");
  c.time = function (label) {
    const name = labelText(label);
    if (state.timers.has(name)) {
      putLogLine(stream, state, "WARN", [`Timer '${name}' already exists`]);
      return;
    }
    state.timers.set(name, performance.now());
  };
  const timeLog = (label, args, end) => {
    const name = labelText(label);
    const start = state.timers.get(name);
    if (start === undefined) {
      putLogLine(stream, state, "WARN", [`Timer '${name}' does not exist`]);
      return;
    }
    const elapsed = performance.now() - start;
    if (end) state.timers.delete(name);
    putLogLine(stream, state, "INFO", [`${name}: ${elapsed}ms`, ...args]);
  };
  c.timeLog = (label, ...args) => timeLog(label, args, false);
  c.timeEnd = (label) => timeLog(label, [], true);
  return c;
}
