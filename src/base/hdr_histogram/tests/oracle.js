// Values at percentiles from hdr-histogram-js for the sample sets in the JSON file named by the
// first argument: [{"low", "high", "figures", "values": [[value, count], ...], "percentiles"}].
// Prints one JSON array per set, the values in the order of its percentiles.
"use strict";
const fs = require("fs");
const hdr = require("hdr-histogram-js");

const sets = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = sets.map((set) => {
  const h = hdr.build({
    lowestDiscernibleValue: set.low,
    highestTrackableValue: set.high,
    numberOfSignificantValueDigits: set.figures,
    bitBucketSize: 32,
    autoResize: false,
    useWebAssembly: false,
  });
  for (const [value, count] of set.values) h.recordValueWithCount(value, count);
  return set.percentiles.map((p) => h.getValueAtPercentile(p));
});
process.stdout.write(JSON.stringify(out));
