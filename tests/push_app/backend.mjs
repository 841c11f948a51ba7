// The server for the push tool's tests, started as a user starts it (tests/e2e/harness.mjs:
// scripts/run with the test tree's binary): a temp data dir, free loopback ports, SQLite or a
// database of its own in the test Postgres cluster.
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createPostgresDatabase, makeDataDir, startServer } from "../e2e/harness.mjs";

let started = 0;

// `db`: "sqlite" or "postgres" (the cluster of QUORVA_TEST_POSTGRES_URL_FILE). stop() also
// removes the data and drops the database.
export async function startBackend({ db = "sqlite", env = {}, startLimitMs = 120_000 } = {}) {
  const dataDir = makeDataDir("quorva-push-e2e-");
  const instanceName = db === "postgres" ? `pushapp-${process.pid}-${started++}` : "quorva";
  let database = null;
  try {
    if (db === "postgres") database = await createPostgresDatabase(instanceName);
    const server = await startServer({
      dataDir,
      instanceName,
      postgresUrl: database?.url,
      env,
      startLimitMs,
    });
    return {
      url: server.url,
      adminKey: server.adminKey,
      log: server.log,
      async stop() {
        await server.stop();
        database?.drop();
        rmSync(dataDir, { recursive: true, force: true });
      },
    };
  } catch (e) {
    database?.drop();
    rmSync(dataDir, { recursive: true, force: true });
    throw e;
  }
}

// Calls a function over the public API (`kind`: "query", "mutation", "action"; or "function" with
// a component path, which needs the admin key). Gives the function's value; a function that
// threw fails with its message.
export async function call(backend, kind, fnPath, args = {}, componentPath = undefined) {
  const headers = { "Content-Type": "application/json" };
  if (kind === "function") headers.Authorization = `Quorva ${backend.adminKey}`;
  const response = await fetch(`${backend.url}/api/${kind}`, {
    method: "POST",
    headers,
    body: JSON.stringify({ path: fnPath, args, format: "json", componentPath }),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${kind} ${fnPath}: HTTP ${response.status}: ${text}`);
  const answer = JSON.parse(text);
  if (answer.status !== "success") throw new Error(`${kind} ${fnPath} failed: ${answer.errorMessage}`);
  return answer.value;
}

// Copies a project folder to a temp folder (for variants of a project); removed by `t.after`.
export function copyProject(t, from) {
  const to = mkdtempSync(path.join(os.tmpdir(), "quorva-push-app-"));
  t.after(() => rmSync(to, { recursive: true, force: true }));
  cpSync(from, to, { recursive: true });
  return to;
}
