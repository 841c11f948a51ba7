// The context of actions: nested queries, mutations and actions, the scheduler, stored files,
// vector search, the caller's identity and the run's metadata. Each call is one asynchronous
// syscall of the action runtime ("1.0/actions/..." and the shared storage and metadata calls);
// nothing here runs in a transaction.

import { jsonToValue, valueToJson } from "./values/value.js";
import { setupAuth, createFunctionHandle } from "./context.js";
import { Expression, filterBuilder } from "./filter.js";
import { getFunctionAddress } from "./functionName.js";
import { setupActionScheduler } from "./scheduler.js";
import { setupStorageActionWriter } from "./storage.js";
import { performAsyncSyscall } from "./syscall.js";
import { version } from "./version.js";

function argsJson(args, what) {
  return valueToJson(args === undefined ? {} : args, what);
}

// Every call names the action's run (`requestId`): the Node.js runtime refuses calls left over
// from an earlier run.
async function runFunction(syscall, requestId, fn, args) {
  const result = await performAsyncSyscall(syscall, {
    requestId,
    ...getFunctionAddress(fn),
    args: argsJson(args, "function arguments"),
    version,
  });
  return jsonToValue(result);
}

// The filter of a vector search: equalities of a field and a value, joined by `or`.
const vectorFilterBuilder = {
  eq: (field, value) => {
    if (typeof field !== "string") throw new Error("q.eq() takes a field name and a value");
    return filterBuilder.eq(filterBuilder.field(field), value);
  },
  or: (...expressions) => filterBuilder.or(...expressions),
};

function checkVectorQuery(query) {
  if (query === null || typeof query !== "object")
    throw new Error("vectorSearch takes a query object with a `vector`");
  if (!Array.isArray(query.vector) || query.vector.some((x) => typeof x !== "number"))
    throw new Error("`vector` must be an array of numbers");
  if (query.limit !== undefined) {
    if (!Number.isInteger(query.limit) || query.limit < 1 || query.limit > 256)
      throw new Error(`\`limit\` must be an integer from 1 to 256, got ${String(query.limit)}`);
  }
  if (query.filter !== undefined && typeof query.filter !== "function")
    throw new Error("`filter` must be a function of the filter builder");
}

async function vectorSearch(requestId, tableName, indexName, query) {
  if (typeof tableName !== "string" || typeof indexName !== "string")
    throw new Error("vectorSearch takes a table name, an index name and a query");
  checkVectorQuery(query);
  let expressions = null;
  if (query.filter !== undefined) {
    const expression = query.filter(vectorFilterBuilder);
    if (!(expression instanceof Expression))
      throw new Error("`filter` must return an expression of the filter builder");
    expressions = expression.json;
  }
  const { results } = await performAsyncSyscall("1.0/actions/vectorSearch", {
    requestId,
    query: {
      indexName: `${tableName}.${indexName}`,
      limit: query.limit ?? null,
      vector: query.vector,
      expressions,
    },
    version,
  });
  return results;
}

export function actionCtx(requestId) {
  return {
    runQuery: (fn, args) => runFunction("1.0/actions/query", requestId, fn, args),
    runMutation: (fn, args) => runFunction("1.0/actions/mutation", requestId, fn, args),
    runAction: (fn, args) => runFunction("1.0/actions/action", requestId, fn, args),
    scheduler: setupActionScheduler(requestId),
    auth: setupAuth(requestId),
    storage: setupStorageActionWriter(requestId),
    vectorSearch: (tableName, indexName, query) =>
      vectorSearch(requestId, tableName, indexName, query),
    createFunctionHandle,
    getRequestMetadata: () => performAsyncSyscall("1.0/getRequestMetadata", {}),
    getFunctionMetadata: () => performAsyncSyscall("1.0/getFunctionMetadata", {}),
    getDeploymentMetadata: () => performAsyncSyscall("1.0/getDeploymentMetadata", {}),
  };
}
