// Snapshot import and export as a new user runs them against the server that scripts/run starts:
// a CSV file imported into `messages` with one request shows in `messages:list`; an export is
// requested (its id read from the audit log), downloaded through a download token without the
// admin key once the worker has written it, passes `unzip -t`, and imports back with `replace`.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { freshServerData, postJson, pushQuickstart } from "./harness.mjs";

async function list(server) {
  const answer = await postJson(`${server.url}/api/query`, { path: "messages:list", args: {}, format: "json" });
  assert.equal(answer.status, "success", JSON.stringify(answer));
  return answer.value.map((m) => `${m.author}: ${m.body}`).sort();
}

async function importFile(server, auth, query, body) {
  const answer = await fetch(`${server.url}/api/import?${query}`, { method: "POST", headers: auth, body });
  const text = await answer.text();
  assert.equal(answer.status, 200, `${text}\n${server.log()}`);
  return JSON.parse(text);
}

test("a CSV import, then an export downloaded with a token that imports back", async (t) => {
  const start = await freshServerData(t, { db: "sqlite", prefix: "quorva-snapshot-", instanceName: "quorva" });
  const server = await start();
  t.after(() => server.stop());
  await pushQuickstart(server);
  const auth = { Authorization: `Quorva ${server.adminKey}` };

  const csv = "author,body\nquorva,hello\napp,hi there\n";
  assert.deepEqual(await importFile(server, auth, "format=csv&tableName=messages", csv), { numWritten: 2 });
  assert.deepEqual(await list(server), ["app: hi there", "quorva: hello"]);

  const requested = await fetch(`${server.url}/api/export/request/zip`, { method: "POST", headers: auth });
  assert.equal(requested.status, 200, await requested.text());
  const events = await (await fetch(`${server.url}/api/v1/list_audit_log_events?from=0&limit=100`, { headers: auth })).json();
  const request = events.items.find((i) => i.action === "request_export");
  assert.ok(request, JSON.stringify(events));
  const id = request.metadata.id;

  // The worker writes the archive in the background: the download answers "ExportNotComplete"
  // until it has.
  const tokenAnswer = await fetch(`${server.url}/api/export/zip/${id}/token`, { method: "POST", headers: auth });
  const { token } = await tokenAnswer.json();
  let download;
  const deadline = Date.now() + 120_000;
  for (;;) {
    download = await fetch(`${server.url}/api/export/zip/${id}?token=${encodeURIComponent(token)}`);
    if (download.status !== 400 || Date.now() > deadline) break;
    await download.text();
    await new Promise((r) => setTimeout(r, 200));
  }
  const bytes = Buffer.from(await download.arrayBuffer());
  assert.equal(download.status, 200, `${bytes.toString()}\n${server.log()}`);
  assert.match(download.headers.get("content-disposition"), /^attachment; filename=snapshot_quorva_\d{19}\.zip$/);
  assert.equal(download.headers.get("content-type"), null);

  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-snapshot-zip-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const zipPath = path.join(dir, "snapshot.zip");
  writeFileSync(zipPath, bytes);
  execFileSync("unzip", ["-t", zipPath], { stdio: "pipe" });
  assert.match(execFileSync("unzip", ["-l", zipPath]).toString(), /messages\/documents\.jsonl/);

  // One more message, then the archive imported back over it with `replace`.
  const sent = await postJson(`${server.url}/api/mutation`, {
    path: "messages:send",
    args: { author: "quorva", body: "later" },
    format: "json",
  });
  assert.equal(sent.status, "success");
  assert.equal((await list(server)).length, 3);
  const restored = await importFile(server, auth, "format=zip&mode=replace", readFileSync(zipPath));
  assert.equal(restored.numWritten, 2);
  assert.deepEqual(await list(server), ["app: hi there", "quorva: hello"]);
});
