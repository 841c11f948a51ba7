import assert from "node:assert/strict";
import { test } from "node:test";

import {
  FilterExpressionSchema,
  applyIndexFilters,
  applyTypeFilters,
  findErrorsInFilters,
  findIndexByName,
  getAvailableIndexes,
  isFilterValidationError,
  isType,
  partitionFiltersByOperator,
  typeOf,
  validateIndexFilter,
  validateSearchIndexFilter,
} from "../quorva/_system/frontend/lib/filters.js";
import { UNDEFINED_PLACEHOLDER } from "../quorva/_system/frontend/lib/values.js";
import { jsonToValue } from "../quorva/lib/json_value.js";

const AN_ID = "0400000000000000000000000000248";

test("the filter expression schema", () => {
  const good = {
    op: "and",
    clauses: [
      { op: "eq", field: "a", value: { nested: [1] }, id: "x", enabled: true },
      { op: "type", field: "b", value: "bytes" },
      { op: "noneOf", field: "c", value: [1, 2] },
    ],
    order: "asc",
    index: { name: "by_a", clauses: [] },
  };
  assert.deepEqual(FilterExpressionSchema.parse(good), good);
  const bad = [
    null,
    [],
    {},
    { clauses: {} },
    { op: "or", clauses: [] },
    { clauses: [], order: "up" },
    { clauses: [{ op: "like", field: "a" }] },
    { clauses: [{ op: "eq", field: 1 }] },
    { clauses: [{ op: "eq", enabled: "yes" }] },
    { clauses: [{ op: "type", value: "date" }] },
    { clauses: [{ op: "anyOf", value: 1 }] },
    { clauses: [], index: "by_a" },
  ];
  for (const expression of bad) {
    assert.throws(() => FilterExpressionSchema.parse(expression), JSON.stringify(expression));
  }
});

test("type names and type tests", () => {
  const bytes = new ArrayBuffer(2);
  const cases = [
    // value, typeOf, the type names isType accepts
    [null, "null", ["null"]],
    [[1], "array", ["array"]],
    [bytes, "bytes", ["bytes"]],
    [{ a: 1 }, "object", ["object"]],
    [undefined, "unset", ["unset"]],
    ["text", "string", ["string"]],
    [AN_ID, "string", ["string", "id"]],
    [1.5, "number", ["number"]],
    [1n, "bigint", ["bigint"]],
    [false, "boolean", ["boolean"]],
  ];
  const names = ["null", "array", "bytes", "object", "unset", "string", "id", "number", "bigint", "boolean"];
  for (const [value, type, accepted] of cases) {
    assert.equal(typeOf(value), type);
    for (const name of names) {
      assert.equal(isType(value, name), accepted.includes(name), `${String(value)} ${name}`);
    }
  }
  assert.throws(() => typeOf(Symbol("s")), /unexpected type of value Symbol\(s\)/);
  assert.throws(() => typeOf(() => 1), /unexpected type of value/);
});

test("type tests drop documents", () => {
  const page = [
    { _id: "1", a: "x" },
    { _id: "2", a: 1 },
    { _id: "3" },
  ];
  const ids = (docs) => docs.map((d) => d._id);
  assert.deepEqual(ids(applyTypeFilters(page, [{ op: "type", field: "a", value: "unset" }])), ["3"]);
  assert.deepEqual(ids(applyTypeFilters(page, [{ op: "notype", field: "a", value: "string" }])), ["2", "3"]);
  // Disabled tests and tests without a field are ignored.
  assert.deepEqual(
    ids(
      applyTypeFilters(page, [
        { op: "type", field: "a", value: "number", enabled: false },
        { op: "type", value: "number" },
      ]),
    ),
    ["1", "2", "3"],
  );
  assert.deepEqual(
    partitionFiltersByOperator([{ op: "eq" }, { op: "type" }, { op: "anyOf" }, { op: "notype" }]),
    [[{ op: "eq" }, { op: "anyOf" }], [{ op: "type" }, { op: "notype" }]],
  );
});

test("clause values must be values in their JSON form", () => {
  const expression = {
    clauses: [
      { op: "eq", field: "a", value: { $integer: "AQAAAAAAAAA=" } },
      { op: "eq", field: "b", value: { $bad: 1 } },
      { op: "eq", field: "c", value: 0 },
      { op: "eq", field: "d", value: { $integer: "AQ==" } },
      { op: "eq", field: "e", value: UNDEFINED_PLACEHOLDER },
    ],
  };
  const errors = findErrorsInFilters(expression);
  assert.deepEqual(errors, [
    { filter: 1, error: 'Invalid value: {"$bad":1}.' },
    { filter: 3, error: 'Invalid value: {"$integer":"AQ=="}.' },
  ]);
  assert.equal(errors.every(isFilterValidationError), true);
  assert.equal(isFilterValidationError({ _id: AN_ID, filter: 1 }), false);
});

test("values from their JSON form", () => {
  assert.equal(jsonToValue({ $integer: "AQAAAAAAAAA=" }), 1n);
  assert.equal(jsonToValue({ $integer: "__________8=" }), -1n);
  assert.deepEqual(new Uint8Array(jsonToValue({ $bytes: "AQID" })), new Uint8Array([1, 2, 3]));
  assert.ok(Number.isNaN(jsonToValue({ $float: "AAAAAAAA+H8=" })));
  assert.throws(() => jsonToValue({ $float: "AAAAAAAA8D8=" }), /should be encoded as a number/);
  const proto = jsonToValue(JSON.parse('{"__proto__": {"polluted": 1}}'));
  assert.equal(Object.getPrototypeOf(proto), Object.prototype);
  assert.deepEqual(Object.keys(proto), ["__proto__"]);
});

// An index range builder that records its calls.
function recorder(calls = []) {
  const step = (op) => (field, value) => recorder([...calls, [op, field, value]]);
  return { calls, eq: step("eq"), gt: step("gt"), gte: step("gte"), lt: step("lt"), lte: step("lte") };
}

const BY_AB = { indexDescriptor: "by_a_b", fields: ["a", "b", "_creationTime"] };
const SEARCH = { indexDescriptor: "search_body", searchField: "body", filterFields: ["author", "tag"] };

test("index clauses become index ranges", () => {
  const q = applyIndexFilters(
    recorder(),
    [
      { type: "indexEq", value: { $integer: "AgAAAAAAAAA=" }, enabled: true },
      { type: "indexEq", value: UNDEFINED_PLACEHOLDER, enabled: false },
      { lowerOp: "gte", lowerValue: 1, upperOp: "lt", upperValue: 9, enabled: true },
    ],
    BY_AB,
  );
  assert.deepEqual(q.calls, [
    ["eq", "a", 2n],
    ["gte", "b", 1],
    ["lt", "b", 9],
  ]);
  assert.deepEqual(
    applyIndexFilters(recorder(), [{ type: "indexEq", value: UNDEFINED_PLACEHOLDER, enabled: true }], BY_AB)
      .calls,
    [["eq", "a", undefined]],
  );
  // Values that are not in JSON form are used as they are; 64-bit integers stay.
  assert.deepEqual(
    applyIndexFilters(
      recorder(),
      [
        { type: "indexEq", value: { $bad: 1 }, enabled: true },
        { type: "indexEq", value: 5n, enabled: true },
      ],
      BY_AB,
    ).calls,
    [
      ["eq", "a", { $bad: 1 }],
      ["eq", "b", 5n],
    ],
  );
  assert.throws(
    () =>
      applyIndexFilters(
        recorder(),
        [
          { lowerOp: "gt", lowerValue: 1, enabled: true },
          { type: "indexEq", value: 1, enabled: true },
        ],
        BY_AB,
      ),
    { message: "Index range not supported" },
  );
  assert.throws(() => applyIndexFilters(recorder(), [], undefined), { message: "Index is undefined" });
});

test("database index checks", () => {
  const eq = (enabled) => ({ type: "indexEq", value: 1, enabled });
  const range = (enabled) => ({ lowerOp: "gt", lowerValue: 1, enabled });
  const cases = [
    ["by_x", [], undefined, "Index by_x does not exist."],
    ["search_body", [], SEARCH, "Index search_body is a search index, but the query is trying to use it as a database index."],
    ["by_a_b", [eq(true), eq(true), eq(true), eq(true)], BY_AB, "Index by_a_b has 3 fields, but the query has 4 clauses."],
    ["by_a_b", [eq(true), eq(false), eq(true)], BY_AB, "Invalid index filter selection: found an enabled clause after an disabled clause."],
    ["by_a_b", [range(true), eq(true), eq(false)], BY_AB, "Invalid index filter selection: found a range filter after a non-range filter."],
    ["by_a_b", [eq(true), range(true), eq(false)], BY_AB, undefined],
    // With every clause enabled the range position is left to the query.
    ["by_a_b", [range(true), eq(true)], BY_AB, undefined],
    ["by_a_b", [eq(false), eq(false)], BY_AB, undefined],
  ];
  for (const [name, clauses, index, message] of cases) {
    const error = validateIndexFilter(name, clauses, index);
    assert.deepEqual(error, message === undefined ? undefined : { filter: -1, error: message }, JSON.stringify(clauses));
  }
});

test("search index checks", () => {
  const on = (field, enabled = true) => ({ field, value: "v", enabled });
  const cases = [
    [[], undefined, "asc", -1, "Index search_body does not exist."],
    [[], BY_AB, "asc", -1, "Index search_body is not a search index, but the query is trying to use it as search index."],
    [[], SEARCH, "desc", -1, "Trying to query search index `search_body` in descending order."],
    [[], SEARCH, undefined, -1, "Trying to query search index `search_body` in descending order."],
    [[on("author"), on("body")], SEARCH, "asc", 1,
      "Invalid index filter selection: found a filter for field `body` which is not part of the filter fields of the search index `search_body`."],
    [[on("tag"), on("author"), on("tag")], SEARCH, "asc", 2, "Invalid filter: there are multiple filters for field `tag`."],
    [[on("tag"), on("tag", false), on("body", false)], SEARCH, "asc"],
  ];
  for (const [clauses, index, order, filter, message] of cases) {
    const error = validateSearchIndexFilter("search_body", clauses, index, order);
    assert.deepEqual(error, message === undefined ? undefined : { filter, error: message }, JSON.stringify(clauses));
  }
});

test("available indexes", () => {
  const names = (indexes) => indexes.map((i) => i.indexDescriptor);
  assert.deepEqual(names(getAvailableIndexes("messages", undefined)), ["by_creation_time", "by_id"]);
  const schema = {
    schema: JSON.stringify({
      tables: [
        { tableName: "users", indexes: [{ indexDescriptor: "by_name", fields: ["name"] }] },
        {
          tableName: "messages",
          indexes: [BY_AB],
          searchIndexes: [SEARCH],
          vectorIndexes: [{ indexDescriptor: "by_embedding", vectorField: "e", dimensions: 2 }],
        },
      ],
      schemaValidation: true,
    }),
  };
  const indexes = getAvailableIndexes("messages", schema);
  assert.deepEqual(names(indexes), ["by_a_b", "search_body", "by_creation_time", "by_id"]);
  assert.deepEqual(findIndexByName(indexes, "by_id").fields, ["_id"]);
  assert.equal(findIndexByName(indexes, "by_name"), undefined);
  assert.deepEqual(names(getAvailableIndexes("absent", schema)), ["by_creation_time", "by_id"]);
});
