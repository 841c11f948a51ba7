// The clients of bench/compare-sync, with our sync client (tests/sync_client).
//   node driver.mjs run <ours http base> <floor http base> <N> <rounds> [<ours pid> <floor pid>]
// Opens N connections in 10 worker processes (1 for N = 1), first to our server, each subscribed
// to q.js:counter, then to the floor peer. A round arms every worker, triggers one change (ours:
// POST /api/mutation q.js:bump; floor: POST /broadcast?size=<bytes of our Transition>) and takes
// the time from the HTTP request (and from its answer) to the moment the last connection got its
// message, and to the moment the median connection got it. Times are process.hrtime (the
// system's monotonic clock), comparable across the processes. With the servers' pids it also
// reads, from /proc, each server's CPU time over the timed rounds and its resident memory before
// and after the connections opened. Prints one JSON line: the median over the rounds of each
// side's latencies (microseconds), the message size, CPU time per round (microseconds) and
// resident bytes per idle connection.
import { fork } from "node:child_process";
import fs from "node:fs";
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
  let round = null; // { id, pending, times, size }
  const receive = (conn, text) => {
    if (round === null || conn.got === round.id) return;
    const message = JSON.parse(text);
    if (mode === "ours") {
      if (message.type !== "Transition") return;
      if (!message.modifications.some((m) => m.type === "QueryUpdated")) return;
    }
    conn.got = round.id;
    round.times.push(String(now()));
    round.size = Buffer.byteLength(text);
    if (--round.pending === 0) {
      process.send({ done: round.id, times: round.times, size: round.size });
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
      round = { id: m.arm, pending: conns.length, times: [], size: 0 };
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

// The server's user plus system CPU time (microseconds) and resident bytes, from /proc; none
// without a pid.
const CLOCK_TICKS = 100; // USER_HZ: /proc reports times in 1/100 s on Linux
function cpuUs(pid) {
  if (!pid) return null;
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1e6) / CLOCK_TICKS;
}
function rssBytes(pid) {
  if (!pid) return null;
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(status);
  return m ? Number(m[1]) * 1024 : null;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// One side: opens the connections, runs the rounds, closes them. Returns the latencies (us).
async function side(mode, base, n, rounds, trigger, pid) {
  const rssBefore = rssBytes(pid);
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
    const rssAfter = rssBytes(pid);
    const fromSend = [];
    const fromAnswer = [];
    const medianFromSend = [];
    let size = 0;
    let cpuStart = null;
    for (let r = 0; r < WARMUP_ROUNDS + rounds; ++r) {
      if (r === WARMUP_ROUNDS) cpuStart = cpuUs(pid);
      for (const w of workers) w.send({ arm: r });
      await fromAll(workers, (m) => m.armed === r, `${mode} arm`);
      const done = fromAll(workers, (m) => m.done === r, `${mode} round ${r}`);
      const { sent, answered } = await trigger();
      const replies = await done;
      // Every connection's arrival, in order: the last one and the middle one.
      const times = replies.flatMap((m) => m.times.map(BigInt)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      const last = times[times.length - 1];
      const middle = times[(times.length - 1) >> 1];
      size = replies[0].size;
      if (r >= WARMUP_ROUNDS) {
        fromSend.push(Number(last - sent) / 1000);
        fromAnswer.push(Number(last - answered) / 1000);
        medianFromSend.push(Number(middle - sent) / 1000);
      }
    }
    const cpuEnd = cpuUs(pid);
    const cpuPerRoundUs = cpuStart === null || rounds === 0 ? null : (cpuEnd - cpuStart) / rounds;
    const rssPerConnection =
      rssBefore === null || rssAfter === null ? null : (rssAfter - rssBefore) / n;
    return { fromSend, fromAnswer, medianFromSend, size, cpuPerRoundUs, rssPerConnection };
  } finally {
    for (const w of workers) {
      if (w.connected) w.send({ close: true });
    }
    await Promise.all(workers.map((w) => new Promise((r) => (w.exitCode !== null ? r() : w.once("exit", r)))));
  }
}

async function run(oursBase, floorBase, n, rounds, oursPid, floorPid) {
  const mutation = JSON.stringify({ path: "q.js:bump", args: {}, format: "json" });
  const ours = await side(
    "ours",
    oursBase,
    n,
    rounds,
    () => post(`${oursBase}/api/mutation`, mutation),
    oursPid,
  );
  const floor = await side(
    "floor",
    floorBase,
    n,
    rounds,
    () => post(`${floorBase}/broadcast?size=${ours.size}`, ""),
    floorPid,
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
      oursMedianClientFromSendUs: median(ours.medianFromSend),
      floorMedianClientFromSendUs: median(floor.medianFromSend),
      oursCpuPerRoundUs: ours.cpuPerRoundUs,
      floorCpuPerRoundUs: floor.cpuPerRoundUs,
      oursRssPerIdleConnection: ours.rssPerConnection,
      floorRssPerIdleConnection: floor.rssPerConnection,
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
  run(rest[0], rest[1], Number(rest[2]), Number(rest[3]), rest[4], rest[5]).catch((e) => {
    console.error(`driver: ${e.stack ?? e}`);
    process.exit(1);
  });
} else {
  console.error(
    "usage: node driver.mjs run <ours http base> <floor http base> <N> <rounds> [<ours pid> <floor pid>]",
  );
  process.exit(2);
}
