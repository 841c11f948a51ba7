// `structuredClone` of the values the serializer takes, and the ones it refuses.
(() => {
  const describe = (f) => {
    try {
      return f();
    } catch (e) {
      return `${e.constructor.name}`;
    }
  };
  const bytes = new Uint8Array([1, 2, 3]);
  const map = new Map([["date", new Date(86400000)], ["bytes", bytes]]);
  const copy = structuredClone(map);
  emit("Map copy", copy instanceof Map && copy !== map);
  emit("Date copy", copy.get("date").toISOString());
  emit("bytes copy", Array.from(copy.get("bytes")).join(","));
  emit("bytes own buffer", copy.get("bytes").buffer !== bytes.buffer);
  const set = structuredClone(new Set([1, "a", 2n]));
  emit("Set copy", [...set].map(String).join(","));
  const cyclic = { name: "quorva" };
  cyclic.self = cyclic;
  const cyclicCopy = structuredClone(cyclic);
  emit("cycle kept", cyclicCopy.self === cyclicCopy);
  emit("negative zero", Object.is(structuredClone(-0), -0));
  emit("NaN", Number.isNaN(structuredClone(NaN)));
  emit("RegExp", structuredClone(/a+b/gi).toString());
  const err = structuredClone(new RangeError("range"));
  emit("RangeError", `${err.constructor.name} ${err.message}`);
  emit("sparse array", structuredClone([1, , 3]).hasOwnProperty(1));
  emit("getter value", structuredClone({ get x() { return 5; } }).x);
  class Point { constructor() { this.x = 1; } }
  emit("class instance", structuredClone(new Point()).constructor.name);
  emit("DataView", structuredClone(new DataView(new ArrayBuffer(4), 1, 2)).byteLength);
  emit("uncloneable function", describe(() => structuredClone({ f() {} })));
  emit("uncloneable symbol", describe(() => structuredClone(Symbol("quorva"))));
  emit("structuredClone shared memory", describe(() => structuredClone(new SharedArrayBuffer(8))));
  emit("getter that throws", describe(() => structuredClone({ get x() { throw new SyntaxError("x"); } })));
  emit("transfer undefined", structuredClone(7, undefined));
})();
