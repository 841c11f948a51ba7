// The data browser's page of a table: filter clauses, an optional database or search index, and
// the sort order, decoded from the filter expression the dashboard sends as base64 JSON.
import { paginationOptsValidator } from "quorva/server";
import { Base64, jsonToValue, v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { maximumBytesRead, maximumRowsRead } from "../paginationLimits.js";
import { queryGeneric } from "../secretSystemTables.js";
import { getSchemaByState } from "./getSchemas.js";
import {
  FilterExpressionSchema,
  applyIndexFilters,
  applyTypeFilters,
  findErrorsInFilters,
  findIndexByName,
  getAvailableIndexes,
  isValidFilter,
  partitionFiltersByOperator,
  validateIndexFilter,
  validateSearchIndexFilter,
} from "./lib/filters.js";
import { UNDEFINED_PLACEHOLDER } from "./lib/values.js";

function filterValue(value) {
  return value === UNDEFINED_PLACEHOLDER ? undefined : jsonToValue(value);
}

// The filter expression from its base64 text (either alphabet, padding optional).
function decodeFilters(text) {
  let base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  base64 += "=".repeat((4 - (base64.length % 4)) % 4);
  let expression;
  try {
    expression = JSON.parse(new TextDecoder().decode(Base64.toByteArray(base64)));
  } catch (e) {
    throw new Error(`Invalid filters: not base64 text of a JSON filter expression (${e.message})`);
  }
  const checked = FilterExpressionSchema.safeParse(expression);
  if (!checked.success) {
    const problems = checked.error.issues.map((i) => `${i.path.join(".") || "filters"}: ${i.message}`);
    throw new Error(`Invalid filter expression: ${problems.join("; ")}`);
  }
  return checked.data;
}

function clauseFilter(q, clause) {
  const field = q.field(clause.field);
  switch (clause.op) {
    case "anyOf":
      if (clause.value.length === 0) return q.and();
      return q.or(...clause.value.map((value) => q.eq(field, filterValue(value))));
    case "noneOf":
      if (clause.value.length === 0) return q.and();
      return q.and(...clause.value.map((value) => q.neq(field, filterValue(value))));
    default:
      return q[clause.op](field, filterValue(clause.value));
  }
}

// The clauses that name a field, all of which must hold (an empty "and" holds).
export function applyBuiltinFilters(q, clauses) {
  return q.and(...clauses.filter(isValidFilter).map((clause) => clauseFilter(q, clause)));
}

function errorPage(entries) {
  return { page: entries, isDone: true, continueCursor: "" };
}

// The query of the expression's index, or an error object when its clauses do not fit it.
async function indexQuery(db, reader, table, index, order) {
  const schema = await getSchemaByState(db.privateSystem, "active");
  const found = findIndexByName(getAvailableIndexes(table, schema), index.name);
  const clauses = index.clauses ?? [];
  if (index.search !== undefined) {
    const error = validateSearchIndexFilter(index.name, clauses, found, order);
    if (error !== undefined) return { error };
    const query = reader.query(table).withSearchIndex(index.name, (q) => {
      let search = q.search(found.searchField, index.search);
      for (const clause of clauses) {
        if (clause.enabled) search = search.eq(clause.field, filterValue(clause.value));
      }
      return search;
    });
    return { query };
  }
  const error = validateIndexFilter(index.name, clauses, found);
  if (error !== undefined) return { error };
  const query = reader
    .query(table)
    .withIndex(index.name, (q) => applyIndexFilters(q, clauses, found))
    .order(order);
  return { query };
}

// The page of a lone `_id` equality, read directly.
async function byIdPage(reader, table, value) {
  const id = typeof value === "string" ? reader.normalizeId(table, value) : null;
  const document = id === null ? null : await reader.get(id);
  return errorPage(document === null ? [] : [document]);
}

export default queryGeneric("ViewData")({
  args: {
    paginationOpts: paginationOptsValidator,
    table: v.string(),
    filters: v.union(v.string(), v.null()),
    componentId: componentIdArg,
  },
  handler: async ({ db }, { paginationOpts, table, filters }) => {
    const expression = filters === null ? null : decodeFilters(filters);
    if (expression !== null && expression.clauses.length > 0) {
      const errors = findErrorsInFilters(expression);
      if (errors.length > 0) return errorPage(errors);
    }
    const enabled = (expression?.clauses ?? []).filter((clause) => clause.enabled !== false);
    const order = expression?.order ?? "desc";
    const reader = table.startsWith("_") ? db.system : db;

    let query;
    const index = expression?.index;
    if (index !== undefined) {
      const built = await indexQuery(db, reader, table, index, order);
      if (built.error !== undefined) return errorPage([built.error]);
      query = built.query;
    }

    const [others, typeTests] = partitionFiltersByOperator(enabled);
    if (others.length > 0) {
      const indexInForce =
        index !== undefined &&
        (index.search !== undefined || (index.clauses ?? []).some((clause) => clause.enabled));
      const [only] = others;
      if (!indexInForce && others.length === 1 && only.field === "_id" && only.op === "eq") {
        return byIdPage(reader, table, only.value);
      }
      query = (query ?? reader.query(table).order(order)).filter((q) =>
        applyBuiltinFilters(q, others),
      );
    }
    query ??= reader.query(table).order(order);

    const result = await query.paginate({ ...paginationOpts, maximumRowsRead, maximumBytesRead });
    return {
      page: applyTypeFilters(result.page, typeTests),
      isDone: result.isDone,
      continueCursor: result.continueCursor,
    };
  },
});
