// Text and vector search through the server as `make run` starts it: a table that already holds
// 1,000 documents gets a search index and a vector index by a push, which waits until both are
// built (backfilled by the search index workers) and completes; a query `withSearchIndex` and an
// action's `vectorSearch` then answer with the expected documents over HTTP, and a document
// inserted afterwards is found by both. QUORVA_E2E_DB picks SQLite (default) or Postgres.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { REPO_ROOT, freshServerData, postJson, push } from "./harness.mjs";

const db = process.env.QUORVA_E2E_DB ?? "sqlite";
const COUNT = 1000;

const TABLE = `docs: defineTable({ n: v.float64(), body: v.string(), embedding: v.array(v.float64()) })`;
const INDEXES = `
    .searchIndex("search_body", { searchField: "body" })
    .vectorIndex("by_embedding", { vectorField: "embedding", dimensions: 4 })`;

function schema(withIndexes) {
  return `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";

export default defineSchema({
  messages: defineTable({ author: v.string(), body: v.string() }).index("by_author", ["author"]),
  ${TABLE}${withIndexes ? INDEXES : ""},
});
`;
}

const FUNCTIONS = `import { action, mutation, query } from "quorva/server";
import { v } from "quorva/values";

const doc = v.object({ n: v.float64(), body: v.string(), embedding: v.array(v.float64()) });

export const insertMany = mutation({
  args: { docs: v.array(doc) },
  handler: async (ctx, { docs }) => {
    const ids = [];
    for (const d of docs) ids.push(await ctx.db.insert("docs", d));
    return ids;
  },
});

export const find = query({
  args: { text: v.string() },
  handler: async (ctx, { text }) =>
    ctx.db.query("docs").withSearchIndex("search_body", (q) => q.search("body", text)).take(10),
});

export const nearest = action({
  args: { vector: v.array(v.float64()), limit: v.float64() },
  handler: async (ctx, { vector, limit }) =>
    ctx.vectorSearch("docs", "by_embedding", { vector, limit }),
});
`;

// A direction of its own for every n (the index compares by cosine).
const embedding = (n) => [Math.cos(n * 0.01), Math.sin(n * 0.01), Math.cos(n * 0.37), Math.sin(n * 0.37)];
const document = (n) => ({ n, body: `common words and token${n} here`, embedding: embedding(n) });

function project(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-search-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  cpSync(path.join(REPO_ROOT, "examples/quickstart"), dir, { recursive: true });
  writeFileSync(path.join(dir, "quorva/search.ts"), FUNCTIONS);
  return dir;
}

async function call(server, kind, fnPath, args) {
  const answer = await postJson(`${server.url}/api/${kind}`, { path: fnPath, args, format: "json" });
  assert.equal(answer.status, "success", `${kind} ${fnPath}: ${JSON.stringify(answer)}\n${server.log().slice(-6000)}`);
  return answer.value;
}

test(`search and vector indexes over a filled table (${db})`, { timeout: 600_000 }, async (t) => {
  const instanceName = db === "postgres" ? `search-${process.pid}` : "quorva";
  const start = await freshServerData(t, { db, prefix: "quorva-search-", instanceName });
  const server = await start();
  t.after(() => server.stop());
  const dir = project(t);

  writeFileSync(path.join(dir, "quorva/schema.ts"), schema(false));
  await push(server, dir);
  const ids = new Map();
  for (let from = 0; from < COUNT; from += 250) {
    const docs = Array.from({ length: 250 }, (_, i) => document(from + i));
    const got = await call(server, "mutation", "search:insertMany", { docs });
    got.forEach((id, i) => ids.set(from + i, id));
  }

  writeFileSync(path.join(dir, "quorva/schema.ts"), schema(true));
  const began = Date.now();
  await push(server, dir);
  t.diagnostic(`the push with both indexes took ${Date.now() - began} ms`);

  for (const n of [0, 417, 999]) {
    const hits = await call(server, "query", "search:find", { text: `token${n}` });
    assert.deepEqual(hits.map((h) => h._id), [ids.get(n)], `text search for token${n}`);
    const near = await call(server, "action", "search:nearest", { vector: embedding(n), limit: 3 });
    assert.equal(near.length, 3, `vector search near ${n}: ${JSON.stringify(near)}`);
    assert.equal(near[0]._id, ids.get(n), `vector search near ${n}: ${JSON.stringify(near)}`);
    assert.ok(Math.abs(near[0]._score - 1) < 1e-5, `the score of the document itself: ${near[0]._score}`);
  }
  const common = await call(server, "query", "search:find", { text: "common" });
  assert.equal(common.length, 10, "a word every document holds");

  // A document inserted after the indexes were built is found by both.
  const [late] = await call(server, "mutation", "search:insertMany", { docs: [document(5000)] });
  const hits = await call(server, "query", "search:find", { text: "token5000" });
  assert.deepEqual(hits.map((h) => h._id), [late]);
  const near = await call(server, "action", "search:nearest", { vector: embedding(5000), limit: 1 });
  assert.equal(near[0]?._id, late, JSON.stringify(near));
});
