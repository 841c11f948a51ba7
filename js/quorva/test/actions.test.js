// The context an action's handler gets: the syscalls each method sends and how it reads their
// answers.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

import {
  action,
  anyApi,
  componentsGeneric,
  internalAction,
  QuorvaError,
} from "../src/server/index.js";
import { installHost, removeHost } from "./host.js";

afterEach(removeHost);

const V = "1.50.0";
const ONE = { $integer: "AQAAAAAAAAA=" };
const TWO = { $integer: "AgAAAAAAAAA=" };

// Runs `handler` as an action with the given host answers; gives the result and the syscalls.
async function run(handler, answers = {}, args = "[{}]") {
  const calls = installHost(answers);
  const text = await action(handler).invokeAction("req-1", args);
  return { result: JSON.parse(text), calls };
}

test("actions are registered with their invoke entry", async () => {
  for (const [ctor, marker] of [
    [action, "isPublic"],
    [internalAction, "isInternal"],
  ]) {
    const fn = ctor({ args: {}, handler: async (_ctx, { n }) => n + 1n });
    assert.equal(fn.isAction, true);
    assert.equal(fn[marker], true);
    installHost({});
    assert.equal(await fn.invokeAction("req-1", JSON.stringify([{ n: ONE }])), JSON.stringify(TWO));
  }
});

test("nested calls, scheduling, storage, search, identity and metadata", async (t) => {
  t.mock.method(Date, "now", () => 1_000_000);
  const cases = [
    [
      (ctx) => ctx.runQuery(anyApi.lib.read, { a: 1n }),
      "1.0/actions/query",
      { requestId: "req-1", name: "lib:read", args: { a: ONE }, version: V },
      TWO,
      2n,
    ],
    [
      (ctx) => ctx.runMutation("function://h2"),
      "1.0/actions/mutation",
      { requestId: "req-1", functionHandle: "function://h2", args: {}, version: V },
      null,
      null,
    ],
    [
      (ctx) => ctx.runAction(componentsGeneric().child.lib.work, {}),
      "1.0/actions/action",
      { requestId: "req-1", reference: "_reference/childComponent/child/lib/work", args: {}, version: V },
      "done",
      "done",
    ],
    [
      (ctx) => ctx.scheduler.runAfter(1500, anyApi.jobs.work, { n: 1n }),
      "1.0/actions/schedule",
      { requestId: "req-1", name: "jobs:work", ts: 1001.5, args: { n: ONE }, version: V },
      "job1",
      "job1",
    ],
    [
      (ctx) => ctx.scheduler.runAt(new Date(2_000_000), "jobs:work"),
      "1.0/actions/schedule",
      { requestId: "req-1", name: "jobs:work", ts: 2000, args: {}, version: V },
      "job2",
      "job2",
    ],
    [
      (ctx) => ctx.scheduler.cancel("job1"),
      "1.0/actions/cancel_job",
      { requestId: "req-1", id: "job1", version: V },
      null,
      undefined,
    ],
    [
      (ctx) => ctx.storage.generateUploadUrl(),
      "1.0/storageGenerateUploadUrl",
      { requestId: "req-1", version: V },
      "http://127.0.0.1/u",
      "http://127.0.0.1/u",
    ],
    [
      (ctx) => ctx.storage.getUrl("s1"),
      "1.0/storageGetUrl",
      { requestId: "req-1", storageId: "s1", version: V },
      null,
      null,
    ],
    [
      (ctx) => ctx.storage.getMetadata("s1"),
      "1.0/storageGetMetadata",
      { requestId: "req-1", storageId: "s1", version: V },
      { storageId: "s1", sha256: "ab", size: 3, contentType: null },
      { storageId: "s1", sha256: "ab", size: 3, contentType: null },
    ],
    [
      (ctx) => ctx.storage.delete("s1"),
      "1.0/storageDelete",
      { requestId: "req-1", storageId: "s1", version: V },
      null,
      undefined,
    ],
    [
      (ctx) => ctx.vectorSearch("docs", "by_embedding", { vector: [0.5, 1] }),
      "1.0/actions/vectorSearch",
      {
        requestId: "req-1",
        query: { indexName: "docs.by_embedding", limit: null, vector: [0.5, 1], expressions: null },
        version: V,
      },
      { results: [{ _id: "d1", _score: 0.75 }] },
      [{ _id: "d1", _score: 0.75 }],
    ],
    [
      (ctx) =>
        ctx.vectorSearch("docs", "by_embedding", {
          vector: [1],
          limit: 3,
          filter: (q) => q.or(q.eq("kind", "a"), q.eq("kind", 1n)),
        }),
      "1.0/actions/vectorSearch",
      {
        requestId: "req-1",
        query: {
          indexName: "docs.by_embedding",
          limit: 3,
          vector: [1],
          expressions: {
            $or: [
              { $eq: [{ $field: "kind" }, { $literal: "a" }] },
              { $eq: [{ $field: "kind" }, { $literal: ONE }] },
            ],
          },
        },
        version: V,
      },
      { results: [] },
      [],
    ],
    [
      (ctx) => ctx.createFunctionHandle(anyApi.lib.read),
      "1.0/createFunctionHandle",
      { name: "lib:read", version: V },
      "function://h1",
      "function://h1",
    ],
    [
      (ctx) => ctx.auth.getUserIdentity(),
      "1.0/getUserIdentity",
      { requestId: "req-1" },
      { tokenIdentifier: "i|u1" },
      { tokenIdentifier: "i|u1" },
    ],
    [(ctx) => ctx.getRequestMetadata(), "1.0/getRequestMetadata", {}, { ip: null }, { ip: null }],
    [(ctx) => ctx.getFunctionMetadata(), "1.0/getFunctionMetadata", {}, { name: "a" }, { name: "a" }],
    [(ctx) => ctx.getDeploymentMetadata(), "1.0/getDeploymentMetadata", {}, { a: 1 }, { a: 1 }],
  ];
  for (const [handler, name, args, answer, value] of cases) {
    let seen;
    const out = await run(
      async (ctx) => {
        seen = await handler(ctx);
        return null;
      },
      { [name]: () => answer },
    );
    assert.deepEqual(out.calls, [{ name, args }], name);
    assert.deepEqual(seen, value, name);
  }
});

test("a nested function's error reaches the action as a QuorvaError with its data", async () => {
  installHost({});
  globalThis.Quorva.asyncSyscall = async () => {
    throw { message: "Uncaught QuorvaError: no", data: JSON.stringify({ code: ONE }) };
  };
  const handler = async (ctx) => {
    try {
      await ctx.runQuery("lib:read", {});
    } catch (e) {
      return [e instanceof QuorvaError, e.message];
    }
    return null;
  };
  const text = await action(handler).invokeAction("req-1", "[{}]");
  assert.deepEqual(JSON.parse(text), [true, "Uncaught QuorvaError: no"]);
});

test("vector search and the scheduler refuse misuse before anything is sent", async () => {
  const refused = [
    [(ctx) => ctx.vectorSearch("docs", "i", { vector: "x" }), "`vector` must be an array of numbers"],
    [
      (ctx) => ctx.vectorSearch("docs", "i", { vector: [1], limit: 0 }),
      "`limit` must be an integer from 1 to 256, got 0",
    ],
    [
      (ctx) => ctx.vectorSearch("docs", "i", { vector: [1], filter: () => "kind" }),
      "`filter` must return an expression of the filter builder",
    ],
    [(ctx) => ctx.vectorSearch("docs"), "vectorSearch takes a table name, an index name and a query"],
    [(ctx) => ctx.scheduler.runAfter(-1, "jobs:work"), "`delayMs` must be non-negative"],
    [(ctx) => ctx.scheduler.cancel(5), "scheduler.cancel takes the id of a scheduled function"],
    [(ctx) => ctx.runAction({}), "[object Object] is not a function reference"],
  ];
  for (const [handler, message] of refused) {
    const calls = installHost({});
    await assert.rejects(action(handler).invokeAction("req-1", "[{}]"), { message });
    assert.deepEqual(calls, [], message);
  }
});

test("storage.store and storage.get go through the runtime's blob services", async () => {
  const calls = installHost({
    "storage/storeBlob": ({ blob }) => `stored ${blob}`,
    "storage/getBlob": () => null,
  });
  const handler = async (ctx) => [
    await ctx.storage.store("bytes", { sha256: "abc" }),
    await ctx.storage.get("s1"),
  ];
  assert.equal(await action(handler).invokeAction("req-1", "[{}]"), '["stored bytes",null]');
  assert.deepEqual(calls, [
    {
      name: "storage/storeBlob",
      args: { requestId: "req-1", blob: "bytes", options: { sha256: "abc" }, version: V },
    },
    { name: "storage/getBlob", args: { requestId: "req-1", storageId: "s1", version: V } },
  ]);
  await assert.rejects(action((ctx) => ctx.storage.get(7)).invokeAction("req-1", "[{}]"), {
    message: "`storage.get` takes a storage id",
  });
});
