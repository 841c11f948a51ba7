// The server killed with SIGKILL while it runs scheduled functions and a cron, then started again
// on the same SQLite file: every scheduled mutation took effect exactly once and ended as a
// success; no scheduled action ran twice (each ends as a success, or as failed with "Transient
// error while executing action" when the kill cut its run off); the cron goes on after the
// restart, and none of its runs was made twice.
//
// QUORVA_CRASH_SEED: the seed to replay (printed at start).
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { REPO_ROOT, freshServerData, postJson, push } from "./harness.mjs";

const seed = Number(process.env.QUORVA_CRASH_SEED ?? Math.floor(Math.random() * 2 ** 31));
const jobsPerKind = 200;

// mulberry32, as in crash.test.mjs: a failing kill moment can be replayed.
function generator(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The quickstart plus functions that count their runs in the table "runs", a cron every second,
// and queries that page through the runs and the scheduled functions' records.
function jobsProject(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-scheduled-crash-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  cpSync(path.join(REPO_ROOT, "examples/quickstart"), dir, { recursive: true });
  writeFileSync(
    path.join(dir, "quorva/schema.ts"),
    `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";

export default defineSchema({
  messages: defineTable({ author: v.string(), body: v.string() }).index("by_author", ["author"]),
  runs: defineTable({ kind: v.string(), n: v.number(), at: v.number() }),
});
`,
  );
  writeFileSync(
    path.join(dir, "quorva/jobs.ts"),
    `import { anyApi, action, internalMutation, mutation, query } from "quorva/server";
import { v } from "quorva/values";

export const scheduleAll = mutation({
  args: { count: v.number() },
  handler: async (ctx, { count }) => {
    for (let n = 0; n < count; n++) {
      await ctx.scheduler.runAfter(0, anyApi.jobs.work, { n });
      await ctx.scheduler.runAfter(0, anyApi.jobs.act, { n });
    }
  },
});

export const work = mutation({
  args: { n: v.number() },
  handler: async (ctx, { n }) => {
    await ctx.db.insert("runs", { kind: "mutation", n, at: Date.now() });
  },
});

export const record = internalMutation({
  args: { kind: v.string(), n: v.number() },
  handler: async (ctx, { kind, n }) => {
    await ctx.db.insert("runs", { kind, n, at: Date.now() });
  },
});

export const act = action({
  args: { n: v.number() },
  handler: async (ctx, { n }) => {
    await ctx.runMutation(anyApi.jobs.record, { kind: "action", n });
  },
});

export const tick = mutation({
  args: {},
  handler: async (ctx) => {
    await ctx.db.insert("runs", { kind: "cron", n: 0, at: Date.now() });
  },
});

export const runs = query({
  args: { cursor: v.union(v.string(), v.null()) },
  handler: async (ctx, { cursor }) => ctx.db.query("runs").paginate({ numItems: 256, cursor }),
});

export const scheduled = query({
  args: { cursor: v.union(v.string(), v.null()) },
  handler: async (ctx, { cursor }) =>
    ctx.db.system.query("_scheduled_functions").paginate({ numItems: 256, cursor }),
});
`,
  );
  writeFileSync(
    path.join(dir, "quorva/crons.ts"),
    `import { anyApi, cronJobs } from "quorva/server";

const crons = cronJobs();
crons.interval("tick", { seconds: 1 }, anyApi.jobs.tick);

export default crons;
`,
  );
  return dir;
}

async function call(server, kind, fnPath, args) {
  const answer = await postJson(`${server.url}/api/${kind}`, { path: fnPath, args, format: "json" });
  assert.equal(answer.status, "success", `${kind} ${fnPath}: ${JSON.stringify(answer)}`);
  return answer.value;
}

async function readAll(server, fnPath) {
  const all = [];
  let cursor = null;
  for (;;) {
    const { page, isDone, continueCursor } = await call(server, "query", fnPath, { cursor });
    all.push(...page);
    if (isDone) return all;
    cursor = continueCursor;
  }
}

const kindOf = (job) => String(job.state.kind).toLowerCase();

test("kill -9 while scheduled functions and a cron run on sqlite", async (t) => {
  console.log(`scheduled crash test seed: ${seed} (QUORVA_CRASH_SEED=${seed} replays it)`);
  const random = generator(seed);
  const start = await freshServerData(t, {
    db: "sqlite",
    prefix: "quorva-scheduled-crash-",
    instanceName: `scheduled-crash-${process.pid}`,
  });
  let server = await start();
  t.after(() => server?.stop());
  await push(server, jobsProject(t));

  await call(server, "mutation", "jobs:scheduleAll", { count: jobsPerKind });
  // Anywhere from before the first run to after the last.
  const killAfterMs = Math.floor(random() * 3000);
  await sleep(killAfterMs);
  const before = await readAll(server, "jobs:runs");
  assert.deepEqual(await server.kill9(), { code: null, signal: "SIGKILL" }, server.log());
  server = await start();

  // Every job reaches a final state on the restarted server.
  let jobs = [];
  const deadline = Date.now() + 300_000;
  for (;;) {
    jobs = (await readAll(server, "jobs:scheduled")).filter((j) => j.name.startsWith("jobs.js:"));
    const open = jobs.filter((j) => !["success", "failed", "canceled"].includes(kindOf(j)));
    if (open.length === 0 || Date.now() > deadline) break;
    await sleep(250);
  }
  assert.equal(jobs.length, 2 * jobsPerKind);
  const runs = await readAll(server, "jobs:runs");
  const count = (kind, n) => runs.filter((r) => r.kind === kind && r.n === n).length;
  let transient = 0;
  for (const job of jobs) {
    const n = job.args[0].n;
    if (job.name === "jobs.js:work") {
      assert.equal(kindOf(job), "success", `mutation job ${n}: ${JSON.stringify(job.state)}`);
      assert.equal(count("mutation", n), 1, `mutation job ${n} ran ${count("mutation", n)} times`);
    } else {
      assert.equal(job.name, "jobs.js:act");
      const ran = count("action", n);
      if (kindOf(job) === "success") {
        assert.equal(ran, 1, `action job ${n} succeeded with ${ran} runs`);
      } else {
        assert.equal(kindOf(job), "failed", `action job ${n}: ${JSON.stringify(job.state)}`);
        assert.match(JSON.stringify(job.state), /Transient error while executing action/);
        assert.ok(ran <= 1, `action job ${n} ran ${ran} times`);
        transient++;
      }
    }
  }

  // The cron goes on after the restart; no run of it was made twice. Runs are due one interval
  // apart (each slot one second after the one before, whenever its run began), but each may start
  // late by the executor's lag, which on a loaded machine (a whole test run beside it) has reached
  // 840 ms: two runs of successive slots can then come 1 s less that lag apart. So no two runs may
  // come within 100 ms of each other, as a slot run again at once would.
  const cronBefore = runs.filter((r) => r.kind === "cron").length;
  await sleep(3000);
  const cron = (await readAll(server, "jobs:runs")).filter((r) => r.kind === "cron");
  assert.ok(cron.length > cronBefore, `the cron did not run after the restart (${cron.length})`);
  const times = cron.map((r) => r.at).sort((a, b) => a - b);
  for (let i = 1; i < times.length; i++) {
    assert.ok(times[i] - times[i - 1] >= 100, `cron runs ${times[i - 1]} and ${times[i]} too close`);
  }
  console.log(
    `killed after ${killAfterMs} ms with ${before.length} runs recorded; ` +
      `${transient} actions cut off, ${cron.length} cron runs`,
  );
  const stopping = server;
  server = null;
  assert.deepEqual(await stopping.stop(), { code: 0, signal: null }, stopping.log());
});
