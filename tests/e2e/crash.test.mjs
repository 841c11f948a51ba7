// The server killed with SIGKILL while 16 clients send mutations, then started again on the same
// data: every mutation answered with success must still be there exactly once, under the id it
// was answered with; nothing answered with an error and nothing never sent may be there. Requests
// cut off by the kill have no answer and may or may not have been stored.
//
// QUORVA_E2E_DB: "sqlite" or "postgres". QUORVA_CRASH_SEED: the seed to replay (printed at start).
// QUORVA_CRASH_ROUNDS: kill/restart cycles on the same data (default 3).
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  REPO_ROOT,
  freshServerData,
  postJson,
  push,
} from "./harness.mjs";

const db = process.env.QUORVA_E2E_DB ?? "sqlite";
const rounds = Number(process.env.QUORVA_CRASH_ROUNDS ?? 3);
const seed = Number(process.env.QUORVA_CRASH_SEED ?? Math.floor(Math.random() * 2 ** 31));
const clients = 16;

// mulberry32: a small seeded generator, so that a failing kill moment can be replayed.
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

// The quickstart as a user has it, plus one query that pages through every message (its `list`
// stops at the newest 100).
function crashProject(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-crash-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  cpSync(path.join(REPO_ROOT, "examples/quickstart"), dir, { recursive: true });
  writeFileSync(
    path.join(dir, "quorva/crash.ts"),
    `import { query } from "quorva/server";
import { v } from "quorva/values";

// One page of all messages, oldest first.
export const page = query({
  args: { cursor: v.union(v.string(), v.null()) },
  handler: async (ctx, { cursor }) => ctx.db.query("messages").paginate({ numItems: 256, cursor }),
});
`,
  );
  return dir;
}

// POST over one keep-alive connection of `agent`. Resolves with the parsed answer, or with
// `{ unanswered: error }` when the connection failed before a whole answer arrived.
function post(agent, url, body) {
  return new Promise((resolve) => {
    const request = http.request(
      url,
      { method: "POST", agent, headers: { "Content-Type": "application/json" } },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("error", (error) => resolve({ unanswered: error }));
        response.on("end", () => {
          if (!response.complete) return resolve({ unanswered: new Error("answer cut off") });
          try {
            resolve({ httpStatus: response.statusCode, answer: JSON.parse(text), text });
          } catch (error) {
            resolve({ unanswered: error });
          }
        });
      },
    );
    request.on("error", (error) => resolve({ unanswered: error }));
    request.end(JSON.stringify(body));
  });
}

async function query(server, fnPath, args) {
  const answer = await postJson(`${server.url}/api/query`, { path: fnPath, args, format: "json" });
  assert.equal(answer.status, "success", `query ${fnPath}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// Every stored message, read page by page.
async function readAll(server) {
  const all = [];
  let cursor = null;
  for (;;) {
    const { page, isDone, continueCursor } = await query(server, "crash:page", { cursor });
    all.push(...page);
    if (isDone) return all;
    cursor = continueCursor;
  }
}

// The ledger of everything sent, over all rounds: body -> { author, outcome, id }.
// outcome: "success" (id answered), "error" (answered with a failure), "unanswered".
function sendLoad(server, round, ledger, stopSignal) {
  let successes = 0;
  const loops = [];
  for (let c = 0; c < clients; c++) {
    loops.push(
      (async () => {
        const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
        try {
          for (let n = 0; !stopSignal.stopped; n++) {
            const author = `client-${c}`;
            const body = `round-${round} client-${c} message-${n}`;
            ledger.set(body, { author, outcome: "unanswered" });
            const r = await post(agent, `${server.url}/api/mutation`, {
              path: "messages:send",
              args: { author, body },
              format: "json",
            });
            // The server is gone: this client's request was cut off and it stops.
            if (r.unanswered) return;
            const entry = ledger.get(body);
            if (r.httpStatus === 200 && r.answer.status === "success") {
              entry.outcome = "success";
              entry.id = r.answer.value;
              successes++;
            } else {
              entry.outcome = "error";
              entry.answer = r.text;
            }
          }
        } finally {
          agent.destroy();
        }
      })(),
    );
  }
  return { loops: Promise.all(loops), successes: () => successes };
}

function check(ledger, stored) {
  const seen = new Map();
  for (const doc of stored) {
    assert.ok(!seen.has(doc.body), `body stored twice: ${doc.body} (${seen.get(doc.body)}, ${doc._id})`);
    seen.set(doc.body, doc._id);
    const sent = ledger.get(doc.body);
    assert.ok(sent, `a message that was never sent: ${JSON.stringify(doc)}`);
    assert.equal(doc.author, sent.author, `author of ${doc.body}`);
    assert.notEqual(sent.outcome, "error", `answered with an error, yet stored: ${doc.body}: ${sent.answer}`);
  }
  let answered = 0;
  let unanswered = 0;
  let kept = 0;
  for (const [body, sent] of ledger) {
    if (sent.outcome === "success") {
      answered++;
      assert.equal(seen.get(body), sent.id, `answered with success as ${sent.id}, stored as ${seen.get(body)}: ${body}`);
    } else if (sent.outcome === "unanswered") {
      unanswered++;
      if (seen.has(body)) kept++;
    }
  }
  return { answered, unanswered, kept };
}

test(`kill -9 under load on ${db}, ${rounds} rounds: answered mutations survive exactly once`, async (t) => {
  console.log(`crash test seed: ${seed} (QUORVA_CRASH_SEED=${seed} replays it)`);
  const random = generator(seed);
  const instanceName = `crash-${process.pid}`;
  const start = await freshServerData(t, { db, prefix: "quorva-crash-", instanceName });

  let server = await start();
  t.after(() => server?.stop());
  await push(server, crashProject(t));

  const ledger = new Map();
  for (let round = 0; round < rounds; round++) {
    const stopSignal = { stopped: false };
    const load = sendLoad(server, round, ledger, stopSignal);
    // The kill moment: after some successes, then a random delay, so that it falls anywhere in
    // the commit path (request parsing, the function run, the persistence write, the answer).
    // Now and then, on a restarted server, right after it is up: into the writes of its start.
    const early = round > 0 && random() < 0.3;
    const minSuccesses = early ? 0 : 20 + Math.floor(random() * 200);
    const extraMs = Math.floor(random() * (early ? 150 : 400));
    const deadline = Date.now() + 120_000;
    while (load.successes() < minSuccesses && Date.now() < deadline) await sleep(5);
    assert.ok(load.successes() >= minSuccesses, `only ${load.successes()} successes in 2 minutes`);
    await sleep(extraMs);
    const atKill = load.successes();
    // Killed by us, not gone before on its own.
    assert.deepEqual(await server.kill9(), { code: null, signal: "SIGKILL" }, server.log());
    stopSignal.stopped = true;
    await load.loops;
    server = await start();
    // Nothing pushed since the first start: the deployed functions came back with the data.
    const stored = await readAll(server);
    const { answered, unanswered, kept } = check(ledger, stored);
    console.log(
      `round ${round}: killed after ${atKill} successes (+${extraMs} ms); ${stored.length} stored, ` +
        `${answered} answered with success so far, ${kept} of ${unanswered} unanswered kept`,
    );
  }
  // The quickstart's own functions serve on the last restart, without a new push, and a new
  // message comes after every stored one.
  const last = await postJson(`${server.url}/api/mutation`, {
    path: "messages:send",
    args: { author: "quorva", body: "after the last restart" },
    format: "json",
  });
  assert.equal(last.status, "success", JSON.stringify(last));
  const all = await readAll(server);
  assert.equal(all.at(-1)._id, last.value);
  const newest = await query(server, "messages:list", {});
  assert.deepEqual(
    newest.map((m) => m._id),
    all.slice(-100).reverse().map((m) => m._id),
  );
  const stopping = server;
  server = null;
  // A clean stop after all that: no leak or sanitizer report from the restarted server.
  assert.deepEqual(await stopping.stop(), { code: 0, signal: null }, stopping.log());
});
