// `quorva-backend` started by a JavaScript test: a temp data dir, free loopback ports, a fresh
// instance secret, SQLite or a database of its own in the test Postgres cluster; an admin key
// from the binary's own `keygen admin-key`. Stopped by its pid with SIGINT.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function psql() {
  for (const v of ["15", "16", "17", "14"]) {
    const bin = `/usr/lib/postgresql/${v}/bin/psql`;
    if (existsSync(bin)) return bin;
  }
  return "psql";
}

let started = 0;

// `db`: "sqlite" or "postgres" (the cluster of QUORVA_TEST_POSTGRES_URL_FILE).
export async function startBackend({ db = "sqlite", env = {}, startLimitMs = 120_000 } = {}) {
  if (!process.env.QUORVA_BACKEND_BINARY) {
    throw new Error("QUORVA_BACKEND_BINARY is not set (run through ctest)");
  }
  // The server runs in its data dir: a relative path would no longer name the binary.
  const binary = path.resolve(process.env.QUORVA_BACKEND_BINARY);
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-push-e2e-"));
  mkdirSync(path.join(dir, "storage"));
  const secret = randomBytes(32).toString("hex");
  const n = started++;
  let instanceName = "quorva";
  let dbArgs = [path.join(dir, "db.sqlite3")];
  let dropDatabase = () => {};
  if (db === "postgres") {
    const urlFile = process.env.QUORVA_TEST_POSTGRES_URL_FILE;
    if (!urlFile) throw new Error("QUORVA_TEST_POSTGRES_URL_FILE is not set (run through ctest)");
    const url = readFileSync(urlFile, "utf8").trim();
    // The server opens the database named after its instance in the cluster the URL names.
    instanceName = `pushapp-${process.pid}-${n}`;
    const database = instanceName.replaceAll("-", "_");
    const run = (sql) => execFileSync(psql(), [url, "-v", "ON_ERROR_STOP=1", "-qc", sql], { stdio: "pipe" });
    run(`DROP DATABASE IF EXISTS ${database}`);
    run(`CREATE DATABASE ${database}`);
    dropDatabase = () => {
      try {
        run(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      } catch {
        // The cluster goes away with the test run anyway.
      }
    };
    dbArgs = ["--db", "postgres-v5", "--do-not-require-ssl", url.slice(0, url.lastIndexOf("/"))];
  }

  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const sitePort = await freePort();
    const logPath = path.join(dir, `server-${attempt}.log`);
    const log = openSync(logPath, "w");
    const childEnv = { ...process.env, INSTANCE_SECRET: secret, NO_COLOR: "1", ...env };
    for (const name of ["SENTRY_DSN", "BEACON_BASE_URL", "RUST_LOG"]) delete childEnv[name];
    const child = spawn(
      binary,
      [
        ...dbArgs,
        "--local-storage",
        path.join(dir, "storage"),
        "--interface",
        "127.0.0.1",
        "--port",
        String(port),
        "--site-proxy-port",
        String(sitePort),
        "--instance-name",
        instanceName,
        "--disable-beacon",
      ],
      { cwd: dir, env: childEnv, stdio: ["ignore", log, log] },
    );
    let exited = null;
    const exit = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        exited = code ?? signal;
        resolve(exited);
      });
      child.on("error", (e) => {
        exited = e.message;
        resolve(exited);
      });
    });
    const readLog = () => readFileSync(logPath, "utf8");
    const deadline = Date.now() + startLimitMs;
    while (exited === null && Date.now() < deadline) {
      if (readLog().includes(`backend listening on 127.0.0.1:${port}`)) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const text = readLog();
    if (exited === null && text.includes(`backend listening on 127.0.0.1:${port}`)) {
      const adminKey = execFileSync(binary, [
        "keygen",
        "admin-key",
        "--instance-name",
        instanceName,
        "--instance-secret",
        secret,
      ])
        .toString()
        .trim();
      return {
        url: `http://127.0.0.1:${port}`,
        adminKey,
        log: readLog,
        async stop() {
          if (exited === null) {
            child.kill("SIGINT");
            const timer = setTimeout(() => exited === null && child.kill("SIGKILL"), 60_000);
            await exit;
            clearTimeout(timer);
          }
          dropDatabase();
          rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    if (exited === null) child.kill("SIGKILL");
    await exit;
    if (!text.includes("in use") || attempt === 2) {
      dropDatabase();
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`quorva-backend did not start; its log:\n${text}`);
    }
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
