// What the tool bundles from a functions folder and the request bodies it makes of it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { isNodeModule, serverVersionSpec, UserError } from "../src/project.js";
import { bundleProject, pushConfigRequest, startPushRequest } from "../src/request.js";
import { writeProject } from "./helpers/project.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const libraryVersion = JSON.parse(
  readFileSync(path.join(here, "../../quorva/package.json"), "utf8"),
).version;

test("a project becomes the start-push body: modules, chunks, schema, definitions", async (t) => {
  const { root, functionsDir } = writeProject(t);
  const body = startPushRequest(await bundleProject(functionsDir), { adminKey: "key" });
  assert.equal(body.adminKey, "key");
  assert.equal(body.functions, "quorva/");
  assert.equal(body.dryRun, false);
  const app = body.appDefinition;
  assert.equal(app.udfServerVersion, libraryVersion);

  // One module per function file, .ts becoming .js; the schema, the definition, declarations,
  // generated code and the component's folder are not among them.
  const byPath = Object.fromEntries(app.changedModules.map((m) => [m.path, m]));
  const entries = Object.keys(byPath).filter((p) => !p.startsWith("_deps/"));
  assert.deepEqual(entries, ["greet.js", "lib/shared.js", "messages.js", "nested/more.js"]);
  const isolateChunks = Object.keys(byPath).filter((p) => /^_deps\/[^/]+\.js$/.test(p));
  const nodeChunks = Object.keys(byPath).filter((p) => /^_deps\/node\/[^/]+\.js$/.test(p));
  assert.ok(isolateChunks.length >= 1, "shared code is split into a chunk under _deps/");
  for (const p of isolateChunks) assert.equal(byPath[p].environment, "isolate");
  for (const p of nodeChunks) assert.equal(byPath[p].environment, "node");
  assert.equal(byPath["messages.js"].environment, "isolate");
  assert.equal(byPath["greet.js"].environment, "node");
  assert.match(byPath["messages.js"].source, /from "\.\/_deps\/[^"]+\.js"/);
  assert.match(byPath["nested/more.js"].source, /from "\.\.\/_deps\/[^"]+\.js"/);
  // The deployment's variables are read when the function runs, never baked in.
  assert.match(byPath["messages.js"].source, /process\.env\.NODE_ENV/);

  for (const m of app.changedModules) {
    assert.deepEqual(Object.keys(m), ["path", "source", "sourceMap", "environment"]);
    // External maps: the code does not point at them.
    assert.doesNotMatch(m.source, /sourceMappingURL/);
    assert.equal(JSON.parse(m.sourceMap).version, 3);
    // Our library, never the package of the same name in the project's node_modules.
    assert.doesNotMatch(m.source, /FROM_NPM_PACKAGE/);
  }
  // Sources named relative to where the module sits among the sources.
  assert.ok(JSON.parse(byPath["messages.js"].sourceMap).sources.includes("messages.ts"));
  assert.ok(
    isolateChunks.some((p) => JSON.parse(byPath[p].sourceMap).sources.includes("../lib/shared.ts")),
  );
  // The user's types are gone (esbuild strips them), the syntax is kept at es2022.
  assert.doesNotMatch(byPath["messages.js"].source + byPath["nested/more.js"].source, /: string/);

  // The Node module keeps its external package and Node's own modules as imports.
  const greet = byPath["greet.js"].source;
  assert.match(greet, /from "quorva-sample-dep"/);
  assert.match(greet, /from "node:os"/);
  assert.doesNotMatch(greet, /hello, /, "the external package is not bundled in");
  assert.deepEqual(body.nodeDependencies, [
    {
      name: "quorva-sample-dep",
      version: `file:${path.join(root, "vendor/quorva-sample-dep-1.0.0.tgz")}`,
    },
  ]);
  assert.equal(body.nodeVersion, null);

  assert.equal(app.schema.path, "schema.js");
  assert.match(app.schema.source, /by_author/);
  assert.equal(app.definition.path, "quorva.config.js");
  assert.deepEqual(app.dependencies, ["components/counter"]);
  const encoded = Buffer.from("components/counter").toString("base64url");
  assert.match(app.definition.source, new RegExp(`from "\\./_componentDeps/${encoded}"`));
  assert.doesNotMatch(app.definition.source, /defineComponent\("counter"/);

  assert.equal(body.componentDefinitions.length, 1);
  const [counter] = body.componentDefinitions;
  assert.deepEqual(Object.keys(counter), [
    "definitionPath",
    "definition",
    "dependencies",
    "schema",
    "functions",
    "udfServerVersion",
  ]);
  assert.equal(counter.definitionPath, "components/counter");
  assert.equal(counter.definition.path, "quorva.config.js");
  assert.match(counter.definition.source, /defineComponent\("counter"/);
  assert.deepEqual(counter.dependencies, []);
  assert.equal(counter.schema.path, "schema.js");
  assert.deepEqual(
    counter.functions.map((m) => m.path),
    ["lib.js"],
  );
  assert.equal(counter.udfServerVersion, libraryVersion);
});

test("nested components, projects without definitions and the single-step body", async (t) => {
  const nested = writeProject(t, {
    "quorva/components/counter/quorva.config.ts": `import { defineComponent } from "quorva/server";
import inner from "./inner/quorva.config.ts";
const c = defineComponent("counter");
c.use(inner);
export default c;
`,
    "quorva/components/counter/inner/quorva.config.ts": `import { defineComponent } from "quorva/server";
export default defineComponent("inner");
`,
    "quorva/components/counter/inner/tick.ts": `import { mutation } from "quorva/server";
export const tick = mutation(async () => null);
`,
    // Not used by any definition: not pushed, and not part of the app either.
    "quorva/components/unused/quorva.config.ts": `import { defineComponent } from "quorva/server";
export default defineComponent("unused");
`,
    "quorva/components/unused/fn.ts": "export const x = 1;",
  });
  const body = startPushRequest(await bundleProject(nested.functionsDir), { adminKey: "k" });
  assert.deepEqual(
    body.componentDefinitions.map((c) => [c.definitionPath, c.dependencies, c.functions.map((f) => f.path)]),
    [
      ["components/counter", ["components/counter/inner"], ["lib.js"]],
      ["components/counter/inner", [], ["tick.js"]],
    ],
  );
  assert.ok(!body.appDefinition.changedModules.some((m) => m.path.includes("fn.js")));

  const plain = writeProject(t, {
    "quorva/quorva.config.ts": null,
    "quorva.json": null,
    "quorva/greet.ts": null,
  });
  const project = await bundleProject(plain.functionsDir);
  // The project folder names the same functions folder; messages name it as it was given.
  const fromRoot = await bundleProject(plain.root);
  assert.equal(fromRoot.shownDir, `${plain.root}/quorva`);
  assert.equal(fromRoot.typedDir, plain.root);
  assert.deepEqual({ ...fromRoot, typedDir: project.typedDir }, project);
  const start = startPushRequest(project, { adminKey: "k", dryRun: true });
  assert.equal(start.appDefinition.definition, null);
  assert.deepEqual(start.appDefinition.dependencies, []);
  assert.deepEqual(start.componentDefinitions, []);
  assert.deepEqual(start.nodeDependencies, []);
  assert.equal(start.dryRun, true);

  const once = pushConfigRequest(project, { adminKey: "k" });
  assert.deepEqual(Object.keys(once), [
    "config",
    "modules",
    "adminKey",
    "udfServerVersion",
    "nodeDependencies",
  ]);
  assert.deepEqual(once.config, { functions: "quorva/", authInfo: [] });
  assert.ok(once.modules.some((m) => m.path === "schema.js"));
  assert.ok(!once.modules.some((m) => m.path === "quorva.config.js"));
});

test("projects the tool refuses, with what to fix", async (t) => {
  const cases = [
    [{ "quorva/messages.js": "export const x = 1;" }, /both be pushed as the module messages\.js/],
    [{ "quorva/greet.mjs": "export const x = 1;" }, /both be pushed as the module greet\.js/],
    [{ "package.json": JSON.stringify({ name: "app" }) }, /quorva-sample-dep of quorva\.json is not among the dependencies/],
    [{ "quorva.json": "{not json" }, /quorva\.json is not valid JSON/],
    [{ "quorva.json": JSON.stringify({ node: { externalPackages: "x" } }) }, /must be a list/],
    [{ "quorva/broken.ts": "export const = ;" }, /Bundling the functions of .* failed:[\s\S]*broken\.ts/],
    [{ "quorva/uses_missing.ts": 'import "./nowhere";' }, /Could not resolve "\.\/nowhere"/],
    [{ "quorva/schema.js": "export default 1;" }, /clashes with the schema module/],
  ];
  for (const [files, message] of cases) {
    const { functionsDir } = writeProject(t, files);
    await assert.rejects(bundleProject(functionsDir), (e) => {
      assert.ok(e instanceof UserError, e.stack);
      assert.match(e.message, message);
      return true;
    });
  }
  await assert.rejects(bundleProject("/nonexistent/quorva"), /does not exist/);
});

test('"use node" is recognised only as a leading directive', () => {
  const cases = [
    ['"use node";\nexport {}', true],
    ["'use node'\nexport {}", true],
    ["#!/usr/bin/env node\n// comment\n/* block */ \"use node\";", true],
    ['"use strict";\n"use node";', true],
    ['\uFEFF"use node";', true],
    ['export const x = "use node";', false],
    ['// "use node";\nexport {}', false],
    ['"use nodes";', false],
    ["", false],
  ];
  for (const [source, expected] of cases) assert.equal(isNodeModule(source), expected, source);
});

test("local version specs reach the server as absolute file: specs", () => {
  const cases = [
    ["file:vendor/a.tgz", "file:/project/vendor/a.tgz"],
    ["file:../a.tgz", "file:/a.tgz"],
    ["./vendor/a.tgz", "file:/project/vendor/a.tgz"],
    ["file:/abs/a.tgz", "file:/abs/a.tgz"],
    ["^1.2.3", "^1.2.3"],
    ["npm:other@1", "npm:other@1"],
    ["git+https://example.invalid/x.git", "git+https://example.invalid/x.git"],
  ];
  for (const [spec, expected] of cases) assert.equal(serverVersionSpec(spec, "/project"), expected);
});
