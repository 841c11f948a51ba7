// Pushes a generated app of N modules with our tool (bundle + staged push: start, schema wait,
// finish, report) to a running server, and bundles the same folder with esbuild alone, with the
// options the tool gives it; pushes (or bundles) per minute of each, in one run.
//   QUORVA_ADMIN_KEY=<key> node bench/push/bench.mjs <server URL> <seconds per measurement> <N>...
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { functionBuildOptions } from "../../js/cli/src/bundle.js";
import { scanDefinitionFolder } from "../../js/cli/src/project.js";
import { stagedPush } from "../../js/cli/src/push.js";

// The esbuild the tool uses: js/node_modules, pinned by js/package-lock.json.
const jsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../js");
const esbuild = createRequire(path.join(jsDir, "package.json"))("esbuild");

const [url, secondsText, ...sizes] = process.argv.slice(2);
const adminKey = process.env.QUORVA_ADMIN_KEY;
const seconds = Number(secondsText);

// N function modules in folders of 50, each with a query and a mutation over one table and a
// shared helper, and a schema with an index.
function generateApp(root, n) {
  const dir = path.join(root, "quorva");
  mkdirSync(path.join(dir, "lib"), { recursive: true });
  writeFileSync(
    path.join(dir, "schema.ts"),
    `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";
export default defineSchema({
  items: defineTable({ group: v.number(), name: v.string() }).index("by_group", ["group"]),
});
`,
  );
  writeFileSync(
    path.join(dir, "lib/format.ts"),
    `export function label(group: number, name: string): string {
  return \`\${group}:\${name.trim().toLowerCase()}\`;
}
`,
  );
  for (let i = 0; i < n; i++) {
    const folder = path.join(dir, `group${Math.floor(i / 50)}`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(
      path.join(folder, `module${i}.ts`),
      `import { mutation, query } from "quorva/server";
import { v } from "quorva/values";
import { label } from "../lib/format";

export const list${i} = query({
  args: { limit: v.number() },
  handler: async (ctx, { limit }) => {
    const rows = await ctx.db.query("items").withIndex("by_group", (q) => q.eq("group", ${i})).take(limit);
    return rows.map((row) => label(row.group, row.name));
  },
});

export const add${i} = mutation({
  args: { name: v.string() },
  handler: async (ctx, { name }) => ctx.db.insert("items", { group: ${i}, name: label(${i}, name) }),
});
`,
    );
  }
  return dir;
}

// Runs `fn` until `seconds` have passed and it ran at least 3 times; runs per minute.
async function perMinute(fn) {
  await fn(); // warm-up: first upload, first esbuild start
  let runs = 0;
  const start = performance.now();
  while (runs < 3 || performance.now() - start < seconds * 1000) {
    await fn();
    runs++;
  }
  return (runs * 60_000) / (performance.now() - start);
}

for (const n of sizes.map(Number)) {
  const root = mkdtempSync(path.join(os.tmpdir(), `quorva-push-bench-${n}-`));
  try {
    const dir = generateApp(root, n);
    const scan = scanDefinitionFolder(dir);
    const ours = await perMinute(() => stagedPush({ url, adminKey, dir }, () => {}));
    const peer = await perMinute(async () => {
      await esbuild.build(functionBuildOptions(dir, scan.functions, false));
    });
    console.log(
      `push ${n} modules: ours ${ours.toFixed(1)}, peer ${peer.toFixed(1)}, ratio ${(ours / peer).toFixed(3)} (pushes/min vs bundles/min, higher is better)`,
    );
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}
