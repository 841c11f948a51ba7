// Runs dependency builds in a process of their own, as the executor program would: started with
// the environment the test chose (NODE_EXTRA_CA_CERTS is read only at start-up).
//   node build_driver.js <tempdir> <JSON list of build_deps requests>
// Runs the builds at once and prints { replies, ticks }: the replies in request order (or
// { thrown } for a build that threw) and how a 20 ms timer fired meanwhile (count, longest gap).
import os from "node:os";

const [tempdir, requests] = process.argv.slice(2);
os.tmpdir = () => tempdir;
const { buildDeps } = await import("../../src/build_deps.js");

const ticks = { count: 0, maxGapMs: 0 };
let last = performance.now();
const timer = setInterval(() => {
  const now = performance.now();
  ticks.count += 1;
  ticks.maxGapMs = Math.max(ticks.maxGapMs, now - last);
  last = now;
}, 20);
const replies = await Promise.all(
  JSON.parse(requests).map((r) => buildDeps(r).catch((e) => ({ thrown: e.message }))),
);
clearInterval(timer);
process.stdout.write(`\n${JSON.stringify({ replies, ticks })}\n`);
