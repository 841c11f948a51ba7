// Runs conformance case files under Node.js: each file is a classic script that reports its
// findings through `emit(label, value)`, also from promise callbacks: a file whose value is a
// promise is waited for, and each file's microtasks and timers of zero delay run before the next
// file starts. Prints one JSON object: file name -> list of lines.
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import vm from "node:vm";
import { AsyncLocalStorage, AsyncResource } from "node:async_hooks";

// Globals of our runtime that Node.js keeps in a module.
Object.assign(globalThis, { AsyncLocalStorage, AsyncResource });

const results = {};
// The first argument is the repository (the reference runner reads data files from it).
for (const file of process.argv.slice(3)) {
  const lines = [];
  globalThis.emit = (label, value) => lines.push(`${label}: ${String(value)}`);
  try {
    const value = vm.runInThisContext(readFileSync(file, "utf8"), { filename: file });
    if (value instanceof Promise) await value;
  } catch (e) {
    lines.push(`uncaught: ${e}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  results[basename(file)] = lines;
}
process.stdout.write(JSON.stringify(results));
