// Runs the bundled sample app's functions under Node with a host that records every syscall and
// answers it plausibly, and writes the calls as JSON lines {"name", "args"}: the server's readers
// then check what the library sends (sample_app_test).
//   node record_syscalls.mjs <bundle directory> <output file>
import { writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [bundleDir, outFile] = process.argv.slice(2);
if (!bundleDir || !outFile)
  throw new Error("usage: node record_syscalls.mjs <bundle directory> <output file>");

const NOTE = { _id: "n1", _creationTime: 1.5, author: "ada", body: "hello" };
const calls = [];
let streamed = 0;
const answers = {
  "1.0/get": () => NOTE,
  "1.0/queryStream": () => ({ queryId: calls.length }),
  "1.0/queryStreamNext": () =>
    streamed++ % 2 === 0 ? { value: NOTE, done: false } : { value: null, done: true },
  "1.0/queryCleanup": () => true,
  "1.0/queryPage": () => ({
    page: [NOTE],
    isDone: true,
    continueCursor: "c",
    splitCursor: null,
    pageStatus: null,
  }),
  "1.0/count": () => ({ $integer: "AQAAAAAAAAA=" }),
  "1.0/insert": () => ({ _id: "n2" }),
  "1.0/shallowMerge": () => NOTE,
  "1.0/replace": () => NOTE,
  "1.0/remove": () => NOTE,
  "1.0/schedule": () => "job1",
  "1.0/cancel_job": () => null,
  "1.0/runUdf": () => NOTE,
  "1.0/createFunctionHandle": () => "function://h1",
  "1.0/storageGetMetadata": () => ({ storageId: "s1", sha256: "00", size: 1, contentType: null }),
  "1.0/storageDelete": () => null,
  "1.0/componentArgument": () => ({ value: 10 }),
  "1.0/getUserIdentity": () => null,
  "1.0/getFunctionMetadata": () => ({ name: "notes.js:whoami", componentPath: "" }),
};
function answer(name, argsText) {
  calls.push({ name, args: JSON.parse(argsText) });
  if (!(name in answers)) throw new Error(`no answer for ${name}`);
  return JSON.stringify(answers[name]());
}
globalThis.Quorva = {
  syscall: answer,
  asyncSyscall: async (name, argsText) => answer(name, argsText),
};

const load = (module) => import(pathToFileURL(path.join(bundleDir, module)).href);
const notes = await load("notes.js");
const counter = await load("components/counter/lib.js");

const runs = [
  [notes.list, "query", { author: "ada", paginationOpts: { numItems: 2, cursor: null } }],
  [notes.get, "query", { id: "n1" }],
  [notes.add, "mutation", { author: "ada", body: "hello" }],
  [notes.addPinnedLater, "mutation", { author: "ada", body: "hello", delayMs: 1000 }],
  [notes.pin, "mutation", { id: "n1" }],
  [notes.count, "query", {}],
  [notes.search, "query", { text: "hello", author: "ada" }],
  [notes.unpinned, "query", {}],
  [notes.rewrite, "mutation", { id: "n1", body: "again" }],
  [notes.remove, "mutation", { id: "n1", attachment: "s1" }],
  [notes.whoami, "query", {}],
  [notes.cancelScheduled, "mutation", { id: "job1" }],
  [notes.scheduled, "query", {}],
  [notes.pinByHandle, "mutation", { id: "n1" }],
  [counter.value, "query", {}],
  [counter.increment, "mutation", {}],
];
for (const [fn, kind, args] of runs) {
  const text = JSON.stringify([args]);
  await (kind === "query" ? fn.invokeQuery(text) : fn.invokeMutation(text));
}
writeFileSync(outFile, calls.map((c) => JSON.stringify(c)).join("\n") + "\n");
