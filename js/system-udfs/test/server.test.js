import assert from "node:assert/strict";
import { test } from "node:test";

import * as mocks from "../quorva/_system/__mocks__/server.js";
import { queryGeneric, queryPrivateSystem } from "../quorva/_system/secretSystemTables.js";
import * as server from "../quorva/_system/server.js";

const handler = async () => null;

test("system function constructors need an operation, then a definition with args", () => {
  const constructors = [
    ["query", server.query, "isQuery"],
    ["internalQuery", server.internalQuery, "isQuery"],
    ["mutation", server.mutation, "isMutation"],
    ["mutationGeneric", server.mutationGeneric, "isMutation"],
    ["internalMutation", server.internalMutation, "isMutation"],
    ["action", server.action, "isAction"],
    ["queryPrivateSystem", queryPrivateSystem, "isQuery"],
    ["secret queryGeneric", queryGeneric, "isQuery"],
  ];
  for (const [name, constructor, flag] of constructors) {
    assert.throws(() => constructor(), { message: "operation required for system udf" }, name);
    assert.throws(
      () => constructor("ViewData")({ handler }),
      { message: "args validator required for system udf" },
      name,
    );
    const fn = constructor(server.noPermissionRequired)({ args: {}, handler });
    assert.equal(fn[flag], true, name);
    assert.equal(fn.exportArgs(), '{"type":"object","value":{}}', name);
  }
  assert.equal(server.query("ViewData")({ args: {}, handler }).isPublic, true);
  assert.equal(server.internalQuery("ViewData")({ args: {}, handler }).isInternal, true);
});

test("the mocks take an operation and hand back the library's constructors", () => {
  const fn = mocks.mutationGeneric("WriteData")({ handler });
  assert.equal(fn.isMutation, true);
  assert.equal(fn.exportArgs(), '{"type":"any"}');
  assert.equal(mocks.query("ViewData")(handler).isQuery, true);
  assert.doesNotThrow(() => mocks.requireOperation("WriteData"));
});

test("outside a deployment the handlers refuse to run", async () => {
  const fn = server.query("ViewData")({ args: {}, handler });
  await assert.rejects(fn.invokeQuery("[{}]"), /outside of a Quorva backend/);
});
