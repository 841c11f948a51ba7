// Packages through the running executor program: concurrent execute requests sharing one
// download, and a dependency build with the machine's real npm (a committed tarball as a file:
// dependency, no registry) that an action then imports, /health answering all the while.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";
import { executeRequest, removeBundle, startProgram } from "./helpers/program.js";
import { offlineNpmEnv, sampleDep } from "./helpers/npm.js";
import { makeZip, packageDescriptor as withDeps, sha256, sourceZip } from "./helpers/zip.js";

const action = (body) => `{ isAction: true, invokeAction: async () => { ${body} } }`;

let program;
let dir;
const hits = new Map();
const served = new Map();
const archives = http.createServer((req, res) => {
  hits.set(req.url, (hits.get(req.url) ?? 0) + 1);
  const body = served.get(req.url);
  if (body === undefined) return res.writeHead(404).end();
  setTimeout(() => res.end(body), 50);
});
let base;

before(async () => {
  dir = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-pkg-program-"));
  await new Promise((resolve) => archives.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${archives.address().port}`;
  program = await startProgram({ env: offlineNpmEnv(path.join(dir, "npm-cache")) });
});
after(async () => {
  await program?.stop();
  archives.close();
  await removeBundle();
  await fs.rm(dir, { recursive: true, force: true });
});

function serve(name, zip) {
  served.set(`/${name}`, zip);
  return { uri: `${base}/${name}`, key: name, sha256: sha256(zip) };
}

test("concurrent executions of a new package share one download of each archive", async () => {
  const external = serve(
    "ext-program",
    makeZip([{ name: "node_modules/dep/index.js", data: "exports.value = 'from dep';" }]),
  );
  const source = serve(
    "src-program",
    sourceZip({ "actions/a.js": `import dep from "dep";\nexport const run = ${action("return JSON.stringify(dep.value);")};` }),
  );
  const request = executeRequest(withDeps(source, external), "actions/a.js", "run");
  const replies = await Promise.all([program.invoke(request), program.invoke(request)]);
  for (const reply of replies) {
    assert.equal(reply.result.type, "success", JSON.stringify(reply.result));
    assert.equal(reply.result.udfReturn, '"from dep"');
  }
  assert.equal(hits.get("/src-program"), 1);
  assert.equal(hits.get("/ext-program"), 1);
});

test("a package that fails its checksum fails the invocation and is fetched again next time", async () => {
  const source = serve("src-bad", sourceZip({ "actions/a.js": `export const run = ${action('return "1";')};` }));
  const bad = { ...source, sha256: sha256(Buffer.from("other")) };
  const reply = await program.invoke(executeRequest(withDeps(bad, null), "actions/a.js", "run"));
  assert.equal(reply.status, 500);
  assert.equal(reply.result.message, `Invalid checksum, got ${source.sha256}, expected ${bad.sha256}`);
  await assert.rejects(fs.access(path.join(program.tempdir, "source", "src-bad")));
  const again = await program.invoke(executeRequest(withDeps(source, null), "actions/a.js", "run"));
  assert.equal(again.result.type, "success", JSON.stringify(again.result));
  assert.equal(hits.get("/src-bad"), 2);
});

test("a dependency build runs while /health answers, and an action imports what it built", async () => {
  const target = path.join(dir, "storage", "deps.zip");
  const buildStart = performance.now();
  const build = program.invoke({
    type: "build_deps",
    uploadUrl: pathToFileURL(target).href,
    deps: [sampleDep],
  });
  let done = false;
  build.finally(() => (done = true));
  const healthTimes = [];
  while (!done) {
    const start = performance.now();
    const health = await program.request({ method: "GET", path: "/health" });
    assert.equal(health.status, 200);
    if (!done) healthTimes.push(performance.now() - start);
    await new Promise((r) => setTimeout(r, 20));
  }
  const reply = await build;
  const buildMs = performance.now() - buildStart;
  assert.equal(reply.result.type, "success", JSON.stringify(reply.result));
  assert.ok(healthTimes.length > 0, "the build ended before /health was asked");
  // A synchronous install holds /health for about the whole install, most of the build.
  const slowest = Math.max(...healthTimes);
  assert.ok(slowest < buildMs / 2, `/health took up to ${slowest} ms during a build of ${buildMs} ms`);

  // npm saw the program's start-up environment (its cache setting), not the one the executions
  // before it left in process.env.
  assert.ok((await fs.readdir(path.join(dir, "npm-cache"))).length > 0);

  const archive = await fs.readFile(target);
  assert.equal(archive.length, reply.result.zippedSizeBytes);
  const external = {
    uri: pathToFileURL(target).href,
    key: "ext-built",
    sha256: Buffer.from(reply.result.sha256Digest).toString("base64url"),
  };
  const zip = sourceZip({
    "actions/use.js": `import { greet } from "quorva-sample-dep";\nexport const run = ${action('return JSON.stringify(greet("app"));')};`,
  });
  const sourceFile = path.join(dir, "src-uses-built.zip");
  await fs.writeFile(sourceFile, zip);
  const source = { uri: pathToFileURL(sourceFile).href, key: "src-uses-built", sha256: sha256(zip) };
  const run = await program.invoke(executeRequest(withDeps(source, external), "actions/use.js", "run"));
  assert.equal(run.result.type, "success", JSON.stringify(run.result));
  assert.equal(run.result.udfReturn, '"hello, app"');
});
