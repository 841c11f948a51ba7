// How the runtime reaches the host: the functions the request scope puts on the global `Quorva`
// object while a request runs.

const outsideMessage =
  "The Quorva execution environment is being unexpectedly run outside of a Quorva backend.";

export function performOp(name, ...args) {
  const quorva = globalThis.Quorva;
  if (quorva === undefined || quorva.op === undefined) {
    throw new Error(outsideMessage);
  }
  return quorva.op(name, ...args);
}

export async function performAsyncOp(name, ...args) {
  const quorva = globalThis.Quorva;
  if (quorva === undefined || quorva.asyncOp === undefined) {
    throw new Error(outsideMessage);
  }
  return await quorva.asyncOp(name, ...args);
}
