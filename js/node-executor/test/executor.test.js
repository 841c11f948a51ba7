import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startScriptedServer } from "./helpers/scripted_server.js";
import { spawnSync } from "node:child_process";
import {
  buildProgram,
  executeRequest,
  removeBundle,
  startProgram,
  writeSourcePackage,
} from "./helpers/program.js";

const serverLibrary = pathToFileURL(
  path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "quorva", "src", "server", "index.js"),
).href;

// User modules as the push leaves them: ES modules whose exports carry the action contract.
const action = (body) => `{ isAction: true, invokeAction: async (requestId, argsText) => { ${body} } }`;
const MODULES = {
  "actions/basic.js": `
    export const run = ${action(`
      console.log("first", { n: 1 });
      console.warn("second");
      console.info("third", 3);
      return JSON.stringify({ requestId, args: JSON.parse(argsText) });`)};
    export default ${action(`return JSON.stringify("default");`)};
    export const notAction = { isQuery: true, invokeQuery: () => "" };
    export const slow = ${action(`await new Promise((r) => setTimeout(r, 400)); return "\\"slow\\"";`)};
    export const never = ${action(`await new Promise(() => {});`)};
  `,
  "actions/fail.js": `
    export const boom = ${action(`throw new TypeError("boom");`)};
    export const text = ${action(`throw "plain text";`)};
    export const nothing = ${action(`throw null;`)};
    export const number = ${action(`return 42;`)};
    export const exit = ${action(`process.exit(3);`)};
  `,
  "actions/lib.js": `
    import { action, QuorvaError } from ${JSON.stringify(serverLibrary)};
    export const registered = action({ handler: async () => { throw new QuorvaError({ code: "app" }); } });
    export const raw = ${action(`throw new QuorvaError({ code: "raw" });`)};
    export const value = action({ handler: async (ctx, { n }) => ({ twice: n * 2 }) });
  `,
  "actions/env.js": `
    globalThis.evaluations = (globalThis.evaluations ?? 0) + 1;
    const seen = process.env.COLOR;
    export const run = ${action(`return JSON.stringify({ seen, now: process.env.COLOR, evaluations: globalThis.evaluations });`)};
  `,
  "actions/callback.js": `
    export const run = ${action(`
      const value = await Quorva.asyncSyscall("1.0/actions/query",
        JSON.stringify({ requestId, name: "q:get", args: {}, version: "1.50.0" }));
      return value;`)};
  `,
  "actions/stuck.js": `
    await new Promise(() => {});
    export const run = ${action(`return "1";`)};
  `,
  "actions/toplevel.js": `
    Quorva.asyncSyscall("1.0/getUserIdentity", "{}");
    export const run = ${action(`return "1";`)};
  `,
};

let program;
let pkg;
let dir;
before(async () => {
  program = await startProgram();
  dir = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-exec-test-"));
  pkg = await writeSourcePackage(dir, MODULES);
});
after(async () => {
  await program?.stop();
  await fs.rm(dir, { recursive: true, force: true });
  await removeBundle();
});

const run = (modulePath, fn, extra) => program.invoke(executeRequest(pkg, modulePath, fn, extra));

describe("the HTTP endpoints", () => {
  test("/health answers while an action runs", async () => {
    const slow = run("actions/basic.js", "slow");
    const health = await program.request({ method: "GET", path: "/health" });
    assert.equal(health.status, 200);
    assert.deepEqual(JSON.parse(health.body), { status: "ok" });
    const reply = await slow;
    assert.equal(reply.result.type, "success", JSON.stringify(reply.result));
  });

  test("bodies refused before dispatch", async () => {
    const big = JSON.stringify({ type: "execute", pad: "x".repeat(6 * 1024 * 1024) });
    const cases = [
      // [body, headers, status]
      [big, { "Content-Type": "application/json" }, 413],
      ['{"type": ', { "Content-Type": "application/json" }, 400],
      ['"execute"', { "Content-Type": "application/json" }, 400],
      ["type=execute", { "Content-Type": "text/plain" }, 500],
    ];
    for (const [body, headers, status] of cases) {
      const reply = await program.request({ method: "POST", path: "/invoke", headers }, body);
      assert.equal(reply.status, status, body.slice(0, 20));
    }
    // The program is still there.
    assert.equal((await program.request({ method: "GET", path: "/health" })).status, 200);
  });

  test("command lines that are refused", async () => {
    const { script } = await buildProgram();
    for (const args of [["--port", "1", "--ipc-path", "/tmp/qnx-none/s"], ["--port", "x"], ["--bogus"], ["extra"]]) {
      const r = spawnSync(process.execPath, [script, ...args], { encoding: "utf8", timeout: 10_000 });
      assert.equal(r.status, 2, args.join(" "));
      assert.match(r.stderr, /^error: .*\n\nUsage: node-executor command \[options\]/s, args.join(" "));
    }
  });

  test("an unknown type is a 500 with the error object", async () => {
    const reply = await program.invoke({ type: "other" });
    assert.equal(reply.status, 500);
    assert.deepEqual(JSON.parse(reply.body), { type: "error", message: "Unknown request type [object Object]" });
  });

  test("a package that fails is a failure of the invocation", async () => {
    const broken = { ...pkg, key: "broken", bundled_source: { ...pkg.bundled_source, sha256: "A".repeat(43) } };
    const reply = await program.invoke(executeRequest(broken, "actions/basic.js", "run"));
    assert.equal(reply.status, 500);
    assert.equal(reply.result.type, "error");
    assert.match(reply.result.message, /Invalid checksum/);
  });
});

describe("execute", () => {
  test("log lines in order ahead of the result, which carries the common keys", async () => {
    const reply = await run("actions/basic.js", "run", { requestId: "from-the-body" });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers["content-type"], "application/x-ndjson");
    assert.equal(reply.headers["transfer-encoding"], "chunked");
    assert.deepEqual(
      reply.logLines.map((l) => [l.level, l.messages, l.isTruncated]),
      [
        ["LOG", ["first", "{ n: 1 }"], false],
        ["WARN", ["second"], false],
        ["INFO", ["third", "3"], false],
      ],
    );
    assert.ok(reply.logLines.every((l) => Math.abs(l.timestamp - Date.now()) < 60_000));
    // The result object is the last part and has no newline after it.
    assert.ok(!reply.body.endsWith("\n"));
    assert.equal(reply.results.length, 1);
    const r = reply.result;
    assert.equal(r.type, "success");
    const value = JSON.parse(r.udfReturn);
    assert.deepEqual(value.args, [{}]);
    assert.match(value.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    for (const key of ["udfTimeMs", "importTimeMs", "downloadTimeMs", "totalExecutorTimeMs"]) {
      assert.equal(typeof r[key], "number", key);
    }
    assert.ok(Number.isInteger(r.numInvocations) && r.numInvocations >= 1);
    assert.deepEqual(r.syscallTrace, {});
    assert.equal(r.memoryAllocatedMb, 512);
    assert.equal(r.egressBytes, 0);
  });

  test("an action made with the server library", async () => {
    const { result } = await run("actions/lib.js", "value", { args: '[{"n":21}]' });
    assert.equal(result.type, "success", JSON.stringify(result));
    assert.deepEqual(JSON.parse(result.udfReturn), { twice: 42 });
  });

  test("concurrent requests get their own ids; no function name runs the default export", async () => {
    const [a, b, d] = await Promise.all([
      run("actions/basic.js", "run"),
      run("actions/basic.js", "run"),
      run("actions/basic.js", undefined),
    ]);
    assert.notEqual(JSON.parse(a.result.udfReturn).requestId, JSON.parse(b.result.udfReturn).requestId);
    assert.equal(d.result.udfReturn, '"default"');
  });

  test("errors of the action and of the run", async () => {
    const cases = [
      // [module, function, expected keys]
      ["actions/fail.js", "text", { message: "plain text", name: "" }],
      ["actions/fail.js", "nothing", { message: "unknown error", name: "" }],
      ["actions/lib.js", "registered", { message: '{"code":"app"}', name: "QuorvaError", data: '{"code":"app"}' }],
      ["actions/lib.js", "raw", { message: '{"code":"raw"}', name: "QuorvaError", data: '{"code":"raw"}' }],
      ["actions/fail.js", "number", { message: "Action `number` did not return a string (returned `42`)", name: "Error" }],
      ["actions/fail.js", "missing", { message: "Couldn't find action `missing` in `actions/fail.js`", name: "Error" }],
      ["actions/basic.js", "notAction", { message: "`notAction` wasn't registered as a Quorva action in `actions/basic.js`", name: "Error" }],
      ["actions/none.js", "run", { message: "Couldn't find module source for actions/none.js", name: "Error" }],
      ["actions/toplevel.js", "run", { message: "Cannot invoke syscall during module imports", name: "Error" }],
    ];
    for (const [modulePath, fn, expected] of cases) {
      const { result } = await run(modulePath, fn);
      assert.equal(result.type, "error", fn);
      assert.equal(result.exitingProcess, false, fn);
      for (const [k, v] of Object.entries(expected)) assert.equal(result[k], v, `${fn}: ${k}`);
      // Only a thrown value carries frames and the run's timings.
      const thrown = ["text", "nothing", "registered", "raw"].includes(fn);
      assert.equal(Array.isArray(result.frames), thrown, `${fn}: frames`);
      assert.equal(typeof result.udfTimeMs === "number", thrown, `${fn}: udfTimeMs`);
      if (!("data" in expected)) assert.equal("data" in result, false, `${fn}: data`);
    }
  });

  test("a thrown error's frames name the user module under quorva:/user", async () => {
    const { result } = await run("actions/fail.js", "boom");
    assert.equal(result.name, "TypeError");
    assert.equal(result.message, "boom");
    const [top] = result.frames;
    assert.match(top.fileName, /^quorva:\/user\/actions\/fail\.js\?envHash=[0-9a-f]{32}$/);
    assert.equal(top.lineNumber, 2);
    assert.equal(typeof top.columnNumber, "number");
    for (const key of ["isEval", "isNative", "isConstructor", "isAsync", "isPromiseAll"]) {
      assert.equal(typeof top[key], "boolean", key);
    }
  });

  test("the timer ends a run that never settles; a concurrent run is unaffected", async () => {
    const started = Date.now();
    const [timedOut, other] = await Promise.all([
      run("actions/basic.js", "never", { timeoutSecs: 1 }),
      run("actions/basic.js", "slow"),
    ]);
    assert.equal(timedOut.result.message, "Action `never` execution timed out (maximum duration 1s)");
    assert.equal(timedOut.result.exitingProcess, false);
    assert.ok(Date.now() - started >= 1000);
    assert.equal(other.result.type, "success");
  });

  test("a module whose top level never finishes times out and holds up no one else", async () => {
    const [stuck, other] = await Promise.all([
      run("actions/stuck.js", "run", { timeoutSecs: 1, environmentVariables: [{ name: "COLOR", value: "stuck" }] }),
      new Promise((r) => setTimeout(r, 100)).then(() =>
        run("actions/env.js", "run", { environmentVariables: [{ name: "COLOR", value: "after" }] }),
      ),
    ]);
    assert.equal(stuck.result.message, "Action `run` execution timed out (maximum duration 1s)");
    assert.equal(JSON.parse(other.result.udfReturn).seen, "after");
  });

  test("user code requires its external dependencies through the global require", async () => {
    const depDir = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-deps-test-"));
    try {
      const withDeps = await writeSourcePackage(
        depDir,
        { "actions/uses.js": `export const run = ${action(`return JSON.stringify(require("quorva-dep").greet("app"));`)};` },
        undefined,
        {
          "node_modules/quorva-dep/package.json": JSON.stringify({ name: "quorva-dep", main: "index.js" }),
          "node_modules/quorva-dep/index.js": "exports.greet = (who) => `hello ${who}`;",
        },
      );
      const { result } = await program.invoke(executeRequest(withDeps, "actions/uses.js", "run"));
      assert.equal(result.type, "success", JSON.stringify(result));
      assert.equal(result.udfReturn, '"hello app"');
    } finally {
      await fs.rm(depDir, { recursive: true, force: true });
    }
  });

  test("callbacks of a run go to the server named in the request", async () => {
    const server = await startScriptedServer([{ status: 200, json: { status: "success", value: "v" } }]);
    try {
      const reply = await run("actions/callback.js", "run", {
        backendAddress: server.url,
        backendCallbackToken: "token-9",
      });
      assert.equal(reply.result.type, "success", JSON.stringify(reply.result));
      assert.equal(reply.result.udfReturn, '"v"');
      assert.equal(reply.result.syscallTrace["1.0/actions/query"].invocations, 1);
      assert.equal(server.requests[0].headers["quorva-action-callback-token"], "token-9");
      assert.equal(server.requests[0].headers["quorva-action-function-name"], "actions/callback.js:run");
    } finally {
      await server.close();
    }
  });
});

describe("environment variables", () => {
  const withVars = (vars) => run("actions/env.js", "run", { environmentVariables: vars });

  test("a module is evaluated once per set of variables, whatever their order", async () => {
    const first = JSON.parse((await withVars([{ name: "COLOR", value: "red" }, { name: "A", value: "1" }])).result.udfReturn);
    const again = JSON.parse((await withVars([{ name: "A", value: "1" }, { name: "COLOR", value: "red" }])).result.udfReturn);
    const changed = JSON.parse((await withVars([{ name: "A", value: "1" }, { name: "COLOR", value: "blue" }])).result.udfReturn);
    assert.equal(first.seen, "red");
    assert.equal(again.evaluations, first.evaluations);
    assert.equal(changed.seen, "blue");
    assert.equal(changed.evaluations, first.evaluations + 1);
  });

  test("concurrent imports under different variables each see their own", async () => {
    const colors = ["c0", "c1", "c2", "c3", "c4", "c5"];
    const replies = await Promise.all(colors.map((c) => withVars([{ name: "COLOR", value: c }])));
    assert.deepEqual(
      replies.map((r) => JSON.parse(r.result.udfReturn).seen),
      colors,
    );
  });
});

test("process.exit ends the reply with the failure and then the process", async () => {
  const own = await startProgram();
  try {
    const dir2 = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-exit-test-"));
    const p = await writeSourcePackage(dir2, { "actions/fail.js": MODULES["actions/fail.js"] });
    const reply = await own.invoke(executeRequest(p, "actions/fail.js", "exit"));
    await fs.rm(dir2, { recursive: true, force: true });
    assert.equal(reply.results.length, 1);
    assert.equal(reply.result.type, "error");
    assert.equal(reply.result.name, "process.exit");
    assert.equal(reply.result.message, "process.exit() called with exit code 3");
    assert.equal(reply.result.exitingProcess, true);
    assert.equal(reply.result.totalExecutorTimeMs, 0);
    assert.deepEqual(await own.exited, { code: 1, signal: null });
  } finally {
    await own.stop();
  }
});
