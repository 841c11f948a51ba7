// What a push changes, worked out by the tool before anything is applied: the app's modules
// against the deployment's module hashes (get_config_hashes), the component tree of the start
// answer against the deployment's component records, and the index changes and schema checks of
// the server's evaluation. Also the printing of those changes and of the finish answer.
import { createHash } from "node:crypto";

const compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Shared chunks are named after their content: a changed chunk shows as a changed module that
// imports it, so chunks themselves are never listed.
export const isChunk = (p) => p.startsWith("_deps/");
const DEFINITION_MODULES = new Set(["schema.js", "quorva.config.js"]);
// A module that holds functions (not a chunk, the schema or the app definition).
export const isFunctionModule = (p) => !isChunk(p) && !DEFINITION_MODULES.has(p);

export const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// The digest the server keeps for a module: SHA-256 over its source and then its source map.
export function moduleHash(module) {
  const hash = createHash("sha256");
  hash.update(module.source, "utf8");
  if (typeof module.sourceMap === "string") hash.update(module.sourceMap, "utf8");
  return hash.digest("hex");
}

// Every module a bundled definition folder pushes.
export function pushedModules(bundle) {
  return [bundle.definition, bundle.schema, ...bundle.functions].filter((m) => m);
}

// The function modules of the whole project: the app's and every component's.
export function functionModuleCount(project) {
  const inBundle = (b) => b.functions.filter((m) => isFunctionModule(m.path)).length;
  return project.components.reduce((n, c) => n + inBundle(c), inBundle(project.app));
}

// `local`: modules as pushed; `deployed`: the "moduleHashes" of get_config_hashes. Paths added,
// changed (other source, source map or environment) and removed, chunks left out, each sorted;
// `all` compares the chunks too (an identical push has nothing in any of the three).
export function moduleDiff(local, deployed) {
  const before = new Map(deployed.map((m) => [m.path, m]));
  const now = new Map(local.map((m) => [m.path, m]));
  const added = [];
  const changed = [];
  const removed = [];
  let chunksDiffer = false;
  for (const [p, m] of now) {
    const old = before.get(p);
    let bucket = null;
    if (old === undefined) bucket = added;
    else if (old.hash !== moduleHash(m) || (old.environment ?? m.environment) !== m.environment) {
      bucket = changed;
    }
    if (bucket === null) continue;
    if (isChunk(p)) chunksDiffer = true;
    else bucket.push(p);
  }
  for (const p of before.keys()) {
    if (now.has(p)) continue;
    if (isChunk(p)) chunksDiffer = true;
    else removed.push(p);
  }
  const empty = added.length + changed.length + removed.length === 0 && !chunksDiffer;
  return { added: added.sort(compare), changed: changed.sort(compare), removed: removed.sort(compare), empty };
}

// The deployed function modules that a push would take away when it keeps none of them: the
// sorted list, or null when the push keeps at least one (or the deployment has none).
export function removesEveryModule(local, deployed) {
  const kept = new Set(local.map((m) => m.path));
  const functions = deployed.map((m) => m.path).filter(isFunctionModule);
  if (functions.length === 0 || functions.some((p) => kept.has(p))) return null;
  return functions.sort(compare);
}

const names = (list) => (list ?? []).map((i) => i.name).sort(compare);

// One component's change as the dry run reports it.
//   type: "create" | "modify" | "remount" | "unmount"
//   modules: { added, changed, removed } or null when not known; indexes: { added, removed };
//   validation: [{ table, numDocs }] of the tables whose documents would be checked.
function change(type, modules = null, indexDiff = null, validation = []) {
  return {
    type,
    modules,
    indexes: {
      added: names(indexDiff?.added_indexes),
      removed: names(indexDiff?.removed_indexes),
    },
    validation,
  };
}

// The app's change when only its modules are known (the single-step push).
export const appChange = (type, modules) => change(type, modules);

// The dry run's diff, by component path in path order.
//   tree: the component paths of the new tree; schemaChange: evaluate_push's (parsed);
//   stored: [{ id, path, state }] of the deployment's components;
//   appModules: moduleDiff of the app; componentModules: path -> { added, changed, removed };
//   prediction: the evaluate_schema answer (or null).
export function dryRunDiff({ tree, schemaChange, stored, appModules, componentModules, prediction }) {
  const storedByPath = new Map(stored.map((c) => [c.path, c]));
  const out = new Map();
  for (const p of [...tree.keys()].sort(compare)) {
    const old = storedByPath.get(p);
    let type = "create";
    if (old?.state === "unmounted") type = "remount";
    // A deployment pushed only with the single-step push has app modules but no component record.
    else if (old !== undefined || (p === "" && appModules.deployedCount > 0)) type = "modify";
    const tables = prediction?.componentSchemaEvaluations?.[p]?.tables ?? [];
    const validation = tables
      .filter((t) => t.outcome === "mustWalk")
      .map((t) => ({ table: t.name, numDocs: t.numDocs }));
    const modules = p === "" ? appModules : (componentModules.get(p) ?? null);
    out.set(p, change(type, modules, schemaChange?.indexDiffs?.[p], validation));
  }
  for (const c of stored) {
    if (tree.has(c.path) || c.state === "unmounted") continue;
    out.set(c.path, change("unmount"));
  }
  return new Map([...out.entries()].sort(([a], [b]) => compare(a, b)));
}

// The finish answer's diff in the same form; the app's modules are the tool's own comparison
// (the answer lists modules added and removed, not changed ones).
export function finishDiff(answer, appModules) {
  const out = new Map();
  for (const [p, d] of Object.entries(answer.componentDiffs ?? {}).sort(([a], [b]) => compare(a, b))) {
    const modules =
      p === "" && appModules
        ? appModules
        : {
            added: (d.moduleDiff?.added ?? []).filter((m) => !isChunk(m)),
            changed: null,
            removed: (d.moduleDiff?.removed ?? []).filter((m) => !isChunk(m)),
          };
    out.set(p, change(d.diffType?.type ?? "modify", modules, d.indexDiff));
  }
  return out;
}

export const componentName = (p) => (p === "" ? "the app" : `component ${p}`);

function nothingChanges(c) {
  const m = c.modules;
  return (
    c.type === "modify" &&
    m !== null &&
    m.changed !== null &&
    m.empty !== false &&
    m.added.length === 0 &&
    m.changed.length === 0 &&
    m.removed.length === 0 &&
    c.indexes.added.length === 0 &&
    c.indexes.removed.length === 0 &&
    c.validation.length === 0
  );
}

// Lines for a diff: per component a head line ("the app: modify"), then what changes in it.
export function describe(diff, authDiff = null) {
  const lines = [];
  if (authDiff?.added?.length) lines.push(`Auth providers added: ${authDiff.added.join(", ")}`);
  if (authDiff?.removed?.length) lines.push(`Auth providers removed: ${authDiff.removed.join(", ")}`);
  for (const [p, c] of diff) {
    if (nothingChanges(c)) {
      lines.push(`${componentName(p)}: no changes`);
      continue;
    }
    lines.push(`${componentName(p)}: ${c.type}`);
    const list = (what, items) => {
      if (items?.length) lines.push(`  ${what}: ${items.join(", ")}`);
    };
    list("modules added", c.modules?.added);
    list("modules changed", c.modules?.changed);
    list("modules removed", c.modules?.removed);
    list("indexes added", c.indexes.added);
    list("indexes removed", c.indexes.removed);
    for (const v of c.validation) {
      lines.push(`  schema validation: table ${v.table} (${count(v.numDocs, "document", "documents")})`);
    }
  }
  return lines;
}
