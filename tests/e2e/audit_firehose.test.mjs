// The audit log's delivery to an AWS Firehose stream, through the server that scripts/run starts,
// on SQLite and on Postgres (QUORVA_E2E_DB). The stream is our loopback receiver
// (tests/firehose/receiver.mjs), started here; the deployment's audit log configuration names it
// (set_audit_log_stream, as a hosting platform would) and the AWS settings point the server at it.
// A pushed app's mutations write audit lines: they reach the stream in order, once each, across an
// outage that the client's retries cover; beyond them, or when the stream rejects a record, the
// mutation fails and writes nothing.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { startFirehoseReceiver } from "../firehose/receiver.mjs";
import { createPostgresDatabase, makeDataDir, push, startServer } from "./harness.mjs";

const DB = process.env.QUORVA_E2E_DB ?? "sqlite";
const INSTANCE = "quorva-firehose";
const STREAM = `customer-audit-logs-${INSTANCE}`;

function appProject(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-firehose-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, "quorva"));
  writeFileSync(
    path.join(dir, "quorva/notes.ts"),
    `import { mutation, query } from "quorva/server";
import { v } from "quorva/values";

// One audit line, through the runtime's own call (the server library has no wrapper for it).
async function audit(body: unknown) {
  await (globalThis as any).Quorva.asyncSyscall("1.0/auditLog", JSON.stringify({ body }));
}

export const add = mutation({
  args: { n: v.number() },
  handler: async (ctx, { n }) => {
    await ctx.db.insert("notes", { n });
    await audit({ action: "add", n, request: { $var: "requestId" } });
    await audit({ action: "added", n });
    return n;
  },
});

export const list = query({
  args: {},
  handler: async (ctx) => (await ctx.db.query("notes").collect()).map((d) => d.n),
});
`,
  );
  return dir;
}

async function call(server, kind, fnPath, args) {
  const response = await fetch(`${server.url}/api/${kind}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ path: fnPath, args, format: "json" }),
  });
  const text = await response.text();
  return { http: response.status, json: JSON.parse(text), text };
}

test(`audit lines reach the configured Firehose stream (${DB})`, async (t) => {
  if (!process.env.QUORVA_SET_AUDIT_LOG_STREAM) {
    throw new Error("QUORVA_SET_AUDIT_LOG_STREAM is not set (run through ctest)");
  }
  const receiver = await startFirehoseReceiver();
  t.after(() => receiver.close());
  receiver.createStream(STREAM);

  const dataDir = makeDataDir("quorva-e2e-firehose-");
  t.after(() => rmSync(dataDir, { recursive: true, force: true }));
  let postgresUrl;
  let location = path.join(dataDir, "db.sqlite3");
  if (DB === "postgres") {
    const database = await createPostgresDatabase(INSTANCE);
    t.after(() => database.drop());
    postgresUrl = database.url;
    location = postgresUrl;
  }

  // The first start makes the deployment; the stream is named while no server runs on it.
  const first = await startServer({ dataDir, instanceName: INSTANCE, postgresUrl });
  assert.deepEqual(await first.stop(), { code: 0, signal: null }, first.log());
  execFileSync(process.env.QUORVA_SET_AUDIT_LOG_STREAM, [INSTANCE, STREAM, DB, location], {
    stdio: "pipe",
  });

  const server = await startServer({
    dataDir,
    instanceName: INSTANCE,
    postgresUrl,
    env: {
      AWS_REGION: "us-east-1",
      AWS_ACCESS_KEY_ID: "quorva-test-key",
      AWS_SECRET_ACCESS_KEY: "quorva-test-secret",
      AWS_ENDPOINT_URL_FIREHOSE: receiver.url,
      AWS_EC2_METADATA_DISABLED: "true",
    },
  });
  t.after(() => server.stop());
  await push(server, appProject(t));
  // The push's own deployment events go to the log streams, not to the stream.
  assert.deepEqual(receiver.records(STREAM), []);

  const add = async (n) => call(server, "mutation", "notes:add", { n });
  const added = async (n) => {
    const answer = await add(n);
    assert.equal(answer.json.status, "success", `add ${n}: ${answer.text}\n${server.log().slice(-3000)}`);
  };
  const lines = () => receiver.records(STREAM).map((r) => JSON.parse(r));
  const attempts = () => receiver.requests(STREAM).map((r) => r.outcome);

  for (let n = 1; n <= 3; n++) await added(n);
  const first3 = lines();
  assert.equal(first3.length, 6);
  for (const [i, line] of first3.entries()) {
    const n = Math.floor(i / 2) + 1;
    if (i % 2 === 0) {
      assert.equal(line.action, "add");
      assert.equal(line.n, n);
      assert.equal(typeof line.request, "string", "the request id variable is filled in");
    } else {
      assert.deepEqual(line, { action: "added", n });
    }
  }

  // An outage the retries cover: unavailable, then a dropped connection, then throttled twice.
  receiver.addFaults([
    { stream: STREAM, kind: "status" },
    { stream: STREAM, kind: "reset" },
  ]);
  await added(4);
  receiver.addFaults([{ stream: STREAM, kind: "status", status: 400, code: "ThrottlingException", times: 2 }]);
  await added(5);
  assert.deepEqual(attempts().slice(3), [
    "ServiceUnavailableException", "reset", "stored",
    "ThrottlingException", "ThrottlingException", "stored",
  ]);

  // Down for longer than the retries: the mutation fails and its note is not written.
  receiver.addFaults([{ stream: STREAM, kind: "status", times: 3 }]);
  const down = await add(6);
  assert.notEqual(down.json.status, "success", down.text);
  // A record rejected by the stream fails the mutation as well ("AuditLogFailed").
  receiver.addFaults([{ stream: STREAM, kind: "reject", records: [1] }]);
  const rejected = await add(7);
  assert.equal(rejected.json.status, "error", rejected.text);
  assert.match(rejected.json.errorMessage, /Failed to deliver audit logs to AWS Firehose/);
  assert.match(server.log(), /Firehose error while delivering audit logs: ServiceUnavailableException: Slow down\./);
  const notes = await call(server, "query", "notes:list", {});
  assert.deepEqual(notes.json.value, [1, 2, 3, 4, 5]);

  // Once the stream is back the same calls go through; every line arrived once, in order (of the
  // rejected call only its accepted first line).
  await added(6);
  await added(7);
  const all = lines().map((l) => `${l.action} ${l.n}`);
  assert.deepEqual(all, [
    "add 1", "added 1", "add 2", "added 2", "add 3", "added 3", "add 4", "added 4", "add 5",
    "added 5", "add 7", "add 6", "added 6", "add 7", "added 7",
  ]);
});
