// Our push tool pushes the sample app to the real server on loopback; its functions answer over
// /api/query, /api/mutation, /api/action and /http. Then the same push again, the component
// dropped and re-added, a schema the data breaks (the tool stops before finishing), a dry run and
// the single-step push. QUORVA_PUSH_APP_DB picks SQLite (default) or the Postgres cluster.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { call, copyProject, startBackend } from "./backend.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const TOOL = path.resolve(here, "../../js/cli/quorva.mjs");
const db = process.env.QUORVA_PUSH_APP_DB ?? "sqlite";

function push(backend, projectDir, ...flags) {
  return new Promise((resolve) => {
    execFile(
      process.execPath,
      [TOOL, "push", "--url", backend.url, "--dir", path.join(projectDir, "quorva"), ...flags],
      // The key through the environment, as a user keeps it out of the process list.
      { env: { ...process.env, QUORVA_ADMIN_KEY: backend.adminKey }, timeout: 300_000 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

function assertPushed(run, ...lines) {
  assert.equal(run.code, 0, `push failed:\n${run.stdout}\n${run.stderr}`);
  for (const line of lines) assert.match(run.stdout, line);
}

test(`the sample app pushed with our tool (${db})`, { timeout: 900_000 }, async (t) => {
  const backend = await startBackend({ db });
  t.after(() => backend.stop());
  const failed = (what) => `${what}\nserver log (tail):\n${backend.log().slice(-4000)}`;

  await t.test("first push creates the app and its component", async () => {
    const run = await push(backend, here, "--message", "first push");
    assert.equal(run.code, 0, failed(`${run.stdout}\n${run.stderr}`));
    assertPushed(run, /^the app: create/m, /^component counter: create/m, /^Pushed$/m);
  });

  await t.test("the functions answer", async () => {
    await call(backend, "mutation", "messages:add", { author: "ann", body: "first" });
    assert.deepEqual(await call(backend, "query", "messages:list", { author: "ann" }), ["first"]);
    assert.equal(
      await call(backend, "action", "messages:addAndCount", { author: "ann", body: "second" }),
      "ann wrote message 2",
    );
    // The greeting comes from the npm package the server installed.
    assert.match(
      await call(backend, "action", "greet:hello", { name: "quorva" }),
      /^hello, quorva from Node (20|22|24)$/,
    );
    const hello = await fetch(`${backend.url}/http/hello`);
    assert.equal(hello.status, 200);
    assert.equal(await hello.text(), "hello over http");
    const posted = await fetch(`${backend.url}/http/messages`, {
      method: "POST",
      body: JSON.stringify({ author: "bob", body: "over http" }),
    });
    assert.deepEqual(await posted.json(), { count: 3 });
    assert.deepEqual(await call(backend, "query", "messages:list", { author: "bob" }), ["over http"]);
    // The component got its argument and its environment variable.
    assert.deepEqual(await call(backend, "function", "lib:value", {}, "counter"), {
      value: 10,
      label: "pushed by the app",
    });
    await call(backend, "function", "lib:increment", {}, "counter");
    assert.equal((await call(backend, "function", "lib:value", {}, "counter")).value, 11);
  });

  await t.test("the same push again changes nothing in the app", async () => {
    const run = await push(backend, here);
    // A component's module contents are not known to the tool: it is pushed again.
    assertPushed(run, /^the app: no changes$/m, /^component counter: modify$/m, /^Pushed$/m);
  });

  const variant = copyProject(t, here);
  const config = path.join(variant, "quorva/quorva.config.ts");
  const original = readFileSync(config, "utf8");

  await t.test("dropping the component unmounts it, re-adding remounts it with its data", async () => {
    writeFileSync(config, 'import { defineApp } from "quorva/server";\nexport default defineApp();\n');
    assertPushed(await push(backend, variant), /^component counter: unmount/m);
    // Its data stays, but its functions are gone.
    await assert.rejects(
      call(backend, "function", "lib:increment", {}, "counter"),
      /ModuleNotFound|unmounted/i,
    );
    writeFileSync(config, original);
    assertPushed(await push(backend, variant), /^component counter: remount/m);
    assert.equal((await call(backend, "function", "lib:value", {}, "counter")).value, 11);
  });

  await t.test("a schema the stored data breaks fails the push before it finishes", async () => {
    const schema = path.join(variant, "quorva/schema.ts");
    writeFileSync(
      schema,
      readFileSync(schema, "utf8").replace("body: v.string()", "body: v.number()"),
    );
    writeFileSync(
      path.join(variant, "quorva/extra.ts"),
      'import { query } from "quorva/server";\nexport const ping = query(async () => "pong");\n',
    );
    const run = await push(backend, variant);
    assert.equal(run.code, 1, run.stdout);
    assert.match(run.stderr, /Schema validation failed in the app, table messages/);
    assert.doesNotMatch(run.stdout, /^Pushed$/m);
    // Nothing of that push was applied.
    await assert.rejects(call(backend, "query", "extra:ping"));
    const bodies = await call(backend, "query", "messages:list", { author: "ann" });
    assert.deepEqual(bodies.sort(), ["first", "second"]);
  });

  await t.test("a dry run applies nothing", async () => {
    const schema = path.join(variant, "quorva/schema.ts");
    writeFileSync(
      schema,
      readFileSync(schema, "utf8").replace("body: v.number()", "body: v.string()"),
    );
    const run = await push(backend, variant, "--dry-run");
    assertPushed(
      run,
      /^Dry run: nothing was applied\nthe app: modify\n {2}modules added: extra\.js\ncomponent counter: modify$/m,
    );
    await assert.rejects(call(backend, "query", "extra:ping"));
  });

  await t.test("the single-step push", async () => {
    const run = await push(backend, variant, "--once");
    assertPushed(run, /^Pushed$/m);
    assert.match(run.stderr, /--once pushes no components/);
    assert.equal(await call(backend, "query", "extra:ping"), "pong");
    assert.equal(await call(backend, "query", "messages:count"), 3);
  });
});
