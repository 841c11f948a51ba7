// The sync scenarios the server tests run: `node scenarios.mjs <scenario> <http base url> [arg]`.
// Prints one JSON line with what the scenario saw; the test judges it. The app under test has
// q.js: count (the number of notes), any (whether there is one), big (a string of 6,000,000
// bytes), bigCount (1,000,000 bytes that change with the count), add (inserts a note), addBig
// (inserts a note, answers 100,000 bytes).
import { SyncClient, decodeTs } from "./client.mjs";

const [scenario, base, arg] = process.argv.slice(2);
const wsBase = base.replace(/^http/, "ws");

async function httpMutation(path) {
  const res = await fetch(`${base}/api/mutation`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ path, args: {} }),
  });
  return { status: res.status, body: await res.json() };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function valueOf(client, queryId) {
  const r = client.results.get(queryId);
  return r ? r.value : undefined;
}

const scenarios = {
  // Subscribe, mutate over HTTP and over the socket; each commit comes back as a Transition.
  async subscribe() {
    const c = new SyncClient(`${wsBase}/api/1.28.0/sync`);
    await c.connect();
    const q = c.subscribe("q.js:count");
    const values = [];
    await c.waitFor(() => valueOf(c, q) === 0);
    values.push(valueOf(c, q));
    const firstTs = decodeTs(c.version.ts);
    const http = await httpMutation("q.js:add");
    await c.waitFor(() => valueOf(c, q) === 1);
    values.push(valueOf(c, q));
    const afterHttp = decodeTs(c.version.ts);
    const response = await c.mutation("q.js:add");
    await c.waitFor(() => valueOf(c, q) === 2);
    values.push(valueOf(c, q));
    const commitTs = response.ts ? decodeTs(response.ts) : null;
    const last = c.lastOf("Transition");
    c.close();
    return {
      values,
      httpStatus: http.status,
      httpBody: http.body,
      mutationSuccess: response.success,
      laterTsAfterHttp: afterHttp > firstTs,
      transitionAtOrPastCommit: commitTs !== null && decodeTs(c.version.ts) >= commitTs,
      serverTs: last !== undefined && typeof last.serverTs === "number",
      protocolErrors: c.protocolErrors,
    };
  },

  // A write that leaves the result as it was sends nothing for that query: a transition may still
  // move the client's timestamp on, with no modification.
  async unchanged() {
    const c = new SyncClient(`${wsBase}/api/sync`);
    await c.connect();
    const q = c.subscribe("q.js:any");
    await c.waitFor(() => valueOf(c, q) !== undefined);
    const before = valueOf(c, q);
    await httpMutation("q.js:add");
    await c.waitFor(() => valueOf(c, q) === true);
    const seen = c.received.length;
    await httpMutation("q.js:add");
    await sleep(2000);
    const later = c.received.slice(seen).filter((m) => m.type === "Transition");
    const extra = later.reduce((n, t) => n + t.modifications.length, 0);
    c.close();
    return { before, after: valueOf(c, q), extra, protocolErrors: c.protocolErrors };
  },

  // A result over 5,000,000 bytes, for the client version in the path.
  async big() {
    const c = new SyncClient(`${wsBase}/api/${arg}/sync`);
    await c.connect();
    const q = c.subscribe("q.js:big");
    await c.waitFor(() => valueOf(c, q) !== undefined, 60000);
    const t = c.lastOf("Transition");
    c.close();
    return {
      length: (valueOf(c, q) ?? "").length,
      chunks: t?.joinedFromChunks ?? 0,
      chunkMessages: c.countOf("TransitionChunk"),
      protocolErrors: c.protocolErrors,
    };
  },

  async badtoken() {
    const c = new SyncClient(`${wsBase}/api/sync`);
    await c.connect();
    c.authenticate({ tokenType: "User", value: "not-a-token" });
    await c.waitFor(() => c.closed !== null);
    return { authError: c.lastOf("AuthError") ?? null, close: c.closed };
  },

  // The handshake with and without permessage-deflate (`arg`: "on" or "off"), then a message
  // that is no client message: FatalError and close, compressed or not.
  async handshake() {
    const c = new SyncClient(`${wsBase}/api/sync`, { perMessageDeflate: arg === "on" });
    await c.connect();
    const extensions = c.ws.extensions;
    c.sendRaw("{}");
    await c.waitFor(() => c.closed !== null);
    return { extensions, fatal: c.lastOf("FatalError") ?? null, close: c.closed };
  },

  async invalidjson() {
    const c = new SyncClient(`${wsBase}/api/sync`);
    await c.connect();
    c.sendRaw("{");
    await c.waitFor(() => c.closed !== null);
    return { fatal: c.lastOf("FatalError") ?? null, close: c.closed };
  },

  // The second socket of a session: its Connect carries the session on, and the query set comes
  // back.
  async reconnect() {
    const c = new SyncClient(`${wsBase}/api/sync`);
    await c.connect();
    const q = c.subscribe("q.js:count");
    await c.waitFor(() => valueOf(c, q) !== undefined);
    const first = valueOf(c, q);
    const ts = c.maxObservedTs;
    await c.reconnect("Reconnect");
    const back = await c.waitFor(() => valueOf(c, q) !== undefined);
    c.close();
    return {
      first,
      back,
      again: valueOf(c, q),
      connectionCount: c.connectionCount,
      sentMaxObservedTs: ts !== null,
      protocolErrors: c.protocolErrors,
    };
  },

  // 10,000 mutations whose answers are never read: the server ends the session rather than
  // holding them all. `arg`: how long to keep not reading, in ms.
  async unread() {
    const c = new SyncClient(`${wsBase}/api/sync`);
    await c.connect();
    c.pause();
    for (let i = 0; i < 10000; ++i) {
      c.send({ type: "Mutation", requestId: i, udfPath: "q.js:addBig", args: [{}] });
    }
    await sleep(Number(arg));
    c.resume();
    const closed = await c.waitFor(() => c.closed !== null, 60000);
    return { closed, answered: c.countOf("MutationResponse"), close: c.closed };
  },
};

// A subscriber that stops reading while its 1,000,000-byte result keeps changing (the test
// commits notes meanwhile). Prints "paused" once it stopped reading, then waits `arg` ms, reads
// again and reports whether the server had cut the connection.
scenarios.stopsReading = async () => {
  const c = new SyncClient(`${wsBase}/api/sync`);
  await c.connect();
  const q = c.subscribe("q.js:bigCount");
  await c.waitFor(() => valueOf(c, q) !== undefined);
  c.pause();
  console.log(JSON.stringify({ paused: true }));
  await sleep(Number(arg));
  c.resume();
  const closed = await c.waitFor(() => c.closed !== null, 30000);
  return { closed, close: c.closed };
};

const run = scenarios[scenario];
if (!run) {
  console.log(JSON.stringify({ error: `no scenario ${scenario}` }));
  process.exit(2);
}
try {
  console.log(JSON.stringify(await run()));
  process.exit(0);
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.stack ?? e) }));
  process.exit(1);
}
