// The Node side of the script op comparisons: runs a workload file (its `caseNames`,
// `caseUnits(name)` and `runCase(name, reps)`) the way script_ops_compare runs it in our isolate,
// and prints `<case>\t<units/s>\t<checksum>` per case; `runCase` may give a promise.
//   node node_side.js <workload.js> <seconds per round> [data.json as `data`]
const fs = require("fs");
const vm = require("vm");
const [file, secondsText, dataFile] = process.argv.slice(2);
const seconds = Number(secondsText);
if (dataFile) globalThis.data = JSON.parse(fs.readFileSync(dataFile, "utf8"));
vm.runInThisContext(
  fs.readFileSync(file, "utf8") + "\nglobalThis.workload = { caseNames, caseUnits, runCase };",
  { filename: file });
const { caseNames, caseUnits, runCase } = globalThis.workload;
const now = () => Number(process.hrtime.bigint()) / 1e9;
(async () => {
  for (const name of caseNames) {
    const units = caseUnits(name);
    // Enough repetitions per call that one call takes 20 ms or more.
    let reps = 1;
    for (;;) {
      const start = now();
      await runCase(name, reps);
      if (now() - start >= 0.02 || reps >= 1 << 20) break;
      reps *= 2;
    }
    let best = 0;
    let checksum;
    for (let round = 0; round < 3; ++round) {
      const start = now();
      let calls = 0;
      do {
        checksum = await runCase(name, reps);
        ++calls;
      } while (now() - start < seconds);
      best = Math.max(best, (units * reps * calls) / (now() - start));
    }
    console.log(`${name}\t${best.toFixed(1)}\t${checksum}`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
