// Runs the executor program as the server does: bundled by build.mjs, started with node on a
// Unix socket in a fresh temporary directory, spoken to over HTTP on that socket.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { makeZip, sha256, sourceZip } from "./zip.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildScript = path.join(here, "..", "..", "build.mjs");

let built = null;
// One bundle per test file.
export async function buildProgram() {
  if (built) return built;
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-bundle-"));
  const r = spawnSync(process.execPath, [buildScript, dir], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`build.mjs failed: ${r.stderr}`);
  built = { dir, script: path.join(dir, "local.cjs") };
  return built;
}

export async function startProgram({ env = {}, args = [] } = {}) {
  const { script } = await buildProgram();
  const tempdir = await fs.mkdtemp("/tmp/qnx-");
  const socketPath = path.join(tempdir, "s");
  const child = spawn(process.execPath, [script, "--ipc-path", socketPath, "--tempdir", tempdir, ...args], {
    env: { PATH: process.env.PATH, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const program = {
    child,
    tempdir,
    socketPath,
    exited,
    output: () => output,
    request: (options, body) => request(socketPath, options, body),
    invoke: (body, headers) => invoke(socketPath, body, headers),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
      await fs.rm(tempdir, { recursive: true, force: true });
    },
  };
  for (let i = 0; i < 200; i++) {
    const ok = await request(socketPath, { method: "GET", path: "/health" }).then(
      (r) => r.status === 200,
      () => false,
    );
    if (ok) return program;
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  await program.stop();
  throw new Error(`the program did not start:\n${output}`);
}

function request(socketPath, { method, path: urlPath, headers = {} }, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, method, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push({ at: Date.now(), data: c }));
      res.on("end", () =>
        resolve({
          status: res.statusCode,
          headers: res.headers,
          chunks,
          body: Buffer.concat(chunks.map((c) => c.data)).toString("utf8"),
        }),
      );
      res.on("error", reject);
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Posts one request and splits the reply into its log lines and its result.
export async function invoke(socketPath, body, headers = { "Content-Type": "application/json" }) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  const reply = await request(socketPath, { method: "POST", path: "/invoke", headers }, text);
  const parts = reply.body
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l));
  const logLines = parts.filter((p) => p.kind === "LogLine").map((p) => p.data);
  const results = parts.filter((p) => p.kind !== "LogLine");
  return { ...reply, logLines, results, result: results[results.length - 1] };
}

let packageCount = 0;
// A source package of the given modules ({ path: text }), as a file: URL in `dir`.
// `external`: files of an external dependency package ({ "node_modules/...": text }).
export async function writeSourcePackage(dir, modules, environments = undefined, external = undefined) {
  const paths = Object.keys(modules);
  const zip = sourceZip(
    modules,
    environments && {
      modulePaths: paths,
      moduleEnvironments: paths.map((p) => [p, environments[p] ?? "node"]),
    },
  );
  const key = `pkg-${process.pid}-${packageCount++}`;
  const file = path.join(dir, `${key}.zip`);
  await fs.writeFile(file, zip);
  const bundled = { uri: pathToFileURL(file).href, key, sha256: sha256(zip) };
  let externalDeps = null;
  if (external !== undefined) {
    const depsZip = makeZip(Object.entries(external).map(([name, data]) => ({ name, data })));
    const depsFile = path.join(dir, `${key}-deps.zip`);
    await fs.writeFile(depsFile, depsZip);
    externalDeps = { uri: pathToFileURL(depsFile).href, key: `${key}-deps`, sha256: sha256(depsZip) };
  }
  return { ...bundled, bundled_source: bundled, external_deps: externalDeps };
}

// The execution context of a root run, as the server sends it.
export const EXECUTION_CONTEXT = Object.freeze({
  requestId: "req-1",
  executionId: "5e3c1d7a-1111-4222-8333-444455556666",
  isRoot: true,
  parentScheduledJob: null,
  parentScheduledJobComponentId: null,
  ip: null,
  userAgent: null,
});

export function executeRequest(sourcePackage, modulePath, fn, extra = {}) {
  return {
    type: "execute",
    udfPath: fn === undefined ? { canonicalizedPath: modulePath } : { canonicalizedPath: modulePath, function: fn },
    args: "[{}]",
    sourcePackage,
    backendAddress: "http://127.0.0.1:1",
    timeoutSecs: 30,
    backendCallbackToken: "token",
    authHeader: null,
    userIdentity: null,
    environmentVariables: [],
    npmVersion: null,
    executionContext: EXECUTION_CONTEXT,
    encodedParentTrace: null,
    deployment: { name: "app", region: null, class: "s16" },
    ...extra,
  };
}

export async function removeBundle() {
  if (built) await fs.rm(built.dir, { recursive: true, force: true });
  built = null;
}
