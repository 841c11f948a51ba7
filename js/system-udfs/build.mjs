// Bundles every system module under quorva/_system for V8 10.2: ES modules whose shared code is
// split into chunks under _deps/, imported by relative path. The output directory is emptied
// first, so that it holds exactly the modules the server embeds.
//   node build.mjs <output directory>
import { readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, "quorva", "_system");
const outdir = process.argv[2];
if (!outdir) throw new Error("usage: node build.mjs <output directory>");

const entryPoints = readdirSync(root, { recursive: true })
  .filter((f) => f.endsWith(".js"))
  .map((f) => path.join(root, f))
  .sort();

rmSync(outdir, { recursive: true, force: true });
await esbuild.build({
  entryPoints,
  outdir,
  outbase: root,
  bundle: true,
  splitting: true,
  format: "esm",
  target: "chrome102",
  platform: "neutral",
  chunkNames: "_deps/[hash]",
  nodePaths: [path.join(here, "..", "node_modules")],
  logLevel: "warning",
});
