// The syscalls each `ctx` method sends and how it reads their answers.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

import {
  anyApi,
  componentArg,
  componentsGeneric,
  makeComponentReference,
  mutation,
  query,
  QuorvaError,
  v,
} from "../src/server/index.js";
import { installHost, removeHost } from "./host.js";

afterEach(removeHost);

const V = "1.50.0";
const DOC = { _id: "d1", _creationTime: 1.5, n: { $integer: "AQAAAAAAAAA=" } };
const DOC_VALUE = { _id: "d1", _creationTime: 1.5, n: 1n };

// Runs `handler` as a mutation (a query when `asQuery`) with the given host answers; gives the
// result and the syscalls sent.
async function run(handler, answers = {}, asQuery = false) {
  const calls = installHost(answers);
  const fn = asQuery ? query(handler) : mutation(handler);
  const text = await (asQuery ? fn.invokeQuery("[{}]") : fn.invokeMutation("[{}]"));
  return { result: JSON.parse(text), calls };
}

test("document reads and writes send their argument forms", async () => {
  const cases = [
    [
      "db.get(id)",
      (ctx) => ctx.db.get("d1"),
      "1.0/get",
      { id: "d1", isSystem: false, version: V },
      DOC,
      DOC,
    ],
    [
      "db.get(table, id)",
      (ctx) => ctx.db.get("app", "d1"),
      "1.0/get",
      { id: "d1", isSystem: false, version: V, table: "app" },
      null,
      null,
    ],
    [
      "db.system.get",
      (ctx) => ctx.db.system.get("_storage", "s1"),
      "1.0/get",
      { id: "s1", isSystem: true, version: V, table: "_storage" },
      null,
      null,
    ],
    [
      "db.table().get",
      (ctx) => ctx.db.table("app").get("d1"),
      "1.0/get",
      { id: "d1", isSystem: false, version: V, table: "app" },
      null,
      null,
    ],
    [
      "db.insert",
      (ctx) => ctx.db.insert("app", { n: 1n, s: undefined }),
      "1.0/insert",
      { table: "app", value: { n: { $integer: "AQAAAAAAAAA=" } } },
      { _id: "d2" },
      "d2",
    ],
    [
      "db.patch(id, value)",
      (ctx) => ctx.db.patch("d1", { a: undefined, b: 2 }),
      "1.0/shallowMerge",
      { id: "d1", value: { a: { $undefined: null }, b: 2 } },
      DOC,
      null,
    ],
    [
      "db.patch(table, id, value)",
      (ctx) => ctx.db.patch("app", "d1", { b: 2 }),
      "1.0/shallowMerge",
      { id: "d1", value: { b: 2 }, table: "app" },
      DOC,
      null,
    ],
    [
      "db.replace",
      (ctx) => ctx.db.replace("d1", { b: 2 }),
      "1.0/replace",
      { id: "d1", value: { b: 2 } },
      DOC,
      null,
    ],
    ["db.delete(id)", (ctx) => ctx.db.delete("d1"), "1.0/remove", { id: "d1" }, { b: 2 }, null],
    [
      "db.delete(table, id)",
      (ctx) => ctx.db.table("app").delete("d1"),
      "1.0/remove",
      { id: "d1", table: "app" },
      { b: 2 },
      null,
    ],
    [
      "count",
      (ctx) => ctx.db.query("app").count(),
      "1.0/count",
      { table: "app" },
      { $integer: "BwAAAAAAAAA=" },
      { $integer: "BwAAAAAAAAA=" },
    ],
  ];
  for (const [what, handler, name, args, answer, result] of cases) {
    const out = await run(handler, { [name]: () => answer });
    assert.deepEqual(out.calls, [{ name, args }], what);
    assert.deepEqual(out.result, result, what);
  }
});

test("normalizeId and componentArg are synchronous", async () => {
  const out = await run(
    (ctx) => ({
      id: ctx.db.normalizeId("app", "x"),
      limit: componentArg(ctx, "limit"),
      none: componentArg(ctx, "none"),
    }),
    {
      "1.0/db/normalizeId": () => ({ id: null }),
      "1.0/componentArgument": ({ name }) => (name === "limit" ? { value: 5 } : {}),
    },
  );
  assert.deepEqual(out.result, { id: null, limit: 5 });
  assert.deepEqual(
    out.calls.map((c) => [c.name, c.args]),
    [
      ["1.0/db/normalizeId", { table: "app", idString: "x" }],
      ["1.0/componentArgument", { name: "limit" }],
      ["1.0/componentArgument", { name: "none" }],
    ],
  );
});

test("queries stream through queryStream, queryStreamNext and queryCleanup", async () => {
  const docs = [DOC, { ...DOC, _id: "d2" }];
  let next = 0;
  const answers = {
    "1.0/queryStream": () => ({ queryId: 7 }),
    "1.0/queryStreamNext": () =>
      next < docs.length ? { value: docs[next++], done: false } : { value: null, done: true },
    "1.0/queryCleanup": () => true,
  };
  const expected = {
    source: {
      type: "IndexRange",
      indexName: "app.by_n",
      range: [
        { type: "Eq", fieldPath: "n", value: { $integer: "AQAAAAAAAAA=" } },
        { type: "Gte", fieldPath: "m", value: { $undefined: null } },
      ],
      order: "desc",
    },
    operators: [
      {
        filter: {
          $and: [{ $eq: [{ $field: "a.b" }, { $literal: "x" }] }, { $not: { $field: "c" } }],
        },
      },
    ],
  };
  const out = await run(
    (ctx) =>
      ctx.db
        .query("app")
        .withIndex("by_n", (q) => q.eq("n", 1n).gte("m", undefined))
        .order("desc")
        .filter((q) => q.and(q.eq(q.field("a.b"), "x"), q.not(q.field("c"))))
        .collect(),
    answers,
    true,
  );
  assert.equal(out.result.length, 2);
  assert.deepEqual(
    out.calls.map((c) => c.name),
    ["1.0/queryStream", "1.0/queryStreamNext", "1.0/queryStreamNext", "1.0/queryStreamNext"],
  );
  assert.deepEqual(out.calls[0].args, { query: expected, version: V });
  assert.deepEqual(out.calls[1].args, { queryId: 7 });

  // first() limits the query to one document and closes the stream after it; an exhausted stream
  // is released by the server and needs no cleanup.
  next = 0;
  const first = await run((ctx) => ctx.db.query("app").first(), answers, true);
  assert.deepEqual(first.result, DOC);
  assert.deepEqual(first.calls[0].args.query, {
    source: { type: "FullTableScan", tableName: "app", order: null },
    operators: [{ limit: 1 }],
  });
  assert.deepEqual(
    first.calls.map((c) => c.name),
    ["1.0/queryStream", "1.0/queryStreamNext", "1.0/queryCleanup"],
  );

  // unique() refuses a second document; a search query carries its filters.
  next = 0;
  await assert.rejects(
    run((ctx) => ctx.db.query("app").unique(), answers, true),
    /more than one result/,
  );
  next = docs.length;
  const search = await run(
    (ctx) =>
      ctx.db
        .query("app")
        .withSearchIndex("text", (q) => q.search("body", "hello").eq("kind", 1n))
        .take(3),
    answers,
    true,
  );
  assert.deepEqual(search.calls[0].args.query, {
    source: {
      type: "Search",
      indexName: "app.text",
      filters: [
        { type: "Search", fieldPath: "body", value: "hello" },
        { type: "Eq", fieldPath: "kind", value: { $integer: "AQAAAAAAAAA=" } },
      ],
    },
    operators: [{ limit: 3 }],
  });
});

test("query builders refuse misuse before anything is sent", async () => {
  const cases = [
    [
      (ctx) =>
        ctx.db
          .query("app")
          .filter(() => true)
          .collect(),
      /must return an expression/,
    ],
    [
      (ctx) =>
        ctx.db
          .query("app")
          .filter((q) => q.eq(1, 1))
          .order("asc"),
      /\.order\(\) comes before/,
    ],
    [(ctx) => ctx.db.query("app").order("up"), /"asc" or "desc"/],
    [
      (ctx) => ctx.db.query("app").withIndex("i", (q) => q.gt("a", 1).eq("b", 1)),
      /Equalities of an index range come before/,
    ],
    [
      (ctx) => ctx.db.query("app").withIndex("i", (q) => q.gt("a", 1).gte("a", 2)),
      /at most one lower bound/,
    ],
    [(ctx) => ctx.db.query("app").take(-1), /whole number/],
    [(ctx) => ctx.db.system.query("app"), /system tables only/],
    [(ctx) => ctx.db.get(5), /Invalid argument `id` for `db.get`/],
  ];
  for (const [handler, error] of cases) {
    const calls = installHost({});
    await assert.rejects(mutation(handler).invokeMutation("[{}]"), error);
    assert.deepEqual(calls, []);
  }
});

test("paginate sends queryPage and returns the page as values", async () => {
  const answer = {
    page: [DOC],
    isDone: false,
    continueCursor: "c2",
    splitCursor: null,
    pageStatus: "SplitRequired",
  };
  const out = await run(
    (ctx) =>
      ctx.db
        .query("app")
        .order("asc")
        .paginate({ numItems: 5, cursor: "c1", maximumRowsRead: 100 }),
    { "1.0/queryPage": () => answer },
    true,
  );
  assert.deepEqual(out.calls, [
    {
      name: "1.0/queryPage",
      args: {
        query: { source: { type: "FullTableScan", tableName: "app", order: "asc" }, operators: [] },
        cursor: "c1",
        endCursor: null,
        pageSize: 5,
        maximumRowsRead: 100,
        maximumBytesRead: null,
        version: V,
      },
    },
  ]);
  assert.deepEqual(out.result, { ...answer, page: [DOC] });
});

test("scheduling sends the time in seconds and the function's address", async (t) => {
  t.mock.method(Date, "now", () => 1_000_000);
  const ref = anyApi.jobs.work;
  const cases = [
    [
      (ctx) => ctx.scheduler.runAfter(1500, ref, { n: 1n }),
      { name: "jobs:work", ts: 1001.5, args: { n: { $integer: "AQAAAAAAAAA=" } }, version: V },
    ],
    [
      (ctx) => ctx.scheduler.runAt(new Date(2_000_000), "dir/jobs:work"),
      { name: "dir/jobs:work", ts: 2000, args: {}, version: V },
    ],
    [
      (ctx) => ctx.scheduler.runAt(3_000_500, "function://h1", {}),
      { functionHandle: "function://h1", ts: 3000.5, args: {}, version: V },
    ],
    [
      (ctx) => ctx.scheduler.runAfter(0, componentsGeneric().child.lib.work),
      { reference: "_reference/childComponent/child/lib/work", ts: 1000, args: {}, version: V },
    ],
  ];
  for (const [handler, args] of cases) {
    const out = await run(handler, { "1.0/schedule": () => "job1" });
    assert.deepEqual(out.calls, [{ name: "1.0/schedule", args }]);
    assert.equal(out.result, "job1");
  }
  const cancel = await run((ctx) => ctx.scheduler.cancel("job1"), { "1.0/cancel_job": () => null });
  assert.deepEqual(cancel.calls, [{ name: "1.0/cancel_job", args: { id: "job1", version: V } }]);

  const refused = [
    [(ctx) => ctx.scheduler.runAfter("1", ref), "`delayMs` must be a number"],
    [(ctx) => ctx.scheduler.runAfter(Infinity, ref), "`delayMs` must be a finite number"],
    [(ctx) => ctx.scheduler.runAfter(-1, ref), "`delayMs` must be non-negative"],
    [(ctx) => ctx.scheduler.runAt("soon", ref), "The invoke time must a Date or a timestamp"],
    [
      (ctx) => ctx.scheduler.runAfter(1, { not: "a reference" }),
      "[object Object] is not a function reference",
    ],
  ];
  for (const [handler, message] of refused) {
    await assert.rejects(run(handler, {}), { message });
  }
});

test("nested calls, function handles, storage, identity and metadata", async () => {
  const cases = [
    [
      (ctx) => ctx.runQuery(anyApi.lib.read, { a: 1n }),
      "1.0/runUdf",
      { udfType: "query", args: { a: { $integer: "AQAAAAAAAAA=" } }, name: "lib:read" },
      { $integer: "AgAAAAAAAAA=" },
    ],
    [
      (ctx) => ctx.runQuery("lib:read", undefined, { snapshot: true }),
      "1.0/runUdf",
      { udfType: "snapshotQuery", args: {}, name: "lib:read" },
      null,
    ],
    [
      (ctx) => ctx.runMutation("function://h2", {}),
      "1.0/runUdf",
      { udfType: "mutation", args: {}, functionHandle: "function://h2" },
      null,
    ],
    [
      (ctx) =>
        ctx.runMutation(makeComponentReference("_reference/currentSystemUdfInComponent/c1"), {
          componentId: null,
        }),
      "1.0/runUdf",
      {
        udfType: "mutation",
        args: { componentId: null },
        reference: "_reference/currentSystemUdfInComponent/c1",
      },
      null,
    ],
    [
      (ctx) => ctx.runMutation("_reference/childComponent/c/f", {}),
      "1.0/runUdf",
      { udfType: "mutation", args: {}, name: "_reference/childComponent/c/f" },
      null,
    ],
    [
      (ctx) => ctx.runMutation("lib:write", {}, { transactionLimits: { documentsWritten: 3 } }),
      "1.0/runUdf",
      {
        udfType: "mutation",
        args: {},
        name: "lib:write",
        transactionLimits: { documentsWritten: 3 },
      },
      null,
    ],
    [
      (ctx) => ctx.storage.getUrl("s1"),
      "1.0/storageGetUrl",
      { storageId: "s1", version: V },
      "http://127.0.0.1/f",
    ],
    [
      (ctx) => ctx.storage.getMetadata("s1"),
      "1.0/storageGetMetadata",
      { storageId: "s1", version: V },
      null,
    ],
    [
      (ctx) => ctx.storage.generateUploadUrl(),
      "1.0/storageGenerateUploadUrl",
      { version: V },
      "http://127.0.0.1/u",
    ],
    [(ctx) => ctx.storage.delete("s1"), "1.0/storageDelete", { storageId: "s1", version: V }, null],
    [(ctx) => ctx.auth.getUserIdentity(), "1.0/getUserIdentity", {}, { subject: "u1" }],
    [
      (ctx) => ctx.getFunctionMetadata(),
      "1.0/getFunctionMetadata",
      {},
      { name: "app:f", componentPath: "" },
    ],
  ];
  for (const [handler, name, args, answer] of cases) {
    const out = await run(handler, { [name]: () => answer });
    assert.deepEqual(out.calls, [{ name, args }], name);
  }
  assert.throws(() => makeComponentReference("childComponent/c"), /starts with "_reference\/"/);
  // A nested call's result comes back as a value.
  const nested = await run((ctx) => ctx.runQuery("lib:read", {}).then((n) => n + 1n), {
    "1.0/runUdf": () => ({ $integer: "AgAAAAAAAAA=" }),
  });
  assert.deepEqual(nested.result, { $integer: "AwAAAAAAAAA=" });
});

test("rejections with data come back as QuorvaError", async () => {
  installHost({});
  globalThis.Quorva.asyncSyscall = async () => {
    const e = new Error("Uncaught QuorvaError: nope");
    e.data = { code: { $integer: "AQAAAAAAAAA=" } };
    throw e;
  };
  const caught = await mutation(async (ctx) => {
    try {
      await ctx.db.get("d1");
    } catch (e) {
      return [e instanceof QuorvaError, e.message, e.data];
    }
  }).invokeMutation("[{}]");
  assert.deepEqual(JSON.parse(caught), [
    true,
    "Uncaught QuorvaError: nope",
    { code: { $integer: "AQAAAAAAAAA=" } },
  ]);

  globalThis.Quorva.asyncSyscall = async () => {
    throw new TypeError("plain");
  };
  await assert.rejects(mutation((ctx) => ctx.db.get("d1")).invokeMutation("[{}]"), (e) => {
    assert.equal(e.constructor, Error);
    assert.equal(e.message, "plain");
    return true;
  });
});

test("outside a function run the library says so", async () => {
  await assert.rejects(
    query((ctx) => ctx.db.get("d1")).invokeQuery("[{}]"),
    /used outside of a Quorva backend/,
  );
  assert.throws(() => v.array(), /must be a validator/);
});
