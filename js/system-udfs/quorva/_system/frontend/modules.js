// The deployed modules and their functions as the dashboard lists them, across the component
// tree, and the argument validator of one function.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { inComponent } from "../server.js";

export const PUBLIC = { kind: "public" };
export const DEFAULT_VALIDATOR = JSON.stringify({ type: "any" });

function lineOf(entry) {
  const line = entry.pos?.start_lineno ?? entry.lineno;
  return line === undefined || line === null ? undefined : Number(line);
}

// The analysed modules: [path, analysis result] in path order.
export async function analyzedModules(db) {
  const rows = await db.query("_modules").withIndex("by_path").collect();
  return rows
    .filter((row) => row.analyzeResult !== undefined && row.analyzeResult !== null)
    .map((row) => [row.path, row]);
}

function listing(row) {
  const result = row.analyzeResult;
  const functions = result.functions.map((fn) => ({
    name: fn.name,
    lineno: lineOf(fn),
    udfType: fn.udfType,
    visibility: fn.visibility ?? PUBLIC,
  }));
  for (const route of result.httpRoutes ?? []) {
    functions.push({
      name: `${route.route.method} ${route.route.path}`,
      lineno: lineOf(route),
      udfType: "HttpAction",
      visibility: PUBLIC,
    });
  }
  const entry = { functions, sourcePackageId: row.sourcePackageId };
  if (result.cronSpecs !== undefined && result.cronSpecs !== null) {
    entry.cronSpecs = result.cronSpecs.map((c) => [c.identifier, c.spec]);
  }
  return entry;
}

async function listModules(db) {
  return (await analyzedModules(db)).map(([path, row]) => [path, listing(row)]);
}

export const list = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => listModules(db),
});

// Run inside a component, this lists that component's modules only (the component records live
// in the root).
export const listForAllComponents = queryPrivateSystem("ViewData")({
  args: {},
  handler: async (ctx) => {
    const { db } = ctx;
    const result = (await listModules(db)).map(([path, entry]) => [null, path, entry]);
    const components = await db.query("_components").collect();
    for (const component of components) {
      if (component.parent === undefined || component.parent === null) continue;
      const inside = await ctx.runQuery(inComponent(component._id), {});
      for (const [, path, entry] of inside) result.push([component._id, path, entry]);
    }
    return result;
  },
});

// A function's display name: the module path (without ".js"), a colon, the export name.
function splitFunctionName(name) {
  const colon = name.lastIndexOf(":");
  if (colon === -1) return [name, "default"];
  return [name.slice(0, colon), name.slice(colon + 1) || "default"];
}

export const argsValidator = queryPrivateSystem("ViewData")({
  args: { function: v.string(), componentId: componentIdArg },
  handler: async ({ db }, { function: functionName }) => {
    const [path, name] = splitFunctionName(functionName);
    const row = await db
      .query("_modules")
      .withIndex("by_path", (q) => q.eq("path", `${path}.js`))
      .unique();
    const fn = row?.analyzeResult?.functions?.find((f) => f.name === name);
    if (fn === undefined) return null;
    return fn.args ?? DEFAULT_VALIDATOR;
  },
});
