// What module analysis, the schema reader, the cron reader and the definition reader get.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

import {
  action,
  anyApi,
  cronJobs,
  defineApp,
  defineComponent,
  defineSchema,
  defineTable,
  httpAction,
  httpRouter,
  internalMutation,
  internalQuery,
  mutation,
  paginationOptsValidator,
  query,
  QuorvaError,
  v,
} from "../src/server/index.js";
import { installHost, removeHost } from "./host.js";

afterEach(removeHost);

test("function constructors carry the markers and validators analysis reads", () => {
  const handler = async () => null;
  const cases = [
    [query(handler), ["isQuery", "isPublic"], '{"type":"any"}', "null"],
    [internalQuery({ handler }), ["isQuery", "isInternal"], '{"type":"any"}', "null"],
    [
      mutation({ args: { n: v.number() }, returns: v.string(), handler }),
      ["isMutation", "isPublic"],
      '{"type":"object","value":{"n":{"fieldType":{"type":"number"},"optional":false}}}',
      '{"type":"string"}',
    ],
    [
      internalMutation({ args: v.object({}), handler }),
      ["isMutation", "isInternal"],
      '{"type":"object","value":{}}',
      "null",
    ],
    [action(handler), ["isAction", "isPublic"], '{"type":"any"}', "null"],
  ];
  const markers = ["isQuery", "isMutation", "isAction", "isPublic", "isInternal"];
  for (const [fn, present, args, returns] of cases) {
    assert.deepEqual(
      markers.filter((m) => m in fn),
      present,
    );
    assert.equal(fn.exportArgs(), args);
    assert.equal(fn.exportReturns(), returns);
    assert.equal(fn._handler, handler);
  }
  assert.throws(() => query({ args: {} }), /handler function/);
  assert.throws(() => query({ args: v.string(), handler }), /`args` must be an object validator/);
  assert.equal(query({ args: v.any(), handler }).exportArgs(), '{"type":"any"}');
});

test("calling a registered function directly warns with the documentation link", (t) => {
  const warn = t.mock.method(console, "warn", () => {});
  const fn = mutation(async (_ctx, args) => args.n + 1);
  return fn({}, { n: 1 }).then((n) => {
    assert.equal(n, 2);
    assert.equal(warn.mock.callCount(), 1);
    assert.ok(
      warn.mock.calls[0].arguments[0].endsWith(
        "See https://docs.quorva.dev/production/best-practices/#use-helper-functions-to-write-shared-code",
      ),
    );
  });
  assert.throws(
    () => query({ returns: { type: "string" }, handler }),
    /`returns` must be a validator/,
  );
});

test("invoke entries take the argument array text and give the result text", async () => {
  installHost({});
  const echo = query(async (_ctx, args) => args);
  const cases = [
    ["[]", "{}"],
    ['[{"n":{"$integer":"AQAAAAAAAAA="}}]', '{"n":{"$integer":"AQAAAAAAAAA="}}'],
    [
      '[{"b":{"$bytes":"AAE="},"f":{"$float":"AAAAAAAA8H8="}}]',
      '{"b":{"$bytes":"AAE="},"f":{"$float":"AAAAAAAA8H8="}}',
    ],
  ];
  for (const [argsText, result] of cases) assert.equal(await echo.invokeQuery(argsText), result);
  assert.equal(await query(() => undefined).invokeQuery("[{}]"), "null");
  await assert.rejects(echo.invokeQuery("[{}, {}]"), /one argument object, got 2/);
  await assert.rejects(query(() => new Map()).invokeQuery("[{}]"), /in the return value/);
  // A query has no writer and no scheduler.
  assert.equal(
    await query((ctx) => [typeof ctx.db.insert, typeof ctx.scheduler]).invokeQuery("[{}]"),
    '["undefined","undefined"]',
  );
});

test("a thrown QuorvaError leaves with its data as value JSON text", async () => {
  installHost({});
  const cases = [
    [{ code: 1n }, '{"code":{"$integer":"AQAAAAAAAAA="}}', '{"code":{"$integer":"AQAAAAAAAAA="}}'],
    ["plain text", '"plain text"', "plain text"],
    [undefined, "null", "undefined"],
  ];
  for (const [data, text, message] of cases) {
    await assert.rejects(
      mutation(() => {
        throw new QuorvaError(data);
      }).invokeMutation("[{}]"),
      (e) => {
        const symbol = e.QuorvaErrorSymbol;
        assert.equal(symbol, Symbol.for("QuorvaError"));
        assert.equal(e[symbol], true);
        assert.equal(e.data, text);
        assert.equal(e.message, message);
        return true;
      },
    );
  }
  await assert.rejects(
    mutation(() => {
      throw new QuorvaError({ at: new Date(0) });
    }).invokeMutation("[{}]"),
    /QuorvaError data is not a Quorva value/,
  );
});

test("the router lists its routes for analysis", () => {
  const http = httpRouter();
  const a = httpAction(async () => new Response("a"));
  const b = httpAction(async () => new Response("b"));
  http.route({ path: "/b", method: "POST", handler: b });
  http.route({ path: "/a", method: "GET", handler: a });
  http.route({ path: "/a", method: "POST", handler: b });
  http.route({ pathPrefix: "/files/", method: "GET", handler: a });
  assert.equal(http.isRouter, true);
  assert.deepEqual(http.getRoutes.call(globalThis), [
    ["/a", "GET", a],
    ["/a", "POST", b],
    ["/b", "POST", b],
    ["/files/*", "GET", a],
  ]);
  const refused = [
    [{ path: "/a", method: "GET", handler: a }, "Path '/a' for method GET already in use"],
    [
      { path: "/c", method: "get", handler: a },
      "'get' is not an allowed HTTP method (like GET, POST, PUT etc.)",
    ],
    [{ path: "c", method: "GET", handler: a }, "path 'c' does not start with a /"],
    [{ pathPrefix: "/files", method: "GET", handler: a }, "pathPrefix /files must end with a /"],
    [
      { path: "/d", method: "GET", handler: async () => null },
      "A route's handler must be an httpAction()",
    ],
  ];
  for (const [spec, message] of refused) assert.throws(() => http.route(spec), { message });
});

test("cron jobs export their definitions", () => {
  const crons = cronJobs();
  crons.interval("tick", { minutes: 5 }, anyApi.jobs.tick, { n: 1n });
  crons.hourly("hourly", { minuteUTC: 3 }, "jobs:tick");
  crons.daily("daily", { hourUTC: 4 }, "jobs:tick");
  crons.weekly("weekly", { dayOfWeek: "monday", hourUTC: 5, minuteUTC: 6 }, "jobs:tick");
  crons.monthly("monthly", { day: 31, hourUTC: 23, minuteUTC: 59 }, "jobs:tick");
  crons.cron("expr", "*/5 * * * *", "jobs:tick");
  assert.equal(crons.isCrons, true);
  const tick = { name: "jobs:tick", args: [{}] };
  assert.deepEqual(JSON.parse(crons.export()), {
    tick: {
      name: "jobs:tick",
      args: [{ n: { $integer: "AQAAAAAAAAA=" } }],
      schedule: { type: "interval", minutes: 5 },
    },
    hourly: { ...tick, schedule: { type: "hourly", minuteUTC: 3 } },
    daily: { ...tick, schedule: { type: "daily", hourUTC: 4 } },
    weekly: {
      ...tick,
      schedule: { type: "weekly", dayOfWeek: "monday", hourUTC: 5, minuteUTC: 6 },
    },
    monthly: { ...tick, schedule: { type: "monthly", day: 31, hourUTC: 23, minuteUTC: 59 } },
    expr: { ...tick, schedule: { type: "cron", cron: "*/5 * * * *" } },
  });
  const refused = [
    [
      () => crons.interval("tick", { hours: 1 }, "jobs:tick"),
      "Cron identifier registered twice: tick",
    ],
    [
      () => crons.interval("x", { hours: 1, minutes: 1 }, "jobs:tick"),
      "Exactly one of (seconds, minutes, hours) should be specified",
    ],
    [
      () => crons.interval("x", { seconds: 0.5 }, "jobs:tick"),
      "Interval must be an integer greater than 0",
    ],
    [
      () => crons.daily("x", { hourUTC: 24 }, "jobs:tick"),
      "hourUTC must be an integer from 0 to 23, got 24",
    ],
    [
      () => crons.weekly("x", { dayOfWeek: "Monday", hourUTC: 1 }, "jobs:tick"),
      /dayOfWeek must be one of/,
    ],
    [
      () => crons.monthly("x", { day: 0, hourUTC: 1 }, "jobs:tick"),
      "day must be an integer from 1 to 31, got 0",
    ],
  ];
  for (const [make, message] of refused)
    assert.throws(make, typeof message === "string" ? { message } : message);
});

test("schemas export tables, indexes and document types", () => {
  const schema = defineSchema(
    {
      notes: defineTable({ body: v.string(), page: v.optional(v.number()) })
        .index("by_page", ["page"])
        .index("by_body", { fields: ["body"], staged: true })
        .searchIndex("search_body", { searchField: "body", filterFields: ["page"] })
        .vectorIndex("by_embedding", { vectorField: "embedding", dimensions: 4 }),
      loose: defineTable(v.any()),
    },
    { schemaValidation: false },
  );
  assert.deepEqual(JSON.parse(schema.export()), {
    tables: [
      {
        tableName: "notes",
        indexes: [{ indexDescriptor: "by_page", fields: ["page"] }],
        stagedDbIndexes: [{ indexDescriptor: "by_body", fields: ["body"] }],
        stagedSearchIndexes: [],
        stagedVectorIndexes: [],
        searchIndexes: [
          { indexDescriptor: "search_body", searchField: "body", filterFields: ["page"] },
        ],
        vectorIndexes: [
          {
            indexDescriptor: "by_embedding",
            vectorField: "embedding",
            dimensions: 4,
            filterFields: [],
          },
        ],
        documentType: {
          type: "object",
          value: {
            body: { fieldType: { type: "string" }, optional: false },
            page: { fieldType: { type: "number" }, optional: true },
          },
        },
      },
      {
        tableName: "loose",
        indexes: [],
        stagedDbIndexes: [],
        searchIndexes: [],
        stagedSearchIndexes: [],
        vectorIndexes: [],
        stagedVectorIndexes: [],
        documentType: { type: "any" },
      },
    ],
    schemaValidation: false,
  });
  assert.throws(
    () => defineTable({}).index("a", ["x"]).index("a", ["y"]),
    /Duplicate index name a/,
  );
  assert.throws(() => defineTable(v.string()), /must be an object, a union of objects or any/);
  assert.throws(() => defineSchema({ _app: defineTable({}) }), /may not start with "_"/);
  assert.deepEqual(paginationOptsValidator.json.value.numItems, {
    fieldType: { type: "number" },
    optional: false,
  });
});

test("app and component definitions export their records", () => {
  const counter = defineComponent("counter", { args: { start: v.number() } });
  assert.deepEqual(counter.export(), {
    definitionType: {
      type: "childComponent",
      name: "counter",
      args: [["start", { type: "value", value: '{"type":"number"}' }]],
    },
    childComponents: [],
    httpMounts: {},
    exports: { type: "branch", branch: [] },
  });
  // What the app imports in place of a component's definition module.
  const imported = {
    export: () => ({}),
    componentDefinitionPath: "counter",
    defaultName: "counter",
  };
  const app = defineApp();
  app.use(imported, { args: { start: 5n }, httpPrefix: "/counter/" });
  app.use(imported, { name: "second" });
  assert.deepEqual(app.export(), {
    definitionType: { type: "app" },
    childComponents: [
      {
        name: "counter",
        path: "counter",
        args: [["start", { type: "value", value: '{"$integer":"BQAAAAAAAAA="}' }]],
        env: [],
      },
      { name: "second", path: "counter", args: [], env: [] },
    ],
    httpMounts: { "/counter/": "_reference/childComponent/counter" },
    exports: { type: "branch", branch: [] },
  });
  assert.throws(() => app.use(imported), /Component counter is used twice/);
  assert.throws(() => app.use({}), /default export of a component's quorva.config.js/);
  assert.throws(() => defineComponent("my-counter"), /must be an identifier/);
});

test("environment variables are declared by definitions and bound by use()", () => {
  const labelled = defineComponent("labelled", {
    envVars: { LABEL: v.string(), MODE: v.optional(v.union(v.literal("a"), v.literal("b"))) },
  });
  assert.deepEqual(labelled.export().envVars, [
    ["LABEL", { type: "value", value: '{"type":"string"}' }],
    [
      "MODE",
      {
        type: "value",
        value: '{"type":"union","value":[{"type":"literal","value":"a"},{"type":"literal","value":"b"}]}',
        optional: true,
      },
    ],
  ]);
  const app = defineApp({ envVars: { GREETING: v.string() } });
  assert.deepEqual(app.export().envVars, [["GREETING", { type: "value", value: '{"type":"string"}' }]]);
  const imported = { export: () => ({}), componentDefinitionPath: "labelled", defaultName: "labelled" };
  app.use(imported, { env: { LABEL: { envVar: "GREETING" }, MODE: "a" } });
  assert.deepEqual(app.export().childComponents[0].env, [
    ["LABEL", { type: "envVar", name: "GREETING" }],
    ["MODE", { type: "value", value: "a" }],
  ]);
  // No declarations: no envVars key at all, which the server reads as none.
  assert.equal("envVars" in defineApp().export(), false);
  assert.throws(() => defineApp({ envVars: { "BAD-NAME": v.string() } }), /must be an identifier/);
  assert.throws(() => defineApp({ envVars: { A: "string" } }), /needs a validator/);
  assert.throws(() => defineApp().use(imported, { env: { LABEL: 3 } }), /takes a string or/);
});
