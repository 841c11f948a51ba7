import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { findLineNumbers } from "../src/analyze.js";
import { removeBundle, startProgram, writeSourcePackage } from "./helpers/program.js";

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "analyze", "modules");

async function fixtureModules() {
  const out = {};
  for (const file of await fs.readdir(fixture, { recursive: true })) {
    const full = path.join(fixture, file);
    if ((await fs.stat(full)).isFile()) out[file.split(path.sep).join("/")] = await fs.readFile(full, "utf8");
  }
  return out;
}

const analyzeRequest = (sourcePackage, environmentVariables = []) => ({
  type: "analyze",
  sourcePackage,
  environmentVariables,
});

let program;
let dir;
before(async () => {
  program = await startProgram();
  dir = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-analyze-test-"));
});
after(async () => {
  await program?.stop();
  await fs.rm(dir, { recursive: true, force: true });
  await removeBundle();
});

describe("analysis of a bundled package", () => {
  test("kinds, visibility, validators and lines; each module evaluated once", async () => {
    const modules = await fixtureModules();
    // An isolate module is never imported: this one would fail the analysis.
    modules["messages.js"] = 'throw new Error("an isolate module was imported");';
    const pkg = await writeSourcePackage(dir, modules, { "messages.js": "isolate" });
    const reply = await program.invoke(analyzeRequest(pkg, [{ name: "FIXTURE_COLOR", value: "red" }]));
    assert.equal(reply.status, 200);
    assert.equal(reply.result.type, "success", JSON.stringify(reply.result));
    assert.deepEqual(Object.keys(reply.result.modules), ["actions/mixed.js", "actions/other.js"]);
    const any = { type: "any" };
    assert.deepEqual(reply.result.modules["actions/mixed.js"], [
      { name: "cleanup", lineno: 20, udfType: "action", visibility: { kind: "internal" }, args: any, returns: null },
      { name: "default", lineno: 33, udfType: "action", visibility: { kind: "public" }, args: any, returns: null },
      { name: "hook", lineno: 28, udfType: "httpAction", visibility: null, args: null, returns: null },
      { name: "read", lineno: 23, udfType: "query", visibility: { kind: "public" }, args: { type: "object", value: {} }, returns: null },
      {
        name: "send",
        lineno: 15,
        udfType: "action",
        visibility: { kind: "public" },
        args: {
          type: "object",
          value: {
            to: { fieldType: { type: "string" }, optional: false },
            count: { fieldType: { type: "number" }, optional: true },
          },
        },
        returns: { type: "boolean" },
      },
      { name: "write", lineno: 27, udfType: "mutation", visibility: { kind: "public" }, args: any, returns: null },
    ]);
    assert.deepEqual(reply.result.modules["actions/other.js"].map((f) => [f.name, f.udfType]), [["ping", "action"]]);
    assert.deepEqual(reply.logLines.map((l) => [l.level, l.messages]), [["LOG", ["evaluating mixed.js"]]]);

    // The module cache keeps what was evaluated: no top-level output the second time.
    const again = await program.invoke(analyzeRequest(pkg));
    assert.deepEqual(again.result, reply.result);
    assert.deepEqual(again.logLines, []);
  });

  test("a module that fails to load or a validator that is not JSON fails the analysis", async () => {
    const cases = [
      // [modules, message]
      [{ "actions/a.js": "export const x = 1;", "actions/b.js": 'throw new TypeError("no config");', "actions/c.js": "" },
        "Failed to analyze actions/b.js: no config", true],
      [{ "actions/v.js": 'export const f = { isAction: true, invokeAction() {}, exportArgs: () => "{" };' },
        /^Failed to analyze actions\/v\.js: .*JSON/, false],
    ];
    for (const [modules, message, framed] of cases) {
      const pkg = await writeSourcePackage(dir, modules);
      const { result } = await program.invoke(analyzeRequest(pkg));
      assert.equal(result.type, "error");
      if (typeof message === "string") assert.equal(result.message, message);
      else assert.match(result.message, message);
      assert.ok(Array.isArray(result.frames));
      if (framed) assert.match(result.frames[0].fileName, /^quorva:\/user\/actions\/b\.js$/);
    }
  });
});

describe("line numbers of the bundler's export list", () => {
  const body = ["// x", "", "var a_default = 1;", "", "", "", "var b = 2;", ""];
  const cases = [
    ["block", [...body, "export {", "  a_default as default,", "  b,", "};"]],
    ["one line", [...body, "export { a_default as default, b };"]],
  ];
  for (const [name, lines] of cases) {
    test(name, () => {
      const found = findLineNumbers(lines.join("\n"), ["default", "b", "missing"]);
      assert.deepEqual([...found], [
        ["default", 3],
        ["b", 7],
      ]);
    });
  }

  test("a later var of the same name wins; an export without a var has no line", () => {
    const text = ["var c = 1;", "var c = 2;", "export { c, d };"].join("\n");
    assert.deepEqual([...findLineNumbers(text, ["c", "d"])], [["c", 2]]);
  });
});
