// Errors of user code: structured stack frames that the server maps back to the user's sources,
// and the message of any thrown value.

const USER_PREFIX = "quorva:/user";

function call(site, method) {
  try {
    const v = site[method]();
    return v === undefined ? null : v;
  } catch {
    return null;
  }
}

function frameOf(site, modulesDir) {
  let fileName = call(site, "getFileName") ?? call(site, "getScriptNameOrSourceURL");
  if (typeof fileName === "string" && modulesDir) {
    // By containment, not prefix: the runtime reports file URLs and plain paths alike.
    const at = fileName.indexOf(modulesDir);
    if (at !== -1) fileName = USER_PREFIX + fileName.slice(at + modulesDir.length);
  }
  return {
    typeName: call(site, "getTypeName"),
    functionName: call(site, "getFunctionName"),
    methodName: call(site, "getMethodName"),
    fileName: typeof fileName === "string" ? fileName : null,
    lineNumber: call(site, "getLineNumber"),
    columnNumber: call(site, "getColumnNumber"),
    evalOrigin: call(site, "getEvalOrigin"),
    isToplevel: call(site, "isToplevel"),
    isEval: call(site, "isEval") === true,
    isNative: call(site, "isNative") === true,
    isConstructor: call(site, "isConstructor") === true,
    isAsync: call(site, "isAsync") === true,
    isPromiseAll: call(site, "isPromiseAll") === true,
    promiseIndex: call(site, "getPromiseIndex"),
  };
}

function displayFile(fileName) {
  if (fileName === "") return "";
  const q = fileName.indexOf(".js?");
  const name = q === -1 ? fileName : fileName.slice(0, q + 3);
  if (name.startsWith("quorva:") || name.startsWith("node:")) return name;
  return "bundledFunctions.js";
}

function stackLine(frame) {
  const location =
    frame.fileName === null
      ? "<unknown location>"
      : `${displayFile(frame.fileName)}:${frame.lineNumber}:${frame.columnNumber}`;
  const name = frame.functionName || frame.methodName;
  if (name) return `    at${frame.isAsync ? " async" : ""} ${name} (${location})`;
  return `    at ${location}`;
}

// Replaces the engine's stack formatting for the whole process: the modules directory of the
// latest run or analysis decides which file names are the user's.
export function registerStackTraceFormatter(modulesDir) {
  Error.prepareStackTrace = (error, sites) => {
    const frames = sites.map((s) => frameOf(s, modulesDir));
    try {
      Object.defineProperty(error, "__frameData", {
        value: JSON.stringify(frames),
        enumerable: false,
        configurable: true,
        writable: true,
      });
    } catch {
      // A frozen or exotic error keeps its stack text and has no frames.
    }
    let message = "";
    try {
      message = error && error.message !== undefined ? String(error.message) : "";
    } catch {
      message = "";
    }
    const head = message === "" ? "Error" : `Error: ${message}`;
    return [head, ...frames.map(stackLine)].join("\n");
  };
}

// The frames recorded when the value's stack was first read; an empty list for values that are
// not errors or have none.
export function frameDataOf(e) {
  if (e === null || (typeof e !== "object" && typeof e !== "function")) return [];
  try {
    void e.stack;
    const text = e.__frameData;
    if (typeof text !== "string") return [];
    const frames = JSON.parse(text);
    return Array.isArray(frames) ? frames : [];
  } catch {
    return [];
  }
}

export function extractErrorMessage(e) {
  if (e === null || e === undefined) return "unknown error";
  try {
    const message = e.message;
    if (message !== null && message !== undefined && typeof message.toString === "function") {
      const text = message.toString();
      if (typeof text === "string") return text;
    }
    if (typeof e.toString === "function") {
      const text = e.toString();
      if (typeof text === "string") return text;
    }
  } catch {
    // falls through
  }
  return "unknown error";
}
