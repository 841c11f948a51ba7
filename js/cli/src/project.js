// What a push is made of, found on disk: the functions folder, its component folders, the
// project's quorva.json and package.json, and the server library's version.
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export class UserError extends Error {}

const here = path.dirname(fileURLToPath(import.meta.url));
// Our server library: user modules import it as "quorva/server" and "quorva/values".
export const LIBRARY_DIR = path.resolve(here, "../../quorva");

export function libraryVersion() {
  return JSON.parse(readFileSync(path.join(LIBRARY_DIR, "package.json"), "utf8")).version;
}

// Source files a functions folder may hold; type declarations are not modules.
const SOURCE = /\.(js|mjs|ts|mts|jsx|tsx)$/;
const DECLARATION = /\.d\.[cm]?ts$/;
const DEFINITION_NAMES = ["quorva.config.ts", "quorva.config.js", "quorva.config.mts", "quorva.config.mjs"];
const SCHEMA_NAMES = ["schema.ts", "schema.js", "schema.mts", "schema.mjs"];

function firstExisting(dir, names) {
  for (const name of names) {
    const file = path.join(dir, name);
    if (isFile(file)) return file;
  }
  return null;
}

function isFile(file) {
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

export function definitionFileIn(dir) {
  return firstExisting(dir, DEFINITION_NAMES);
}

// "/" between path components, whatever the platform.
export const posix = (p) => p.split(path.sep).join("/");

// The modules of one definition folder (the app's functions folder or a component's folder):
// its definition and schema files and its function files. Sub-folders that hold a definition of
// their own are components and belong to them; "node_modules" and folders whose name begins
// with "." or "_" (generated code, "_deps") hold no functions.
export function scanDefinitionFolder(dir) {
  const definition = definitionFileIn(dir);
  const schema = firstExisting(dir, SCHEMA_NAMES);
  const functions = [];
  const walk = (sub) => {
    const entries = readdirSync(path.join(dir, sub), { withFileTypes: true });
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      const rel = sub === "" ? entry.name : path.join(sub, entry.name);
      const abs = path.join(dir, rel);
      if (entry.name.startsWith(".")) continue;
      if (entry.isDirectory()) {
        if (entry.name === "node_modules" || entry.name.startsWith("_")) continue;
        if (definitionFileIn(abs) !== null) continue;
        walk(rel);
      } else if (entry.isFile() && SOURCE.test(entry.name) && !DECLARATION.test(entry.name)) {
        if (abs === definition || abs === schema) continue;
        functions.push(abs);
      }
    }
  };
  walk("");
  return { dir, definition, schema, functions };
}

// A module's first statement is the directive "use node": it runs in Node.js, not in an isolate.
export function isNodeModule(source) {
  let s = source.replace(/^\uFEFF/, "").replace(/^#![^\n]*\n/, "");
  for (;;) {
    s = s.replace(/^\s+/, "");
    if (s.startsWith("//")) {
      const nl = s.indexOf("\n");
      s = nl < 0 ? "" : s.slice(nl + 1);
    } else if (s.startsWith("/*")) {
      const close = s.indexOf("*/");
      s = close < 0 ? "" : s.slice(close + 2);
    } else {
      break;
    }
  }
  // Other directives ("use strict") may come first.
  for (;;) {
    const m = /^(["'])([^"'\n]*)\1\s*;?/.exec(s);
    if (m === null) return false;
    if (m[2] === "use node") return true;
    s = s.slice(m[0].length).replace(/^\s+/, "");
  }
}

function readJsonIfPresent(file) {
  let text;
  try {
    text = readFileSync(file, "utf8");
  } catch (e) {
    if (e.code === "ENOENT") return null;
    throw e;
  }
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new UserError(`${file} is not valid JSON: ${e.message}`);
  }
}

// An npm version spec as the server's "npm install" must see it: a relative local path (file:
// or a bare ./ or ../ path) is made absolute against the folder of the package.json that names
// it, since the server installs in a directory of its own.
export function serverVersionSpec(spec, packageDir) {
  const local = /^file:(?!\/\/)(.*)$/.exec(spec) ?? /^(\.\.?\/.*)$/.exec(spec);
  if (local === null) return spec;
  const target = local[1];
  if (path.isAbsolute(target)) return `file:${target}`;
  return `file:${path.resolve(packageDir, target)}`;
}

// The Node settings of quorva.json (beside the functions folder) and the versions of its
// external packages from package.json.
export function readNodeSettings(projectDir) {
  const config = readJsonIfPresent(path.join(projectDir, "quorva.json")) ?? {};
  const node = config.node ?? {};
  const external = node.externalPackages ?? [];
  if (!Array.isArray(external) || external.some((p) => typeof p !== "string" || p === "")) {
    throw new UserError("quorva.json: node.externalPackages must be a list of package names");
  }
  let nodeVersion = node.nodeVersion;
  if (nodeVersion !== undefined) {
    if (typeof nodeVersion === "number") nodeVersion = String(nodeVersion);
    if (typeof nodeVersion !== "string") throw new UserError("quorva.json: node.nodeVersion must be a string");
  }
  const nodeDependencies = [];
  if (external.length > 0) {
    const pkg = readJsonIfPresent(path.join(projectDir, "package.json"));
    if (pkg === null) {
      throw new UserError(
        `quorva.json names external packages, but there is no package.json in ${projectDir}`,
      );
    }
    for (const name of [...new Set(external)]) {
      const spec =
        pkg.dependencies?.[name] ?? pkg.devDependencies?.[name] ?? pkg.optionalDependencies?.[name];
      if (typeof spec !== "string") {
        throw new UserError(
          `The external package ${name} of quorva.json is not among the dependencies of ${path.join(projectDir, "package.json")}`,
        );
      }
      nodeDependencies.push({ name, version: serverVersionSpec(spec, projectDir) });
    }
  }
  return { externalPackages: [...new Set(external)], nodeDependencies, nodeVersion };
}
