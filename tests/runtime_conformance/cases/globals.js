// The runtime's replacements of time, chance and weak references, as a script sees them.
(() => {
  emit("Date.now type", typeof Date.now());
  emit("Date without new", typeof Date());
  emit("Date.length", Date.length);
  emit("Date.prototype.constructor", Date.prototype.constructor === Date);
  emit("Date from parts", new Date(2020, 0, 2, 3, 4, 5).toISOString());
  emit("Date.UTC", Date.UTC(2020, 1, 29));
  emit("Date.parse", Date.parse("2020-02-29T00:00:00Z"));
  emit("new Date() instanceof Date", new Date() instanceof Date);
  class Later extends Date {}
  emit("Date subclass", new Later(0) instanceof Later && new Later(0).getTime());
  const draws = Array.from({ length: 1000 }, () => Math.random());
  emit("Math.random range", draws.every((x) => x >= 0 && x < 1));
  emit("Math.random spread", new Set(draws).size > 990);
  const target = {};
  emit("WeakRef deref", new WeakRef(target).deref() === target);
  emit("WeakRef tag", Object.prototype.toString.call(new WeakRef(target)));
  for (const bad of [1, "x", null, undefined, Symbol.for("quorva")]) {
    try {
      new WeakRef(bad);
      emit(`WeakRef of ${String(bad)}`, "accepted");
    } catch (e) {
      emit(`WeakRef of ${String(bad)}`, e.constructor.name);
    }
  }
  const registry = new FinalizationRegistry(() => {});
  const token = {};
  registry.register({}, "held", token);
  emit("FinalizationRegistry cleanup", registry.unregister(token));
  try {
    registry.register(target, target);
  } catch (e) {
    emit("FinalizationRegistry same holdings", e.constructor.name);
  }
  emit("console methods", Object.keys(console).sort().join(","));
  emit("console tag", Object.prototype.toString.call(console));
})();
