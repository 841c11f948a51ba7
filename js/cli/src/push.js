// The push protocols: the staged push (start_push, wait_for_schema until the schema is final,
// finish_push with the start answer handed back unchanged, report_push_completed with the trace
// spans) and the single-step push_config.
import { jsonObjectBytes, rawMembers } from "./raw_json.js";
import { UserError } from "./project.js";
import { bundleProject, pushConfigRequest, startPushRequest } from "./request.js";
import { SpanRecorder } from "./spans.js";

// How long one wait_for_schema call may wait on the server before the tool asks again.
const SCHEMA_WAIT_MS = 10_000;

export class PushFailed extends Error {}

// POSTs a JSON body (bytes or a value); gives the answer's bytes. An error answer fails with the
// server's code and message.
async function post(url, route, body) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body), "utf8");
  let response;
  try {
    response = await fetch(`${url}/api/${route}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: bytes,
    });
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

const componentName = (p) => (p === "" ? "the app" : `component ${p}`);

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

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function describeDiff(diff, log) {
  const added = diff.authDiff?.added ?? [];
  const removed = diff.authDiff?.removed ?? [];
  if (added.length > 0) log(`Auth providers added: ${added.join(", ")}`);
  if (removed.length > 0) log(`Auth providers removed: ${removed.join(", ")}`);
  for (const [p, d] of Object.entries(diff.componentDiffs ?? {})) {
    const parts = [];
    const modules = d.moduleDiff ?? {};
    if (modules.added?.length) parts.push(`${count(modules.added.length, "module", "modules")} added`);
    if (modules.removed?.length) parts.push(`${count(modules.removed.length, "module", "modules")} removed`);
    const indexes = d.indexDiff ?? {};
    if (indexes.added_indexes?.length) parts.push(`${count(indexes.added_indexes.length, "index", "indexes")} added`);
    if (indexes.removed_indexes?.length) parts.push(`${count(indexes.removed_indexes.length, "index", "indexes")} removed`);
    const what = d.diffType?.type ?? "changed";
    log(`${componentName(p)}: ${what}${parts.length ? ` (${parts.join(", ")})` : ""}`);
  }
}

// Runs the staged push of `options.dir`. Resolves to the finish answer (parsed); rejects with a
// PushFailed or UserError whose message says what went wrong.
export async function stagedPush(options, log = console.log) {
  const { url, adminKey, dir, dryRun = false, message } = options;
  const spans = new SpanRecorder();
  const root = spans.start("push", null, { dryRun });
  const project = await spans.within("bundle", root, async (span) => {
    const p = await bundleProject(dir);
    span.end({
      modules: p.app.functions.length,
      components: p.components.length,
    });
    return p;
  });
  log(
    `Bundled ${project.app.functions.length} modules` +
      (project.components.length ? ` and ${project.components.length} component definitions` : ""),
  );

  const startAnswer = await spans.within("start_push", root, () =>
    post(url, "deploy2/start_push", startPushRequest(project, { adminKey, dryRun })),
  );
  const members = rawMembers(startAnswer);
  const schemaChange = members.get("schemaChange");
  if (schemaChange === undefined) throw new PushFailed("start_push answered without a schemaChange");

  if (!dryRun) {
    await spans.within("wait_for_schema", root, async (span) => {
      let last = null;
      for (;;) {
        const status = JSON.parse(
          (
            await post(
              url,
              "deploy2/wait_for_schema",
              jsonObjectBytes({ adminKey, schemaChange, timeoutMs: SCHEMA_WAIT_MS }),
            )
          ).toString("utf8"),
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
  }

  const finishAnswer = await spans.within("finish_push", root, () =>
    post(
      url,
      "deploy2/finish_push",
      jsonObjectBytes({ adminKey, startPush: startAnswer, dryRun, message: message ?? null }),
    ),
  );
  const diff = JSON.parse(finishAnswer.toString("utf8"));
  root.end();
  if (dryRun) log("Dry run: nothing was applied");
  describeDiff(diff, log);

  try {
    await post(url, "deploy2/report_push_completed", { adminKey, spans: spans.serialize() });
  } catch (e) {
    // The push itself is applied; a lost report loses only its timings.
    console.error(`warning: the push went through, but its report did not: ${e.message}`);
  }
  if (!dryRun) log("Pushed");
  return diff;
}

// The single-step push: one push_config request with the app's modules (no components).
export async function singleStepPush(options, log = console.log) {
  const { url, adminKey, dir } = options;
  if (options.dryRun) throw new UserError("--dry-run needs the staged push; leave out --once");
  if (options.message !== undefined) {
    throw new UserError("--message needs the staged push; leave out --once");
  }
  const project = await bundleProject(dir);
  if (project.components.length > 0) {
    console.error(
      "warning: --once pushes no components; the deployment's components will be unmounted",
    );
  }
  log(`Bundled ${project.app.functions.length} modules`);
  await post(url, "push_config", pushConfigRequest(project, { adminKey }));
  log("Pushed");
}
