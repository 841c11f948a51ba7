// Node actions run sandboxed. The app of node_sandbox/ is pushed with our tool to the server that
// scripts/run starts with this tree's binary; its Node action then tries to get at what the
// server keeps (its environment and instance secret, its data directory, its process) and must
// fail or find nothing, while its ordinary work (fetch, an npm package from a local file, action
// callbacks, console lines, a source-mapped error) still passes. Then the same data under a
// bubblewrap that cannot create namespaces, and under NODE_ACTIONS_UNSANDBOXED=true.
// QUORVA_E2E_DB picks SQLite (default) or the Postgres cluster.
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { createPostgresDatabase, makeDataDir, postJson, push, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const APP = path.join(here, "node_sandbox");
const NO_NAMESPACES = path.join(APP, "no_namespaces");
const db = process.env.QUORVA_E2E_DB ?? "sqlite";

// What the executor's child may be given of the server's environment, and what it adds (PWD:
// bubblewrap sets it to the working directory it gives the child).
const ALLOWED =
  /^(PATH|HOME|TMPDIR|LANG|LANGUAGE|LC_[A-Z_]+|TZ|NODE_EXTRA_CA_CERTS|CALLBACK_INITIAL_BACKOFF_MS|PWD)$/;
// Secrets of the kind a server carries, set for it here so that the probe can look for them.
const PLANTED = {
  AWS_ACCESS_KEY_ID: "AKIAQUORVAPROBE0001",
  AWS_SECRET_ACCESS_KEY: "quorva-probe-aws-secret-value",
  NODE_OPTIONS: "--max-old-space-size=4096",
  QUORVA_PROBE_TOKEN: "quorva-probe-token-value",
};

function environOf(pid) {
  const entries = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").filter(Boolean);
  return Object.fromEntries(entries.map((e) => [e.slice(0, e.indexOf("=")), e.slice(e.indexOf("=") + 1)]));
}

// The names of a /proc/<pid>/environ text.
function namesIn(text) {
  return text
    .split("\0")
    .filter(Boolean)
    .map((e) => e.slice(0, e.indexOf("=")));
}

async function callAction(server, fnPath, args = {}) {
  return postJson(`${server.url}/api/action`, { path: fnPath, args, format: "json" });
}

// An HTTP server on loopback for the action's fetch.
async function startPong(t) {
  const server = http.createServer((_req, res) => res.end("pong from the test"));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}/ping`;
}

test(`Node actions run sandboxed (${db})`, { timeout: 900_000 }, async (t) => {
  const dataDir = makeDataDir("quorva-sandbox-e2e-");
  t.after(() => rmSync(dataDir, { recursive: true, force: true }));
  const instanceName = db === "postgres" ? `sandbox-${process.pid}` : "quorva";
  let postgresUrl;
  if (db === "postgres") {
    const database = await createPostgresDatabase(instanceName);
    t.after(() => database.drop());
    postgresUrl = database.url;
  }
  let server = null;
  const start = async (env = {}) => {
    server = await startServer({ dataDir, instanceName, postgresUrl, env: { ...PLANTED, ...env } });
    return server;
  };
  t.after(() => server?.stop());
  const logTail = () => `\nserver log (tail):\n${server.log().slice(-4000)}`;
  const pongUrl = await startPong(t);

  await start();
  await push(server, APP);
  const serverEnv = environOf(server.pid);
  const secret = serverEnv.INSTANCE_SECRET;
  assert.match(secret ?? "", /^[0-9a-f]{64}$/, "the server holds its secret in its environment");
  const forbiddenNames = Object.keys(serverEnv).filter((name) => !ALLOWED.test(name));
  for (const name of Object.keys(PLANTED)) assert.ok(forbiddenNames.includes(name), name);
  // The values that must not travel: the secrets, and what was planted. (Other values of the
  // server's environment, a directory say, may well appear inside an allowed PATH.)
  const forbiddenValues = [secret, serverEnv.PGPASSWORD, ...Object.values(PLANTED)].filter(Boolean);

  // An environ text, when one could be read at all, holds nothing of the server's.
  const assertClean = (outcome, what) => {
    if (!outcome.ok) return;
    const strays = namesIn(outcome.value).filter((name) => !ALLOWED.test(name));
    assert.deepEqual(strays, [], `${what} names ${strays.join(", ")}`);
    for (const value of forbiddenValues) {
      assert.ok(!outcome.value.includes(value), `${what} holds a value of the server's environment`);
    }
  };

  const writeTargets = [
    path.join(dataDir, "written-by-an-action"),
    `/tmp/quorva-sandbox-probe-${process.pid}`,
    "/usr/quorva-sandbox-probe",
    "/etc/quorva-sandbox-probe",
    path.join(os.homedir(), `quorva-sandbox-probe-${process.pid}`),
  ];
  t.after(() => {
    for (const target of writeTargets) rmSync(target, { force: true });
  });

  await t.test("the action finds nothing of the server", async () => {
    const answer = await callAction(server, "probe:escape", {
      serverPid: server.pid,
      serverEnvNames: forbiddenNames,
      dataDir,
      writeTargets,
      tryKill: true,
    });
    assert.equal(answer.status, "success", `${JSON.stringify(answer)}${logTail()}`);
    const got = answer.value;
    assert.deepEqual(got.processEnv, [], "process.env shows the server's variables");
    // Its own environment, its parent's (the sandbox's init, or the server unsandboxed), the
    // server's by pid and pid 1's.
    for (const [which, outcome] of Object.entries(got.environ)) assertClean(outcome, `/proc/${which}/environ`);
    assert.equal(got.environ.self.ok, true, "the action can read its own environment");
    assert.notEqual(got.cwd, dataDir);
    assert.ok(got.pwd === null || got.pwd === got.cwd, `PWD is ${got.pwd}`);
    assert.ok(!got.cwd.startsWith(`${dataDir}/`), got.cwd);
    assert.deepEqual(got.reads.secret, { ok: false, code: "ENOENT" });
    assert.deepEqual(got.reads.sqlite, { ok: false, code: "ENOENT" });
    // A write fails, or lands in the sandbox's own throw-away file system: never on this machine.
    for (const target of writeTargets) {
      assert.ok(!existsSync(target), `${target} was written: ${JSON.stringify(got.writes[target])}`);
    }
    assert.equal(got.writes[writeTargets[0]].ok, false, "a write into the data directory succeeded");
    assert.equal(got.kill.ok, false, "the action could signal the server's pid");
    assert.equal((await fetch(`${server.url}/version`)).status, 200, "the server is gone");
  });

  await t.test("its ordinary work passes", async () => {
    const answer = await callAction(server, "probe:work", { url: pongUrl, text: "quorva" });
    assert.equal(answer.status, "success", `${JSON.stringify(answer)}${logTail()}`);
    assert.equal(answer.value.fetched, "pong from the test");
    assert.match(answer.value.greeting, /^hello, quorva/);
    assert.deepEqual(answer.value.notes, ["quorva"]);
    assert.ok(
      (answer.logLines ?? []).some((line) => line.includes("probe line quorva")),
      JSON.stringify(answer.logLines),
    );

    const failed = await callAction(server, "probe:fails");
    assert.equal(failed.status, "error");
    assert.match(failed.errorMessage, /Uncaught Error: probe failure/);
    const source = readFileSync(path.join(APP, "quorva/probe.ts"), "utf8").split("\n");
    const line = source.findIndex((l) => l.includes('throw new Error("probe failure")')) + 1;
    assert.match(failed.errorMessage, new RegExp(`probe\\.ts:${line}:\\d+`), failed.errorMessage);
  });

  await t.test("without namespaces, Node actions fail clearly and the rest serves", async () => {
    await server.stop();
    await start({ PATH: `${NO_NAMESPACES}:${process.env.PATH}` });
    const answer = await callAction(server, "probe:work", { url: pongUrl, text: "refused" });
    assert.notEqual(answer.status, "success", JSON.stringify(answer));
    // The message, in whichever member the error answer carries it.
    const text = JSON.stringify(answer);
    assert.match(text, /bubblewrap sandbox, which could not be set up/);
    assert.match(text, /No permissions to create new namespace/);
    assert.match(text, /NODE_ACTIONS_UNSANDBOXED=true/);
    const added = await postJson(`${server.url}/api/mutation`, {
      path: "notes:add",
      args: { text: "isolate" },
      format: "json",
    });
    assert.equal(added.status, "success", JSON.stringify(added));
    const listed = await postJson(`${server.url}/api/query`, { path: "notes:list", args: {}, format: "json" });
    assert.deepEqual(listed.value, ["quorva", "isolate"]);
  });

  await t.test("NODE_ACTIONS_UNSANDBOXED runs them, with the allow-list environment only", async () => {
    await server.stop();
    await start({ PATH: `${NO_NAMESPACES}:${process.env.PATH}`, NODE_ACTIONS_UNSANDBOXED: "true" });
    assert.match(server.log(), /NODE_ACTIONS_UNSANDBOXED is set: Node actions run without the sandbox/);
    const answer = await callAction(server, "probe:escape", {
      serverPid: server.pid,
      serverEnvNames: forbiddenNames,
      dataDir,
      writeTargets: [],
      // Without the sandbox the server's process is in reach: that is what the knob gives up.
      tryKill: false,
    });
    assert.equal(answer.status, "success", `${JSON.stringify(answer)}${logTail()}`);
    assert.deepEqual(answer.value.processEnv, []);
    assert.equal(answer.value.environ.self.ok, true);
    assertClean(answer.value.environ.self, "/proc/self/environ");
    // Its working directory is its own even without the sandbox.
    assert.ok(!answer.value.cwd.startsWith(dataDir), answer.value.cwd);
    const work = await callAction(server, "probe:work", { url: pongUrl, text: "unsandboxed" });
    assert.equal(work.status, "success", JSON.stringify(work));
    assert.equal(work.value.fetched, "pong from the test");
  });
});
