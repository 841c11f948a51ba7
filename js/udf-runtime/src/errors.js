// Stack traces: every error's `stack` is built by the host from source-mapped frames.
import { performOp } from "./syscall.js";

function frameRecord(site) {
  return {
    typeName: site.getTypeName(),
    functionName: site.getFunctionName(),
    methodName: site.getMethodName(),
    fileName: site.getFileName(),
    lineNumber: site.getLineNumber(),
    columnNumber: site.getColumnNumber(),
    evalOrigin: site.getEvalOrigin() ?? null,
    isToplevel: site.isToplevel(),
    isEval: site.isEval(),
    isNative: site.isNative(),
    isConstructor: site.isConstructor(),
    isAsync: site.isAsync(),
    isPromiseAll: site.isPromiseAll(),
    promiseIndex: site.getPromiseIndex(),
  };
}

export function setupSourceMapping() {
  Error.prepareStackTrace = (error, callSites) => {
    const frames = callSites.map(frameRecord);
    // Read back by the host when a run ends with this error.
    Object.defineProperty(error, "__frameData", {
      value: JSON.stringify(frames),
      configurable: true,
      enumerable: false,
    });
    return performOp("error/stack", frames).trimEnd();
  };
}
