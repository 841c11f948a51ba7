// The tool against a loopback peer scripted by the test: the order of the staged push, the bytes
// it hands back, the spans it reports, and how it ends on each schema status.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { startScriptedServer } from "../../node-executor/test/helpers/scripted_server.js";
import { rawMembers } from "../src/raw_json.js";
import { writeProject } from "./helpers/project.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const TOOL = path.join(here, "../quorva.mjs");

function runTool(args, env = {}) {
  return new Promise((resolve) => {
    execFile(
      process.execPath,
      [TOOL, ...args],
      { env: { ...process.env, QUORVA_ADMIN_KEY: "", ...env } },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }),
    );
  });
}

// A start answer as a server might write it: spacing, an escaped character and a number beyond
// 2^53 that a parse/stringify round trip would change.
const SCHEMA_CHANGE = '{"allocatedComponentIds":{},"schemaIds":{"":"8|\\u0041bc"},"indexDiffs":{}}';
const START_ANSWER = `{ "environmentVariables": {"BIG": "12345678901234567890123"},
  "externalDepsId": null, "componentDefinitionPackages": {}, "appAuth": [],
  "analysis": {"": {"n": 12345678901234567890123}},
  "app": {"definitionPath": "", "componentPath": ""},
  "schemaChange" : ${SCHEMA_CHANGE} }`;
const FINISH_ANSWER = {
  authDiff: { added: [], removed: [] },
  definitionDiffs: {},
  componentDiffs: { "": { diffType: { type: "create" }, moduleDiff: { added: ["a.js"] } } },
};

// What get_config_hashes answers for a deployment that was never pushed.
const NEVER_PUSHED = {
  config: { functions: "quorva/", authInfo: [] },
  moduleHashes: [],
  udfServerVersion: null,
  nodeVersion: null,
};

// The scripted answers follow the one of get_config_hashes, which every push asks first.
async function pushWith(t, script, extraArgs = []) {
  const server = await startScriptedServer([{ json: NEVER_PUSHED }, ...script]);
  t.after(() => server.close());
  const { functionsDir } = writeProject(t);
  const run = await runTool([
    "push",
    "--url",
    `${server.url}/`,
    "--admin-key",
    "secret-key",
    "--dir",
    functionsDir,
    ...extraArgs,
  ]);
  assert.equal(server.requests[0]?.url, "/api/get_config_hashes", run.stderr);
  assert.equal(JSON.parse(server.requests[0].body).adminKey, "secret-key");
  return { run, requests: server.requests.slice(1) };
}

test("a staged push: start, wait until complete, finish with the start bytes, report", async (t) => {
  const inProgress = {
    type: "inProgress",
    components: { "": { schemaValidationComplete: false, indexesComplete: 0, indexesTotal: 1 } },
  };
  const { run, requests } = await pushWith(
    t,
    [
      { text: START_ANSWER },
      { json: inProgress },
      { json: inProgress },
      { json: { type: "complete" } },
      { json: FINISH_ANSWER },
      { json: null },
    ],
    ["--message", "first push"],
  );
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(
    requests.map((r) => r.url),
    [
      "/api/deploy2/start_push",
      "/api/deploy2/wait_for_schema",
      "/api/deploy2/wait_for_schema",
      "/api/deploy2/wait_for_schema",
      "/api/deploy2/finish_push",
      "/api/deploy2/report_push_completed",
    ],
  );
  for (const r of requests) assert.equal(r.headers["content-type"], "application/json");
  const start = JSON.parse(requests[0].body);
  assert.equal(start.adminKey, "secret-key");
  assert.equal(start.dryRun, false);

  // The schema change and the whole start answer go back exactly as they came.
  const wait = rawMembers(Buffer.from(requests[1].body));
  assert.equal(wait.get("schemaChange").toString(), SCHEMA_CHANGE);
  assert.deepEqual(JSON.parse(requests[1].body).timeoutMs, 10000);
  const finish = rawMembers(Buffer.from(requests[4].body));
  assert.deepEqual([...finish.keys()], ["adminKey", "startPush", "dryRun", "message"]);
  assert.equal(finish.get("startPush").toString(), START_ANSWER);
  assert.equal(finish.get("dryRun").toString(), "false");
  assert.equal(finish.get("message").toString(), '"first push"');

  // Progress is printed once per change; the diff is summarised.
  assert.equal(run.stdout.match(/Waiting for the schema/g).length, 1);
  assert.match(run.stdout, /the app: validating schema, indexes 0\/1/);
  assert.match(run.stdout, /^the app: create\n {2}modules added: greet\.js, lib\/shared\.js, messages\.js, /m);
  assert.doesNotMatch(run.stdout + run.stderr, /secret-key/);

  const report = JSON.parse(requests[5].body);
  assert.equal(report.adminKey, "secret-key");
  const names = report.spans.map((s) => s.name);
  assert.deepEqual(names, ["push", "bundle", "get_config_hashes", "start_push", "wait_for_schema", "finish_push"]);
  const bytes = (text) => Buffer.from(text, "base64url");
  const [root, ...children] = report.spans;
  for (const span of report.spans) {
    assert.equal(bytes(span.traceId).length, 16);
    assert.equal(span.traceId, root.traceId);
    for (const key of ["parentId", "spanId", "beginTimeUnixNs", "durationNs"]) {
      assert.equal(bytes(span[key]).length, 8, key);
    }
    for (const value of Object.values(span.properties)) assert.equal(typeof value, "string");
  }
  assert.ok(bytes(root.parentId).equals(Buffer.alloc(8)));
  for (const child of children) assert.equal(child.parentId, root.spanId);
  // Times are nanoseconds since the epoch, least significant byte first.
  const begin = bytes(root.beginTimeUnixNs).readBigUInt64LE();
  assert.ok(Math.abs(Number(begin / 1_000_000n) - Date.now()) < 60_000);
  const childEnd = (s) => bytes(s.beginTimeUnixNs).readBigUInt64LE() + bytes(s.durationNs).readBigUInt64LE();
  const rootEnd = childEnd(root);
  for (const child of children) assert.ok(childEnd(child) <= rootEnd);
  assert.deepEqual(
    report.spans[4].events.map((e) => e.name),
    ["inProgress", "inProgress", "complete"],
  );
  assert.equal(report.spans[1].properties.modules, String(start.appDefinition.changedModules.length));
});

test("a schema that is not complete ends the push with exit 1 and no finish", async (t) => {
  const cases = [
    [
      { type: "failed", error: "Document does not match", componentPath: "counter", tableName: "counts" },
      /Schema validation failed in component counter, table counts: Document does not match/,
    ],
    [
      { type: "failed", error: "Bad index", componentPath: "", tableName: null },
      /Schema validation failed in the app: Bad index/,
    ],
    [{ type: "raceDetected" }, /Another push changed the schema/],
    [{ type: "mystery" }, /unknown status "mystery"/],
  ];
  for (const [status, message] of cases) {
    const { run, requests } = await pushWith(t, [{ text: START_ANSWER }, { json: status }]);
    assert.equal(run.code, 1, run.stdout);
    assert.match(run.stderr, message);
    assert.deepEqual(
      requests.map((r) => r.url),
      ["/api/deploy2/start_push", "/api/deploy2/wait_for_schema"],
    );
  }
});

test("error answers, dry runs and the single-step push", async (t) => {
  // An error answer ends the push with the server's code and message.
  const refused = await pushWith(t, [
    { status: 400, json: { code: "InvalidConfig", message: "Hit an error while pushing: bad" } },
  ]);
  assert.equal(refused.run.code, 1);
  assert.match(refused.run.stderr, /start_push failed \(HTTP 400\): InvalidConfig: Hit an error while pushing: bad/);
  assert.equal(refused.requests.length, 1);

  // A failed finish is a failed push, also when the report would have gone through.
  const finishFails = await pushWith(t, [
    { text: START_ANSWER },
    { json: { type: "complete" } },
    { status: 400, json: { code: "RaceDetected", message: "environment changed" } },
  ]);
  assert.equal(finishFails.run.code, 1);
  assert.match(finishFails.run.stderr, /finish_push failed \(HTTP 400\): RaceDetected/);
  assert.equal(finishFails.requests.length, 3);

  // A lost report only warns: the push is applied.
  const reportFails = await pushWith(t, [
    { text: START_ANSWER },
    { json: { type: "complete" } },
    { json: FINISH_ANSWER },
    { status: 500, json: { code: "InternalServerError", message: "oops" } },
  ]);
  assert.equal(reportFails.run.code, 0, reportFails.run.stderr);
  assert.match(reportFails.run.stderr, /warning: the push went through, but its report did not/);

  // A dry run asks the server's evaluations and the deployment's components; it applies
  // nothing and waits for no schema.
  const prediction = {
    componentSchemaEvaluations: {
      "": {
        definitionPath: "",
        schemaValidation: true,
        tables: [
          { name: "messages", outcome: "mustWalk", numDocs: 3, sizeBytes: 90 },
          { name: "drafts", outcome: "supersetOfShape", numDocs: 1, sizeBytes: 9 },
        ],
        indexes: [],
      },
    },
    newComponentDefinitions: ["components/counter"],
  };
  const index = (name) => ({ name, type: "database", fields: ["author"], staged: false });
  const evaluation = {
    schemaChange: {
      allocatedComponentIds: { counter: "k1" },
      schemaIds: { "": "8|a", counter: "9|b" },
      indexDiffs: {
        "": { added_indexes: [index("messages.by_author")], removed_indexes: [index("messages.old")] },
      },
    },
  };
  const stored = [
    { id: "r", name: null, path: "", args: {}, state: "active", httpPrefix: null },
    { id: "g", name: "gone", path: "gone", args: {}, state: "active", httpPrefix: null },
    { id: "u", name: "before", path: "before", args: {}, state: "unmounted", httpPrefix: null },
  ];
  const dry = await pushWith(
    t,
    [
      { json: { status: "success", value: stored } },
      { json: evaluation },
      { json: prediction },
      { json: null },
    ],
    ["--dry-run"],
  );
  assert.equal(dry.run.code, 0, dry.run.stderr);
  assert.deepEqual(
    dry.requests.map((r) => r.url),
    ["/api/query", "/api/deploy2/evaluate_push", "/api/deploy2/evaluate_schema", "/api/deploy2/report_push_completed"],
  );
  assert.equal(dry.requests[0].headers.authorization, "Quorva secret-key");
  assert.equal(JSON.parse(dry.requests[0].body).path, "_system/frontend/components:list");
  assert.equal(JSON.parse(dry.requests[1].body).dryRun, true);
  assert.equal(dry.requests[2].body, dry.requests[1].body);
  const lines = dry.run.stdout.split("\n");
  const from = lines.indexOf("Dry run: nothing was applied");
  assert.ok(from > 0, dry.run.stdout);
  assert.deepEqual(lines.slice(from + 1, from + 5), [
    "the app: modify",
    "  modules added: greet.js, lib/shared.js, messages.js, nested/more.js, quorva.config.js, schema.js",
    "  indexes added: messages.by_author",
    "  indexes removed: messages.old",
  ]);
  assert.deepEqual(lines.slice(from + 5, from + 8), [
    "  schema validation: table messages (3 documents)",
    "component counter: create",
    "component gone: unmount",
  ]);

  // --once: one push_config request with the app's modules.
  const once = await pushWith(t, [{ json: {} }], ["--once"]);
  assert.equal(once.run.code, 0, once.run.stderr);
  assert.deepEqual(once.requests.map((r) => r.url), ["/api/push_config"]);
  const body = JSON.parse(once.requests[0].body);
  assert.equal(body.adminKey, "secret-key");
  assert.deepEqual(body.config, { functions: "quorva/", authInfo: [] });
  assert.ok(body.modules.some((m) => m.path === "schema.js"));
  assert.match(once.run.stderr, /--once pushes no components/);
});

test("the command line: required flags, the key from the environment, bad URLs", async (t) => {
  const { functionsDir } = writeProject(t);
  const cases = [
    [[], 2, /no command given/],
    [["deploy"], 2, /unknown command deploy/],
    [["push", "--admin-key", "k", "--dir", functionsDir], 2, /--url is required/],
    [["push", "--url", "http://127.0.0.1:1", "--dir", functionsDir], 2, /--admin-key \(or QUORVA_ADMIN_KEY\) is required/],
    [["push", "--url", "ftp://x", "--admin-key", "k", "--dir", functionsDir], 2, /must be http or https/],
    [["push", "--url", "http://127.0.0.1:1", "--admin-key", "k"], 2, /--dir is required/],
    [["push", "--bogus"], 2, /Unknown option '--bogus'/],
    [["push", "--url", "http://127.0.0.1:1", "--admin-key", "k", "--dir", functionsDir, "--once", "--dry-run"], 1, /--dry-run needs the staged push/],
    [["push", "--url", "http://127.0.0.1:1", "--admin-key", "k", "--dir", functionsDir, "--dry-run", "--message", "é".repeat(513)], 1, /Push messages can be at most 1024 bytes long/],
    // Nothing listens on port 1 of loopback.
    [["push", "--url", "http://127.0.0.1:1", "--admin-key", "k", "--dir", functionsDir], 1, /Could not reach http:\/\/127\.0\.0\.1:1/],
  ];
  for (const [args, code, message] of cases) {
    const run = await runTool(args);
    assert.equal(run.code, code, `${args.join(" ")}: ${run.stderr}`);
    assert.match(run.stderr, message);
  }
  const server = await startScriptedServer([{ json: {} }]);
  t.after(() => server.close());
  const run = await runTool(["push", "--url", server.url, "--dir", functionsDir, "--once"], {
    QUORVA_ADMIN_KEY: "from-env",
  });
  assert.equal(run.code, 0, run.stderr);
  assert.equal(JSON.parse(server.requests[0].body).adminKey, "from-env");
});
