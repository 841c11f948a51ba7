// Builds an external dependency package: "npm install" of the pushed dependencies in a work
// directory of this build's own, a ZIP of the node_modules tree, and the archive stored at the
// upload URL (a file: URL, or an HTTPS URL that takes a PUT).
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { createReadStream, createWriteStream } from "node:fs";
import fs from "node:fs/promises";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ZipArchive } from "archiver";
import { frameDataOf } from "./errors.js";
import { logDebug, logDurationMs } from "./log.js";
import { DIR_MODE, isPlainLinkTarget, redactUrl, removeDir } from "./source_package.js";

// The name npm sees in package.json. It must not be the upload URL: npm copies the name into
// node_modules/.package-lock.json, which would then carry a live presigned URL in the archive.
const PACKAGE_NAME = "quorva-external-deps";
// The server stops waiting for a build after this long; an install still running then is killed.
const NPM_INSTALL_TIMEOUT_MS = 600_000;
// npm's output is only kept for the failure message; a chatty install must not kill it.
const NPM_OUTPUT_LIMIT = 64 * 1024 * 1024;

// npm runs with the environment the program started with: every execute and analysis replaces
// process.env with its deployment's variables, and a build must not depend on which ran last.
const startupEnv = { ...process.env };

// Resolves to the build-deps reply; only an upload URL that does not parse throws, failing the
// whole invocation.
export async function buildDeps(request) {
  const uploadUrl = new URL(request.uploadUrl);
  try {
    return await build(request.deps, uploadUrl);
  } catch (e) {
    return { type: "error", message: e?.message ?? "", frames: frameDataOf(e) };
  }
}

async function build(deps, uploadUrl) {
  const root = path.join(os.tmpdir(), "build_deps");
  await fs.mkdir(root, { recursive: true, mode: DIR_MODE });
  // One work directory per build: builds of two pushes can run at once.
  const dir = await fs.mkdtemp(path.join(root, "build-"));
  try {
    const env = { ...startupEnv };
    if (uploadUrl.protocol !== "file:") {
      // Some packages read the upper-case name, some the lower-case one.
      env.NPM_CONFIG_CACHE = path.join(dir, ".npm");
      env.npm_config_cache = env.NPM_CONFIG_CACHE;
    }
    // A later duplicate wins.
    const dependencies = Object.fromEntries(deps.map((dep) => [dep.package, dep.version]));
    await fs.writeFile(
      path.join(dir, "package.json"),
      JSON.stringify({ name: PACKAGE_NAME, version: "0.0.0", dependencies }),
    );

    const installStart = performance.now();
    await npmInstall(dir, env);
    logDurationMs("npm install", installStart);

    const nodeModules = path.join(dir, "node_modules");
    if (!(await fs.stat(nodeModules).then((s) => s.isDirectory(), () => false))) {
      throw new Error("Failed to generate node_modules");
    }
    const files = await listTree(nodeModules);
    const zipPath = path.join(dir, "node_modules.zip");
    const zipStart = performance.now();
    await writeZip(zipPath, files);
    logDurationMs("buildDepsZipDone", zipStart);

    const sha256Digest = await sha256Of(zipPath);
    const unzippedSizeBytes = files.reduce((sum, f) => sum + f.size, 0);
    const zippedSizeBytes = (await fs.stat(zipPath)).size;

    const uploadStart = performance.now();
    await store(zipPath, zippedSizeBytes, uploadUrl);
    logDurationMs("externalPackageUpload", uploadStart);
    return { type: "success", sha256Digest, unzippedSizeBytes, zippedSizeBytes };
  } finally {
    await removeDir(dir);
  }
}

// Asynchronous, so every other request of the process (and /health) keeps being served while
// npm runs. A failure carries the runtime's own message for a failed command. No shell in
// between, so the time limit's signal reaches npm itself.
function npmInstall(cwd, env) {
  return new Promise((resolve, reject) => {
    execFile(
      "npm",
      ["install"],
      { cwd, env, maxBuffer: NPM_OUTPUT_LIMIT, timeout: NPM_INSTALL_TIMEOUT_MS },
      (error, stdout) => {
        if (error) return reject(error);
        logDebug(stdout);
        resolve();
      },
    );
  });
}

// The node_modules tree as archive entries, in a stable order: { kind: "dir", name },
// { kind: "file", name, path, stats, size } and { kind: "link", name, target, size }. A link that
// stays inside node_modules (npm's .bin entries) is kept as a link with a relative target, which
// unpacking accepts; any other link is followed and archived as its content (a package npm linked
// in from elsewhere). Sizes follow links to files.
async function listTree(nodeModules) {
  const root = await fs.realpath(nodeModules);
  const entries = [];
  // `direct`: dir was reached without passing a link, so a target made relative to its real
  // location is right where the archive puts it.
  const walk = async (dir, name, direct, ancestors) => {
    const realDir = await fs.realpath(dir);
    // A link back to an enclosing directory would recurse forever.
    if (ancestors.has(realDir)) return;
    const enclosing = new Set(ancestors).add(realDir);
    entries.push({ kind: "dir", name: `${name}/`, size: 0 });
    for (const child of (await fs.readdir(dir)).sort()) {
      const childPath = path.join(dir, child);
      const childName = `${name}/${child}`;
      const isLink = (await fs.lstat(childPath)).isSymbolicLink();
      let stats;
      try {
        stats = await fs.stat(childPath);
      } catch (e) {
        // A dangling link has nothing to archive.
        if (e.code === "ENOENT" || e.code === "ELOOP") continue;
        throw e;
      }
      if (isLink && direct) {
        const real = await fs.realpath(childPath);
        const target = path.relative(realDir, real);
        if (real.startsWith(root + path.sep) && isPlainLinkTarget(target)) {
          const size = stats.isFile() ? stats.size : 0;
          entries.push({ kind: "link", name: childName, target, size });
          continue;
        }
      }
      if (stats.isDirectory()) {
        await walk(childPath, childName, direct && !isLink, enclosing);
      } else if (stats.isFile()) {
        entries.push({ kind: "file", name: childName, path: childPath, stats, size: stats.size });
      }
    }
  };
  await walk(nodeModules, "node_modules", true, new Set());
  return entries;
}

// Write failures of the archive fail this build only, not the process.
function writeZip(zipPath, files) {
  return new Promise((resolve, reject) => {
    const output = createWriteStream(zipPath);
    const archive = new ZipArchive({ zlib: { level: 9 } });
    let failed = false;
    const fail = (e) => {
      if (failed) return;
      failed = true;
      archive.abort();
      output.destroy();
      reject(e);
    };
    output.on("error", fail);
    archive.on("error", fail);
    archive.on("warning", fail);
    output.on("close", () => {
      if (!failed) resolve();
    });
    archive.pipe(output);
    for (const f of files) {
      if (f.kind === "dir") {
        archive.append(Buffer.alloc(0), { name: f.name, type: "directory" });
      } else if (f.kind === "link") {
        archive.symlink(f.name, f.target, 0o777);
      } else {
        // The followed stats make it a file entry even where the path is a link.
        archive.file(f.path, { name: f.name, stats: f.stats });
      }
    }
    archive.finalize().catch(fail);
  });
}

async function sha256Of(file) {
  const hash = createHash("sha256");
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return [...hash.digest()];
}

async function store(zipPath, size, uploadUrl) {
  if (uploadUrl.protocol === "file:") {
    const target = fileURLToPath(uploadUrl);
    await fs.mkdir(path.dirname(target), { recursive: true, mode: DIR_MODE });
    try {
      await fs.rename(zipPath, target);
    } catch (e) {
      // The server's storage may live on another file system than the temporary directory.
      if (e.code !== "EXDEV") throw e;
      await fs.copyFile(zipPath, target);
    }
    return;
  }
  if (uploadUrl.protocol === "https:") {
    await putFile(zipPath, size, uploadUrl);
    return;
  }
  throw new Error(`unrecognized protocol ${uploadUrl.protocol} for buildDeps upload url`);
}

// A reply other than 2xx means the archive is not stored: the build fails rather than report a
// package that the first download would miss.
function putFile(file, size, url) {
  return new Promise((resolve, reject) => {
    const request = https.request(url, {
      method: "PUT",
      headers: { "Content-Length": size },
    });
    const failure = (reason) =>
      new Error(`Failed to upload the dependency package to ${redactUrl(url.href)}: ${reason}`);
    request.on("error", (e) => reject(failure(e.message)));
    request.on("response", (reply) => {
      reply.resume();
      if (reply.statusCode >= 200 && reply.statusCode < 300) {
        reply.on("end", resolve);
        reply.on("error", reject);
      } else {
        reject(failure(`${reply.statusCode} ${reply.statusMessage ?? ""}`.trimEnd()));
      }
    });
    const body = createReadStream(file);
    body.on("error", (e) => request.destroy(e));
    body.pipe(request);
  });
}
