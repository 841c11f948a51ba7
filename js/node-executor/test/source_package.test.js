import assert from "node:assert/strict";
import fs from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { maybeDownloadAndLinkPackages, PackageRefcounts } from "../src/source_package.js";
import { makeZip, packageDescriptor as sourcePackage, sha256, sourceZip } from "./helpers/zip.js";

// The program finds its directories through os.tmpdir(), which local.js points at --tempdir.
const T = await fs.mkdtemp(path.join(os.tmpdir(), "qnx-pkg-test-"));
os.tmpdir = () => T;

// A loopback server for archives, counting the requests per path.
const served = new Map();
const hits = new Map();
const server = http.createServer((req, res) => {
  const { pathname } = new URL(req.url, "http://x");
  hits.set(pathname, (hits.get(pathname) ?? 0) + 1);
  const body = served.get(pathname);
  if (body === undefined) {
    res.writeHead(404).end();
    return;
  }
  // Late enough that concurrent requests all wait on the same download.
  setTimeout(() => res.end(body), 50);
});
let base;
before(async () => {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  server.close();
  await fs.rm(T, { recursive: true, force: true });
});

function serve(name, zip) {
  served.set(`/${name}`, zip);
  return { uri: `${base}/${name}`, key: name, sha256: sha256(zip) };
}

let fileCount = 0;
async function fileUri(zip) {
  const file = path.join(T, `archive-${fileCount++}.zip`);
  await fs.writeFile(file, zip);
  return { uri: pathToFileURL(file).href, sha256: sha256(zip) };
}

async function exists(p) {
  return fs.lstat(p).then(
    () => true,
    () => false,
  );
}

async function take(pkg) {
  const refs = new PackageRefcounts();
  return { refs, result: await maybeDownloadAndLinkPackages(refs, pkg) };
}

describe("downloads", () => {
  test("concurrent requests share one download of each package", async () => {
    const source = serve(
      "src-shared",
      sourceZip({
        "actions/send.js": "export const send = 1;",
        "actions/send.js.map": "{}",
        "lib.js": "export const x = 1;",
        "_deps/chunk.js": "",
      }),
    );
    const external = serve(
      "ext-shared",
      makeZip([{ name: "node_modules/dep/index.js", data: "module.exports = 42;" }]),
    );
    const pkg = sourcePackage(source, external);
    const [a, b] = await Promise.all([take(pkg), take(pkg)]);
    assert.equal(hits.get("/src-shared"), 1);
    assert.equal(hits.get("/ext-shared"), 1);
    const dir = path.join(T, "source", "src-shared");
    assert.deepEqual(a.result, { dir, modules: ["actions/send.js"] });
    assert.deepEqual(b.result, a.result);

    assert.equal((await fs.stat(path.join(dir, "metadata.json"))).mode & 0o777, 0o444);
    assert.equal(await fs.readFile(path.join(dir, "package.json"), "utf8"), '{ "type": "module" }');
    const read = (p) => fs.readFile(path.join(dir, p), "utf8");
    assert.equal(await read("modules/actions/send.js"), "export const send = 1;");
    // The dependencies resolve through the link.
    assert.equal(await read("node_modules/dep/index.js"), "module.exports = 42;");

    a.refs.release();
    b.refs.release();
    const again = await take(pkg);
    again.refs.release();
    assert.equal(hits.get("/src-shared"), 1, "a cached package is not downloaded again");
  });

  test("a checksum mismatch fails every waiting request, leaves nothing, and is not cached", async () => {
    const zip = sourceZip({ "actions/a.js": "" });
    const good = serve("src-checksum", zip);
    const bad = { ...good, sha256: sha256(Buffer.from("something else")) };
    const expected = `Invalid checksum, got ${good.sha256}, expected ${bad.sha256}`;
    const refs = [new PackageRefcounts(), new PackageRefcounts()];
    const results = await Promise.allSettled(
      refs.map((r) => maybeDownloadAndLinkPackages(r, sourcePackage(bad))),
    );
    refs.forEach((r) => r.release());
    assert.deepEqual(
      results.map((r) => r.reason?.message),
      [expected, expected],
    );
    assert.equal(hits.get("/src-checksum"), 1);
    assert.equal(await exists(path.join(T, "source", "src-checksum")), false);

    const { refs: r, result } = await take(sourcePackage(good));
    r.release();
    assert.deepEqual(result.modules, ["actions/a.js"]);
    assert.equal(hits.get("/src-checksum"), 2);
  });

  test("failed fetches and unreadable archives fail with the URL shown without its query", async () => {
    const notZip = serve("not-a-zip", Buffer.from("hello"));
    const closed = http.createServer();
    await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const closedPort = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    const cases = [
      [
        { uri: `${base}/missing.zip?X-Amz-Signature=secret`, sha256: "x" },
        `Failed to fetch ${base}/missing.zip: Not Found`,
      ],
      [
        { uri: `http://127.0.0.1:${closedPort}/refused.zip?sig=secret`, sha256: "x" },
        `Failed to fetch http://127.0.0.1:${closedPort}/refused.zip: connect ECONNREFUSED 127.0.0.1:${closedPort}`,
      ],
      [notZip, /^Invalid package archive: End of central directory record signature not found/],
    ];
    for (const [i, [pkg, message]] of cases.entries()) {
      const key = `src-unreadable-${i}`;
      await assert.rejects(take(sourcePackage({ ...pkg, key })), { message });
      assert.equal(await exists(path.join(T, "source", key)), false);
    }
  });

  test("idle packages are deleted by the next download of their kind, packages in use never", async () => {
    const make = async (key) => ({ key, ...(await fileUri(sourceZip({ [`actions/${key}.js`]: "" }))) });
    const inUse = await take(sourcePackage(await make("src-in-use")));
    const idle = await take(sourcePackage(await make("src-idle")));
    idle.refs.release();
    assert.equal(await exists(idle.result.dir), true, "idle packages stay until a later download");
    const next = await take(sourcePackage(await make("src-next")));
    assert.equal(await exists(idle.result.dir), false);
    assert.equal(await exists(inUse.result.dir), true);
    assert.equal(await exists(next.result.dir), true);
    inUse.refs.release();
    next.refs.release();
  });
});

describe("archive checks", () => {
  // Each archive is refused before anything is written: neither the package directory nor the
  // place an entry aimed at exists afterwards.
  const outside = path.join(T, "outside");
  const refused = [
    {
      name: "dependency entry with ..",
      external: [{ name: "node_modules/ok.js", data: "" }, { name: "../escape.js", data: "x" }],
      message: /invalid relative path: \.\.\/escape\.js/,
      aimed: path.join(T, "external_deps", "escape.js"),
    },
    {
      name: "absolute dependency entry",
      external: [{ name: `${outside}/abs.js`, data: "x" }],
      message: /absolute path: /,
      aimed: path.join(outside, "abs.js"),
    },
    {
      name: "dependency link followed by a file through it",
      external: [
        { name: "node_modules/evil", link: "../../../outside" },
        { name: "node_modules/evil/planted.js", data: "x" },
      ],
      message: "found incorrect package entry node_modules/evil/planted.js: it lies beneath the link node_modules/evil",
      aimed: path.join(outside, "planted.js"),
    },
    ...[
      ["absolute", outside],
      ["climbing out", "../../../outside"],
      // Inside by its text, but b points higher up than it sits: through it this lands in T.
      ["climbing after passing a link", "p/q/b/../../../z"],
    ].map(([kind, target]) => ({
      name: `dependency link ${kind}`,
      external: [
        { name: "node_modules/x/", data: "" },
        { name: "node_modules/p/q/b", link: "../../x" },
        { name: "node_modules/evil", link: target },
      ],
      message: `found incorrect package entry node_modules/evil: its link to ${target} leaves node_modules`,
    })),
    {
      name: "dependency entry outside node_modules/",
      external: [{ name: "node_modules/ok.js", data: "" }, { name: "other/x.js", data: "x" }],
      message: "found incorrect package entry other/x.js",
      aimed: path.join(T, "external_deps", "ext-refused-3", "other"),
    },
    {
      name: "source entry with ..",
      source: [{ name: "metadata.json", data: '{"modulePaths":[]}' }, { name: "modules/../../x.js", data: "x" }],
      message: /invalid relative path: modules\/\.\.\/\.\.\/x\.js/,
      aimed: path.join(T, "source", "x.js"),
    },
    {
      name: "source link",
      source: [
        { name: "metadata.json", data: '{"modulePaths":["actions/a.js"]}' },
        { name: "modules/actions", link: outside },
        { name: "modules/actions/a.js", data: "x" },
      ],
      message: "found incorrect package entry modules/actions: links are not allowed",
      aimed: path.join(outside, "a.js"),
    },
    {
      name: "source file outside modules/",
      source: [{ name: "metadata.json", data: '{"modulePaths":["e.json"]}' }, { name: "package.json", data: "{}" }],
      message: "Invalid path in archive: package.json",
    },
  ];
  refused.forEach((c, i) => {
    test(c.name, async () => {
      await fs.mkdir(outside, { recursive: true });
      const sourceEntries = c.source ?? [{ name: "metadata.json", data: '{"modulePaths":[]}' }];
      const source = { key: `src-refused-${i}`, ...(await fileUri(makeZip(sourceEntries))) };
      const external = c.external ? { key: `ext-refused-${i}`, ...(await fileUri(makeZip(c.external))) } : null;
      await assert.rejects(take(sourcePackage(source, external)), { message: c.message });
      // A good source package beside a refused dependency package stays: only the refused one goes.
      if (c.source) assert.equal(await exists(path.join(T, "source", source.key)), false);
      if (external) assert.equal(await exists(path.join(T, "external_deps", external.key)), false);
      if (c.aimed) assert.equal(await exists(c.aimed), false, `${c.aimed} was written`);
    });
  });

  test("a package that fails while it is written leaves nothing", async () => {
    // Many entries, so that several are being written when the conflicting one fails.
    const entries = Array.from({ length: 40 }, (_, i) => ({ name: `node_modules/p${i}/index.js`, data: "x" }));
    entries.splice(20, 0, { name: "node_modules/p1/index.js/inner.js", data: "x" });
    const external = { key: "ext-write-fails", ...(await fileUri(makeZip(entries))) };
    const source = { key: "src-write-fails", ...(await fileUri(sourceZip({}))) };
    await assert.rejects(take(sourcePackage(source, external)), { code: /^(ENOTDIR|EEXIST)$/ });
    assert.equal(await exists(path.join(T, "external_deps", external.key)), false);
  });

  test("a dependency link that stays inside node_modules is kept", async () => {
    const external = {
      key: "ext-bin-link",
      ...(await fileUri(
        makeZip([
          { name: "node_modules/.bin/tool", link: "../pkg/tool.js" },
          { name: "node_modules/pkg/tool.js", data: "tool", mode: 0o755 },
        ]),
      )),
    };
    const source = { key: "src-bin-link", ...(await fileUri(sourceZip({}))) };
    const { refs } = await take(sourcePackage(source, external));
    refs.release();
    const bin = path.join(T, "external_deps", "ext-bin-link", "node_modules", ".bin", "tool");
    assert.equal(await fs.readlink(bin), "../pkg/tool.js");
    assert.equal(await fs.readFile(bin, "utf8"), "tool");
    assert.equal((await fs.stat(bin)).mode & 0o777, 0o755);
  });

  test("a key that is not one path component is refused", async () => {
    const source = { key: "../elsewhere", ...(await fileUri(sourceZip({}))) };
    await assert.rejects(take(sourcePackage(source)), { message: 'Invalid package key "../elsewhere"' });
  });
});

describe("metadata.json", () => {
  const cases = [
    {
      name: "without moduleEnvironments only actions/ run in Node",
      entries: { "actions/a.js": "", "lib.js": "" },
      metadata: { modulePaths: ["lib.js", "actions/a.js"] },
      modules: ["actions/a.js"],
    },
    {
      name: "a directory entry is allowed",
      extra: [{ name: "modules/actions/", data: "" }],
      entries: { "actions/a.js": "" },
      modules: ["actions/a.js"],
    },
    {
      name: "a file that modulePaths does not list",
      extra: [{ name: "modules/extra.js", data: "" }],
      entries: { "actions/a.js": "" },
      message: 'metadata.json incorrect. ["actions/a.js"]\n !=\n ["actions/a.js","extra.js"]',
    },
    {
      name: "a module path of another kind",
      entries: { "actions/a.js": "", "notes.txt": "" },
      message: "Invalid path in archive: notes.txt",
    },
    {
      name: "anything under _deps/ is skipped",
      entries: { "actions/a.js": "", "_deps/chunk.txt": "" },
      modules: ["actions/a.js"],
    },
    {
      name: "a module without an environment",
      entries: { "actions/a.js": "", "actions/b.js": "" },
      metadata: { modulePaths: ["actions/a.js", "actions/b.js"], moduleEnvironments: [["actions/a.js", "node"]] },
      message: "Missing environment for actions/b.js",
    },
  ];
  cases.forEach((c, i) => {
    test(c.name, async () => {
      const paths = Object.keys(c.entries);
      const metadata = c.metadata ?? {
        modulePaths: paths,
        moduleEnvironments: paths.map((p) => [p, p.startsWith("actions/") ? "node" : "isolate"]),
      };
      const zip = makeZip([
        { name: "metadata.json", data: JSON.stringify(metadata) },
        ...(c.extra ?? []),
        ...paths.map((p) => ({ name: `modules/${p}`, data: c.entries[p] })),
      ]);
      const source = { key: `src-meta-${i}`, ...(await fileUri(zip)) };
      const run = take(sourcePackage(source));
      if (c.message) {
        await assert.rejects(run, { message: c.message });
        assert.equal(await exists(path.join(T, "source", source.key)), false);
      } else {
        const { refs, result } = await run;
        refs.release();
        assert.deepEqual(result.modules, c.modules);
      }
    });
  });
});
