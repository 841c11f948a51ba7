// Reads through a database index come in creation order among equal keys: the quickstart app's
// `messages:byAuthor` (newest first for one author, through `by_author`) against messages sent one
// by one and several in one mutation, with another author's messages between them; the same index
// read oldest first, and bounded on `_creationTime`, which every index holds as its last field.
// QUORVA_E2E_DB picks SQLite (default) or the Postgres cluster of the ctest fixture.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { REPO_ROOT, freshServerData, postJson, push } from "./harness.mjs";

const db = process.env.QUORVA_E2E_DB ?? "sqlite";

const FUNCTIONS = `import { mutation, query } from "quorva/server";
import { v } from "quorva/values";

export const sendMany = mutation({
  args: { author: v.string(), bodies: v.array(v.string()) },
  handler: async (ctx, { author, bodies }) => {
    const ids = [];
    for (const body of bodies) ids.push(await ctx.db.insert("messages", { author, body }));
    return ids;
  },
});

export const oldestFirst = query({
  args: { author: v.string() },
  handler: async (ctx, { author }) =>
    ctx.db.query("messages").withIndex("by_author", (q) => q.eq("author", author)).collect(),
});

export const createdAfter = query({
  args: { author: v.string(), after: v.float64() },
  handler: async (ctx, { author, after }) =>
    ctx.db
      .query("messages")
      .withIndex("by_author", (q) => q.eq("author", author).gt("_creationTime", after))
      .collect(),
});
`;

function project(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-index-order-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  cpSync(path.join(REPO_ROOT, "examples/quickstart"), dir, { recursive: true });
  writeFileSync(path.join(dir, "quorva/order.ts"), FUNCTIONS);
  return dir;
}

test(`an index returns equal keys in creation order (${db})`, { timeout: 600_000 }, async (t) => {
  const instanceName = db === "postgres" ? `index-order-${process.pid}` : "quorva";
  const start = await freshServerData(t, { db, prefix: "quorva-index-order-", instanceName });
  const server = await start();
  t.after(() => server.stop());
  await push(server, project(t));

  const call = async (kind, fnPath, args) => {
    const answer = await postJson(`${server.url}/api/${kind}`, { path: fnPath, args, format: "json" });
    assert.equal(answer.status, "success", `${fnPath}: ${JSON.stringify(answer)}\n${server.log().slice(-4000)}`);
    return answer.value;
  };

  // Oldest first: six sent one by one, six in one mutation, the other author's between them.
  const ada = [];
  for (let i = 0; i < 6; i++) {
    ada.push(await call("mutation", "messages:send", { author: "ada", body: `one ${i}` }));
    await call("mutation", "messages:send", { author: "bob", body: `bob ${i}` });
  }
  ada.push(...(await call("mutation", "order:sendMany", {
    author: "ada",
    bodies: ["many 0", "many 1", "many 2", "many 3", "many 4", "many 5"],
  })));

  const newest = await call("query", "messages:byAuthor", { author: "ada" });
  assert.deepEqual(newest.map((m) => m._id), ada.slice(-10).reverse(), "the ten newest, newest first");
  const oldest = await call("query", "order:oldestFirst", { author: "ada" });
  assert.deepEqual(oldest.map((m) => m._id), ada, "every message of the author, oldest first");
  const times = oldest.map((m) => m._creationTime);
  assert.deepEqual(times, [...times].sort((a, b) => a - b));

  const after = await call("query", "order:createdAfter", { author: "ada", after: oldest[7]._creationTime });
  assert.deepEqual(after.map((m) => m._id), ada.slice(8));
});
