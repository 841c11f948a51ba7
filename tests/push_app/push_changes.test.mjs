// What our push tool tells the user and refuses, against the real server on loopback: a folder
// without functions, a push that would remove every module, a dry run's diff, and an identical
// push. Each checks the deployment's modules (get_config_hashes) before and after.
// QUORVA_PUSH_APP_DB picks SQLite (default) or the Postgres cluster.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { call, startBackend } from "./backend.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const TOOL = path.resolve(here, "../../js/cli/quorva.mjs");
const db = process.env.QUORVA_PUSH_APP_DB ?? "sqlite";

const SCHEMA = (indexes) => `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";
export default defineSchema({
  messages: defineTable({ author: v.string(), body: v.string() })${indexes},
});
`;
const APP = {
  "quorva/schema.ts": SCHEMA('.index("by_author", ["author"])'),
  "quorva/messages.ts": `import { mutation, query } from "quorva/server";
import { v } from "quorva/values";
export const add = mutation({
  args: { author: v.string(), body: v.string() },
  handler: (ctx, args) => ctx.db.insert("messages", args),
});
export const count = query(async (ctx) => (await ctx.db.query("messages").collect()).length);
`,
  "quorva/old.ts": `import { query } from "quorva/server";
export const ping = query(async () => "pong");
`,
};

// Writes `files` under `root` (null leaves a file out).
function write(root, files) {
  for (const [rel, text] of Object.entries(files)) {
    if (text === null) continue;
    const file = path.join(root, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
  }
}

// The tool run from `cwd` with `--dir` as a user would type it.
function push(backend, cwd, dir, ...flags) {
  return new Promise((resolve) => {
    execFile(
      process.execPath,
      [TOOL, "push", "--url", backend.url, "--dir", dir, ...flags],
      { cwd, env: { ...process.env, QUORVA_ADMIN_KEY: backend.adminKey }, timeout: 300_000 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

// The deployment's app modules ("path hash environment", sorted) and the indexes of messages.
async function deployment(backend) {
  const response = await fetch(`${backend.url}/api/get_config_hashes`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ adminKey: backend.adminKey }),
  });
  assert.equal(response.status, 200);
  const { moduleHashes } = await response.json();
  const listed = await fetch(`${backend.url}/api/query`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Quorva ${backend.adminKey}` },
    body: JSON.stringify({ path: "_system/frontend/indexes", args: { tableName: "messages" }, format: "json" }),
  });
  const answer = await listed.json();
  assert.equal(answer.status, "success", JSON.stringify(answer));
  const indexes = answer.value;
  return {
    modules: moduleHashes.map((m) => `${m.path} ${m.hash} ${m.environment}`).sort(),
    indexes: (indexes ?? []).map((i) => i.name).sort(),
  };
}

// The lines after the first line that matches `head`.
function linesAfter(stdout, head) {
  const lines = stdout.trimEnd().split("\n");
  const at = lines.findIndex((l) => head.test(l));
  assert.ok(at >= 0, stdout);
  return lines.slice(at + 1);
}

test(`what the push tool refuses, shows and skips (${db})`, { timeout: 900_000 }, async (t) => {
  const backend = await startBackend({ db });
  t.after(() => backend.stop());
  const work = mkdtempSync(path.join(os.tmpdir(), "quorva-push-changes-"));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const failed = (run) => `${run.stdout}\n${run.stderr}\nserver log (tail):\n${backend.log().slice(-3000)}`;

  write(path.join(work, "app"), APP);
  const first = await push(backend, work, "app");
  assert.equal(first.code, 0, failed(first));
  assert.match(first.stdout, /^Bundled 2 function modules$/m);
  assert.deepEqual(linesAfter(first.stdout, /^the app: create$/), [
    "  modules added: messages.js, old.js, schema.js",
    "  indexes added: messages.by_author",
    "Pushed",
  ]);
  await call(backend, "mutation", "messages:add", { author: "ann", body: "hello" });
  const pushed = await deployment(backend);
  const paths = (d) => d.modules.map((m) => m.split(" ")[0]).filter((p) => !p.startsWith("_deps/"));
  assert.deepEqual(paths(pushed), ["messages.js", "old.js", "schema.js"]);
  assert.deepEqual(pushed.indexes, ["by_author"]);

  await t.test("a folder without functions is refused before any request", async () => {
    write(path.join(work, "schema-only"), { "quorva/schema.ts": APP["quorva/schema.ts"] });
    mkdirSync(path.join(work, "empty"));
    const cases = [
      ["empty", /Found no function modules in empty: .*expected empty\/quorva\/\*\.ts/],
      ["schema-only", /Found no function modules in schema-only\/quorva: expected schema-only\/quorva\/\*\.ts/],
      ["schema-only/quorva", /Found no function modules in schema-only\/quorva: expected/],
      ["typo", /The folder typo does not exist/],
    ];
    for (const [dir, message] of cases) {
      const run = await push(backend, work, dir);
      assert.equal(run.code, 1, `${dir}: ${failed(run)}`);
      assert.match(run.stderr, message, dir);
      assert.doesNotMatch(run.stdout, /Pushed/);
    }
    assert.deepEqual(await deployment(backend), pushed);
  });

  await t.test("a push that keeps none of the modules needs --allow-remove-all", async () => {
    write(path.join(work, "other"), {
      "quorva/other.ts": 'import { query } from "quorva/server";\nexport const x = query(async () => 1);\n',
    });
    const refused = await push(backend, work, "other");
    assert.equal(refused.code, 1, failed(refused));
    assert.match(refused.stdout, /^Bundled 1 function module$/m);
    assert.match(refused.stderr, /remove every function module of the deployment \(messages\.js, old\.js\)/);
    assert.match(refused.stderr, /--allow-remove-all/);
    assert.deepEqual(await deployment(backend), pushed);

    const allowed = await push(backend, work, "other", "--allow-remove-all");
    assert.equal(allowed.code, 0, failed(allowed));
    assert.match(allowed.stdout, /^ {2}modules removed: messages\.js, old\.js, schema\.js$/m);
    assert.deepEqual(paths(await deployment(backend)), ["other.js"]);
    // The app back as it was (which in turn takes every module away); its data stayed.
    const back = await push(backend, work, "app", "--allow-remove-all");
    assert.equal(back.code, 0, failed(back));
    assert.deepEqual(await deployment(backend), pushed);
    assert.equal(await call(backend, "query", "messages:count"), 1);
  });

  await t.test("an identical push is not sent", async () => {
    const again = await push(backend, work, "app/quorva");
    assert.equal(again.code, 0, failed(again));
    assert.match(again.stdout, /^No changes: /m);
    assert.doesNotMatch(again.stdout, /Pushed/);
    assert.deepEqual(await deployment(backend), pushed);
  });

  await t.test("a dry run prints what the push would change and applies nothing", async () => {
    write(path.join(work, "next"), {
      ...APP,
      "quorva/schema.ts": SCHEMA('.index("by_author", ["author"]).index("by_body", ["body"])'),
      "quorva/messages.ts": `${APP["quorva/messages.ts"]}export const first = query(async (ctx) => ctx.db.query("messages").first());\n`,
      "quorva/old.ts": null,
      "quorva/fresh.ts": 'import { query } from "quorva/server";\nexport const hi = query(async () => "hi");\n',
    });
    const expected = [
      "the app: modify",
      "  modules added: fresh.js",
      "  modules changed: messages.js, schema.js",
      "  modules removed: old.js",
      "  indexes added: messages.by_body",
    ];
    const dry = await push(backend, work, "next", "--dry-run");
    assert.equal(dry.code, 0, failed(dry));
    assert.deepEqual(linesAfter(dry.stdout, /^Dry run: nothing was applied$/), expected);
    assert.deepEqual(await deployment(backend), pushed);
    await assert.rejects(call(backend, "query", "fresh:hi"));

    // The real push then does what the dry run said.
    const real = await push(backend, work, "next");
    assert.equal(real.code, 0, failed(real));
    const progress = /^Waiting for the schema/;
    assert.deepEqual(
      linesAfter(real.stdout, /^Bundled /).filter((l) => !progress.test(l)),
      [...expected, "Pushed"],
    );
    assert.equal(await call(backend, "query", "fresh:hi"), "hi");
    const after = await deployment(backend);
    assert.deepEqual(after.indexes, ["by_author", "by_body"]);

    // A schema the stored documents must be checked against: the dry run names the table, and
    // removing an index shows as such.
    write(path.join(work, "next"), {
      "quorva/schema.ts": `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";
export default defineSchema({
  messages: defineTable({ author: v.literal("bob"), body: v.string() }).index("by_author", ["author"]),
});
`,
    });
    const strict = await push(backend, work, "next", "--dry-run");
    assert.equal(strict.code, 0, failed(strict));
    assert.deepEqual(linesAfter(strict.stdout, /^Dry run: nothing was applied$/), [
      "the app: modify",
      "  modules changed: schema.js",
      "  indexes removed: messages.by_body",
      "  schema validation: table messages (1 document)",
    ]);
    assert.deepEqual(await deployment(backend), after);
  });
});
