// The function constructors: `query`, `mutation`, `action`, their internal forms and
// `httpAction`. What they return carries the markers the server's module analysis reads
// (isQuery / isMutation / isAction, isPublic / isInternal, exportArgs, exportReturns, _handler)
// and the entries that run it (invokeQuery / invokeMutation / invokeAction: arguments and result
// as the JSON text of their value form; invokeAction takes the request id first).

import { serializeQuorvaErrorData } from "./values/errors.js";
import { asObjectValidator, isValidator, validatorJsonText } from "./values/validator.js";
import { jsonToValue, valueToJson } from "./values/value.js";
import { createFunctionHandle, metadata, runMutation, runQuery, setupAuth } from "./context.js";
import { actionCtx } from "./actions.js";
import { setupReader, setupWriter } from "./database.js";
import { setupMutationScheduler } from "./scheduler.js";
import { setupStorageReader, setupStorageWriter } from "./storage.js";

function definitionParts(kind, definition) {
  if (typeof definition === "function")
    return { handler: definition, args: undefined, returns: undefined };
  if (
    definition === null ||
    typeof definition !== "object" ||
    typeof definition.handler !== "function"
  ) {
    throw new Error(`${kind}() takes a handler function or an object with a \`handler\` function`);
  }
  return definition;
}

function exportArgsOf(args) {
  if (args === undefined) return () => '{"type":"any"}';
  const validator = asObjectValidator(args, "`args`");
  if (validator.kind !== "object" && validator.kind !== "any") {
    throw new Error("`args` must be an object validator (or an object of validators) or v.any()");
  }
  const text = validatorJsonText(validator);
  return () => text;
}

function exportReturnsOf(returns) {
  if (returns === undefined) return () => "null";
  if (!isValidator(returns)) throw new Error("`returns` must be a validator made with `v`");
  const text = validatorJsonText(returns);
  return () => text;
}

// The single argument object of a call from the JSON text of its argument array.
function parseArgs(argsText) {
  const array = JSON.parse(argsText);
  if (!Array.isArray(array)) throw new Error("Function arguments must be an array");
  if (array.length > 1)
    throw new Error(`Functions take one argument object, got ${array.length} arguments`);
  return array.length === 0 ? {} : jsonToValue(array[0]);
}

async function invoke(handler, ctx, argsText) {
  const args = parseArgs(argsText);
  let result;
  try {
    result = await handler(ctx, args);
  } catch (e) {
    throw serializeQuorvaErrorData(e);
  }
  return JSON.stringify(valueToJson(result === undefined ? null : result, "the return value"));
}

function queryCtx() {
  return {
    db: setupReader(),
    auth: setupAuth(),
    storage: setupStorageReader(),
    runQuery,
    ...metadata,
  };
}

function mutationCtx() {
  return {
    db: setupWriter(),
    auth: setupAuth(),
    storage: setupStorageWriter(),
    scheduler: setupMutationScheduler(),
    runQuery,
    runMutation,
    ...metadata,
  };
}

function httpActionCtx() {
  return {
    auth: setupAuth(),
    runQuery,
    runMutation,
    ...metadata,
  };
}

// The server counts console messages that carry this link as direct calls of registered functions.
export const DIRECT_CALL_LINK =
  "https://docs.quorva.dev/production/best-practices/#use-helper-functions-to-write-shared-code";

function warnDirectCall(kind) {
  console.warn(
    `A ${kind} was called directly as a JavaScript function. Registered functions are meant to be ` +
      "called by the server or through ctx.runQuery / ctx.runMutation; to share code, move it into " +
      `a plain helper function. See ${DIRECT_CALL_LINK}`,
  );
}

function register(kind, visibility, definition, entries) {
  const { handler, args, returns } = definitionParts(kind, definition);
  const func = (ctx, a) => {
    warnDirectCall(kind);
    return handler(ctx, a);
  };
  func[visibility === "public" ? "isPublic" : "isInternal"] = true;
  func.exportArgs = exportArgsOf(args);
  func.exportReturns = exportReturnsOf(returns);
  func._handler = handler;
  Object.assign(func, entries(handler));
  return func;
}

function queryEntries(handler) {
  return { isQuery: true, invokeQuery: (argsText) => invoke(handler, queryCtx(), argsText) };
}

function mutationEntries(handler) {
  return {
    isMutation: true,
    invokeMutation: (argsText) => invoke(handler, mutationCtx(), argsText),
  };
}

export const query = (definition) => register("query", "public", definition, queryEntries);
export const internalQuery = (definition) =>
  register("internalQuery", "internal", definition, queryEntries);
export const mutation = (definition) => register("mutation", "public", definition, mutationEntries);
export const internalMutation = (definition) =>
  register("internalMutation", "internal", definition, mutationEntries);
function actionEntries(handler) {
  return {
    isAction: true,
    invokeAction: (requestId, argsText) => invoke(handler, actionCtx(requestId), argsText),
  };
}

export const action = (definition) => register("action", "public", definition, actionEntries);
export const internalAction = (definition) =>
  register("internalAction", "internal", definition, actionEntries);

export function httpAction(handler) {
  if (typeof handler !== "function") throw new Error("httpAction() takes a handler function");
  const func = (ctx, request) => {
    warnDirectCall("httpAction");
    return handler(ctx, request);
  };
  func.isHttp = true;
  func._handler = handler;
  // The router runs the handler on the request with the context of an action.
  func.invokeHttpAction = (request) => handler(httpActionCtx(), request);
  return func;
}

export { createFunctionHandle };

// The names under which generated code imports the constructors.
export {
  query as queryGeneric,
  internalQuery as internalQueryGeneric,
  mutation as mutationGeneric,
  internalMutation as internalMutationGeneric,
  action as actionGeneric,
  internalAction as internalActionGeneric,
  httpAction as httpActionGeneric,
};
