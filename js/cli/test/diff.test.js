// The rules that decide what the tool refuses and what it calls unchanged.
import assert from "node:assert/strict";
import { test } from "node:test";
import { describe, moduleDiff, moduleHash, removesEveryModule } from "../src/diff.js";

const mod = (path, source = `// ${path}`, environment = "isolate") => ({
  path,
  source,
  sourceMap: null,
  environment,
});
const deployed = (m) => ({ path: m.path, hash: moduleHash(m), environment: m.environment });

test("a push removes every module only when it keeps no deployed function module", () => {
  const before = [mod("a.js"), mod("b.js"), mod("schema.js"), mod("quorva.config.js"), mod("_deps/X.js")].map(deployed);
  const cases = [
    // [pushed paths, what would go]
    [["c.js"], ["a.js", "b.js"]],
    // The schema, the definition and shared chunks keep no function.
    [["c.js", "schema.js", "quorva.config.js", "_deps/X.js"], ["a.js", "b.js"]],
    [["b.js", "c.js"], null],
    [[], ["a.js", "b.js"]],
  ];
  for (const [paths, gone] of cases) {
    assert.deepEqual(removesEveryModule(paths.map((p) => mod(p)), before), gone, paths.join());
  }
  // A deployment without functions has nothing to lose.
  assert.equal(removesEveryModule([mod("c.js")], [deployed(mod("schema.js"))]), null);
});

test("changed modules: source, source map and environment count; chunks are not listed", () => {
  const before = [mod("a.js"), mod("b.js"), mod("c.js"), mod("_deps/X.js")].map(deployed);
  const now = [
    mod("a.js"),
    { ...mod("b.js"), sourceMap: "{}" },
    mod("c.js", "// c.js", "node"),
    mod("_deps/Y.js"),
    mod("d.js"),
  ];
  assert.deepEqual(moduleDiff(now, before), {
    added: ["d.js"],
    changed: ["b.js", "c.js"],
    removed: [],
    empty: false,
  });
  // Only a chunk differs: nothing to list, but not identical either.
  const chunkOnly = moduleDiff([mod("a.js"), mod("_deps/Y.js")], [mod("a.js"), mod("_deps/X.js")].map(deployed));
  assert.deepEqual([chunkOnly.added, chunkOnly.changed, chunkOnly.removed, chunkOnly.empty], [[], [], [], false]);
});

test("no changes is said only of a component whose modules were all compared", () => {
  const unchanged = { added: [], changed: [], removed: [], empty: true };
  const byPathOnly = { added: [], changed: null, removed: [] };
  const change = (modules) => ({ type: "modify", modules, indexes: { added: [], removed: [] }, validation: [] });
  assert.deepEqual(
    describe(new Map([["", change(unchanged)], ["counter", change(byPathOnly)]])),
    ["the app: no changes", "component counter: modify"],
  );
});
