import assert from "node:assert/strict";
import { test } from "node:test";

import { jsonToValue, patchValueToJson, v, valueToJson } from "../src/values/index.js";

test("values and their JSON form", () => {
  const bytes = new Uint8Array([0, 1, 254, 255]).buffer;
  const cases = [
    [null, null],
    [true, true],
    ["tëxt", "tëxt"],
    [1.5, 1.5],
    [0n, { $integer: "AAAAAAAAAAA=" }],
    [1n, { $integer: "AQAAAAAAAAA=" }],
    [-1n, { $integer: "//////////8=" }],
    [2n ** 63n - 1n, { $integer: "/////////38=" }],
    [-0, { $float: "AAAAAAAAAIA=" }],
    [Infinity, { $float: "AAAAAAAA8H8=" }],
    [bytes, { $bytes: "AAH+/w==" }],
    [
      [1, "a", [null]],
      [1, "a", [null]],
    ],
    [
      { b: 1n, a: { c: [] } },
      { b: { $integer: "AQAAAAAAAAA=" }, a: { c: [] } },
    ],
  ];
  for (const [value, json] of cases) {
    assert.deepEqual(valueToJson(value), json);
    assert.deepEqual(jsonToValue(JSON.parse(JSON.stringify(json))), value);
  }
  assert.ok(Number.isNaN(jsonToValue(valueToJson(NaN))));
  // Reading also takes the URL-safe alphabet.
  assert.equal(jsonToValue({ $integer: "__________8=" }), -1n);
  // A field set to undefined is left out; a field named __proto__ stays a field.
  assert.deepEqual(valueToJson({ a: undefined, b: 2 }), { b: 2 });
  const proto = jsonToValue(JSON.parse('{"__proto__": 1}'));
  assert.deepEqual(Object.keys(proto), ["__proto__"]);
});

test("values the JSON form cannot carry are refused", () => {
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  const cases = [
    [undefined, /undefined/],
    [[1, undefined], /undefined at \[1\]/],
    [{ $id: 1 }, /starts with a '\$'/],
    [new Map(), /Plain objects only \(found a Map\)/],
    [{ a: { d: new Date(0) } }, /Plain objects only at a\.d/],
    [() => 1, /Unsupported type/],
    [2n ** 63n, /does not fit into a 64-bit signed integer/],
    [cyclic, /Cyclic value at self/],
  ];
  for (const [value, error] of cases) assert.throws(() => valueToJson(value), error);
  assert.throws(() => jsonToValue({ $integer: "AQ==" }), /Int64 must be exactly eight bytes/);
  assert.throws(() => jsonToValue({ $float: "AAAAAAAA8D8=" }), /should be encoded as a number/);
  assert.throws(() => jsonToValue({ $other: 1 }), /reserved/);
});

test("patches keep top-level undefined as a removal", () => {
  assert.deepEqual(patchValueToJson({ a: undefined, b: 1n, c: { d: undefined } }), {
    a: { $undefined: null },
    b: { $integer: "AQAAAAAAAAA=" },
    c: {},
  });
  assert.throws(() => patchValueToJson([1]), /A patch must be a plain object/);
});

test("validators and their JSON form", () => {
  const cases = [
    [v.null(), { type: "null" }],
    [v.number(), { type: "number" }],
    [v.float64(), { type: "number" }],
    [v.int64(), { type: "bigint" }],
    [v.boolean(), { type: "boolean" }],
    [v.string(), { type: "string" }],
    [v.bytes(), { type: "bytes" }],
    [v.any(), { type: "any" }],
    [v.id("app"), { type: "id", tableName: "app" }],
    [v.literal(5n), { type: "literal", value: { $integer: "BQAAAAAAAAA=" } }],
    [v.literal("a"), { type: "literal", value: "a" }],
    [v.array(v.string()), { type: "array", value: { type: "string" } }],
    [
      v.union(v.string(), v.null()),
      { type: "union", value: [{ type: "string" }, { type: "null" }] },
    ],
    [
      v.object({ a: v.string(), b: v.optional(v.number()) }),
      {
        type: "object",
        value: {
          a: { fieldType: { type: "string" }, optional: false },
          b: { fieldType: { type: "number" }, optional: true },
        },
      },
    ],
    [
      v.record(v.string(), v.boolean()),
      {
        type: "record",
        keys: { type: "string" },
        values: { fieldType: { type: "boolean" }, optional: false },
      },
    ],
  ];
  for (const [validator, json] of cases) assert.deepEqual(validator.json, json);

  const refused = [
    [() => v.literal(NaN), /finite number/],
    [() => v.array(v.optional(v.string())), /cannot be optional/],
    [() => v.union(v.string(), 5), /must be a validator/],
    [() => v.object({ $a: v.string() }), /reserved/],
  ];
  for (const [make, error] of refused) assert.throws(make, error);
});
