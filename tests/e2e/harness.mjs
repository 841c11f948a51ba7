// The server as a user starts it, for the JavaScript tests: `bash scripts/run` (what `make run`
// runs) with the test tree's binary (QUORVA_BACKEND_BINARY, set by ctest), free loopback ports, a
// data directory of the test's own and, for Postgres, a database of its own in the test cluster
// (QUORVA_TEST_POSTGRES_URL_FILE). The admin key is the one the script prints.
import { execFileSync, spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const RUN_SCRIPT = path.join(REPO_ROOT, "scripts/run");
const PUSH_TOOL = path.join(REPO_ROOT, "js/cli/quorva.mjs");

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A fresh temporary directory; the caller removes it.
export function makeDataDir(prefix = "quorva-e2e-") {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

function psql() {
  for (const v of ["15", "16", "17", "14"]) {
    const bin = `/usr/lib/postgresql/${v}/bin/psql`;
    if (existsSync(bin)) return bin;
  }
  return "psql";
}

// The database that the server of `instanceName` opens (its name with dashes made underscores),
// created empty in the test cluster. `url` is the cluster's URL without a database, as
// POSTGRES_URL takes it.
export async function createPostgresDatabase(instanceName) {
  const urlFile = process.env.QUORVA_TEST_POSTGRES_URL_FILE;
  if (!urlFile) throw new Error("QUORVA_TEST_POSTGRES_URL_FILE is not set (run through ctest)");
  const clusterUrl = readFileSync(urlFile, "utf8").trim();
  const database = instanceName.replaceAll("-", "_");
  if (!/^[a-z0-9_]+$/.test(database)) throw new Error(`not a test database name: ${database}`);
  const run = (sql) =>
    execFileSync(psql(), [clusterUrl, "-v", "ON_ERROR_STOP=1", "-qc", sql], { stdio: "pipe" });
  run(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  run(`CREATE DATABASE ${database}`);
  return {
    url: clusterUrl.slice(0, clusterUrl.lastIndexOf("/")),
    database,
    drop() {
      try {
        run(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      } catch {
        // The cluster goes away with the test run anyway.
      }
    },
  };
}

// A data directory and, on Postgres (`db`), a database of the test `t`'s own, both removed after
// it. Gives the function that starts the server on them (again after a stop or a kill).
export async function freshServerData(t, { db, prefix, instanceName }) {
  const dataDir = makeDataDir(prefix);
  t.after(() => rmSync(dataDir, { recursive: true, force: true }));
  let postgresUrl;
  if (db === "postgres") {
    const database = await createPostgresDatabase(instanceName);
    t.after(() => database.drop());
    postgresUrl = database.url;
  }
  return () => startServer({ dataDir, instanceName, postgresUrl });
}

let serversStarted = 0;

// Starts the server through scripts/run and waits until it serves. `port`/`sitePort` default to
// free ports (tried again with others if one was taken meanwhile). `env`: more environment for
// the server. Resolves with
//   { pid, port, sitePort, url, siteUrl, adminKey, log(), stop(), kill9(), exited() }
// where stop() sends SIGINT and kill9() SIGKILL, and both wait for the exit and give
// { code, signal }; exited() is that once the process is gone, else null. The pid is the server's
// own: the script execs it.
export async function startServer({
  dataDir,
  port,
  sitePort,
  instanceName = "quorva",
  postgresUrl,
  env = {},
  startLimitMs = 120_000,
} = {}) {
  if (!process.env.QUORVA_BACKEND_BINARY) {
    throw new Error("QUORVA_BACKEND_BINARY is not set (run through ctest)");
  }
  if (!dataDir) throw new Error("startServer needs a dataDir");
  const fixedPorts = port !== undefined || sitePort !== undefined;
  for (let attempt = 0; ; attempt++) {
    const p = port ?? (await freePort());
    const sp = sitePort ?? (await freePort());
    // In the data directory, so that it goes with it; the server ignores the file.
    mkdirSync(dataDir, { recursive: true });
    const logPath = path.join(dataDir, `server-${serversStarted++}.log`);
    const logFd = openSync(logPath, "w");
    const childEnv = { ...process.env, NO_COLOR: "1" };
    for (const name of ["SENTRY_DSN", "BEACON_BASE_URL", "RUST_LOG", "POSTGRES_URL", "PGPASSWORD"]) {
      delete childEnv[name];
    }
    Object.assign(childEnv, env, {
      QUORVA_BACKEND_BINARY: path.resolve(process.env.QUORVA_BACKEND_BINARY),
      PORT: String(p),
      SITE_PROXY_PORT: String(sp),
      DATA_DIR: dataDir,
      INSTANCE_NAME: instanceName,
    });
    if (postgresUrl) childEnv.POSTGRES_URL = postgresUrl;
    const child = spawn("bash", [RUN_SCRIPT], {
      cwd: REPO_ROOT,
      env: childEnv,
      stdio: ["ignore", logFd, logFd],
    });
    closeSync(logFd);
    let exitStatus = null;
    const exit = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        exitStatus = { code, signal };
        resolve(exitStatus);
      });
      child.on("error", (e) => {
        exitStatus = { code: null, signal: null, error: e.message };
        resolve(exitStatus);
      });
    });
    const log = () => readFileSync(logPath, "utf8");
    const listening = `backend listening on 127.0.0.1:${p}`;
    const deadline = Date.now() + startLimitMs;
    while (exitStatus === null && Date.now() < deadline && !log().includes(listening)) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const text = log();
    if (exitStatus === null && text.includes(listening)) {
      const key = /^\s*Admin key:\s+(\S+)\s*$/m.exec(text);
      if (!key) {
        child.kill("SIGKILL");
        await exit;
        throw new Error(`scripts/run printed no admin key; its output:\n${text}`);
      }
      const waitFor = async (signal, graceMs) => {
        if (exitStatus === null) {
          child.kill(signal);
          const timer = setTimeout(() => exitStatus === null && child.kill("SIGKILL"), graceMs);
          await exit;
          clearTimeout(timer);
        }
        return exitStatus;
      };
      return {
        pid: child.pid,
        port: p,
        sitePort: sp,
        url: `http://127.0.0.1:${p}`,
        siteUrl: `http://127.0.0.1:${sp}`,
        adminKey: key[1],
        logPath,
        log,
        stop: () => waitFor("SIGINT", 60_000),
        kill9: () => waitFor("SIGKILL", 60_000),
        exited: () => exitStatus,
      };
    }
    if (exitStatus === null) child.kill("SIGKILL");
    await exit;
    if (fixedPorts || !text.includes("in use") || attempt === 2) {
      throw new Error(
        exitStatus.code === null && exitStatus.signal === "SIGKILL"
          ? `the server did not serve within ${startLimitMs} ms; its log:\n${text}`
          : `the server did not start (exit ${JSON.stringify(exitStatus)}); its log:\n${text}`,
      );
    }
  }
}

// Runs our push tool on a project folder (default: examples/quickstart), the key in the
// environment. Resolves with the tool's output; fails with it when the push fails.
export function push(server, projectDir = path.join(REPO_ROOT, "examples/quickstart"), flags = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      process.execPath,
      [PUSH_TOOL, "push", "--url", server.url, "--dir", projectDir, ...flags],
      { env: { ...process.env, QUORVA_ADMIN_KEY: server.adminKey }, stdio: ["ignore", "pipe", "pipe"] },
    );
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 300_000);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`push failed (${code ?? signal}):\n${out}\nserver log:\n${server.log()}`));
    });
  });
}

export const pushQuickstart = (server) => push(server);

// POSTs a JSON body and gives the parsed JSON answer (a function call's answer carries its own
// status). A connection that fails rejects; so does an answer that is not JSON.
export async function postJson(url, body, headers = {}) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`POST ${url}: HTTP ${response.status}, not JSON: ${text.slice(0, 500)}`);
  }
}
