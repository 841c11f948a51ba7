// The administration endpoints as a new user meets them: a small app pushed with our push tool to
// the server that scripts/run starts, then the dashboard's calls made with the printed admin key,
// on SQLite and on Postgres (QUORVA_E2E_DB).
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { freshServerData, postJson, push } from "./harness.mjs";

const DB = process.env.QUORVA_E2E_DB ?? "sqlite";

function appProject(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-dashboard-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, "quorva"));
  writeFileSync(
    path.join(dir, "quorva/schema.ts"),
    `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";

export default defineSchema({
  messages: defineTable({ author: v.string(), body: v.string() }).index("by_author", ["author"]),
});
`,
  );
  writeFileSync(
    path.join(dir, "quorva/messages.ts"),
    `import { anyApi, mutation, query } from "quorva/server";
import { v } from "quorva/values";

export const greeting = query({ args: {}, handler: async () => process.env.GREETING ?? null });

export const send = mutation({
  args: { author: v.string(), body: v.string() },
  handler: async (ctx, { author, body }) => {
    const id = await ctx.db.insert("messages", { author, body });
    await ctx.scheduler.runAfter(3600 * 1000, anyApi.messages.remind, { id });
    return id;
  },
});

export const remind = mutation({ args: { id: v.id("messages") }, handler: async () => null });
`,
  );
  return dir;
}

async function admin(server, method, route, body) {
  const response = await fetch(`${server.url}${route}`, {
    method,
    headers: {
      Authorization: `Quorva ${server.adminKey}`,
      ...(body === undefined ? {} : { "Content-Type": "application/json" }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, json: text ? JSON.parse(text) : undefined };
}

async function ok(server, method, route, body) {
  const answer = await admin(server, method, route, body);
  assert.equal(answer.status, 200, `${method} ${route}: ${answer.text}\n${server.log().slice(-4000)}`);
  return answer.json;
}

async function call(server, kind, fnPath, args = {}) {
  return postJson(`${server.url}/api/${kind}`, { path: fnPath, args, format: "json" });
}

test(`the dashboard's administration of a pushed app (${DB})`, async (t) => {
  const start = await freshServerData(t, {
    db: DB,
    prefix: "quorva-dashboard-",
    instanceName: "quorva-dashboard",
  });
  const server = await start();
  t.after(() => server.stop());
  await push(server, appProject(t));

  // The key the script printed is a full admin key.
  assert.deepEqual(await ok(server, "GET", "/api/check_admin_key"), {
    success: true,
    allowedOps: [],
    isReadOnly: false,
  });
  assert.equal((await fetch(`${server.url}/api/check_admin_key`)).status, 403);

  // Tables and indexes.
  const shapes = await ok(server, "GET", "/api/shapes2");
  assert.deepEqual(Object.keys(shapes), ["messages"]);
  const { indexes } = await ok(server, "GET", "/api/get_indexes");
  assert.deepEqual(
    indexes.map((i) => [i.table, i.name, i.fields]),
    [["messages", "by_author", ["author", "_creationTime"]]],
  );

  // A mutation seen by the tail from the previous cursor.
  const first = await ok(server, "GET", `/api/stream_udf_execution?cursor=0`);
  const sent = await call(server, "mutation", "messages:send", { author: "app", body: "hello" });
  assert.equal(sent.status, "success", JSON.stringify(sent));
  const tail = await ok(server, "GET", `/api/stream_udf_execution?cursor=${first.newCursor}`);
  assert.ok(
    tail.entries.some((e) => e.identifier === "messages:send" && e.udfType === "Mutation"),
    JSON.stringify(tail),
  );
  assert.ok(tail.newCursor > first.newCursor);

  // The function's call rate over the last minutes.
  const now = Date.now();
  const window = JSON.stringify({
    start: { secs_since_epoch: Math.floor(now / 1000) - 600, nanos_since_epoch: 0 },
    end: { secs_since_epoch: Math.floor(now / 1000) + 60, nanos_since_epoch: 0 },
    num_buckets: 11,
  });
  const rate = await ok(
    server,
    "GET",
    `/api/app_metrics/udf_rate?udfPath=messages:send&metric=invocations&window=${encodeURIComponent(window)}`,
  );
  assert.equal(rate.length, 11);
  assert.ok(rate.some(([, v]) => v !== null && v > 0), JSON.stringify(rate));

  // An environment variable set and read by a query.
  await ok(server, "POST", "/api/v1/update_environment_variables", {
    changes: [{ name: "GREETING", value: "hello from quorva" }],
  });
  assert.deepEqual(await ok(server, "GET", "/api/v1/list_environment_variables"), {
    environmentVariables: { GREETING: "hello from quorva" },
  });
  const greeting = await call(server, "query", "messages:greeting");
  assert.equal(greeting.value, "hello from quorva", JSON.stringify(greeting));

  // A canonical URL set and reset.
  await ok(server, "POST", "/api/v1/update_canonical_url", {
    requestDestination: "quorvaSite",
    url: "https://site.quorva.test",
  });
  assert.equal(
    (await ok(server, "GET", "/api/v1/get_canonical_urls")).quorvaSiteUrl,
    "https://site.quorva.test",
  );
  await ok(server, "POST", "/api/update_canonical_url", { requestDestination: "quorvaSite" });
  assert.equal((await ok(server, "GET", "/api/v1/get_canonical_urls")).quorvaSiteUrl, server.siteUrl);

  // Paused, a mutation is refused; unpaused, it runs.
  await ok(server, "POST", "/api/v1/pause_deployment");
  const refused = await call(server, "mutation", "messages:send", { author: "app", body: "no" });
  assert.notEqual(refused.status, "success", JSON.stringify(refused));
  await ok(server, "POST", "/api/v1/unpause_deployment");
  const again = await call(server, "mutation", "messages:send", { author: "app", body: "yes" });
  assert.equal(again.status, "success", JSON.stringify(again));

  // The two reminders scheduled an hour out are cancelled.
  await ok(server, "POST", "/api/cancel_all_jobs", {});

  // A test query that is not deployed reads the data.
  const source =
    "export default { isQuery: true, isPublic: true, _handler: () => null, invokeQuery: async () => " +
    "JSON.stringify('test run') };\n";
  const testRun = await postJson(`${server.url}/api/run_test_function`, {
    adminKey: server.adminKey,
    bundle: { path: "repl.js", source },
    args: {},
    format: "json",
  });
  assert.equal(testRun.status, "success", JSON.stringify(testRun));
  assert.equal(testRun.value, "test run");

  // The table goes.
  await ok(server, "POST", "/api/delete_tables", { tableNames: [] });
  assert.deepEqual(await ok(server, "GET", "/api/v1/deployment_info"), { kind: "selfHosted" });

  // The audit log lists every change in order.
  const actions = [];
  let cursor;
  for (;;) {
    const page = await ok(
      server,
      "GET",
      `/api/v1/list_audit_log_events?from=0&limit=3${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ""}`,
    );
    actions.push(...page.items.map((i) => i.action));
    if (!page.pagination.hasMore) break;
    cursor = page.pagination.nextCursor;
  }
  const changes = actions.filter((a) => !a.startsWith("push_config") && a !== "build_indexes");
  assert.deepEqual(changes, [
    "create_environment_variable",
    "update_canonical_url",
    "delete_canonical_url",
    "pause_deployment",
    "unpause_deployment",
    "cancel_all_scheduled_functions",
    "delete_tables",
  ]);

  // Both documents list the operations.
  const dashboardDoc = await (await fetch(`${server.url}/api/dashboard_openapi.json`)).json();
  assert.ok(dashboardDoc.paths["/check_admin_key"]);
  const platformDoc = await (await fetch(`${server.url}/api/v1/openapi.json`)).json();
  assert.ok(platformDoc.paths["/list_audit_log_events"]);
  assert.ok(platformDoc.paths["/pause_deployment"]);
});
