// Bundles the executor program into one CommonJS script for Node.js 20 and later, with its
// source map beside it: the server carries both as text and writes them out before it starts
// the program.
//   node build.mjs <output directory>   ->   <dir>/local.cjs, <dir>/local.cjs.map
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = process.argv[2];
if (!outdir) throw new Error("usage: node build.mjs <output directory>");
mkdirSync(outdir, { recursive: true });

await esbuild.build({
  entryPoints: [path.join(here, "src", "local.js")],
  outfile: path.join(path.resolve(outdir), "local.cjs"),
  bundle: true,
  platform: "node",
  target: "node20",
  format: "cjs",
  sourcemap: "external",
  // The library's ESM-only dependencies are bundled in; Node's own modules stay outside.
  packages: "bundle",
  logLevel: "warning",
});
