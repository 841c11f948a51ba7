// Our side of bench/compare-streaming-export, against a running server with the bench project
// pushed (bench/streaming_export/app): fills one table, then times, with one keep-alive
// client each, the snapshot listing to its end, a first data sync copy, the document deltas over
// a run of updates, and the delay from a commit to its delta while a write lands every 10 ms.
// Prints one JSON line of figures.
//   node driver.mjs <url> <admin key> <documents> <updates>
const [url, adminKey, docsArg, updatesArg] = process.argv.slice(2);
const DOCS = Number(docsArg);
const UPDATES = Number(updatesArg);
const headers = { "Content-Type": "application/json", Authorization: `Quorva ${adminKey}` };

// Timestamps are nanoseconds: integer literals of 16 digits or more are kept exactly.
const BIG = "~bigint~";
const parse = (text) =>
  JSON.parse(text.replace(/([:,[]\s*)(-?\d{16,})(?=\s*[,\]}])/g, `$1"${BIG}$2"`), (_k, v) =>
    typeof v === "string" && v.startsWith(BIG) ? BigInt(v.slice(BIG.length)) : v,
  );
const stringify = (body) =>
  JSON.stringify(body, (_k, v) => (typeof v === "bigint" ? `${BIG}${v}` : v)).replace(
    /"~bigint~(-?\d+)"/g,
    "$1",
  );

async function post(path, body) {
  const response = await fetch(`${url}${path}`, { method: "POST", headers, body: stringify(body) });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`POST ${path}: HTTP ${response.status}: ${text.slice(0, 500)}`);
  return parse(text);
}
async function mutation(path, args) {
  const answer = await post("/api/mutation", { path, args, format: "json" });
  if (answer.status !== "success") throw new Error(`${path}: ${JSON.stringify(answer).slice(0, 500)}`);
  return answer.value;
}

// ~300 bytes of stored JSON each.
const doc = (n) => ({ n, name: `document ${n}`, body: "lorem ipsum dolor sit amet ".repeat(9), tags: ["a", "b", "c"] });

const ids = [];
for (let from = 0; from < DOCS; from += 1000) {
  const batch = Array.from({ length: Math.min(1000, DOCS - from) }, (_, i) => doc(from + i));
  ids.push(...(await mutation("writes:insertMany", { table: "docs", docs: batch })));
}

const out = {};

// The listing to its end at one snapshot.
{
  const began = performance.now();
  let snapshot;
  let cursor;
  let n = 0;
  for (;;) {
    const page = await post("/api/list_snapshot", { snapshot, cursor, format: "json" });
    snapshot = page.snapshot;
    n += page.values.length;
    if (!page.hasMore) break;
    cursor = page.cursor;
  }
  const seconds = (performance.now() - began) / 1000;
  if (n !== DOCS) throw new Error(`the listing gave ${n} documents, not ${DOCS}`);
  out.list_snapshot = { docs: n, seconds };
}

// The first copy of a new data sync, until up to date.
{
  const began = performance.now();
  let cursor = null;
  let n = 0;
  for (;;) {
    const page = await post("/api/v1/data/sync", { cursor });
    n += page.values.length;
    cursor = page.pagination.nextCursor;
    if (page.status.type === "upToDate") break;
  }
  const seconds = (performance.now() - began) / 1000;
  if (n !== DOCS) throw new Error(`the data sync copied ${n} documents, not ${DOCS}`);
  out.data_sync = { docs: n, seconds };
}

// The deltas of a run of updates, each a change of one document (commits of 1,000).
{
  const listed = await post("/api/list_snapshot", { format: "json" });
  const from = listed.snapshot;
  for (let i = 0; i < UPDATES; i += 1000) {
    await mutation("writes:touch", { ids: ids.slice(i % ids.length, (i % ids.length) + Math.min(1000, UPDATES - i)), at: i });
  }
  const began = performance.now();
  let cursor = from;
  let n = 0;
  for (;;) {
    const page = await post("/api/document_deltas", { cursor, format: "json" });
    n += page.values.length;
    cursor = page.cursor;
    if (!page.hasMore) break;
  }
  const seconds = (performance.now() - began) / 1000;
  if (n !== UPDATES) throw new Error(`the deltas gave ${n} changes, not ${UPDATES}`);
  out.document_deltas = { docs: n, seconds, from: String(from) };
}

// Commit to visible: a write every 10 ms, a connector polling the deltas without pause.
{
  const start = await post("/api/list_snapshot", { format: "json" });
  const committed = new Map();
  const seen = new Map();
  let writing = true;
  const writer = (async () => {
    for (let i = 0; i < 500; i++) {
      const next = performance.now() + 10;
      const [id] = await mutation("writes:insertMany", { table: "probes", docs: [{ probe: i }] });
      committed.set(id, performance.now());
      const wait = next - performance.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    writing = false;
  })();
  const poller = (async () => {
    let cursor = start.snapshot;
    while (writing || seen.size < committed.size) {
      const page = await post("/api/document_deltas", { cursor, format: "json" });
      const now = performance.now();
      for (const v of page.values) if (!seen.has(v._id)) seen.set(v._id, now);
      cursor = page.cursor;
    }
  })();
  await Promise.all([writer, poller]);
  // A delta seen before the writer heard its commit answered counts as 0.
  const delays = [...committed].map(([id, at]) => Math.max(0, seen.get(id) - at)).sort((a, b) => a - b);
  const pct = (p) => delays[Math.min(delays.length - 1, Math.floor((p / 100) * delays.length))];
  out.delta_latency = { writes: delays.length, p50_ms: pct(50), p99_ms: pct(99) };
}

console.log(JSON.stringify(out));
