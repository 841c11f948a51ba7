// The calls into the server: synchronous and asynchronous syscalls (arguments and results as JSON
// text) and the runtime's own script services.

import { QuorvaError } from "./values/errors.js";
import { jsonToValue } from "./values/value.js";

const OUTSIDE =
  "The Quorva database and auth objects are being used outside of a Quorva backend. " +
  "Did you mean to use `useQuery` or `useMutation` to call a Quorva function?";

function host() {
  return typeof Quorva === "undefined" ? undefined : Quorva;
}

export function performSyscall(name, args) {
  const q = host();
  if (q === undefined || q.syscall === undefined) throw new Error(OUTSIDE);
  return JSON.parse(q.syscall(name, JSON.stringify(args)));
}

export async function performAsyncSyscall(name, args) {
  const q = host();
  if (q === undefined || q.asyncSyscall === undefined) throw new Error(OUTSIDE);
  let text;
  try {
    text = await q.asyncSyscall(name, JSON.stringify(args));
  } catch (e) {
    if (e !== null && typeof e === "object" && e.data !== undefined) {
      const error = new QuorvaError(jsonToValue(e.data));
      error.message = e.message;
      throw error;
    }
    throw new Error(e?.message ?? String(e));
  }
  return JSON.parse(text);
}

export function performJsSyscall(name, args) {
  const q = host();
  if (q === undefined || q.jsSyscall === undefined) throw new Error(OUTSIDE);
  return q.jsSyscall(name, args);
}
