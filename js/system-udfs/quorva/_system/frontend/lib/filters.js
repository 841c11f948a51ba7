// The data browser's filter language: the filter expression and its checks, type tests, and the
// index and search-index clauses with their checks.
import { z } from "zod";
import { isId } from "../../../lib/id.js";
import { jsonToValue } from "../../../lib/json_value.js";
import { UNDEFINED_PLACEHOLDER } from "./values.js";

const COMPARISON_OPS = ["eq", "neq", "gte", "lte", "gt", "lt"];
const TYPE_OPS = ["type", "notype"];
const MEMBERSHIP_OPS = ["anyOf", "noneOf"];
const TYPE_NAMES = [
  "string",
  "boolean",
  "number",
  "bigint",
  "null",
  "id",
  "array",
  "object",
  "bytes",
  "unset",
];

const optionalFields = {
  field: z.string().optional(),
  id: z.string().optional(),
  enabled: z.boolean().optional(),
};

const clauseSchema = z.union([
  z.object({ op: z.enum(COMPARISON_OPS), value: z.any(), ...optionalFields }),
  z.object({ op: z.enum(TYPE_OPS), value: z.enum(TYPE_NAMES).optional(), ...optionalFields }),
  z.object({ op: z.enum(MEMBERSHIP_OPS), value: z.array(z.any()).optional(), ...optionalFields }),
]);

// The filter expression. The index part is checked by the code that uses it, so it passes
// through as it is.
export const FilterExpressionSchema = z.object({
  op: z.literal("and").optional(),
  clauses: z.array(clauseSchema),
  order: z.enum(["asc", "desc"]).optional(),
  index: z.object({}).passthrough().optional(),
});

export function isTypeFilterOp(op) {
  return TYPE_OPS.includes(op);
}

// A clause counts only when it names a field.
export function isValidFilter(clause) {
  return clause.field !== undefined;
}

export function typeOf(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  if (value instanceof ArrayBuffer) return "bytes";
  if (value === undefined) return "unset";
  const type = typeof value;
  switch (type) {
    case "object":
    case "string":
    case "number":
    case "bigint":
    case "boolean":
      return type;
    default:
      throw new Error(`unexpected type of value ${String(value)}`);
  }
}

export function isType(value, type) {
  switch (type) {
    case "null":
      return value === null;
    case "array":
      return Array.isArray(value);
    case "id":
      return typeof value === "string" && isId(value);
    case "bytes":
      return value instanceof ArrayBuffer;
    case "object":
      return (
        typeof value === "object" &&
        value !== null &&
        !Array.isArray(value) &&
        !(value instanceof ArrayBuffer)
      );
    case "unset":
      return value === undefined;
    default:
      // eslint-disable-next-line valid-typeof
      return typeof value === type;
  }
}

// Keeps the documents that pass every enabled type test: a "type" test on a field must hold and
// a "notype" test must not.
export function applyTypeFilters(page, typeFilters) {
  const tests = typeFilters.filter((f) => isValidFilter(f) && f.enabled !== false);
  return page.filter((doc) =>
    tests.every((f) => {
      const matches = isType(doc[f.field], f.value);
      return f.op === "type" ? matches : !matches;
    }),
  );
}

// Error entries of a page have no `_id`, which every document has.
export function isFilterValidationError(entry) {
  return typeof entry === "object" && entry !== null && entry._id === undefined;
}

// One error entry per clause whose value is not a value in its JSON form.
export function findErrorsInFilters(expression) {
  const errors = [];
  (expression.clauses ?? []).forEach((clause, i) => {
    if (!clause.value) return;
    try {
      jsonToValue(clause.value);
    } catch {
      errors.push({ filter: i, error: `Invalid value: ${JSON.stringify(clause.value)}.` });
    }
  });
  return errors;
}

// [the clauses that are not type tests, the type tests]
export function partitionFiltersByOperator(clauses) {
  const others = [];
  const typeTests = [];
  for (const clause of clauses) (isTypeFilterOp(clause.op) ? typeTests : others).push(clause);
  return [others, typeTests];
}

// An index bound as the index query wants it: the placeholder as undefined, 64-bit integers and
// bytes as they are, anything else from its JSON form (kept as it is when it is not one).
function indexValue(value) {
  if (value === UNDEFINED_PLACEHOLDER) return undefined;
  if (typeof value === "bigint" || value instanceof ArrayBuffer) return value;
  try {
    return jsonToValue(value);
  } catch {
    return value;
  }
}

function isRangeClause(clause) {
  return clause.type !== "indexEq";
}

// The i-th enabled clause applies to the index's i-th field; a range only as the last one.
export function applyIndexFilters(q, clauses, index) {
  if (index === undefined) throw new Error("Index is undefined");
  const enabled = clauses.filter((c) => c.enabled);
  enabled.forEach((clause, i) => {
    const field = index.fields[i];
    if (!isRangeClause(clause)) {
      q = q.eq(field, indexValue(clause.value));
      return;
    }
    if (i !== enabled.length - 1) throw new Error("Index range not supported");
    if (clause.lowerOp !== undefined && clause.lowerValue !== undefined) {
      q = q[clause.lowerOp](field, indexValue(clause.lowerValue));
    }
    if (clause.upperOp !== undefined && clause.upperValue !== undefined) {
      q = q[clause.upperOp](field, indexValue(clause.upperValue));
    }
  });
  return q;
}

function isSearchIndex(index) {
  return index.searchField !== undefined;
}

// The first problem of database index clauses, as an error object, or undefined.
export function validateIndexFilter(indexName, clauses, index) {
  const error = (message) => ({ filter: -1, error: message });
  if (index === undefined) return error(`Index ${indexName} does not exist.`);
  if (isSearchIndex(index)) {
    return error(
      `Index ${indexName} is a search index, but the query is trying to use it as a database index.`,
    );
  }
  if (clauses.length > index.fields.length) {
    return error(
      `Index ${indexName} has ${index.fields.length} fields, but the query has ${clauses.length} clauses.`,
    );
  }
  const firstDisabled = clauses.findIndex((c) => !c.enabled);
  if (firstDisabled === -1) return undefined;
  if (clauses.slice(firstDisabled).some((c) => c.enabled)) {
    return error(
      "Invalid index filter selection: found an enabled clause after an disabled clause.",
    );
  }
  const inForce = clauses.slice(0, firstDisabled);
  if (inForce.some((c, i) => isRangeClause(c) && i !== inForce.length - 1)) {
    return error("Invalid index filter selection: found a range filter after a non-range filter.");
  }
  return undefined;
}

// The first problem of search index clauses, as an error object, or undefined.
export function validateSearchIndexFilter(indexName, clauses, index, order) {
  if (index === undefined) return { filter: -1, error: `Index ${indexName} does not exist.` };
  if (!isSearchIndex(index)) {
    return {
      filter: -1,
      error: `Index ${indexName} is not a search index, but the query is trying to use it as search index.`,
    };
  }
  if (order !== "asc") {
    return { filter: -1, error: `Trying to query search index \`${indexName}\` in descending order.` };
  }
  const seen = new Set();
  for (let i = 0; i < clauses.length; i++) {
    const clause = clauses[i];
    if (!clause.enabled) continue;
    if (!(index.filterFields ?? []).includes(clause.field)) {
      return {
        filter: i,
        error: `Invalid index filter selection: found a filter for field \`${clause.field}\` which is not part of the filter fields of the search index \`${indexName}\`.`,
      };
    }
    if (seen.has(clause.field)) {
      return { filter: i, error: `Invalid filter: there are multiple filters for field \`${clause.field}\`.` };
    }
    seen.add(clause.field);
  }
  return undefined;
}

// The schema's JSON with its tables reduced to the named one.
export function parseAndFilterToSingleTable(tableName, schemaJson) {
  const schema = JSON.parse(schemaJson);
  return { ...schema, tables: (schema.tables ?? []).filter((t) => t.tableName === tableName) };
}

export function getDefaultIndex() {
  return { indexDescriptor: "by_creation_time", fields: ["_creationTime"] };
}

export function getByIdIndex() {
  return { indexDescriptor: "by_id", fields: ["_id"] };
}

// The table's indexes, then its search indexes, then the two default indexes.
export function getAvailableIndexes(tableName, schema) {
  const defaults = [getDefaultIndex(), getByIdIndex()];
  if (!schema) return defaults;
  const [table] = parseAndFilterToSingleTable(tableName, schema.schema).tables;
  if (table === undefined) return defaults;
  return [...(table.indexes ?? []), ...(table.searchIndexes ?? []), ...defaults];
}

export function findIndexByName(indexes, name) {
  return indexes.find((index) => index.indexDescriptor === name);
}
