// A large snapshot import never stops the server answering. An archive of 2,000,000 generated rows
// (made here, in one documents.jsonl) is staged through the upload routes with the admin key;
// while the import counts its rows and while it writes them, another client opens a new
// connection every 50 ms for `GET /version` and for a query, and each answer must come within
// the limit. The import is then cancelled through the admin API (it stays failed with the cancel's
// message, and its upload is removed), and SIGINT stops the server cleanly. The second case kills
// the server with SIGKILL while the import counts, and again while it writes: each time the
// server, started again, resumes the import and must answer from the moment it listens, and the
// resumed import must be cancellable in the same way.
//
// QUORVA_LONG_IMPORT_ROWS: rows in the archive (default 2,000,000). QUORVA_LONG_IMPORT_LIMIT_MS:
// the longest answer allowed (default 200).
import assert from "node:assert/strict";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { freshServerData } from "./harness.mjs";
import {
  call,
  importRecord,
  makeArchive,
  sleep,
  stageImport,
  startProbe,
  stateOf,
  waitForImport,
  writing,
} from "./import_load.mjs";

const ROWS = Number(process.env.QUORVA_LONG_IMPORT_ROWS ?? 2_000_000);
const LIMIT_MS = Number(process.env.QUORVA_LONG_IMPORT_LIMIT_MS ?? 200);

// Every phase's answers, all checked before one failure names each phase that broke the limit.
function assertAnswered(results, phases) {
  const failures = [];
  for (const phase of phases) {
    const seen = results.filter((r) => r.phase === phase);
    const bad = seen.filter((r) => r.status !== 200 || r.ms > LIMIT_MS);
    const worst = seen.length ? Math.max(...seen.map((r) => r.ms)) : 0;
    if (seen.length < 4 || bad.length > 0) {
      failures.push(`${phase}: ${bad.length} of ${seen.length} answers late or failed, worst ${worst.toFixed(1)} ms`);
    }
  }
  assert.deepEqual(failures, [], `answers within ${LIMIT_MS} ms`);
}

// The files the snapshot-import store holds (the uploaded archives).
function uploads(server) {
  const dir = path.join(path.dirname(server.logPath), "storage", "snapshot_imports");
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true }).filter((f) => statSync(path.join(dir, f)).isFile());
}

// Cancels through the admin API: the import ends failed with the cancel's message. Gives the
// record.
async function cancel(server, importId) {
  assert.notDeepEqual(uploads(server), [], "the upload is kept while the import runs");
  const auth = { Authorization: `Quorva ${server.adminKey}`, "Content-Type": "application/json" };
  await call(server, auth, "/api/cancel_import", JSON.stringify({ importId }));
  const record = await waitForImport(server, importId, (r) => stateOf(r) === "failed", "failed", 30_000);
  assert.equal(record.state.error_message, "Import canceled");
  return record;
}

// After a cancel: the import stays failed (its pass stopped, nothing brings it back) and its
// uploaded archive is gone.
async function assertStoppedAndRemoved(server, importId, cancelled) {
  await sleep(2000);
  const later = await importRecord(server, importId);
  assert.deepEqual(later.state, cancelled.state);
  assert.deepEqual(uploads(server), []);
}

// Writing goes on for a while (a few batches past the first) while the probes run.
async function duringWriting(server, importId) {
  await waitForImport(server, importId, writing, "rows written");
  await sleep(3000);
  const record = await importRecord(server, importId);
  assert.equal(stateOf(record), "in_progress", JSON.stringify(record));
}

test("the server answers while a 2,000,000-row import counts and writes, and the import can be cancelled", async (t) => {
  const archive = makeArchive(ROWS);
  const start = await freshServerData(t, { db: "sqlite", prefix: "quorva-long-import-", instanceName: "quorva" });
  const server = await start();
  t.after(() => (server.exited() ? null : server.kill9()));
  const probe = startProbe(server);
  t.after(() => probe.stop());
  await sleep(500);

  probe.state.phase = "counting";
  const importId = await stageImport(server, archive);
  const waiting = await waitForImport(server, importId, (r) => stateOf(r) === "waiting_for_confirmation", "counted");
  assert.match(waiting.state.message_to_confirm, /2,000,000|rows/, JSON.stringify(waiting));

  probe.state.phase = "writing";
  const auth = { Authorization: `Quorva ${server.adminKey}`, "Content-Type": "application/json" };
  await call(server, auth, "/api/perform_import", JSON.stringify({ importId }));
  await duringWriting(server, importId);

  probe.state.phase = "cancelled";
  const cancelled = await cancel(server, importId);
  await sleep(1000);
  const results = await probe.stop();
  assertAnswered(results, ["idle", "counting", "writing", "cancelled"]);
  await assertStoppedAndRemoved(server, importId, cancelled);

  const stopped = await server.stop();
  assert.deepEqual(stopped, { code: 0, signal: null }, server.log().slice(-4000));
});

test("an import resumed after SIGKILL, while it counts and while it writes, leaves the server answering and can be cancelled", async (t) => {
  const archive = makeArchive(ROWS);
  const start = await freshServerData(t, { db: "sqlite", prefix: "quorva-long-import-", instanceName: "quorva" });
  const first = await start();
  t.after(() => (first.exited() ? null : first.kill9()));
  const importId = await stageImport(first, archive);
  await sleep(1000);
  assert.equal(stateOf(await importRecord(first, importId)), "uploaded");
  await first.kill9();

  // Counting starts again with the server.
  const second = await start();
  t.after(() => (second.exited() ? null : second.kill9()));
  const probe = startProbe(second);
  t.after(() => probe.stop());
  probe.state.phase = "resumed counting";
  await waitForImport(second, importId, (r) => stateOf(r) === "waiting_for_confirmation", "counted");
  probe.state.phase = "writing";
  const auth = { Authorization: `Quorva ${second.adminKey}`, "Content-Type": "application/json" };
  await call(second, auth, "/api/perform_import", JSON.stringify({ importId }));
  await waitForImport(second, importId, writing, "rows written");
  const results = await probe.stop();
  await second.kill9();

  // Writing goes on with the server.
  const server = await start();
  t.after(() => (server.exited() ? null : server.kill9()));
  const resumedProbe = startProbe(server);
  t.after(() => resumedProbe.stop());
  resumedProbe.state.phase = "resumed writing";
  const resumed = await importRecord(server, importId);
  assert.equal(stateOf(resumed), "in_progress", JSON.stringify(resumed));
  await duringWriting(server, importId);

  resumedProbe.state.phase = "cancelled";
  const cancelled = await cancel(server, importId);
  await sleep(1000);
  results.push(...(await resumedProbe.stop()));
  assertAnswered(results, ["resumed counting", "writing", "resumed writing", "cancelled"]);
  await assertStoppedAndRemoved(server, importId, cancelled);

  const stopped = await server.stop();
  assert.deepEqual(stopped, { code: 0, signal: null }, server.log().slice(-4000));
});
