// A snapshot import under load, for the long-import test and the latency benchmark: an archive of
// generated rows, its staging through the upload routes with the admin key, the import's record,
// and a probe that opens a new connection every `intervalMs` for `GET /version` and for a query,
// timing each answer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { postJson } from "./harness.mjs";

export const PART_BYTES = 8 << 20;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A ZIP archive of `rows` small rows in one table `rows` (one documents.jsonl), built in a temp
// folder that is removed again.
export function makeArchive(rows) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-long-import-"));
  try {
    const lines = [];
    for (let i = 0; i < rows; i++) lines.push(`{"n":${i}}`);
    mkdirSync(path.join(dir, "rows"));
    writeFileSync(path.join(dir, "rows", "documents.jsonl"), lines.join("\n") + "\n");
    execFileSync("zip", ["-q", "-r", "snapshot.zip", "rows"], { cwd: dir });
    return readFileSync(path.join(dir, "snapshot.zip"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// One request on a connection of its own (so the accept path is measured too): its status and
// the time to the last byte of the answer. A request that gets no answer within 30 s fails.
export function timedRequest(server, method, pathname, body, headers = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const request = http.request(
      { host: "127.0.0.1", port: server.port, path: pathname, method, agent: false, headers, timeout: 30_000 },
      (response) => {
        response.resume();
        response.on("end", () => resolve({ status: response.statusCode, ms: performance.now() - started }));
      },
    );
    request.on("timeout", () => request.destroy(new Error("timed out")));
    request.on("error", (e) => resolve({ status: 0, ms: performance.now() - started, error: e.message }));
    request.end(body);
  });
}

// Calls `GET /version` and a query every `intervalMs` until stopped; each probe is labelled with
// the phase the caller was in when it was sent.
export function startProbe(server, intervalMs = 50) {
  const state = { phase: "idle", stopped: false, results: [] };
  const query = JSON.stringify({ path: "_system/cli/queryImport:list", args: {}, format: "json" });
  const headers = { "Content-Type": "application/json", Authorization: `Quorva ${server.adminKey}` };
  const loop = async (send) => {
    while (!state.stopped) {
      const phase = state.phase;
      const tick = sleep(intervalMs);
      const r = await send();
      state.results.push({ phase, ...r });
      await tick;
    }
  };
  const done = Promise.all([
    loop(async () => ({ what: "version", ...(await timedRequest(server, "GET", "/version")) })),
    loop(async () => ({ what: "query", ...(await timedRequest(server, "POST", "/api/query", query, headers)) })),
  ]);
  return {
    state,
    async stop() {
      state.stopped = true;
      await done;
      return state.results;
    },
  };
}

export async function call(server, auth, pathname, body) {
  const response = await fetch(`${server.url}${pathname}`, { method: "POST", headers: auth, body });
  const text = await response.text();
  assert.equal(response.status, 200, `${pathname}: ${text}`);
  // Some routes answer an empty 200.
  return text ? JSON.parse(text) : null;
}

// Stages the archive in parts and finishes the upload: the import's id.
export async function stageImport(server, archive) {
  const auth = { Authorization: `Quorva ${server.adminKey}` };
  const { uploadToken } = await call(server, auth, "/api/import/start_upload");
  const parts = [];
  for (let at = 0, n = 1; at < archive.length; at += PART_BYTES, n++) {
    const q = `uploadToken=${encodeURIComponent(uploadToken)}&partNumber=${n}`;
    parts.push(await call(server, auth, `/api/import/upload_part?${q}`, archive.subarray(at, at + PART_BYTES)));
  }
  const finish = JSON.stringify({ import: { format: "zip", mode: "append" }, uploadToken, partTokens: parts });
  const { importId } = await call(server, { ...auth, "Content-Type": "application/json" }, "/api/import/finish_upload", finish);
  return importId;
}

export async function importRecord(server, importId) {
  const answer = await postJson(
    `${server.url}/api/query`,
    { path: "_system/cli/queryImport", args: { importId }, format: "json" },
    { Authorization: `Quorva ${server.adminKey}` },
  );
  assert.equal(answer.status, "success", JSON.stringify(answer));
  return answer.value;
}

// Waits until the import's record satisfies `want`; gives the record.
export async function waitForImport(server, importId, want, what, limitMs = 600_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const record = await importRecord(server, importId);
    if (want(record)) return record;
    assert.ok(Date.now() < deadline, `the import never got ${what}: ${JSON.stringify(record)}\n${server.log().slice(-4000)}`);
    await sleep(100);
  }
}

export const stateOf = (record) => record.state?.state;
// A progress line is written once the first batch of rows is.
export const writing = (record) => stateOf(record) === "in_progress" && /documents/.test(record.state.progress_message ?? "");
