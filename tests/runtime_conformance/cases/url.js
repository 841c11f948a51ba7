// `URL` and `URLSearchParams` as a script sees them: records, origins, setters and the search
// parameters that follow their URL.
(() => {
  const name = (f) => {
    try {
      return f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const fields = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"];
  for (const input of [
    "HTTPS://u:p@Example.COM:443/a/./b/../c?x=1#frag",
    "http://[2001:db8::1]:8080/",
    "ftp://files.quorva.test/pub",
    "data:text/plain,app",
    "quorva://app/path?q",
    "ws://app.test:80/socket",
    "http://b\u00fccher.quorva.test/",
  ]) {
    const url = new URL(input);
    emit(`parts of ${input}`, fields.map((f) => url[f]).join(" | "));
  }
  emit("relative with base", new URL("../x?y", "http://app.test/a/b/c").href);
  emit("URL as base", new URL("d", new URL("http://app.test/a/b")).href);
  emit("relative without base", name(() => new URL("../x")));
  emit("bad base", name(() => new URL("/x", "nope")));
  emit("canParse", [URL.canParse("http://a"), URL.canParse("x"), URL.canParse("x", "http://a/")].join());
  emit("parse", [URL.parse("nope"), URL.parse("b", "http://a/").href].join());
  emit("toString and JSON", String(new URL("http://a/b")) + " " + JSON.stringify({ u: new URL("http://a/b") }));
  emit("tag", Object.prototype.toString.call(new URL("http://a")));

  const set = (href, key, value) => {
    const url = new URL(href);
    try {
      url[key] = value;
    } catch (e) {
      return `${e.constructor.name} ${url.href}`;
    }
    return url.href;
  };
  const setters = [
    ["http://a/", "port", "8080"],
    ["http://a:1/", "port", ""],
    ["http://a/", "port", "65536"],
    ["http://a/", "port", "80"],
    ["https://a/", "port", "443"],
    ["http://a/?q#f", "search", ""],
    ["http://a/?q#f", "search", "?x y"],
    ["http://a/#f", "hash", ""],
    ["http://a/", "hash", "#top"],
    ["http://a/", "hash", "a b"],
    ["http://a/", "pathname", "a b/c"],
    ["http://a/b", "protocol", "https"],
    ["http://a/b", "protocol", "wss:"],
    ["http://a/b", "protocol", "quorva"],
    ["http://a/", "hostname", "app.quorva.test"],
    ["http://a/", "hostname", "B\u00fccher.test"],
    ["http://a/", "href", "https://b/c"],
    ["http://a/", "href", "not a url"],
  ];
  for (const [href, key, value] of setters) {
    emit(`set ${key} of ${href} to ${JSON.stringify(value)}`, set(href, key, value));
  }
  emit("port with digits then a letter", set("http://a/", "port", "81a"));
  emit("port with a leading plus", set("http://a/", "port", "+82"));

  const later = new URL("http://a/?x=1");
  later.search = "?y=2";
  later.hash = "h";
  emit("params read after setters", `${later.searchParams} ${later.searchParams.get("y")}`);
  const url = new URL("http://a/p?b=2&a=1&b=3");
  const params = url.searchParams;
  emit("params of url", [...params].map((p) => p.join("=")).join("&"));
  emit("params same object", url.searchParams === params);
  params.append("c d", "\u00e9&");
  emit("append updates href", url.href);
  params.delete("b");
  emit("delete updates href", `${url.href} ${params.size}`);
  params.set("a", "9");
  emit("set updates href", url.href);
  url.search = "?x=1&x=2";
  emit("search updates params", `${params.getAll("x").join()} ${params.get("a")} ${params.has("x")}`);
  url.href = "http://a/";
  emit("href updates params", params.size);
  params.append("z", "");
  emit("append to an empty query", url.href);
  params.delete("z");
  emit("last delete drops the query", url.href);

  emit("from string", new URLSearchParams("?a=1&&b=+%20&c").toString());
  emit("from string pairs", JSON.stringify([...new URLSearchParams("a=1&&b=+%20&c")]));
  emit("from pairs", new URLSearchParams([["a", 1], ["b", null]]).toString());
  emit("from record", new URLSearchParams({ a: "x", b: 2 }).toString());
  emit("from Map", new URLSearchParams(new Map([["m", "1"]])).toString());
  emit("from params", new URLSearchParams(new URLSearchParams("q=1")).toString());
  emit("bad pair", name(() => new URLSearchParams([["a", "b", "c"]])));
  emit("not a pair", name(() => new URLSearchParams([1])));
  emit("nothing", new URLSearchParams().toString() + new URLSearchParams(null).toString());
  emit("serialize", new URLSearchParams([["a b", "\u00e9&*-._~!"]]).toString());
  emit("get missing", new URLSearchParams("a=1").get("b"));
  emit("delete with value", (() => {
    const p = new URLSearchParams("a=1&a=2&b=1");
    p.delete("a", "1");
    return `${p} ${p.has("a", "2")} ${p.has("a", "1")}`;
  })());
  emit("set keeps the first place", (() => {
    const p = new URLSearchParams("a=1&b=2&a=3");
    p.set("a", "x");
    return p.toString();
  })());
  const seen = [];
  new URLSearchParams("a=1&b=2").forEach((v, k) => seen.push(k + v));
  emit("forEach", seen.join());
  emit("keys and values", [...new URLSearchParams("a=1&b=2").keys(), ...new URLSearchParams("a=1&b=2").values()].join());
  emit("missing arguments", name(() => new URLSearchParams().append("a")));
  emit("JSON of params", JSON.stringify(new URLSearchParams("a=1")));
  emit("params tag", Object.prototype.toString.call(new URLSearchParams()));
  emit("URLSearchParams sort", (() => {
    const p = new URLSearchParams("b=1&a=2&B=3&a=4");
    p.sort();
    return p.toString();
  })());
})();
