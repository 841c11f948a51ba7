// quorva/server: what function modules, the router, crons, the schema and definitions import.
export {
  query,
  internalQuery,
  mutation,
  internalMutation,
  action,
  internalAction,
  httpAction,
  createFunctionHandle,
  queryGeneric,
  internalQueryGeneric,
  mutationGeneric,
  internalMutationGeneric,
  actionGeneric,
  internalActionGeneric,
  httpActionGeneric,
} from "./impl/registration.js";
export { componentArg } from "./impl/context.js";
export {
  anyApi,
  componentsGeneric,
  getFunctionName,
  makeComponentReference,
  makeFunctionReference,
} from "./impl/functionName.js";
export { httpRouter, HttpRouter, ROUTABLE_HTTP_METHODS } from "./impl/router.js";
export { cronJobs, Crons } from "./impl/cron.js";
export { defineSchema, defineTable } from "./impl/schema.js";
export { defineApp, defineComponent } from "./impl/components.js";
export { paginationOptsValidator } from "./impl/pagination.js";
export { version } from "./impl/version.js";
export { v, QuorvaError } from "../values/index.js";
