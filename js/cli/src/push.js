// The push protocols: the staged push (start_push, wait_for_schema until the schema is final,
// finish_push with the start answer handed back unchanged, report_push_completed with the trace
// spans) and the single-step push_config. Before either, the tool compares what it is about to
// push with what is deployed (get_config_hashes): a push that would take every module away needs
// --allow-remove-all, and a push identical to the deployment is not sent. A dry run asks the
// server's evaluations (evaluate_push, evaluate_schema) and prints what the push would change.
import path from "node:path";
import {
  appChange,
  componentName,
  count,
  describe,
  dryRunDiff,
  finishDiff,
  functionModuleCount,
  isFunctionModule,
  moduleDiff,
  pushedModules,
  removesEveryModule,
} from "./diff.js";
import { jsonObjectBytes, rawMembers } from "./raw_json.js";
import { UserError } from "./project.js";
import { bundleProject, pushConfigRequest, startPushRequest } from "./request.js";
import { SpanRecorder } from "./spans.js";

// How long one wait_for_schema call may wait on the server before the tool asks again.
const SCHEMA_WAIT_MS = 10_000;

// The longest push message the deployment records.
const MAX_MESSAGE_BYTES = 1024;

export class PushFailed extends Error {}

async function send(url, route, init) {
  let response;
  try {
    response = await fetch(`${url}/api/${route}`, init);
  } catch (e) {
    throw new PushFailed(`Could not reach ${url}: ${e.cause?.message ?? e.message}`);
  }
  const answer = Buffer.from(await response.arrayBuffer());
  if (!response.ok) {
    let detail = answer.toString("utf8");
    try {
      const error = JSON.parse(detail);
      if (typeof error?.message === "string") {
        detail = error.code ? `${error.code}: ${error.message}` : error.message;
      }
    } catch {
      // Not JSON: the text as it came.
    }
    throw new PushFailed(`${route} failed (HTTP ${response.status}): ${detail}`);
  }
  return answer;
}

// POSTs a JSON body (bytes or a value); gives the answer's bytes. An error answer fails with the
// server's code and message.
function post(url, route, body) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body), "utf8");
  return send(url, route, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: bytes,
  });
}

const postJson = async (url, route, body) => JSON.parse((await post(url, route, body)).toString("utf8"));

// Runs one of the deployment's system queries with the admin key; gives its value.
async function systemQuery(url, adminKey, fnPath, args) {
  const bytes = await send(url, "query", {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Quorva ${adminKey}` },
    body: JSON.stringify({ path: fnPath, args, format: "json" }),
  });
  const answer = JSON.parse(bytes.toString("utf8"));
  if (answer.status !== "success") {
    throw new PushFailed(`${fnPath} failed: ${answer.errorMessage ?? JSON.stringify(answer)}`);
  }
  return answer.value;
}

function bundledLine(project) {
  const functions = functionModuleCount(project);
  const components = project.components.length;
  return (
    `Bundled ${count(functions, "function module", "function modules")}` +
    (components ? ` with ${count(components, "component definition", "component definitions")}` : "")
  );
}

// What the tool knows before it pushes: the app's modules against the deployed ones.
//   local: the app's modules as this push sends them.
async function compareWithDeployment(options, project, local) {
  const { url, adminKey, allowRemoveAll = false } = options;
  const deployed = await postJson(url, "get_config_hashes", { adminKey });
  const hashes = deployed.moduleHashes ?? [];
  const diff = moduleDiff(local, hashes);
  diff.deployedCount = hashes.length;
  const removed = removesEveryModule(local, hashes);
  const identical =
    diff.empty &&
    project.components.length === 0 &&
    project.nodeDependencies.length === 0 &&
    deployed.udfServerVersion === project.udfServerVersion &&
    (deployed.nodeVersion ?? null) === (project.nodeVersion ?? null);
  const removesAll = removed !== null && !allowRemoveAll ? removed : null;
  return { deployed, diff, removesAll, identical };
}

function refuseRemoveAll(removed) {
  return new UserError(
    `This push would remove every function module of the deployment (${removed.join(", ")}). ` +
      "Check --dir; to push it anyway, pass --allow-remove-all",
  );
}

// A push without a single function module is almost always the wrong folder: stop before any
// request unless the user asked for it.
function checkNotEmpty(options, project) {
  if (functionModuleCount(project) > 0 || options.allowRemoveAll) return;
  const { shownDir, typedDir, app } = project;
  const kinds = "(or .tsx, .js, .jsx, .mjs, .mts; schema and quorva.config files hold no functions)";
  // A folder named directly that is no functions folder either: the user meant a project.
  const namedProject =
    shownDir === typedDir && !app.schema && !app.definition && path.basename(path.resolve(typedDir)) !== "quorva";
  const where = namedProject
    ? `Found no function modules in ${typedDir}: it has no quorva/ folder and no function files ` +
      `of its own; expected ${typedDir.replace(/\/+$/, "")}/quorva/*.ts ${kinds}`
    : `Found no function modules in ${shownDir}: expected ${shownDir.replace(/\/+$/, "")}/*.ts ${kinds}`;
  throw new UserError(
    `${where}. Nothing was pushed; to push an app without functions anyway, pass --allow-remove-all`,
  );
}

async function bundle(options, spans, root) {
  return spans.within("bundle", root, async (span) => {
    const p = await bundleProject(options.dir);
    span.end({ modules: p.app.functions.length, components: p.components.length });
    return p;
  });
}

// The dry run: the server's evaluations of the push, compared with the deployment's components.
async function runDryRun(options, project, body, before, spans, root, log) {
  const { url, adminKey } = options;
  const stored = await spans.within("components", root, () =>
    systemQuery(url, adminKey, "_system/frontend/components:list", {}),
  );
  const evaluation = await spans.within("evaluate_push", root, () =>
    postJson(url, "deploy2/evaluate_push", body),
  );
  const prediction = await spans.within("evaluate_schema", root, () =>
    postJson(url, "deploy2/evaluate_schema", body),
  );
  const schemaChange = evaluation.schemaChange ?? {};
  // Every component of the new tree has an entry in "schemaIds".
  const tree = new Map(Object.keys(schemaChange.schemaIds ?? {}).map((p) => [p, null]));

  // A child component's deployed modules are known by path only: which were added and removed.
  const componentModules = new Map();
  const byDefinition = new Map(project.components.map((c) => [c.definitionPath, c]));
  for (const c of stored) {
    if (c.path === "" || !tree.has(c.path) || c.state === "unmounted") continue;
    const definitionPath = prediction.componentSchemaEvaluations?.[c.path]?.definitionPath;
    const local = byDefinition.get(definitionPath);
    if (local === undefined) continue;
    const listed = await systemQuery(url, adminKey, "_system/frontend/modules:list", {
      componentId: c.id,
    });
    const deployedPaths = new Set(listed.map(([p]) => p).filter(isFunctionModule));
    const localPaths = new Set(local.functions.map((m) => m.path).filter(isFunctionModule));
    componentModules.set(c.path, {
      added: [...localPaths].filter((p) => !deployedPaths.has(p)).sort(),
      changed: null,
      removed: [...deployedPaths].filter((p) => !localPaths.has(p)).sort(),
    });
  }
  const diff = dryRunDiff({
    tree,
    schemaChange,
    stored,
    appModules: before.diff,
    componentModules,
    prediction,
  });
  log("Dry run: nothing was applied");
  for (const line of describe(diff)) log(line);
  return diff;
}

async function report(url, adminKey, spans, dryRun) {
  try {
    await post(url, "deploy2/report_push_completed", { adminKey, spans: spans.serialize() });
  } catch (e) {
    // The push itself is over; a lost report loses only its timings.
    const what = dryRun ? "the dry run is over" : "the push went through";
    console.error(`warning: ${what}, but its report did not: ${e.message}`);
  }
}

// Runs the staged push of `options.dir`. Resolves to the diff it printed (null when nothing was
// pushed); rejects with a PushFailed or UserError whose message says what went wrong.
export async function stagedPush(options, log = console.log) {
  const { url, adminKey, dryRun = false, message } = options;
  // The server's limit, checked here too so that neither a dry run nor a long push ends on it.
  if (message !== undefined && Buffer.byteLength(message, "utf8") > MAX_MESSAGE_BYTES) {
    throw new UserError(`Push messages can be at most ${MAX_MESSAGE_BYTES} bytes long`);
  }
  const spans = new SpanRecorder();
  const root = spans.start("push", null, { dryRun });
  const project = await bundle(options, spans, root);
  checkNotEmpty(options, project);
  log(bundledLine(project));

  const before = await spans.within("get_config_hashes", root, () =>
    compareWithDeployment(options, project, pushedModules(project.app)),
  );
  if (before.identical) {
    log("No changes: the deployment already runs these modules; nothing was pushed");
    return null;
  }
  if (before.removesAll && !dryRun) throw refuseRemoveAll(before.removesAll);

  const body = startPushRequest(project, { adminKey, dryRun });
  if (dryRun) {
    const diff = await runDryRun(options, project, body, before, spans, root, log);
    if (before.removesAll) {
      log("The push would remove every function module of the deployment: it needs --allow-remove-all");
    }
    root.end();
    await report(url, adminKey, spans, true);
    return diff;
  }

  const startAnswer = await spans.within("start_push", root, () =>
    post(url, "deploy2/start_push", body),
  );
  const members = rawMembers(startAnswer);
  const schemaChange = members.get("schemaChange");
  if (schemaChange === undefined) throw new PushFailed("start_push answered without a schemaChange");

  await spans.within("wait_for_schema", root, async (span) => {
    let last = null;
    for (;;) {
      const status = await postJson(
        url,
        "deploy2/wait_for_schema",
        jsonObjectBytes({ adminKey, schemaChange, timeoutMs: SCHEMA_WAIT_MS }),
      );
      span.event(status.type);
      if (status.type === "complete") return;
      if (status.type === "inProgress") {
        const line = progressLine(status.components);
        if (line !== last) log(line);
        last = line;
        continue;
      }
      if (status.type === "failed") {
        const table = status.tableName ? `, table ${status.tableName}` : "";
        throw new PushFailed(
          `Schema validation failed in ${componentName(status.componentPath ?? "")}${table}: ${status.error}`,
        );
      }
      if (status.type === "raceDetected") {
        throw new PushFailed(
          "Another push changed the schema while this one waited for it; push again",
        );
      }
      throw new PushFailed(`wait_for_schema answered an unknown status ${JSON.stringify(status.type)}`);
    }
  });

  const answer = await spans.within("finish_push", root, () =>
    postJson(
      url,
      "deploy2/finish_push",
      jsonObjectBytes({ adminKey, startPush: startAnswer, dryRun: false, message: message ?? null }),
    ),
  );
  root.end();
  const diff = finishDiff(answer, before.diff);
  for (const line of describe(diff, answer.authDiff)) log(line);
  await report(url, adminKey, spans, false);
  log("Pushed");
  return diff;
}

// One line per component that still waits.
function progressLine(components) {
  const parts = Object.entries(components ?? {})
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([p, s]) => {
      const validation = s.schemaValidationComplete ? "schema validated" : "validating schema";
      return `${componentName(p)}: ${validation}, indexes ${s.indexesComplete}/${s.indexesTotal}`;
    });
  return `Waiting for the schema (${parts.join("; ") || "starting"})`;
}

// The single-step push: one push_config request with the app's modules (no components).
export async function singleStepPush(options, log = console.log) {
  const { url, adminKey } = options;
  if (options.dryRun) throw new UserError("--dry-run needs the staged push; leave out --once");
  if (options.message !== undefined) {
    throw new UserError("--message needs the staged push; leave out --once");
  }
  const project = await bundleProject(options.dir);
  checkNotEmpty(options, project);
  if (project.components.length > 0) {
    console.error(
      "warning: --once pushes no components; the deployment's components will be unmounted",
    );
  }
  log(bundledLine(project));
  const request = pushConfigRequest(project, { adminKey });
  const before = await compareWithDeployment(options, project, request.modules);
  if (before.identical) {
    log("No changes: the deployment already runs these modules; nothing was pushed");
    return;
  }
  if (before.removesAll) throw refuseRemoveAll(before.removesAll);
  await post(url, "push_config", request);
  const type = before.diff.deployedCount > 0 ? "modify" : "create";
  for (const line of describe(new Map([["", appChange(type, before.diff)]]))) log(line);
  log("Pushed");
}
