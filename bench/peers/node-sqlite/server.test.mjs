// The benchmark peer over real HTTP on loopback: a mutation answers an id that the query then
// reads, also after a restart on the same file; bad input is a 400 with a reason, and the server
// goes on. Needs the peer's better-sqlite3 (./install builds it once, a few minutes), so it is not
// part of `make test`:
//   node --test bench/peers/node-sqlite/
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { once } from "node:events";
import test from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = execFileSync(path.join(here, "install"), { encoding: "utf8" }).trim();

async function startPeer(dbFile, flags = []) {
  const child = spawn(
    process.execPath,
    [path.join(here, "server.mjs"), "--port", "0", "--db", dbFile, "--modules", modules, ...flags],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  let out = "";
  child.stdout.setEncoding("utf8");
  for await (const chunk of child.stdout) {
    out += chunk;
    const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
    if (m) return { child, url: `http://127.0.0.1:${m[1]}` };
  }
  throw new Error(`the peer ended before listening: ${out}`);
}

async function stopPeer({ child }) {
  child.kill("SIGTERM");
  if (child.exitCode === null) await once(child, "exit");
}

async function call(url, route, body) {
  const res = await fetch(url + route, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

test("the peer stores and reads messages and refuses bad input", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "quorva-peer-"));
  const dbFile = path.join(dir, "peer.sqlite3");
  try {
    let peer = await startPeer(dbFile);
    const sent = await call(peer.url, "/api/mutation", {
      path: "messages:send",
      args: { author: "quorva", body: "hello" },
    });
    assert.equal(sent.status, 200);
    assert.equal(sent.json.status, "success");
    const id = sent.json.value;
    assert.match(id, /^[0-9a-f]{32}$/);

    const bad = [
      ["/api/mutation", "{not json", /not JSON/],
      ["/api/mutation", "[1]", /JSON object/],
      ["/api/mutation", { path: "messages:get", args: { id } }, /unknown function/],
      ["/api/mutation", { path: "messages:send", args: { author: 1, body: "x" } }, /author/],
      ["/api/mutation", { path: "messages:send", args: "x" }, /args must be/],
      ["/api/query", { path: "messages:get", args: {} }, /args\.id/],
      ["/api/query", { path: "messages:byAuthor", args: { author: 7 } }, /args\.author/],
    ];
    for (const [route, body, reason] of bad) {
      const answer = await call(peer.url, route, body);
      assert.equal(answer.status, 400, JSON.stringify(body));
      assert.match(answer.json.message, reason);
    }
    const missing = await call(peer.url, "/api/query", { path: "messages:get", args: { id: "x" } });
    assert.deepEqual(missing.json, { status: "success", value: null });

    const later = await call(peer.url, "/api/mutation", {
      path: "messages:send",
      args: { author: "quorva", body: "later" },
    });
    const byAuthor = async (author) =>
      (await call(peer.url, "/api/query", { path: "messages:byAuthor", args: { author } })).json;
    const mine = await byAuthor("quorva");
    assert.equal(mine.status, "success");
    assert.deepEqual(mine.value.map((m) => m._id), [later.json.value, id]);
    assert.deepEqual((await byAuthor("app")).value, []);

    // Still serving after the bad requests, and the row is on disk across a restart, also with
    // the write-ahead log.
    await stopPeer(peer);
    peer = await startPeer(dbFile, ["--wal"]);
    const read = await call(peer.url, "/api/query", { path: "messages:get", args: { id } });
    assert.equal(read.status, 200);
    assert.equal(read.json.status, "success");
    assert.equal(read.json.value._id, id);
    assert.equal(read.json.value.author, "quorva");
    assert.equal(read.json.value.body, "hello");
    assert.equal(typeof read.json.value._creationTime, "number");
    await call(peer.url, "/api/mutation", { path: "messages:send", args: { author: "app", body: "x" } });
    assert.ok(existsSync(`${dbFile}-wal`));
    assert.equal((await byAuthor("app")).value.length, 1);
    await stopPeer(peer);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
