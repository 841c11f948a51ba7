// `DOMException`: names, legacy codes and constants, and its place among errors.
(() => {
  const e = new DOMException("bad thing", "SyntaxError");
  emit("fields", `${e.name} ${e.message} ${e.code}`);
  emit("defaults", (() => {
    const d = new DOMException();
    return `${JSON.stringify(d.message)} ${d.name} ${d.code}`;
  })());
  emit("unknown name code", new DOMException("m", "QuorvaError").code);
  emit("codes", ["IndexSizeError", "InvalidCharacterError", "NotFoundError", "InvalidStateError", "TypeMismatchError", "AbortError", "TimeoutError", "DataCloneError"].map((n) => new DOMException("", n).code).join());
  emit("constants", `${DOMException.INDEX_SIZE_ERR} ${DOMException.prototype.DATA_CLONE_ERR} ${e.VALIDATION_ERR}`);
  emit("prototype constants", Object.keys(DOMException.prototype).length);
  emit("is an Error", `${e instanceof Error} ${e instanceof DOMException}`);
  emit("text", String(e));
  emit("tag", Object.prototype.toString.call(e));
  emit("stack", typeof e.stack);
  emit("message conversion", new DOMException(12, undefined).message + new DOMException(undefined).name);
  try {
    throw new DOMException("caught", "AbortError");
  } catch (c) {
    emit("thrown and caught", `${c.name} ${c.message}`);
  }
})();
