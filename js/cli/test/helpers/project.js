// Writes a small project to a temp folder: a functions folder "quorva" with a schema, an app
// definition using one component, isolate modules sharing a helper, a "use node" module with an
// external package, and quorva.json/package.json beside it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

export const SAMPLE_FILES = {
  "quorva.json": JSON.stringify({ node: { externalPackages: ["quorva-sample-dep"] } }),
  "package.json": JSON.stringify({
    name: "app",
    dependencies: { "quorva-sample-dep": "file:vendor/quorva-sample-dep-1.0.0.tgz" },
  }),
  // A package named like our library: the tool must never bundle it.
  "node_modules/quorva/package.json": JSON.stringify({
    name: "quorva",
    exports: { "./server": "./server.js", "./values": "./values.js" },
  }),
  "node_modules/quorva/server.js": 'export const query = () => "FROM_NPM_PACKAGE";',
  "node_modules/quorva/values.js": 'export const v = "FROM_NPM_PACKAGE";',
  "quorva/schema.ts": `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";
export default defineSchema({
  messages: defineTable({ author: v.string(), body: v.string() }).index("by_author", ["author"]),
});
`,
  "quorva/quorva.config.ts": `import { defineApp } from "quorva/server";
import counter from "./components/counter/quorva.config";
const app = defineApp();
app.use(counter, { args: { start: 1 } });
export default app;
`,
  "quorva/lib/shared.ts": `export const shout = (s: string): string => s.toUpperCase() + "!";
`,
  "quorva/messages.ts": `import { query } from "quorva/server";
import { shout } from "./lib/shared";
export const list = query(async (ctx) => shout("list"));
export const mode = query(async () => process.env.NODE_ENV ?? null);
`,
  "quorva/nested/more.ts": `import { mutation } from "quorva/server";
import { shout } from "../lib/shared";
export const add = mutation(async () => shout("add"));
`,
  "quorva/greet.ts": `// Runs in Node.js.
"use node";
import { action } from "quorva/server";
import { greet } from "quorva-sample-dep";
import { hostname } from "node:os";
export const hello = action(async () => greet(hostname()));
`,
  "quorva/_generated/api.ts": "export const generated = 1;",
  "quorva/types.d.ts": "export type T = number;",
  "quorva/components/counter/quorva.config.ts": `import { defineComponent } from "quorva/server";
import { v } from "quorva/values";
export default defineComponent("counter", { args: { start: v.number() } });
`,
  "quorva/components/counter/schema.ts": `import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";
export default defineSchema({ counts: defineTable({ value: v.number() }) });
`,
  "quorva/components/counter/lib.ts": `import { query } from "quorva/server";
export const value = query(async () => 1);
`,
};

// Writes `files` (path -> text; null removes a file of SAMPLE_FILES) into a new temp folder.
export function writeProject(t, files = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), "quorva-cli-test-"));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  for (const [rel, text] of Object.entries({ ...SAMPLE_FILES, ...files })) {
    if (text === null) continue;
    const file = path.join(root, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
  }
  return { root, functionsDir: path.join(root, "quorva") };
}
