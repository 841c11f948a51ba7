// The URL classes on the WPT URL inputs, generated URLs, the setters and form queries.
(() => {
  const fields = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"];
  const show = (f) => {
    try {
      return f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const describe = (url) => fields.map((f) => url[f]).join(" ");
  urlTestData.forEach((t, i) => {
    if (typeof t !== "object") return;
    emit(`wpt ${i}`, show(() => describe(new URL(t.input, t.base ?? undefined))));
  });
  const hosts = ["app.quorva.test", "b\u00fccher.quorva.test", "\u65e5\u672c.app.test", "xn--nxasmq6b.quorva.test", "APP.test."];
  for (let i = 0; i < 2000; ++i) {
    let input;
    let base;
    switch (i % 5) {
      case 0:
        input = `https://${hosts[i % 5]}/items/${i}?q=${i}&sort=asc#top`;
        break;
      case 1:
        input = `http://[2001:db8::${(i & 0xffff).toString(16)}]:${8000 + (i % 1000)}/p/${i}?x=${i}`;
        break;
      case 2:
        input = `HTTPS://User${i}:pa%20ss@APP.Quorva.Test:443/a/./b/../c/${i}?k=v w#f`;
        break;
      case 3:
        input = `../docs/${i}/index.html?lang=en`;
        base = `https://${hosts[i % 5]}/app/v1/`;
        break;
      default:
        input = `ws://192.168.${i % 256}.${(i >> 8) % 256}:${1024 + i}/socket?id=${i}`;
    }
    emit(`generated ${i}`, show(() => describe(new URL(input, base))));
  }
  const bases = ["http://a.test/p?q#f", "https://u:p@b.test:8080/x/y", "quorva://h/p", "file:///C:/x", "mailto:x@y", "http://[::1]/"];
  const values = ["", "x", "#x", "?x", "a b", "%41", "/a/../b", "\u00e9", "B\u00fccher.test", "https", "quorva", "ftp", "[::1]", "1.2.3.4", "x:y", "\t\n"];
  const ports = ["", "0", "80", "443", "8080", "65535"];
  for (const base of bases) {
    for (const key of ["hash", "search", "pathname", "hostname", "protocol", "href", "port"]) {
      for (const value of key === "port" ? ports : values) {
        emit(`set ${key} of ${base} to ${JSON.stringify(value)}`, show(() => {
          const url = new URL(base);
          url[key] = value;
          return `${url.href} ${url.searchParams}`;
        }));
      }
    }
  }
  const queries = ["", "a", "a=", "=b", "a=b&&c=d", "a+b=c+d", "%zz=%", "%C3%A9=%E2%82%AC", "%FF=%C3", "a=1&a=2&b", "\u00e9=\u20ac&\ud83d\ude00", "a=b=c", "&&&", "?x=1"];
  for (const q of queries) {
    emit(`query ${JSON.stringify(q)}`, show(() => {
      const params = new URLSearchParams(q);
      return `${JSON.stringify([...params])} ${params}`;
    }));
  }
  const names = ["a b", "\u00e9&=", "*-._", "~!'()", "\u0000\n", "+%"];
  for (const name of names) {
    emit(`append ${JSON.stringify(name)}`, show(() => {
      const url = new URL("http://a.test/?x=1#f");
      url.searchParams.append(name, name);
      return `${url.href} ${url.search}`;
    }));
  }
})();
