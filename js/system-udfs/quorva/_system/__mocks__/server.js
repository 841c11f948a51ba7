// The system function constructors without operation checks, for code that runs the system
// functions outside a deployment: each returns the server library's constructor;
// `mutationGeneric` still runs the call inside the component its arguments name.

import {
  actionGeneric as libAction,
  internalActionGeneric as libInternalAction,
  internalMutationGeneric as libInternalMutation,
  internalQueryGeneric as libInternalQuery,
  mutationGeneric as libMutation,
  queryGeneric as libQuery,
} from "quorva/server";
import { redirectWith } from "../server.js";

export { noPermissionRequired, writeAuditLog } from "../server.js";

// Every operation is allowed.
export function requireOperation() {}

const plain = (constructor) => () => constructor;

const redirect = redirectWith((ctx, ref, args) => ctx.runMutation(ref, args));

export const query = plain(libQuery);
export const internalQuery = plain(libInternalQuery);
export const mutation = plain(libMutation);
export const internalMutation = plain(libInternalMutation);
export const action = plain(libAction);
export const internalAction = plain(libInternalAction);
export const queryGeneric = query;
export const internalQueryGeneric = internalQuery;
export const mutationGeneric = () => (definition) =>
  libMutation({
    ...definition,
    handler: (ctx, args) => redirect(ctx, args) ?? definition.handler(ctx, args),
  });
export const internalMutationGeneric = internalMutation;
export const actionGeneric = action;
export const internalActionGeneric = internalAction;
