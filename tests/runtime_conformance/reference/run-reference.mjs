// Runs the reference case files under Node.js with the npm reference implementations in place of
// Node's own classes: `URL` and `URLSearchParams` from whatwg-url, a `TextDecoder` over
// whatwg-encoding (labels, and decoding without a byte-order mark, which the cases never give),
// and `mimeType(text)` over whatwg-mimetype. Data files become the globals our side gets too.
//   node run-reference.mjs <repository> <case files...>
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, join } from "node:path";
import vm from "node:vm";

const repo = process.argv[2];
const require = createRequire(join(repo, "js", "package.json"));
const whatwgUrl = require("whatwg-url");
const whatwgEncoding = require("whatwg-encoding");
const MIMEType = require("whatwg-mimetype");

class ReferenceTextDecoder {
  #name;
  constructor(label = "utf-8") {
    const name = whatwgEncoding.labelToName(label);
    if (name === null || name === "replacement") throw new RangeError(`unknown label ${label}`);
    this.#name = name;
  }
  get encoding() {
    return this.#name.toLowerCase();
  }
  decode(bytes) {
    return whatwgEncoding.decode(bytes, this.#name);
  }
}

Object.assign(globalThis, {
  URL: whatwgUrl.URL,
  URLSearchParams: whatwgUrl.URLSearchParams,
  TextDecoder: ReferenceTextDecoder,
  mimeType(text) {
    const m = MIMEType.parse(text);
    return m === null ? null : [m.essence, m.parameters.get("boundary") ?? null];
  },
  urlTestData: JSON.parse(readFileSync(join(repo, "tests/data/url/urltestdata.json"), "utf8")),
  encodingLabels: require("whatwg-encoding/lib/labels-to-names.json"),
});

const results = {};
for (const file of process.argv.slice(3)) {
  const lines = [];
  globalThis.emit = (label, value) => lines.push(`${label}: ${String(value)}`);
  try {
    vm.runInThisContext(readFileSync(file, "utf8"), { filename: file });
  } catch (e) {
    lines.push(`uncaught: ${e}`);
  }
  results[basename(file)] = lines;
}
process.stdout.write(JSON.stringify(results));
