// Bundles the sample app as the push tool does: every module on its own (ES2022, with its source
// map), "quorva/server" and "quorva/values" from the workspace, and a definition's import of a
// component's definition left as the import of "./_componentDeps/<path in URL-safe base64>",
// which the server serves with that component's evaluated definition.
//   node build.mjs <output directory> [<source directory> <module>...]
// Without a source directory it bundles the sample app; with one, the modules named after it.
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const jsDir = path.resolve(here, "../../js");
const esbuild = createRequire(path.join(jsDir, "package.json"))("esbuild");
const outdir = process.argv[2];
if (!outdir) throw new Error("usage: node build.mjs <output directory> [<source directory> <module>...]");
const source = process.argv[3] ? path.resolve(process.argv[3]) : path.join(here, "quorva");

const sampleModules = [
  "notes.js",
  "http.js",
  "crons.js",
  "schema.js",
  "quorva.config.js",
  "components/counter/lib.js",
  "components/counter/quorva.config.js",
];
const modules = process.argv[3] ? process.argv.slice(4) : sampleModules;

function componentDeps() {
  return {
    name: "component-definitions",
    setup(build) {
      build.onResolve({ filter: /quorva\.config\.js$/ }, (args) => {
        if (args.kind === "entry-point") return undefined;
        const target = path.relative(
          source,
          path.dirname(path.resolve(args.resolveDir, args.path)),
        );
        const encoded = Buffer.from(target.split(path.sep).join("/")).toString("base64url");
        return { path: `./_componentDeps/${encoded}`, external: true };
      });
    },
  };
}

for (const module of modules) {
  await esbuild.build({
    entryPoints: [path.join(source, module)],
    outfile: path.join(outdir, module),
    bundle: true,
    format: "esm",
    target: "es2022",
    platform: "neutral",
    sourcemap: true,
    nodePaths: [path.join(jsDir, "node_modules")],
    plugins: [componentDeps()],
    logLevel: "warning",
  });
}

// The bundles are ES modules, also for Node (record_syscalls.mjs).
mkdirSync(outdir, { recursive: true });
writeFileSync(path.join(outdir, "package.json"), '{"type": "module"}\n');
