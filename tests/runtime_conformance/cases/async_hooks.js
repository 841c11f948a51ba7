// `AsyncLocalStorage` and `AsyncResource`: stores across awaits, nesting, exit, snapshots and
// bound functions.
(() => {
  const storage = new AsyncLocalStorage();
  const other = new AsyncLocalStorage();
  emit("outside", storage.getStore());
  const inner = storage.run("a", () => {
    const before = storage.getStore();
    const nested = storage.run("b", () => storage.getStore());
    const exited = storage.exit(() => storage.getStore());
    return `${before} ${nested} ${exited} ${storage.getStore()} ${other.getStore()}`;
  });
  emit("run", inner);
  emit("after run", storage.getStore());
  emit("run arguments", storage.run(1, (x, y) => x + y + storage.getStore(), 2, 3));
  storage.run("across", async () => {
    await null;
    await new Promise((resolve) => resolve());
    emit("after await", storage.getStore());
  });
  const waiting = storage.run("promise", () => Promise.resolve());
  waiting.then(() => emit("then callback", storage.getStore()));
  const snapshot = storage.run("snap", () => AsyncLocalStorage.snapshot());
  emit("snapshot", snapshot((x) => `${storage.getStore()} ${x}`, "arg"));
  const bound = storage.run("bound", () => AsyncLocalStorage.bind(() => storage.getStore()));
  emit("bind", bound());
  try {
    AsyncLocalStorage.bind(1);
  } catch (e) {
    emit("bind a non-function", e.constructor.name);
  }
  storage.run("x", () => {
    other.run("y", () => {
      storage.disable();
      emit("disable", `${storage.getStore()} ${other.getStore()}`);
      storage.enterWith("z");
      emit("enterWith after disable", storage.getStore());
    });
  });
  const resource = storage.run("res", () => new AsyncResource("app"));
  emit("resource", resource.runInAsyncScope(function (x) { return `${storage.getStore()} ${this.k} ${x}`; }, { k: "this" }, "arg"));
  const rbound = storage.run("rbound", () => AsyncResource.bind(() => storage.getStore()));
  emit("resource bind", rbound());
  try {
    new AsyncResource(1);
  } catch (e) {
    emit("resource type", e.constructor.name);
  }
})();
