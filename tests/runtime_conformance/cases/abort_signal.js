// `AbortController` and `AbortSignal`: reasons, the abort event and the listeners it reaches.
(() => {
  const controller = new AbortController();
  const { signal } = controller;
  const seen = [];
  signal.addEventListener("abort", (event) => seen.push(`${event.type} ${signal.aborted} ${signal.reason?.name}`));
  signal.onabort = () => seen.push("onabort");
  emit("before", `${signal.aborted} ${signal.reason}`);
  controller.abort();
  emit("after", `${signal.aborted} ${signal.reason.name} ${signal.reason.message}`);
  emit("reason is a DOMException", signal.reason instanceof DOMException && signal.reason instanceof Error);
  controller.abort("again");
  emit("events once", seen.join(", "));
  emit("reason kept", signal.reason.name);
  try {
    signal.throwIfAborted();
  } catch (e) {
    emit("throwIfAborted", e === signal.reason);
  }
  const withReason = new AbortController();
  withReason.abort("quorva");
  emit("given reason", withReason.signal.reason);
  const quiet = new AbortController();
  quiet.signal.throwIfAborted();
  emit("throwIfAborted unaborted", quiet.signal.aborted);
  emit("AbortSignal.abort", `${AbortSignal.abort().aborted} ${AbortSignal.abort(7).reason}`);
  try {
    new AbortSignal();
  } catch (e) {
    emit("no constructor", e.constructor.name);
  }
  emit("tags", Object.prototype.toString.call(controller) + Object.prototype.toString.call(signal));
})();
