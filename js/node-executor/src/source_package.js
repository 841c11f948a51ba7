// Source packages and external dependency packages on this process's disk: download, check,
// unpack, link and cache, shared by every request that names the same package.
//
// Layout under the temporary directory T (os.tmpdir(), which local.js points at --tempdir):
//   T/source/<key>         metadata.json (0444), package.json, modules/..., node_modules -> link
//   T/external_deps/<key>  node_modules/...
//
// Everything runs on the one event loop. A request registers its interest in a package (refcount)
// before it first waits, so a clean-up started by another request never deletes a package in use.
import { createHash } from "node:crypto";
import { createReadStream } from "node:fs";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import yauzl from "yauzl";
import { logDebug, logDurationMs } from "./log.js";

// Every directory this program creates has this mode, parents included.
export const DIR_MODE = 0o744;

const sourcePackages = new Map();
const externalPackages = new Map();
// Directory -> the removal in progress; removals of one directory run one after another and a new
// download into it waits for them.
const pendingRemovals = new Map();

class PackageCacheEntry {
  constructor(dir) {
    this.dir = dir;
    this.refcount = 0;
    this.settled = false;
    this.ready = null;
  }
}

// The package entries one request holds; release() gives them all back when the request ends.
export class PackageRefcounts {
  #entries = [];

  take(entry) {
    entry.refcount += 1;
    this.#entries.push(entry);
  }

  release() {
    for (const entry of this.#entries) entry.refcount -= 1;
    this.#entries = [];
  }
}

export function removeDir(dir) {
  const previous = pendingRemovals.get(dir) ?? Promise.resolve();
  const removal = previous
    .then(() => fs.rm(dir, { recursive: true, force: true }))
    .catch((e) => logDebug(`Failed to remove ${dir}: ${e?.message ?? e}`))
    .finally(() => {
      if (pendingRemovals.get(dir) === removal) pendingRemovals.delete(dir);
    });
  pendingRemovals.set(dir, removal);
  return removal;
}

// Runs to its end without waiting, so the caller's interest is registered before anyone else runs.
function getOrStartDownload(refcounts, cache, key, dir, download) {
  let entry = cache.get(key);
  if (entry === undefined) {
    const fresh = new PackageCacheEntry(dir);
    fresh.ready = (async () => {
      await pendingRemovals.get(dir);
      return download();
    })().then(
      (result) => {
        fresh.settled = true;
        return result;
      },
      (error) => {
        // Failures are not cached: the next request for the key downloads afresh. Dropping the
        // entry and starting the removal happen in one step, so a new download of the same key
        // waits for the removal.
        fresh.settled = true;
        if (cache.get(key) === fresh) cache.delete(key);
        return removeDir(dir).then(() => {
          throw error;
        });
      },
    );
    cache.set(key, fresh);
    entry = fresh;
  }
  refcounts.take(entry);
  return entry;
}

async function cleanupIdle(cache) {
  for (const [key, entry] of [...cache]) {
    if (!entry.settled || entry.refcount > 0 || cache.get(key) !== entry) continue;
    cache.delete(key);
    await removeDir(entry.dir);
  }
}

export function cleanupSourcePackages() {
  return cleanupIdle(sourcePackages);
}

export function cleanupExternalPackages() {
  return cleanupIdle(externalPackages);
}

// The cache keys name directories: one plain path component each.
function packageDir(kind, key) {
  if (typeof key !== "string" || key === "" || key === "." || key === ".." || /[/\\\0]/.test(key)) {
    throw new Error(`Invalid package key ${JSON.stringify(key)}`);
  }
  return path.join(os.tmpdir(), kind, key);
}

export async function maybeDownloadAndLinkPackages(refcounts, sourcePackage) {
  const externalDeps = sourcePackage.external_deps ?? null;
  // Both names are checked before either package is taken.
  const sourceDir = packageDir("source", sourcePackage.key);
  const externalDir = externalDeps === null ? null : packageDir("external_deps", externalDeps.key);
  let external = null;
  if (externalDeps !== null) {
    external = getOrStartDownload(refcounts, externalPackages, externalDeps.key, externalDir, () =>
      downloadExternal(externalDir, externalDeps),
    );
  }
  const source = getOrStartDownload(refcounts, sourcePackages, sourcePackage.key, sourceDir, () =>
    downloadSource(sourceDir, sourcePackage.bundled_source, external),
  );
  const [modules] = await Promise.all([source.ready, external?.ready]);
  return { dir: sourceDir, modules };
}

// A URL safe to put in a message: presigned URLs carry their credentials in the query.
export function redactUrl(url) {
  try {
    const parsed = new URL(url);
    if (parsed.protocol === "file:") return parsed.href;
    return `${parsed.origin}${parsed.pathname}`;
  } catch {
    return "<invalid URL>";
  }
}

async function openDownload(uri) {
  const url = new URL(uri);
  if (url.protocol === "file:") {
    const stream = createReadStream(fileURLToPath(url));
    // Surface a missing file here rather than on the first read.
    await new Promise((resolve, reject) => {
      stream.once("open", resolve);
      stream.once("error", reject);
    });
    return stream;
  }
  let reply;
  try {
    reply = await fetch(url);
  } catch (e) {
    throw new Error(`Failed to fetch ${redactUrl(uri)}: ${e.cause?.message ?? e.message}`);
  }
  if (!reply.ok) {
    await reply.body?.cancel();
    throw new Error(`Failed to fetch ${redactUrl(uri)}: ${reply.statusText || reply.status}`);
  }
  return reply.body;
}

function discard(body) {
  if (typeof body.destroy === "function") body.destroy();
  else body.cancel().catch(() => {});
}

async function freshDir(dir) {
  await fs.rm(dir, { recursive: true, force: true });
  await fs.mkdir(dir, { recursive: true, mode: DIR_MODE });
}

// Makes the directory fresh while the download opens, then reads the whole download, checking its
// digest (SHA-256, URL-safe Base64 without padding) as it arrives.
async function fetchChecked(dir, pkg, timingLabel) {
  const [prepared, opened] = await Promise.allSettled([freshDir(dir), openDownload(pkg.uri)]);
  if (prepared.status === "rejected" || opened.status === "rejected") {
    if (opened.status === "fulfilled") discard(opened.value);
    throw prepared.status === "rejected" ? prepared.reason : opened.reason;
  }
  const start = performance.now();
  const hash = createHash("sha256");
  const chunks = [];
  for await (const chunk of opened.value) {
    hash.update(chunk);
    chunks.push(chunk);
  }
  const digest = hash.digest("base64url");
  if (digest !== pkg.sha256) {
    throw new Error(`Invalid checksum, got ${digest}, expected ${pkg.sha256}`);
  }
  logDurationMs(timingLabel, start);
  return Buffer.concat(chunks);
}

const S_IFMT = 0o170000;
const S_IFLNK = 0o120000;

// Lists every entry of a ZIP held in memory without unpacking anything. yauzl refuses absolute
// names, names with ".." components and backslashes.
async function listZipEntries(buffer) {
  let zip;
  const entries = [];
  try {
    zip = await yauzl.fromBufferPromise(buffer, { lazyEntries: true, strictFileNames: false });
    for await (const entry of zip.eachEntry()) entries.push(entry);
  } catch (e) {
    zip?.close();
    throw new Error(`Invalid package archive: ${e.message}`);
  }
  return { zip, entries };
}

function isLinkEntry(entry) {
  return ((entry.externalFileAttributes >>> 16) & S_IFMT) === S_IFLNK;
}

// A relative link target that climbs only at its start and then names at least one entry:
// "../pkg/bin/x", "dist/index.js". Resolving it never depends on where other links point.
export function isPlainLinkTarget(target) {
  const parts = target.split("/");
  const first = parts.findIndex((p) => p !== "..");
  return (
    first !== -1 &&
    parts.slice(first).every((p) => p !== "" && p !== "." && p !== ".." && !p.includes("\0"))
  );
}

// Links in a dependency package (npm's node_modules/.bin entries) are kept when they cannot lead
// a write or a read out of node_modules: the target is relative, climbs only at its start
// ("../pkg/bin/x"), ends inside node_modules, and no entry lies beneath a link. Links are made
// after every file, so no file is ever written through one. Returns [{ name, target }].
async function checkDependencyLinks(zip, entries, dir) {
  const links = entries.filter(isLinkEntry);
  const linkNames = new Set(links.map((e) => e.fileName));
  for (const entry of entries) {
    const parts = entry.fileName.replace(/\/$/, "").split("/");
    for (let i = 1; i < parts.length; i++) {
      const ancestor = parts.slice(0, i).join("/");
      if (linkNames.has(ancestor)) {
        throw new Error(
          `found incorrect package entry ${entry.fileName}: it lies beneath the link ${ancestor}`,
        );
      }
    }
  }
  const root = path.join(dir, "node_modules");
  const checked = [];
  for (const entry of links) {
    const target = (await readEntry(zip, entry)).toString("utf8");
    const resolved = path.resolve(path.dirname(path.join(dir, entry.fileName)), target);
    if (!isPlainLinkTarget(target) || !resolved.startsWith(root + path.sep)) {
      throw new Error(
        `found incorrect package entry ${entry.fileName}: its link to ${target} leaves node_modules`,
      );
    }
    checked.push({ name: entry.fileName, target });
  }
  return checked;
}

function isDirectoryEntry(entry) {
  return entry.fileName.endsWith("/");
}

async function readEntry(zip, entry) {
  const stream = await zip.openReadStreamPromise(entry);
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// Writes the given entries (already checked) under dir, a few at a time. Of entries with the same
// name the last one wins, as if they were written in order. The executable bits of a stored Unix
// mode are kept (native tools in node_modules need them).
const WRITES_IN_FLIGHT = 16;

async function writeEntries(zip, entries, dir, modeOf = () => undefined) {
  const last = new Map(entries.map((e) => [e.fileName, e]));
  const queue = [...last.values()];
  const dirs = new Map();
  const mkdirOnce = (d) => {
    if (!dirs.has(d)) dirs.set(d, fs.mkdir(d, { recursive: true, mode: DIR_MODE }));
    return dirs.get(d);
  };
  const writeOne = async (entry) => {
    const target = path.join(dir, entry.fileName);
    if (isDirectoryEntry(entry)) return mkdirOnce(target);
    await mkdirOnce(path.dirname(target));
    const stored = (entry.externalFileAttributes >>> 16) & 0o777;
    const mode = modeOf(entry.fileName) ?? (stored & 0o111 ? 0o755 : 0o644);
    await fs.writeFile(target, await readEntry(zip, entry), { mode });
  };
  // On a failure the other writers stop taking entries and finish the one in hand, so nothing is
  // written after this returns (the caller then removes the directory).
  let failure = null;
  const worker = async () => {
    while (queue.length > 0 && failure === null) {
      try {
        await writeOne(queue.shift());
      } catch (e) {
        failure ??= e;
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: WRITES_IN_FLIGHT }, worker));
  } finally {
    zip.close();
  }
  if (failure !== null) throw failure;
}

const MODULES_PREFIX = "modules/";

// metadata.json: modulePaths sorted; moduleEnvironments as a map (old packages have none: then
// paths under actions/ run in Node and the rest in the isolate).
function parseMetadata(text) {
  const metadata = JSON.parse(text);
  if (!Array.isArray(metadata?.modulePaths)) {
    throw new Error("metadata.json has no modulePaths list");
  }
  const modulePaths = [...metadata.modulePaths].sort(compareStrings);
  let environments = metadata.moduleEnvironments;
  if (environments === undefined) {
    environments = modulePaths.map((p) => [p, p.startsWith("actions/") ? "node" : "isolate"]);
  }
  return { modulePaths, environments: new Map(environments) };
}

function compareStrings(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The Node modules of a package: .js files outside _deps/ whose environment is "node".
export function nodeModuleSet(modulePaths, environments) {
  const modules = [];
  for (const modulePath of modulePaths) {
    if (modulePath.startsWith("_deps/")) continue;
    if (modulePath.endsWith(".js")) {
      const environment = environments.get(modulePath);
      if (environment === undefined) throw new Error(`Missing environment for ${modulePath}`);
      if (environment === "node") modules.push(modulePath);
    } else if (!modulePath.endsWith(".js.map")) {
      throw new Error(`Invalid path in archive: ${modulePath}`);
    }
  }
  return modules;
}

// Every check runs before the first write: a refused package leaves nothing behind.
async function downloadSource(dir, pkg, external) {
  logDebug("Downloading source package...");
  let start = performance.now();
  await cleanupSourcePackages();
  logDurationMs("cleanupTime", start);
  start = performance.now();
  const buffer = await fetchChecked(dir, pkg, "unzipSourceTime");

  const { zip, entries } = await listZipEntries(buffer);
  let files;
  let metadata;
  let modules;
  try {
    const link = entries.find(isLinkEntry);
    if (link !== undefined) {
      throw new Error(`found incorrect package entry ${link.fileName}: links are not allowed`);
    }
    files = entries.filter((e) => !isDirectoryEntry(e));
    for (const entry of files) {
      if (entry.fileName !== "metadata.json" && !entry.fileName.startsWith(MODULES_PREFIX)) {
        throw new Error(`Invalid path in archive: ${entry.fileName}`);
      }
    }
    const metadataEntry = files.find((e) => e.fileName === "metadata.json");
    if (metadataEntry === undefined) throw new Error("metadata.json not found in source package");
    metadata = parseMetadata((await readEntry(zip, metadataEntry)).toString("utf8"));
    const found = files
      .filter((e) => e !== metadataEntry)
      .map((e) => e.fileName.slice(MODULES_PREFIX.length))
      .sort(compareStrings);
    const expected = JSON.stringify(metadata.modulePaths);
    if (expected !== JSON.stringify(found)) {
      throw new Error(`metadata.json incorrect. ${expected}\n !=\n ${JSON.stringify(found)}`);
    }
    modules = nodeModuleSet(metadata.modulePaths, metadata.environments);
  } catch (e) {
    zip.close();
    throw e;
  }

  const writesStart = performance.now();
  await writeEntries(zip, files, dir, (name) => (name === "metadata.json" ? 0o444 : undefined));
  // Without it the runtime would load the .js modules as CommonJS.
  await fs.writeFile(path.join(dir, "package.json"), '{ "type": "module" }', { flag: "wx" }).catch(
    (e) => {
      if (e.code !== "EEXIST") throw e;
    },
  );
  logDurationMs("sourceWritesTime", writesStart);
  logDurationMs("sourceDownloadTime", start);

  // A source package always goes with the same dependency package (new dependencies make a new
  // source package), so the link is made once, here.
  if (external !== null) {
    const from = path.join(dir, "node_modules");
    const to = path.join(external.dir, "node_modules");
    logDebug(`Attempting symlink from ${dir}/node_modules to ${external.dir}/node_modules`);
    await fs.symlink(to, from, "dir");
  }
  return modules;
}

async function downloadExternal(dir, pkg) {
  logDebug("External Package not available locally");
  let start = performance.now();
  await cleanupExternalPackages();
  logDurationMs("cleanupExternalPackages", start);
  start = performance.now();
  const buffer = await fetchChecked(dir, pkg, "unzipExternalsTime");
  logDurationMs("downloadExternalsTime", start);

  const processingStart = performance.now();
  const listed = await listZipEntries(buffer);
  const { zip } = listed;
  // Of entries with the same name the last one wins, as if they were written in order.
  const entries = [...new Map(listed.entries.map((e) => [e.fileName, e])).values()];
  let links;
  try {
    const outside = entries.find((e) => !e.fileName.startsWith("node_modules/"));
    if (outside !== undefined) throw new Error(`found incorrect package entry ${outside.fileName}`);
    links = await checkDependencyLinks(zip, entries, dir);
  } catch (e) {
    zip.close();
    throw e;
  }
  const writesStart = performance.now();
  await writeEntries(
    zip,
    entries.filter((e) => !isLinkEntry(e)),
    dir,
  );
  for (const { name, target } of links) {
    const at = path.join(dir, name);
    await fs.mkdir(path.dirname(at), { recursive: true, mode: DIR_MODE });
    await fs.symlink(target, at);
  }
  logDurationMs("externalsWritesTime", writesStart);
  logDurationMs("externalDepsProcessingTime", processingStart);
}
