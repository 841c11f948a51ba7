// `Headers`: names, values, order and the construction forms.
(() => {
  const describe = (f) => {
    try {
      return f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const h = new Headers();
  h.append("Accept", "text/html");
  h.append("accept", "application/json");
  emit("appended twice", h.get("ACCEPT"));
  emit("missing", h.get("x-missing"));
  h.append("Set-Cookie", "a=1");
  h.append("set-cookie", "b=2");
  emit("getSetCookie", JSON.stringify(h.getSetCookie()));
  h.set("accept", "*/*");
  emit("set replaces", h.get("accept"));
  emit("has", `${h.has("Accept")} ${h.has("x-missing")}`);
  h.delete("SET-COOKIE");
  emit("delete all", h.has("set-cookie"));
  const mixed = new Headers([["B-Name", "2"], ["a-name", "1"], ["b-name", "3"]]);
  emit("Headers order", JSON.stringify([...mixed]));
  emit("keys lower-cased", [...new Headers({ "X-App": "quorva" }).keys()].join());
  emit("value trimmed", new Headers({ a: " \t padded \t " }).get("a"));
  emit("value converted", new Headers({ a: 12 }).get("a"));
  const copy = new Headers(h);
  copy.set("accept", "other");
  emit("copy independent", h.get("accept"));
  emit("from Map", new Headers(new Map([["x-from", "map"]])).get("x-from"));
  const seen = [];
  new Headers({ one: "1" }).forEach(function (value, name, headers) {
    seen.push(`${name}=${value}:${headers instanceof Headers}:${this.tag}`);
  }, { tag: "this" });
  emit("forEach", seen.join());
  emit("tag", Object.prototype.toString.call(h));
  for (const [label, f] of [
    ["invalid name space", () => h.append("a b", "x")],
    ["invalid name empty", () => h.get("")],
    ["invalid name unicode", () => h.set("é", "x")],
    ["invalid value newline", () => h.append("a", "x\ny")],
    ["invalid value NUL", () => h.append("a", "x\0y")],
    ["pair of three", () => new Headers([["a", "b", "c"]])],
    ["pair of one", () => new Headers([["a"]])],
    ["null init", () => new Headers(null)],
    ["string init", () => new Headers("a")],
    ["append one argument", () => h.append("a")],
  ]) {
    emit(label, describe(f));
  }
})();
