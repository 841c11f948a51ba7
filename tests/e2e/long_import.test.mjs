// A large snapshot import never stops the server answering. An archive of 2,000,000 generated rows
// (made here, in one documents.jsonl) is staged through the upload routes with the admin key;
// while the import counts its rows and while it writes them, another client opens a new
// connection every 50 ms for `GET /version` and for a query, and each answer must come within
// the limit. The import is then cancelled through the admin API, and SIGINT stops the server
// cleanly. The second case kills the server with SIGKILL while the import writes: started again,
// the server resumes the import and must answer from the moment it listens, and the resumed
// import must be cancellable in the same way.
//
// QUORVA_LONG_IMPORT_ROWS: rows in the archive (default 2,000,000). QUORVA_LONG_IMPORT_LIMIT_MS:
// the longest answer allowed (default 200).
import assert from "node:assert/strict";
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

function assertAnswered(results, phases) {
  for (const phase of phases) {
    const seen = results.filter((r) => r.phase === phase);
    assert.ok(seen.length >= 4, `too few probes during ${phase}: ${seen.length}`);
    const bad = seen.filter((r) => r.status !== 200 || r.ms > LIMIT_MS);
    const worst = Math.max(...seen.map((r) => r.ms));
    assert.deepEqual(bad, [], `answers during ${phase} (worst ${worst.toFixed(1)} ms of ${seen.length})`);
  }
}


async function cancel(server, importId) {
  const auth = { Authorization: `Quorva ${server.adminKey}`, "Content-Type": "application/json" };
  await call(server, auth, "/api/cancel_import", JSON.stringify({ importId }));
  const record = await waitForImport(server, importId, (r) => stateOf(r) === "failed", "failed", 30_000);
  assert.equal(record.state.error_message, "Import canceled");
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
  await cancel(server, importId);
  await sleep(1000);
  const results = await probe.stop();
  assertAnswered(results, ["idle", "counting", "writing", "cancelled"]);

  const stopped = await server.stop();
  assert.deepEqual(stopped, { code: 0, signal: null }, server.log().slice(-4000));
});

test("an import resumed after SIGKILL leaves the server answering and can be cancelled", async (t) => {
  const archive = makeArchive(ROWS);
  const start = await freshServerData(t, { db: "sqlite", prefix: "quorva-long-import-", instanceName: "quorva" });
  const first = await start();
  t.after(() => (first.exited() ? null : first.kill9()));
  const importId = await stageImport(first, archive);
  await waitForImport(first, importId, (r) => stateOf(r) === "waiting_for_confirmation", "counted");
  const auth = { Authorization: `Quorva ${first.adminKey}`, "Content-Type": "application/json" };
  await call(first, auth, "/api/perform_import", JSON.stringify({ importId }));
  await waitForImport(first, importId, writing, "rows written");
  await first.kill9();

  const server = await start();
  t.after(() => (server.exited() ? null : server.kill9()));
  const probe = startProbe(server);
  probe.state.phase = "resumed";
  const resumed = await importRecord(server, importId);
  assert.equal(stateOf(resumed), "in_progress", JSON.stringify(resumed));
  await duringWriting(server, importId);

  probe.state.phase = "cancelled";
  await cancel(server, importId);
  await sleep(1000);
  const results = await probe.stop();
  assertAnswered(results, ["resumed", "cancelled"]);

  const stopped = await server.stop();
  assert.deepEqual(stopped, { code: 0, signal: null }, server.log().slice(-4000));
});
