// Request latency of the release server while a large snapshot import counts and writes its rows,
// beside the same server idle (bench/compare-import-latency builds the binary and runs this).
// The server is the one scripts/run starts, on a temp data directory; the archive, the staging
// and the probe are the long-import test's (tests/e2e/import_load.mjs).
//   node latency.mjs [rows]
import { rmSync } from "node:fs";

import { makeDataDir, startServer } from "../../tests/e2e/harness.mjs";
import {
  call,
  makeArchive,
  sleep,
  stageImport,
  startProbe,
  stateOf,
  waitForImport,
} from "../../tests/e2e/import_load.mjs";

const rows = Number(process.argv[2] ?? 2_000_000);
const idleSeconds = Number(process.env.IDLE_SECONDS ?? 15);
const intervalMs = 10;

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
function figures(results, phase, what) {
  const mine = results.filter((r) => r.phase === phase && (what === undefined || r.what === what));
  const ms = mine.filter((r) => r.status === 200).map((r) => r.ms).sort((a, b) => a - b);
  const failed = mine.filter((r) => r.status !== 200).length;
  if (failed > 0) throw new Error(`${failed} probes failed during ${phase}`);
  return { n: ms.length, p50: quantile(ms, 0.5), p99: quantile(ms, 0.99), max: ms[ms.length - 1] };
}
const f = (x) => x.toFixed(2);

const archive = makeArchive(rows);
const dataDir = makeDataDir("quorva-import-latency-");
let server;
try {
  server = await startServer({ dataDir });
  const probe = startProbe(server, intervalMs);
  await sleep(1000);
  probe.state.phase = "idle";
  await sleep(idleSeconds * 1000);

  probe.state.phase = "import";
  const started = Date.now();
  const importId = await stageImport(server, archive);
  await waitForImport(server, importId, (r) => stateOf(r) === "waiting_for_confirmation", "counted");
  const counted = Date.now();
  const auth = { Authorization: `Quorva ${server.adminKey}`, "Content-Type": "application/json" };
  await call(server, auth, "/api/perform_import", JSON.stringify({ importId }));
  const done = await waitForImport(server, importId, (r) => ["completed", "failed"].includes(stateOf(r)), "ended");
  if (stateOf(done) !== "completed") throw new Error(`the import failed: ${JSON.stringify(done.state)}`);
  const ended = Date.now();
  const results = await probe.stop();

  const idle = figures(results, "idle");
  const during = figures(results, "import");
  console.log(`import of ${rows} rows: counted in ${((counted - started) / 1000).toFixed(1)} s, ` +
    `written in ${((ended - counted) / 1000).toFixed(1)} s`);
  console.log(`idle: ${idle.n} answers, p50 ${f(idle.p50)} ms, p99 ${f(idle.p99)} ms, max ${f(idle.max)} ms`);
  console.log(`during the import: ${during.n} answers, p50 ${f(during.p50)} ms, p99 ${f(during.p99)} ms, ` +
    `max ${f(during.max)} ms`);
  for (const what of ["version", "query"]) {
    const i = figures(results, "idle", what);
    const d = figures(results, "import", what);
    console.log(`  ${what}: idle p50 ${f(i.p50)}, p99 ${f(i.p99)}, max ${f(i.max)}; during the import ` +
      `p50 ${f(d.p50)}, p99 ${f(d.p99)}, max ${f(d.max)} ms`);
  }
  console.log(
    `request latency during a 2M-row import: p50, p99, max: ours ${f(during.p50)}, ${f(during.p99)}, ` +
      `${f(during.max)}, idle ${f(idle.p50)}, ${f(idle.p99)}, ${f(idle.max)}, ratio ${f(during.p99 / idle.p99)} ` +
      `(ms; the ratio is p99 during the import over idle p99, lower is better, at most 5)`,
  );
} finally {
  if (server && !server.exited()) await server.stop();
  rmSync(dataDir, { recursive: true, force: true });
}
