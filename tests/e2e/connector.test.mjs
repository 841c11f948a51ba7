// The export connector end to end over real HTTP: a pushed project with two root tables and a
// component's table, filled, then eight writers insert, patch and delete (some commits of 300)
// while connectors copy it: two list the snapshot at once and follow the deltas, one runs the
// data sync from no cursor, one converts a deltas position into a data sync cursor and goes on
// with the data sync. Every copy equals the final tables. Then a selection change in the middle
// of a sync. The server runs with small page limits and DATA_SYNC_BY_ID_FRESHNESS_SECONDS=1;
// QUORVA_E2E_DB picks SQLite (default) or Postgres. 5,000 documents and 480 writes: well within
// two minutes under the sanitizers.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import Ajv from "ajv";

import { Connector, byId, canonical } from "./connector.mjs";
import { freshServerData, push } from "./harness.mjs";

const db = process.env.QUORVA_E2E_DB ?? "sqlite";
const SEED = { notes: 3000, tags: 1000, counts: 1000 };
const WRITERS = 8;
const OPS_PER_WRITER = 60;
const BIG_COMMIT = 300;

const WRITES = `import { mutation, query } from "quorva/server";

export const insertMany = mutation(async (ctx, { table, docs }) => {
  const ids = [];
  for (const d of docs) ids.push(await ctx.db.insert(table, d));
  return ids;
});
export const patch = mutation(async (ctx, { id, fields }) => {
  if ((await ctx.db.get(id)) !== null) await ctx.db.patch(id, fields);
});
export const remove = mutation(async (ctx, { id }) => {
  if ((await ctx.db.get(id)) !== null) await ctx.db.delete(id);
});
export const all = query(async (ctx, { table }) => ctx.db.query(table).collect());
`;

// No schemas: the writers' documents take any shape.
function project(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-connector-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const q = path.join(dir, "quorva");
  mkdirSync(path.join(q, "components/counter"), { recursive: true });
  writeFileSync(path.join(q, "writes.ts"), WRITES);
  writeFileSync(
    path.join(q, "quorva.config.ts"),
    `import { defineApp } from "quorva/server";
import counter from "./components/counter/quorva.config";
const app = defineApp();
app.use(counter);
export default app;
`,
  );
  writeFileSync(
    path.join(q, "components/counter/quorva.config.ts"),
    `import { defineComponent } from "quorva/server";
export default defineComponent("counter");
`,
  );
  writeFileSync(path.join(q, "components/counter/writes.ts"), WRITES);
  return dir;
}

// A function of the root (component "") or of the component, as the admin.
async function run(server, component, fnPath, args) {
  const response = await fetch(`${server.url}/api/function`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Quorva ${server.adminKey}` },
    body: JSON.stringify({ path: fnPath, args, format: "json", componentPath: component || undefined }),
  });
  const text = await response.text();
  const answer = response.ok ? JSON.parse(text) : null;
  if (answer?.status !== "success") throw new Error(`${fnPath}: HTTP ${response.status}: ${text}`);
  return answer.value;
}

const TABLES = [
  ["", "notes"],
  ["", "tags"],
  ["counter", "counts"],
];

async function finalTables(server, only = TABLES) {
  const out = {};
  for (const [component, table] of only) {
    const docs = await run(server, component, "writes:all", { table });
    if (docs.length > 0) out[`${component}/${table}`] = docs.map(canonical).sort(byId);
  }
  return out;
}

// Eight writers over the three tables; each op picks a table and inserts one, inserts a commit
// of 300 (twice in all), patches or deletes a known document.
async function writers(server, ids) {
  let big = 2;
  let n = 0;
  const writer = async (w) => {
    for (let i = 0; i < OPS_PER_WRITER; i++) {
      const [component, table] = TABLES[(w + i) % TABLES.length];
      const known = ids.get(`${component}/${table}`);
      const op = i % 4;
      if (op === 0 && big > 0 && w % 4 === 0) {
        big--;
        const docs = Array.from({ length: BIG_COMMIT }, (_, k) => ({ w, i, k, text: "x".repeat(40) }));
        known.push(...(await run(server, component, "writes:insertMany", { table, docs })));
      } else if (op <= 1 || known.length === 0) {
        known.push(...(await run(server, component, "writes:insertMany", { table, docs: [{ w, i, n: n++ }] })));
      } else if (op === 2) {
        const id = known[(w * 7919 + i * 104729) % known.length];
        await run(server, component, "writes:patch", { id, fields: { patched: w, at: i } });
      } else {
        const at = (w * 31 + i * 17) % known.length;
        const [id] = known.splice(at, 1);
        await run(server, component, "writes:remove", { id });
      }
    }
  };
  await Promise.all(Array.from({ length: WRITERS }, (_, w) => writer(w)));
}

// Small pages, so that every copy takes many; a traversal older than a second gives way to the log.
Object.assign(process.env, {
  SNAPSHOT_LIST_LIMIT: "100",
  DOCUMENT_DELTAS_LIMIT: "40",
  DATA_SYNC_PAGE_SIZE_LIMIT: "100",
  DATA_SYNC_MAX_ROWS_READ: "100",
  DATA_SYNC_BY_ID_FRESHNESS_SECONDS: "1",
});

test(`connectors copy a deployment under concurrent writes (${db})`, { timeout: 600_000 }, async (t) => {
  const instanceName = db === "postgres" ? `connector-${process.pid}` : "quorva";
  const start = await freshServerData(t, { db, prefix: "quorva-connector-", instanceName });
  const server = await start();
  t.after(() => server.stop());
  await push(server, project(t));

  const ids = new Map(TABLES.map(([c, tb]) => [`${c}/${tb}`, []]));
  for (const [component, table] of TABLES) {
    for (let from = 0; from < SEED[table]; from += 300) {
      const docs = Array.from({ length: Math.min(300, SEED[table] - from) }, (_, k) => ({ seed: from + k }));
      ids.get(`${component}/${table}`).push(...(await run(server, component, "writes:insertMany", { table, docs })));
    }
  }

  const began = Date.now();
  let writing = true;
  const writes = writers(server, ids).finally(() => (writing = false));
  const done = () => !writing || failed;

  // (a) Two connectors list at one snapshot each, at the same time, then follow the deltas.
  const listers = [new Connector(server.url, server.adminKey), new Connector(server.url, server.adminKey)];
  let handOver;
  const follow = async (c, index) => {
    const { snapshot, pages } = await c.listSnapshot();
    assert.ok(pages > 1, "the listing takes several pages");
    let cursor = snapshot;
    let rounds = 0;
    while (!done() || rounds === 0) {
      cursor = await c.followDeltas(cursor);
      rounds++;
      // (c) starts from the first lister's position once it has followed the deltas once.
      if (index === 0 && rounds === 1) handOver = { cursor, copy: new Map([...c.copy].map(([k, v]) => [k, new Map(v)])) };
      await new Promise((r) => setTimeout(r, 20));
    }
    c.cursor = await c.followDeltas(cursor);
  };
  // (b) A data sync from no cursor.
  const syncer = new Connector(server.url, server.adminKey, { client: "airbyte-export-0.1.0" });
  const resumed = new Connector(server.url, server.adminKey);
  let failed = false;
  const convert = async () => {
    while (!handOver && !failed) await new Promise((r) => setTimeout(r, 20));
    if (failed) return;
    resumed.copy = handOver.copy;
    const { cursor } = await resumed.post("/api/data_sync_cursor_from_deltas", { cursor: handOver.cursor });
    resumed.cursor = cursor;
    await resumed.syncUntil(done);
  };
  const flagged = (p) => p.catch((e) => {
    failed = true;
    throw e;
  });
  try {
    await Promise.all([
      flagged(writes),
      ...listers.map((c, i) => flagged(follow(c, i))),
      flagged(syncer.syncUntil(done)),
      convert(),
    ]);
  } catch (e) {
    e.message += `\nserver log (tail):\n${server.log().slice(-8000)}`;
    throw e;
  }
  t.diagnostic(`writers and connectors took ${Date.now() - began} ms`);

  const final = await finalTables(server);
  assert.equal(Object.keys(final).length, 3);
  for (const [name, c] of [
    ["first lister", listers[0]],
    ["second lister", listers[1]],
    ["data sync", syncer],
    ["data sync from deltas", resumed],
  ]) {
    assert.deepEqual(c.snapshot(), final, `the copy of the ${name} equals the final tables`);
  }
  assert.match(syncer.syncId, /^airbyte-/);
  // snapshotting while the tables are copied, then stale or up to date, never snapshotting again.
  const kinds = syncer.statuses;
  assert.equal(kinds[0], "snapshotting");
  const firstOther = kinds.findIndex((k) => k !== "snapshotting");
  assert.ok(firstOther > 0, kinds.join());
  assert.ok(!kinds.slice(firstOther).includes("snapshotting"), kinds.join());
  assert.ok(kinds.includes("stale"), `a stale page while the writers ran: ${kinds.join()}`);
  assert.equal(kinds.at(-1), "upToDate");
  assert.ok(!resumed.statuses.includes("snapshotting"), "the converted cursor copies nothing again");

  // A selection change in the middle of a sync: the added table is truncated and copied again,
  // the dropped one stops.
  const only = (table) => ({ _other: "excluded", "": { _other: "excluded", [table]: { _other: "included" } } });
  const narrow = new Connector(server.url, server.adminKey);
  await narrow.syncUntil(() => true, only("notes"));
  assert.deepEqual(narrow.snapshot(), await finalTables(server, [["", "notes"]]));
  const notesBefore = narrow.snapshot()["/notes"];
  await run(server, "", "writes:insertMany", { table: "notes", docs: [{ late: 1 }] });
  await run(server, "", "writes:insertMany", { table: "tags", docs: [{ late: 1 }] });
  const widened = await narrow.syncPage(only("tags"));
  assert.deepEqual(widened.truncates, [{ component: "", table: "tags" }]);
  await narrow.syncUntil(() => true, only("tags"));
  const after = narrow.snapshot();
  assert.deepEqual(after["/tags"], (await finalTables(server, [["", "tags"]]))["/tags"]);
  assert.deepEqual(after["/notes"], notesBefore, "the dropped table got no more changes");

  await schemasDescribeTheAnswers(server);
});

// Every live document that the listing and the deltas answer, in each format, validates
// (draft-07) against the deployment's JSON schemas in that format: a listed document's own
// fields against the table's schema, a delta whole against the schema with the delta fields.
async function schemasDescribeTheAnswers(server) {
  const ajv = new Ajv({ strict: false, allErrors: true });
  const c = new Connector(server.url, server.adminKey);
  const [, notes] = TABLES[0];
  const [noteId] = await run(server, "", "writes:insertMany", { table: notes, docs: [{ w: 0, i: 0, n: 0 }] });
  for (const [round, format] of ["json", "quorva_encoded_json", "export_json"].entries()) {
    const compiled = new Map();
    const checker = async (delta) => {
      const sets = await c.get(`/api/json_schemas?format=${format}&byComponent=true${delta ? "&deltaSchema=true" : ""}`);
      return (doc, where, value = doc) => {
        const key = `${delta}/${doc._component}/${doc._table}`;
        if (!compiled.has(key)) {
          const schema = sets[doc._component]?.[doc._table];
          assert.ok(schema, `${where} (${format}): a schema for ${doc._component}/${doc._table}`);
          compiled.set(key, ajv.compile(schema));
        }
        const validate = compiled.get(key);
        assert.ok(validate(value), `${where} (${format}): ${JSON.stringify(doc)}: ${ajv.errorsText(validate.errors)}`);
      };
    };
    const listed = await checker(false);
    let snapshot;
    let cursor;
    let checked = 0;
    for (;;) {
      const { page, plain } = await c.postBoth("/api/list_snapshot", { snapshot, cursor, format });
      // A listed document is the document's own fields after "_component", "_table", "_ts".
      for (const { _component, _table, _ts, ...own } of plain.values) {
        assert.equal(typeof _ts, "number");
        listed({ _component, _table, ...own }, "listing", own);
      }
      checked += plain.values.length;
      snapshot = page.snapshot;
      if (!page.hasMore) break;
      cursor = page.cursor;
    }
    assert.ok(checked > 1000, `the listing in ${format} gave ${checked} documents`);

    await run(server, "", "writes:patch", { id: noteId, fields: { patched: round, at: round } });
    await run(server, "", "writes:insertMany", { table: notes, docs: [{ w: round, i: round, n: round }] });
    const changed = await checker(true);
    let live = 0;
    for (let deltas = snapshot; ; ) {
      const { page, plain } = await c.postBoth("/api/document_deltas", { cursor: deltas, format });
      for (const doc of plain.values) {
        if (doc._deleted) continue;
        changed(doc, "deltas");
        live++;
      }
      deltas = page.cursor;
      if (!page.hasMore) break;
    }
    assert.ok(live >= 2, `the deltas in ${format} gave ${live} live documents`);
  }
}
