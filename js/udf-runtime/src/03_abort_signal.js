// AbortController and AbortSignal, from the published implementation (its browser entry only
// re-exports a host class, so the implementation module is taken directly).
export { AbortController, AbortSignal } from "abort-controller/dist/abort-controller.mjs";
