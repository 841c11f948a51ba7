// The constructors of the system functions. Each is called first with the deployment operation
// the function needs and then with its definition (which must declare `args`); the handler it
// registers checks the operation, validates the arguments, runs the definition's handler and
// validates the result. `mutationGeneric` also runs the same function inside a component when the
// arguments name one (`componentId`).

import {
  actionGeneric as libAction,
  internalActionGeneric as libInternalAction,
  internalMutationGeneric as libInternalMutation,
  internalQueryGeneric as libInternalQuery,
  makeComponentReference,
  mutationGeneric as libMutation,
  queryGeneric as libQuery,
} from "quorva/server";
import { valueToJson } from "quorva/values";

// The operation of the functions that anyone with access to the deployment may call.
export const noPermissionRequired = { noPermissionRequired: true };

const OUTSIDE =
  "The Quorva database and auth objects are being used outside of a Quorva backend. " +
  "Did you mean to use `useQuery` or `useMutation` to call a Quorva function?";

function host() {
  return typeof Quorva === "undefined" ? undefined : Quorva;
}

export function performOp(name, ...args) {
  const q = host();
  if (q === undefined || q.op === undefined) {
    throw new Error(
      "The Quorva execution environment is being unexpectedly run outside of a Quorva backend.",
    );
  }
  return q.op(name, ...args);
}

function performSyscall(name, args) {
  const q = host();
  if (q === undefined || q.syscall === undefined) throw new Error(OUTSIDE);
  return JSON.parse(q.syscall(name, JSON.stringify(args)));
}

async function performAsyncSyscall(name, args) {
  const q = host();
  if (q === undefined || q.asyncSyscall === undefined) throw new Error(OUTSIDE);
  let text;
  try {
    text = await q.asyncSyscall(name, JSON.stringify(args));
  } catch (e) {
    throw new Error(e?.message ?? String(e));
  }
  return JSON.parse(text);
}

// Fails (before anything is read) unless the caller may perform `operation`.
export function requireOperation(operation) {
  if (operation?.noPermissionRequired === true) return;
  performSyscall("1.0/requireOperation", { operation });
}

// One entry of the deployment's audit log, written in the running mutation.
export async function writeAuditLog(action, metadata) {
  await performAsyncSyscall("1.0/writeDeploymentAuditLog", { action, metadata });
}

function check(answer) {
  if (answer.valid === false) throw new Error(answer.message);
}

function validateArgs(fn, args) {
  check(performOp("validateArgs", fn.exportArgs(), JSON.stringify([valueToJson(args)])));
}

function validateReturns(fn, result) {
  const value = result === undefined ? null : result;
  check(performOp("validateReturns", fn.exportReturns(), JSON.stringify(valueToJson(value))));
}

// The reference that runs the calling system function inside the component `componentId`.
export function inComponent(componentId) {
  return makeComponentReference(`_reference/currentSystemUdfInComponent/${componentId}`);
}

// Builds a system function constructor over a library constructor. `prepare` turns the context
// the library gives into the handler's; `redirect` (ctx, args) runs the call in a component
// instead and answers its result, or answers undefined to run it here.
export function systemConstructor(libConstructor, { prepare = (ctx) => ctx, redirect } = {}) {
  return (operation) => {
    if (operation === undefined || operation === null) {
      throw new Error("operation required for system udf");
    }
    return (definition) => {
      if (definition === null || typeof definition !== "object" || definition.args === undefined) {
        throw new Error("args validator required for system udf");
      }
      let fn;
      const handler = async (ctx, args) => {
        requireOperation(operation);
        validateArgs(fn, args);
        const redirected = redirect === undefined ? undefined : redirect(ctx, args);
        const result =
          redirected === undefined
            ? await definition.handler(prepare(ctx), args)
            : await redirected;
        validateReturns(fn, result);
        return result;
      };
      fn = libConstructor({ ...definition, handler });
      return fn;
    };
  };
}

// Runs the call inside the component its arguments name, with `componentId` null there.
export function redirectWith(run) {
  return (ctx, args) => {
    const componentId = args?.componentId;
    if (componentId === undefined || componentId === null) return undefined;
    return run(ctx, inComponent(componentId), { ...args, componentId: null });
  };
}

const mutationRedirect = redirectWith((ctx, ref, args) => ctx.runMutation(ref, args));

export const query = systemConstructor(libQuery);
export const internalQuery = systemConstructor(libInternalQuery);
export const mutation = systemConstructor(libMutation);
export const internalMutation = systemConstructor(libInternalMutation);
export const action = systemConstructor(libAction);
export const internalAction = systemConstructor(libInternalAction);
export const queryGeneric = query;
export const internalQueryGeneric = internalQuery;
export const mutationGeneric = systemConstructor(libMutation, { redirect: mutationRedirect });
export const internalMutationGeneric = internalMutation;
export const actionGeneric = action;
export const internalActionGeneric = internalAction;
