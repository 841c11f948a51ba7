// Dependency builds with the machine's real npm, installing a committed npm tarball as a file:
// dependency (no registry, helpers/npm.js), uploaded to a loopback HTTPS server whose self-signed
// certificate the test makes with openssl and hands to Node through NODE_EXTRA_CA_CERTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs/promises";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";
import yauzl from "yauzl";
import { maybeDownloadAndLinkPackages, PackageRefcounts } from "../src/source_package.js";
import { offlineNpmEnv, sampleDep } from "./helpers/npm.js";
import { packageDescriptor, sha256, sourceZip } from "./helpers/zip.js";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));

const T = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-build-test-"));
os.tmpdir = () => T;
const buildTemp = path.join(T, "executor");

// Loopback HTTPS: PUT /ok/... stores the body, PUT /fail/... answers 500.
const uploads = new Map();
let server;
let origin;
let caFile;

before(async () => {
  caFile = path.join(T, "cert.pem");
  const keyFile = path.join(T, "key.pem");
  await run("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out", caFile,
  ]);
  server = https.createServer({ key: await fs.readFile(keyFile), cert: await fs.readFile(caFile) }, (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const { pathname } = new URL(req.url, "https://x");
      if (req.method !== "PUT") return res.writeHead(405).end();
      if (pathname.startsWith("/fail/")) return res.writeHead(500).end("no");
      uploads.set(pathname, { body: Buffer.concat(chunks), length: req.headers["content-length"] });
      res.writeHead(200).end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `https://127.0.0.1:${server.address().port}`;
});
after(async () => {
  server?.close();
  await fs.rm(T, { recursive: true, force: true });
});

// Runs the requests at once in one executor-like process (helpers/build_driver.js).
async function buildAtOnce(requests) {
  // file: uploads keep npm's own cache setting: the test's one.
  const env = { ...process.env, NODE_EXTRA_CA_CERTS: caFile, ...offlineNpmEnv(path.join(T, "npm-cache")) };
  const { stdout } = await run(
    process.execPath,
    [path.join(here, "helpers", "build_driver.js"), buildTemp, JSON.stringify(requests)],
    { env, maxBuffer: 16 * 1024 * 1024 },
  );
  return JSON.parse(stdout.trim().split("\n").at(-1));
}

async function writeArchive(name, buffer) {
  const file = path.join(T, name);
  await fs.writeFile(file, buffer);
  return { uri: pathToFileURL(file).href, sha256: sha256(buffer) };
}

async function treeSize(dir) {
  let total = 0;
  for (const child of await fs.readdir(dir)) {
    const stats = await fs.stat(path.join(dir, child));
    total += stats.isDirectory() ? await treeSize(path.join(dir, child)) : stats.size;
  }
  return total;
}

async function zipEntries(buffer) {
  const zip = await yauzl.fromBufferPromise(buffer, { lazyEntries: true });
  const entries = new Map();
  for await (const entry of zip.eachEntry()) {
    const stream = await zip.openReadStreamPromise(entry);
    const chunks = [];
    for await (const c of stream) chunks.push(c);
    entries.set(entry.fileName, Buffer.concat(chunks));
  }
  return entries;
}

describe("build_deps", () => {
  let replies;
  let ticks;
  const fileTarget = () => path.join(T, "storage", "nested", "deps.zip");
  before(async () => {
    ({ replies, ticks } = await buildAtOnce([
      { deps: [sampleDep], uploadUrl: `${origin}/ok/a.zip?X-Amz-Signature=secret-a` },
      { deps: [sampleDep], uploadUrl: `${origin}/ok/b.zip?X-Amz-Signature=secret-b` },
      { deps: [sampleDep], uploadUrl: `${origin}/fail/c.zip` },
      { deps: [sampleDep], uploadUrl: `http://127.0.0.1:1/plain.zip` },
      { deps: [sampleDep], uploadUrl: pathToFileURL(fileTarget()).href },
      { deps: [{ package: "quorva-missing", version: `file:${path.join(T, "missing.tgz")}` }], uploadUrl: `${origin}/ok/e.zip` },
      { deps: [], uploadUrl: `${origin}/ok/f.zip` },
      { deps: [sampleDep], uploadUrl: "not a url" },
    ]));
  });

  test("the archive reaches the HTTPS upload URL and its dependencies load from it", async () => {
    const reply = replies[0];
    assert.equal(reply.type, "success", JSON.stringify(reply));
    const { body, length } = uploads.get("/ok/a.zip");
    assert.equal(Number(length), body.length);
    assert.equal(reply.zippedSizeBytes, body.length);
    assert.deepEqual(reply.sha256Digest, [...createHash("sha256").update(body).digest()]);

    const entries = await zipEntries(body);
    assert.ok([...entries.keys()].every((n) => n.startsWith("node_modules/")), [...entries.keys()].join());
    // npm copies the package name into this file: it must not carry the (presigned) upload URL.
    const lock = entries.get("node_modules/.package-lock.json").toString();
    assert.doesNotMatch(lock, /secret|127\.0\.0\.1/);

    // The package as an action's dependencies: the module imports it by name.
    const external = { key: "ext-built", ...(await writeArchive("built.zip", body)) };
    const use = 'import { greet } from "quorva-sample-dep";\nexport const hello = greet("app");\n';
    const source = { key: "src-uses-dep", ...(await writeArchive("src.zip", sourceZip({ "actions/use.js": use }))) };
    const refs = new PackageRefcounts();
    const pkg = await maybeDownloadAndLinkPackages(refs, packageDescriptor(source, external));
    refs.release();
    assert.deepEqual(pkg.modules, ["actions/use.js"]);
    const mod = await import(pathToFileURL(path.join(pkg.dir, "modules", "actions", "use.js")).href);
    assert.equal(mod.hello, "hello, app");
    // npm's .bin entry stays a link into the package, so the tool finds its own files.
    const bin = path.join(pkg.dir, "node_modules", ".bin", "quorva-sample");
    assert.ok((await fs.lstat(bin)).isSymbolicLink());
    assert.equal((await run(bin, ["quorva"])).stdout, "hello, quorva\n");
    // The unpacked files, links followed.
    assert.equal(reply.unzippedSizeBytes, await treeSize(path.join(pkg.dir, "node_modules")));
  });

  test("builds running at once keep to their own directories", async () => {
    const [a, b] = [replies[0], replies[1]];
    assert.equal(b.type, "success", JSON.stringify(b));
    assert.deepEqual(b.sha256Digest.length, 32);
    const ea = await zipEntries(uploads.get("/ok/a.zip").body);
    const eb = await zipEntries(uploads.get("/ok/b.zip").body);
    assert.deepEqual([...ea.keys()].sort(), [...eb.keys()].sort());
    const index = "node_modules/quorva-sample-dep/index.js";
    assert.equal(eb.get(index).toString(), ea.get(index).toString());
    assert.equal(a.unzippedSizeBytes, b.unzippedSizeBytes);
    // Every build removed its work directory.
    assert.deepEqual(await fs.readdir(path.join(buildTemp, "build_deps")), []);
  });

  test("npm runs without holding up the event loop", () => {
    // With a synchronous install the 20 ms timer stalls for whole installs.
    assert.ok(ticks.maxGapMs < 500, `timer stalled for ${ticks.maxGapMs} ms`);
  });

  test("a file: upload URL receives the archive, parents made", async () => {
    const reply = replies[4];
    assert.equal(reply.type, "success", JSON.stringify(reply));
    const body = await fs.readFile(fileTarget());
    assert.equal(body.length, reply.zippedSizeBytes);
    assert.deepEqual(reply.sha256Digest, [...createHash("sha256").update(body).digest()]);
  });

  test("failures are error replies; an unparsable upload URL fails the invocation", () => {
    const cases = [
      [2, /^Failed to upload the dependency package to https:\/\/127\.0\.0\.1:\d+\/fail\/c\.zip: 500 Internal Server Error$/],
      [3, /^unrecognized protocol http: for buildDeps upload url$/],
      [5, /^Command failed: npm install\n/],
      [6, /^Failed to generate node_modules$/],
    ];
    for (const [i, message] of cases) {
      assert.equal(replies[i].type, "error", JSON.stringify(replies[i]));
      assert.match(replies[i].message, message);
      assert.ok(Array.isArray(replies[i].frames));
    }
    assert.equal(uploads.has("/ok/e.zip") || uploads.has("/ok/f.zip"), false);
    assert.deepEqual(replies[7], { thrown: "Invalid URL" });
  });
});
