// `crypto`: random values into integer arrays, UUIDs, and the classes' shape.
(() => {
  const name = (f) => {
    try {
      return f();
    } catch (e) {
      return e.name;
    }
  };
  for (const make of [() => new Uint8Array(16), () => new Int32Array(4), () => new BigUint64Array(2), () => new Uint8Array(new ArrayBuffer(32), 8, 8)]) {
    const array = make();
    const same = crypto.getRandomValues(array) === array;
    emit(`getRandomValues ${array.constructor.name} ${array.byteLength}`, `${same} ${array.some((x) => x != 0)}`);
  }
  const outer = new Uint8Array(32);
  crypto.getRandomValues(new Uint8Array(outer.buffer, 8, 8));
  emit("only the view's bytes", `${outer.subarray(0, 8).every((x) => x === 0)} ${outer.subarray(16).every((x) => x === 0)}`);
  emit("empty array", crypto.getRandomValues(new Uint8Array(0)).length);
  emit("65536 bytes", crypto.getRandomValues(new Uint8Array(65536)).length);
  emit("65537 bytes", name(() => crypto.getRandomValues(new Uint8Array(65537))));
  emit("Float64Array", name(() => crypto.getRandomValues(new Float64Array(2))));
  emit("Float32Array", name(() => crypto.getRandomValues(new Float32Array(2))));
  emit("DataView", name(() => crypto.getRandomValues(new DataView(new ArrayBuffer(4)))));
  emit("no argument", name(() => crypto.getRandomValues()));
  const uuids = Array.from({ length: 100 }, () => crypto.randomUUID());
  emit("UUID form", uuids.every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u)));
  emit("UUIDs differ", new Set(uuids).size);
  emit("tags", Object.prototype.toString.call(crypto) + Object.prototype.toString.call(crypto.subtle));
  emit("one subtle", crypto.subtle === crypto.subtle && crypto.subtle instanceof SubtleCrypto && crypto instanceof Crypto);
  const descriptor = Object.getOwnPropertyDescriptor(globalThis, "crypto");
  emit("crypto global", `${typeof descriptor.get} ${descriptor.enumerable}`);
  crypto.subtle.digest("SHA-256").then(
    () => emit("digest without data", "resolved"),
    (e) => emit("digest without data", e.name),
  );
})();
