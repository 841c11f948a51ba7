// The clients of bench/compare-sync, with our sync client (tests/sync_client).
//   node driver.mjs run <ours http base> <floor http base> <N> <rounds>
// Opens N connections in 10 worker processes (1 for N = 1), first to our server, each subscribed
// to q.js:counter, then to the floor peer. A round arms every worker, triggers one change (ours:
// POST /api/mutation q.js:bump; floor: POST /broadcast?size=<bytes of our Transition>) and takes
// the time from the HTTP request (and from its answer) to the moment the last connection got its
// message. Times are process.hrtime (the system's monotonic clock), comparable across the
// processes. Prints one JSON line: the median latencies of each side (microseconds) and the
// message size.
import { fork } from "node:child_process";
import http from "node:http";
import { fileURLToPath } from "node:url";
import { SyncClient } from "../../tests/sync_client/client.mjs";

const ROUND_TIMEOUT_MS = 120000;
const CONNECT_BATCH = 50;
// Rounds run before the timed ones (WARMUP_ROUNDS in the environment; default 3).
const WARMUP_ROUNDS = Number(process.env.WARMUP_ROUNDS ?? 3);

const now = () => process.hrtime.bigint();

// A worker: `count` connections to `base`; answers the coordinator's messages.
async function worker(mode, base, count) {
  const ws = base.replace(/^http/, "ws");
  const url = mode === "ours" ? `${ws}/api/1.28.0/sync` : `${ws}/api/sync`;
  const conns = [];
  let round = null; // { id, pending, last, size }
  const receive = (conn, text) => {
    if (round === null || conn.got === round.id) return;
    const message = JSON.parse(text);
    if (mode === "ours") {
      if (message.type !== "Transition") return;
      if (!message.modifications.some((m) => m.type === "QueryUpdated")) return;
    }
    conn.got = round.id;
    round.last = now();
    round.size = Buffer.byteLength(text);
    if (--round.pending === 0) {
      process.send({ done: round.id, last: String(round.last), size: round.size });
      round = null;
    }
  };
  for (let i = 0; i < count; i += CONNECT_BATCH) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + CONNECT_BATCH); ++j) {
      batch.push(
        (async () => {
          const client = new SyncClient(url);
          await client.connect();
          const conn = { client, got: null };
          client.ws.on("message", (data, isBinary) => {
            if (!isBinary) receive(conn, data.toString("utf8"));
          });
          if (mode === "ours") {
            const q = client.subscribe("q.js:counter");
            if (!(await client.waitFor(() => client.results.has(q), 60000))) {
              throw new Error("no first result for q.js:counter");
            }
          }
          conns.push(conn);
        })(),
      );
    }
    await Promise.all(batch);
  }
  process.on("message", (m) => {
    if (m.arm !== undefined) {
      round = { id: m.arm, pending: conns.length, last: null, size: 0 };
      process.send({ armed: m.arm });
    } else if (m.close) {
      for (const c of conns) c.client.close();
      setTimeout(() => process.exit(0), 200);
    }
  });
  process.send({ ready: conns.length });
}

// Waits for one message from each worker that `pick` accepts.
function fromAll(workers, pick, what) {
  return Promise.all(
    workers.map(
      (w) =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(
            () => reject(new Error(`${what}: a worker timed out`)),
            ROUND_TIMEOUT_MS,
          );
          const onMessage = (m) => {
            if (!pick(m)) return;
            clearTimeout(timer);
            w.off("message", onMessage);
            w.off("exit", onExit);
            resolve(m);
          };
          const onExit = (code) => {
            clearTimeout(timer);
            reject(new Error(`${what}: a worker exited (${code})`));
          };
          w.on("message", onMessage);
          w.on("exit", onExit);
        }),
    ),
  );
}

// POSTs `body` on a kept-alive connection. Returns when the request was written and when the
// whole answer was read.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function post(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: "POST",
      agent,
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
    });
    req.on("error", reject);
    req.on("response", (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => {
        const answered = now();
        if (res.statusCode !== 200) {
          reject(new Error(`${url}: ${res.statusCode} ${Buffer.concat(parts).toString()}`));
        } else {
          resolve({ sent, answered });
        }
      });
    });
    const sent = now();
    req.end(body);
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// One side: opens the connections, runs the rounds, closes them. Returns the latencies (us).
async function side(mode, base, n, rounds, trigger) {
  const procs = n === 1 ? 1 : 10;
  const self = fileURLToPath(import.meta.url);
  const workers = [];
  for (let p = 0; p < procs; ++p) {
    const count = Math.floor(n / procs) + (p < n % procs ? 1 : 0);
    workers.push(fork(self, ["worker", mode, base, String(count)]));
  }
  try {
    const ready = await fromAll(workers, (m) => m.ready !== undefined, `${mode} connect`);
    const open = ready.reduce((a, m) => a + m.ready, 0);
    if (open !== n) throw new Error(`${mode}: ${open} of ${n} connections open`);
    const fromSend = [];
    const fromAnswer = [];
    let size = 0;
    for (let r = 0; r < WARMUP_ROUNDS + rounds; ++r) {
      for (const w of workers) w.send({ arm: r });
      await fromAll(workers, (m) => m.armed === r, `${mode} arm`);
      const done = fromAll(workers, (m) => m.done === r, `${mode} round ${r}`);
      const { sent, answered } = await trigger();
      const last = (await done).reduce((a, m) => (BigInt(m.last) > a ? BigInt(m.last) : a), 0n);
      size = (await done)[0].size;
      if (r >= WARMUP_ROUNDS) {
        fromSend.push(Number(last - sent) / 1000);
        fromAnswer.push(Number(last - answered) / 1000);
      }
    }
    return { fromSend, fromAnswer, size };
  } finally {
    for (const w of workers) {
      if (w.connected) w.send({ close: true });
    }
    await Promise.all(workers.map((w) => new Promise((r) => (w.exitCode !== null ? r() : w.once("exit", r)))));
  }
}

async function run(oursBase, floorBase, n, rounds) {
  const mutation = JSON.stringify({ path: "q.js:bump", args: {}, format: "json" });
  const ours = await side("ours", oursBase, n, rounds, () =>
    post(`${oursBase}/api/mutation`, mutation),
  );
  const floor = await side("floor", floorBase, n, rounds, () =>
    post(`${floorBase}/broadcast?size=${ours.size}`, ""),
  );
  // From the HTTP answer is the figure asked for, but the floor answers once its sends are
  // queued, and its messages reach the clients before that answer reaches the coordinator (a
  // latency of 0 or less, whose inverse means nothing). So both sides are also timed from the
  // moment the trigger request was written, which holds the commit on our side.
  const early = (xs) => xs.filter((x) => x <= 0).length;
  console.log(
    JSON.stringify({
      n,
      rounds,
      size: ours.size,
      oursFromSendUs: median(ours.fromSend),
      floorFromSendUs: median(floor.fromSend),
      oursFromAnswerUs: median(ours.fromAnswer),
      floorFromAnswerUs: median(floor.fromAnswer),
      oursBeforeAnswer: early(ours.fromAnswer),
      floorBeforeAnswer: early(floor.fromAnswer),
    }),
  );
}

const [role, ...rest] = process.argv.slice(2);
if (role === "worker") {
  worker(rest[0], rest[1], Number(rest[2])).catch((e) => {
    console.error(`driver worker: ${e.stack ?? e}`);
    process.exit(1);
  });
} else if (role === "run") {
  run(rest[0], rest[1], Number(rest[2]), Number(rest[3])).catch((e) => {
    console.error(`driver: ${e.stack ?? e}`);
    process.exit(1);
  });
} else {
  console.error("usage: node driver.mjs run <ours http base> <floor http base> <N> <rounds>");
  process.exit(2);
}
