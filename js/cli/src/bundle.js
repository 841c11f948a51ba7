// Bundles the modules of one definition folder with esbuild, as the server runs them: one ES
// module per function file (target es2022), code they share split into chunks under "_deps/",
// source maps beside the code (not linked from it). "use node" files form a second build for
// Node.js 20 whose chunks go under "_deps/node/" and which leaves the external packages of
// quorva.json to the server's install. "quorva/server" and "quorva/values" are always our library
// in js/quorva, never a package of the user's node_modules.
import { readFileSync } from "node:fs";
import path from "node:path";
import * as esbuild from "esbuild";
import { LIBRARY_DIR, UserError, definitionFileIn, isNodeModule, posix } from "./project.js";

// esbuild lowers syntax only; the isolates run V8 10.2, whose built-ins are the es2022 ones.
const ISOLATE_TARGET = "es2022";
const NODE_TARGET = "node20";
// Isolates resolve packages as a browser bundle would, but on esbuild's neutral platform: the
// browser platform bakes process.env.NODE_ENV into the code, and the isolates' process.env holds
// the deployment's variables.
const ISOLATE_PLATFORM = {
  platform: "neutral",
  mainFields: ["browser", "module", "main"],
  conditions: ["browser"],
};
// Where the bundles would be written; nothing is written (write: false).
const OUT = "_quorva_out";

const LIBRARY_ENTRIES = {
  "quorva/server": path.join(LIBRARY_DIR, "src/server/index.js"),
  "quorva/values": path.join(LIBRARY_DIR, "src/values/index.js"),
};

function quorvaLibrary() {
  return {
    name: "quorva-library",
    setup(build) {
      build.onResolve({ filter: /^quorva\/(server|values)$/ }, (args) => ({
        path: LIBRARY_ENTRIES[args.path],
      }));
    },
  };
}

export const componentDepsModule = (definitionPath) =>
  `_componentDeps/${Buffer.from(definitionPath, "utf8").toString("base64url")}`;

// In a definition module, the import of another component's definition module becomes the import
// of "./_componentDeps/<definition path in URL-safe base64>", which the server serves with that
// component's evaluated definition. The definition paths it names are collected in `found`.
function componentDefinitions(functionsDir, ownDir, found) {
  return {
    name: "quorva-component-definitions",
    setup(build) {
      build.onResolve({ filter: /(^|\/)quorva\.config(\.[cm]?[jt]s)?$/ }, async (args) => {
        if (args.kind === "entry-point" || args.pluginData?.quorvaResolving) return undefined;
        const resolved = await build.resolve(args.path, {
          kind: args.kind,
          importer: args.importer,
          resolveDir: args.resolveDir,
          pluginData: { quorvaResolving: true },
        });
        if (resolved.errors.length > 0) return { errors: resolved.errors };
        const dir = path.dirname(resolved.path);
        if (definitionFileIn(dir) !== resolved.path) return undefined;
        if (dir === ownDir || dir === functionsDir) {
          return { errors: [{ text: `A definition cannot use ${posix(path.relative(functionsDir, dir)) || "the app"} itself` }] };
        }
        const definitionPath = posix(path.relative(functionsDir, dir));
        found.set(definitionPath, dir);
        return { path: `./${componentDepsModule(definitionPath)}`, external: true };
      });
    },
  };
}

function buildFailure(e, what) {
  if (Array.isArray(e?.errors) && e.errors.length > 0) {
    const text = esbuild
      .formatMessagesSync(e.errors, { kind: "error", color: false })
      .join("")
      .trimEnd();
    return new UserError(`Bundling ${what} failed:\n${text}`);
  }
  return e;
}

// Source maps list their sources relative to the map; the bundles would sit in OUT, the modules
// they become sit where their sources do, so the paths are made relative to the module's place.
function relocateSourceMap(mapText, outFile, moduleFile) {
  const map = JSON.parse(mapText);
  if (Array.isArray(map.sources)) {
    map.sources = map.sources.map((s) =>
      posix(path.relative(path.dirname(moduleFile), path.resolve(path.dirname(outFile), s))),
    );
  }
  return JSON.stringify(map);
}

// The output files of a build as modules: { path, source, sourceMap, environment }.
function modulesOf(outputFiles, folder, environment) {
  const outDir = path.join(folder, OUT);
  const maps = new Map();
  const code = [];
  for (const file of outputFiles) {
    const rel = posix(path.relative(outDir, file.path));
    if (rel.endsWith(".map")) maps.set(rel.slice(0, -4), file);
    else code.push({ rel, file });
  }
  return code.map(({ rel, file }) => {
    const map = maps.get(rel);
    return {
      path: rel,
      source: file.text,
      sourceMap: map ? relocateSourceMap(map.text, file.path, path.join(folder, rel)) : null,
      environment,
    };
  });
}

// The complete esbuild options of a build: what every build of the tool shares, then its own.
function withDefaults(options) {
  return {
    bundle: true,
    format: "esm",
    sourcemap: "external",
    write: false,
    logLevel: "silent",
    legalComments: "none",
    // Paths in the bundles' comments are relative to it: the same folder bundles the same
    // wherever the tool runs from.
    absWorkingDir: options.outbase ?? path.dirname(options.entryPoints[0]),
    ...options,
  };
}

async function runBuild(options, what) {
  try {
    return await esbuild.build(withDefaults(options));
  } catch (e) {
    throw buildFailure(e, what);
  }
}

// The options of the build of a folder's function files (isolate or Node.js), as esbuild gets
// them; the benchmark runs esbuild alone with these.
export function functionBuildOptions(folder, entries, node, externalPackages = []) {
  return withDefaults({
    entryPoints: entries,
    outdir: path.join(folder, OUT),
    outbase: folder,
    entryNames: "[dir]/[name]",
    chunkNames: node ? "_deps/node/[hash]" : "_deps/[hash]",
    splitting: true,
    ...(node ? { platform: "node" } : ISOLATE_PLATFORM),
    target: node ? NODE_TARGET : ISOLATE_TARGET,
    external: node ? externalPackages.flatMap((p) => [p, `${p}/*`]) : [],
    plugins: [quorvaLibrary()],
  });
}

function functionBuild(folder, entries, node, externalPackages) {
  return runBuild(
    functionBuildOptions(folder, entries, node, externalPackages),
    node ? `the Node.js functions of ${folder}` : `the functions of ${folder}`,
  );
}

// A definition or schema module: one file, bundled on its own under its fixed module path.
async function singleModule(file, modulePath, plugins) {
  const folder = path.dirname(file);
  const result = await runBuild(
    {
      entryPoints: [file],
      outfile: path.join(folder, OUT, modulePath),
      ...ISOLATE_PLATFORM,
      target: ISOLATE_TARGET,
      plugins: [quorvaLibrary(), ...plugins],
    },
    file,
  );
  return modulesOf(result.outputFiles, folder, "isolate")[0];
}

// Bundles one scanned definition folder (`scanDefinitionFolder`). Gives the definition module,
// the definition paths it uses (with their folders), the schema module and the function modules
// in path order.
export async function bundleDefinitionFolder(scan, { functionsDir, externalPackages = [] }) {
  const isolateEntries = [];
  const nodeEntries = [];
  const modulePaths = new Map();
  for (const file of scan.functions) {
    const modulePath = posix(path.relative(scan.dir, file)).replace(/\.[^./]+$/, ".js");
    if (modulePaths.has(modulePath)) {
      throw new UserError(
        `${modulePaths.get(modulePath)} and ${file} would both be pushed as the module ${modulePath}; rename one of them`,
      );
    }
    modulePaths.set(modulePath, file);
    (isNodeModule(readFileSync(file, "utf8")) ? nodeEntries : isolateEntries).push(file);
  }
  for (const [reserved, what] of [
    ["schema.js", "schema"],
    ["quorva.config.js", "definition"],
  ]) {
    if (modulePaths.has(reserved) && (what === "schema" ? scan.schema : scan.definition)) {
      throw new UserError(`${modulePaths.get(reserved)} clashes with the ${what} module; rename it`);
    }
  }
  const used = new Map();
  const [isolate, node, definition, schema] = await Promise.all([
    isolateEntries.length > 0 ? functionBuild(scan.dir, isolateEntries, false, []) : null,
    nodeEntries.length > 0 ? functionBuild(scan.dir, nodeEntries, true, externalPackages) : null,
    scan.definition
      ? singleModule(scan.definition, "quorva.config.js", [
          componentDefinitions(functionsDir, scan.dir, used),
        ])
      : null,
    scan.schema ? singleModule(scan.schema, "schema.js", []) : null,
  ]);
  const functions = [
    ...(isolate ? modulesOf(isolate.outputFiles, scan.dir, "isolate") : []),
    ...(node ? modulesOf(node.outputFiles, scan.dir, "node") : []),
  ];
  functions.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const dependencies = [...used.keys()].sort();
  return { definition, dependencies, dependencyDirs: used, schema, functions };
}
