// `new URL(input, base)` and its `href` over the WPT URL inputs that parse and over 10,000
// generated URLs (queries, IPv6 and IDN hosts, credentials, dot segments), the same script on
// both sides: our runtime's URL class in our isolate, Node's under Node. `data` is the WPT test
// list (urltestdata.json).
// `runCase(name, reps)` gives a checksum of the last run's hrefs, which both sides must agree on;
// `caseUnits(name)` is the URLs one run parses.
const parseHref = (input, base) => new URL(input, base).href;

const wptInputs = data
  .filter((t) => typeof t === "object" && !t.failure)
  .map((t) => [t.input, t.base === null ? undefined : t.base]);

const hosts = ["app.quorva.test", "b\u00fccher.quorva.test", "\u65e5\u672c.app.test", "xn--nxasmq6b.quorva.test"];
const generatedInputs = Array.from({ length: 10000 }, (_, i) => {
  switch (i % 5) {
    case 0:
      return [`https://${hosts[i % 4]}/items/${i}?q=${i}&sort=asc#top`, undefined];
    case 1:
      return [`http://[2001:db8::${(i & 0xffff).toString(16)}]:${8000 + (i % 1000)}/p/${i}?x=${i}`, undefined];
    case 2:
      return [`HTTPS://User${i}:pa%20ss@APP.Quorva.Test:443/a/./b/../c/${i}?k=v w#f`, undefined];
    case 3:
      return [`../docs/${i}/index.html?lang=en`, `https://${hosts[i % 4]}/app/v1/`];
    default:
      return [`ws://192.168.${i % 256}.${(i >> 8) % 256}:${1024 + i}/socket?id=${i}`, undefined];
  }
});

const cases = { wpt: wptInputs, "10000 generated": generatedInputs };

function caseUnits(name) {
  return cases[name].length;
}

function runCase(name, reps) {
  const inputs = cases[name];
  let sum = 0;
  for (let r = 0; r < reps; ++r) {
    sum = 0;
    for (let i = 0; i < inputs.length; ++i) {
      const href = parseHref(inputs[i][0], inputs[i][1]);
      sum = (sum * 31 + href.length + href.charCodeAt(href.length >> 1)) % 1000000007;
    }
  }
  return sum;
}

const caseNames = Object.keys(cases);
