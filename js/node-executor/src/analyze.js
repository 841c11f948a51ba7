// Analysis of a source package's Node modules: for each module, the functions it exports with
// their kind, visibility, argument and return validators and the line that defines them.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { extractErrorMessage, frameDataOf, registerStackTraceFormatter } from "./errors.js";
import { importWithEnvironment, setupModuleGlobals } from "./environment.js";
import { logDebug } from "./log.js";
import { PackageRefcounts, maybeDownloadAndLinkPackages } from "./source_package.js";

const own = (value, key) => Object.prototype.hasOwnProperty.call(value, key);
const ownFunction = (value, key) => own(value, key) && typeof value[key] === "function";

// Tried in this order; the first that matches decides.
function kindOf(value) {
  if (own(value, "isAction") && ownFunction(value, "invokeAction")) return "action";
  if (own(value, "isQuery") && ownFunction(value, "invokeQuery")) return "query";
  if (own(value, "isMutation") && ownFunction(value, "invokeMutation")) return "mutation";
  if (own(value, "isHttp") && (ownFunction(value, "invokeHttpEndpoint") || ownFunction(value, "invokeHttpAction"))) {
    return "httpAction";
  }
  return null;
}

function validatorOf(value, key) {
  if (!ownFunction(value, key)) return null;
  const text = value[key]();
  return typeof text === "string" ? JSON.parse(text) : null;
}

export async function analyzeModule(modulesDir, modulePath) {
  const file = path.join(modulesDir, modulePath);
  setupModuleGlobals(file);
  const namespace = await import(pathToFileURL(file).href);
  const functions = [];
  for (const name of Object.keys(namespace)) {
    const value = namespace[name];
    if (value === undefined || value === null) continue;
    const udfType = kindOf(value);
    if (udfType === null) continue;
    const args = validatorOf(value, "exportArgs");
    const returns = validatorOf(value, "exportReturns");
    const isPublic = own(value, "isPublic");
    const isInternal = own(value, "isInternal");
    if (isPublic && isInternal) {
      logDebug(`Skipping function marked as both public and internal: ${name}`);
      continue;
    }
    const visibility = isPublic ? { kind: "public" } : isInternal ? { kind: "internal" } : null;
    functions.push({ name, lineno: 0, udfType, visibility, args, returns });
  }
  const source = await readFile(file, "utf8");
  const lines = findLineNumbers(source, functions.map((f) => f.name));
  for (const f of functions) f.lineno = lines.get(f.name) ?? 0;
  return functions;
}

const ONE_LINE_EXPORT = /^export \{([a-zA-Z0-9_, ]+)\};$/;
const EXPORT_ITEM = /^([a-zA-Z0-9_]+)( as [a-zA-Z0-9_]+)?$/;
const EXPORT_LINE = /^([a-zA-Z0-9_]+)( as [a-zA-Z0-9_]+)?,?$/;
const VAR_LINE = /^var ([a-zA-Z0-9_]+) =/;

// The modules are the bundler's output, so the export list and the `var` definitions can be read
// from the text. Returns export name -> 1-based line of its definition, for the names found.
export function findLineNumbers(source, names) {
  const lines = source.split("\n").map((l) => l.trim());
  const exportMap = new Map();
  const record = (match) => {
    const exported = match[2] ? match[2].slice(" as ".length) : match[1];
    exportMap.set(exported, match[1]);
  };
  let inBlock = false;
  for (const line of lines) {
    if (inBlock) {
      if (line === "};") break;
      const m = EXPORT_LINE.exec(line);
      if (m) record(m);
      else console.warn(`Line ${line} did not match export regex`);
      continue;
    }
    const oneLine = ONE_LINE_EXPORT.exec(line);
    if (oneLine) {
      for (const piece of oneLine[1].split(",")) {
        const item = piece.trim();
        const m = EXPORT_ITEM.exec(item);
        if (m) record(m);
        else console.warn(`Item ${item} in ${line} didn't match item regex`);
      }
      break;
    }
    if (line === "export {") inBlock = true;
  }
  const lineMap = new Map();
  lines.forEach((line, i) => {
    const m = VAR_LINE.exec(line);
    if (m) lineMap.set(m[1], i + 1);
  });
  const found = new Map();
  for (const name of names) {
    const identifier = exportMap.get(name);
    if (identifier === undefined) {
      console.warn(`Couldn't find export ${name} in `, exportMap);
      continue;
    }
    const line = lineMap.get(identifier);
    if (line === undefined) {
      console.warn(`Couldn't find line number for ${name} -> ${identifier} in `, lineMap);
      continue;
    }
    found.set(name, line);
  }
  return found;
}

export async function analyze(request) {
  const refs = new PackageRefcounts();
  try {
    const local = await maybeDownloadAndLinkPackages(refs, request.sourcePackage);
    const modulesDir = path.join(local.dir, "modules");
    registerStackTraceFormatter(modulesDir);
    // Top-level code sees the request's variables, and no other request's while it runs.
    return await importWithEnvironment(request.environmentVariables, async () => {
      const modules = {};
      for (const modulePath of local.modules) {
        try {
          modules[modulePath] = await analyzeModule(modulesDir, modulePath);
        } catch (e) {
          return {
            type: "error",
            message: `Failed to analyze ${modulePath}: ${extractErrorMessage(e)}`,
            frames: frameDataOf(e),
          };
        }
      }
      return { type: "success", modules };
    });
  } finally {
    refs.release();
  }
}
