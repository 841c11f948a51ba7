// Runs conformance case files under Node.js: each file is a classic script that reports its
// findings through `emit(label, value)`; a file whose value is a promise is waited for. Prints one
// JSON object: file name -> list of lines.
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import vm from "node:vm";

const results = {};
for (const file of process.argv.slice(2)) {
  const lines = [];
  globalThis.emit = (label, value) => lines.push(`${label}: ${String(value)}`);
  try {
    const value = vm.runInThisContext(readFileSync(file, "utf8"), { filename: file });
    if (value instanceof Promise) await value;
  } catch (e) {
    lines.push(`uncaught: ${e}`);
  }
  results[basename(file)] = lines;
}
process.stdout.write(JSON.stringify(results));
