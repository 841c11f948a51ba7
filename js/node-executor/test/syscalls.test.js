import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";
import { EXECUTION_CONTEXT } from "./helpers/program.js";
import { startScriptedServer } from "./helpers/scripted_server.js";

// Read by the handler's module when it loads: short back-offs keep the retry cases quick (ctest
// sets it for this file's entry; the default here serves a run by hand).
process.env.CALLBACK_INITIAL_BACKOFF_MS ??= "20";
const { SyscallsImpl } = await import("../src/syscalls.js");
const { isQuorvaError } = await import("quorva/values");

const REQUEST_ID = "8c0d7c1e-0000-4000-8000-000000000001";

function handler(backendAddress, overrides = {}) {
  return new SyscallsImpl({
    udfPath: { canonicalizedPath: "actions/send.js", function: "run" },
    lambdaExecuteId: REQUEST_ID,
    backendAddress,
    backendCallbackToken: "token-1",
    authHeader: "Bearer abc.def ",
    userIdentity: null,
    executionContext: { ...EXECUTION_CONTEXT, ip: "127.0.0.1" },
    encodedParentTrace: null,
    deployment: { name: "app", region: null, class: "s16" },
    ...overrides,
  });
}

const args = (extra = {}) => JSON.stringify({ requestId: REQUEST_ID, version: "1.50.0", ...extra });
const pending = (p, ms) =>
  Promise.race([p.then(() => "settled", () => "settled"), new Promise((r) => setTimeout(() => r("pending"), ms))]);

async function refusedAddress() {
  // A port that was just free: nothing listens there.
  const server = net.createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}`;
}

describe("callbacks and their retries", () => {
  test("a query answered 503, 503, then 200 returns the value after two back-offs", async () => {
    const s = await startScriptedServer([
      { status: 503, text: "busy" },
      { status: 503, text: "busy" },
      { status: 200, json: { status: "success", value: { n: 7 } } },
    ]);
    try {
      const h = handler(s.url);
      const result = await h.asyncSyscall("1.0/actions/query", args({ name: "q:get", args: {} }));
      assert.deepEqual(JSON.parse(result), { n: 7 });
      assert.equal(s.requests.length, 3);
      const [first] = s.requests;
      assert.equal(first.method, "POST");
      assert.equal(first.url, "/api/actions/query");
      assert.deepEqual(JSON.parse(first.body), { path: "q:get", args: {} });
      assert.equal(first.headers["content-type"], "application/json");
      assert.equal(first.headers["quorva-client"], "actions-1.50.0");
      assert.equal(first.headers["quorva-action-callback-token"], "token-1");
      assert.equal(first.headers["quorva-action-function-name"], "actions/send.js:run");
      assert.equal(first.headers["quorva-request-id"], "req-1");
      assert.equal(first.headers["quorva-root-request"], "true");
      assert.equal(first.headers["quorva-request-client-ip"], "127.0.0.1");
      assert.equal(first.headers.authorization, "Bearer abc.def");
      assert.equal(first.headers["quorva-parent-scheduled-job"], undefined);
      assert.equal(first.headers["quorva-encoded-parent-trace"], undefined);
      assert.deepEqual(h.syscallTrace["1.0/actions/query"].invocations, 1);
      assert.deepEqual(h.syscallTrace["1.0/actions/query"].errors, 0);
    } finally {
      await s.close();
    }
  });

  test("a client value that is not header text is left out, not fatal", async () => {
    const s = await startScriptedServer([{ status: 200, json: { status: "success", value: 1 } }]);
    try {
      const h = handler(s.url, {
        executionContext: { ...EXECUTION_CONTEXT, ip: "127.0.0.1", userAgent: "agent \u2713\r\nX-Injected: 1" },
      });
      assert.equal(await h.asyncSyscall("1.0/actions/query", args({ name: "q", args: {} })), "1");
      assert.equal(s.requests[0].headers["quorva-request-client-user-agent"], undefined);
      assert.equal(s.requests[0].headers["x-injected"], undefined);
      assert.equal(s.requests[0].headers["quorva-request-client-ip"], "127.0.0.1");
    } finally {
      await s.close();
    }
  });

  test("a refused connection is tried 5 times, even for an action", async () => {
    const h = handler(await refusedAddress());
    await assert.rejects(
      h.asyncSyscall("1.0/actions/action", args({ name: "a:run", args: {} })),
      { message: "Transient network error running action (ECONNREFUSED, 5 attempts)" },
    );
    assert.equal(h.syscallTrace["1.0/actions/action"].errors, 1);
  });

  test("one mutation identifier across retries; the next mutation takes the next number", async () => {
    const s = await startScriptedServer([
      { destroy: true },
      { status: 502, text: "gateway" },
      { status: 200, json: { status: "success", value: 1 } },
      { status: 200, json: { status: "success", value: 2 } },
    ]);
    try {
      const h = handler(s.url);
      const call = () => h.asyncSyscall("1.0/actions/mutation", args({ name: "m:put", args: { x: 1 } }));
      assert.equal(await call(), "1");
      assert.equal(await call(), "2");
      const ids = s.requests.map((r) => JSON.parse(r.body).mutationIdentifier);
      assert.equal(ids.length, 4);
      assert.equal(typeof ids[0].sessionId, "string");
      assert.deepEqual(ids[1], ids[0]);
      assert.deepEqual(ids[2], ids[0]);
      assert.deepEqual(ids[0].requestId, 0);
      assert.deepEqual(ids[3], { sessionId: ids[0].sessionId, requestId: 1 });
    } finally {
      await s.close();
    }
  });

  test("statuses that are not retried, and replies the handler refuses", async () => {
    const cases = [
      // [syscall, arguments, script, expected message]
      ["1.0/actions/action", { name: "a", args: {} }, [{ status: 503, text: "down for now" }], "down for now"],
      ["1.0/storageGetUrl", { storageId: "s1" }, [{ status: 503, text: "no store" }],
        "Transient error while running storage get url: no store"],
      ["1.0/storageDelete", { storageId: "s1" }, [{ status: 400, text: "bad id" }],
        "Invalid storage delete request: bad id"],
      ["1.0/storageGetUrl", { storageId: "s1" }, [{ status: 200, text: "not json" }],
        "Transient error while running storage get url"],
      ["1.0/actions/schedule", { name: "a", args: {}, ts: 1 }, [{ status: 200, json: { jobId: 5 } }],
        "Transient error while running schedule"],
    ];
    for (const [name, extra, script, message] of cases) {
      const s = await startScriptedServer([...script]);
      try {
        await assert.rejects(handler(s.url).asyncSyscall(name, args(extra)), { message }, name);
        assert.equal(s.requests.length, 1, name);
      } finally {
        await s.close();
      }
    }
  });

  test("a function that failed: 560 or 200 with the error form, with and without data", async () => {
    const s = await startScriptedServer([
      { status: 560, json: { status: "error", errorMessage: "boom", errorData: { code: "x" } } },
      { status: 200, json: { status: "error", errorMessage: "plain" } },
    ]);
    try {
      const h = handler(s.url);
      const withData = await h
        .asyncSyscall("1.0/actions/query", args({ name: "q", args: {} }))
        .catch((e) => e);
      assert.ok(isQuorvaError(withData));
      assert.equal(withData.message, "boom");
      assert.deepEqual(withData.data, { code: "x" });
      const plain = await h.asyncSyscall("1.0/actions/action", args({ name: "a", args: {} })).catch((e) => e);
      assert.equal(plain.message, "plain");
      assert.equal(isQuorvaError(plain), false);
      assert.equal(s.requests.length, 2);
    } finally {
      await s.close();
    }
  });

  test("the 1001st call in progress is refused; the 1000 finish", async () => {
    const s = await startScriptedServer(
      Array.from({ length: 1000 }, () => ({ hold: true })),
    );
    try {
      const h = handler(s.url);
      const calls = Array.from({ length: 1000 }, (_, i) =>
        h.asyncSyscall("1.0/storageGetUrl", args({ storageId: `s${i}` })),
      );
      while (s.held.length < 1000) await new Promise((r) => setTimeout(r, 10));
      await assert.rejects(h.asyncSyscall("1.0/storageGetUrl", args({ storageId: "extra" })), {
        message: "Too many concurrent operations.",
      });
      for (const res of s.held) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ url: "http://127.0.0.1/f" }));
      }
      const results = await Promise.all(calls);
      assert.equal(results.length, 1000);
      assert.equal(h.syscallTrace["1.0/storageGetUrl"].invocations, 1000);
      assert.equal(h.totalPending(), 0);
    } finally {
      await s.close();
    }
  });

  test("a callback still backing off when its run ends never settles", async () => {
    const s = await startScriptedServer([{ status: 503, text: "busy" }, { status: 503, text: "busy" }]);
    const rejections = [];
    const onRejection = (e) => rejections.push(e);
    process.on("unhandledRejection", onRejection);
    try {
      const h = handler(s.url);
      const call = h.asyncSyscall("1.0/actions/query", args({ name: "q", args: {} }));
      while (s.requests.length < 1) await new Promise((r) => setTimeout(r, 5));
      h.dispose();
      assert.equal(await pending(call, 300), "pending");
      // A call that stray code starts after the run is parked too, and sends nothing.
      const sent = s.requests.length;
      const late = h.asyncSyscall("1.0/storageGetUrl", args({ storageId: "s" }));
      assert.equal(await pending(late, 100), "pending");
      assert.equal(s.requests.length, sent);
      assert.deepEqual(rejections, []);
    } finally {
      process.off("unhandledRejection", onRejection);
      await s.close();
    }
  });
});

describe("syscalls answered by the handler", () => {
  let s;
  before(async () => {
    s = await startScriptedServer();
  });
  after(() => s.close());

  test("request ids and argument shapes", async () => {
    const cases = [
      [JSON.stringify({ version: "1", storageId: "s" }),
        "Invalid syscall. The Quorva syscalls are for internal Quorva use and should not be called directly."],
      [JSON.stringify({ requestId: "", version: "1", storageId: "s" }),
        "Invalid syscall. The Quorva syscalls are for internal Quorva use and should not be called directly."],
      [JSON.stringify({ requestId: "earlier-run", version: "1", storageId: "s" }),
        "Leftover state detected. This typically happens if there are dangling promises from a previous request. Did you forget to await your promises?"],
      [args({ storageId: 5 }), 'Invalid storage get url request with args {"version":"1.50.0","storageId":5}'],
    ];
    const h = handler(s.url);
    for (const [text, message] of cases) {
      await assert.rejects(h.asyncSyscall("1.0/storageGetUrl", text), { message });
    }
    assert.equal(s.requests.length, 0);
    assert.equal(h.syscallTrace["1.0/storageGetUrl"].errors, cases.length);
  });

  test("unknown and unsupported operations", async () => {
    const h = handler(s.url);
    assert.throws(() => h.syscall("1.0/db/normalizeId", "{}"), /outside of a Quorva query or mutation/);
    assert.throws(() => h.syscall("1.0/get", "{}"), { message: "Unknown operation 1.0/get" });
    await assert.rejects(h.asyncSyscall("1.0/nope", "{}"), { message: "Unknown operation 1.0/nope" });
    assert.equal(h.syscallTrace["1.0/nope"].errors, 1);
    await assert.rejects(h.asyncSyscall("1.0/schedule", "{}"), /mutation scheduler is being used outside/);
    await assert.rejects(h.asyncJsSyscall("storage/other", {}), { message: "Unknown operation storage/other" });
  });

  test("metadata answered locally", async () => {
    const meta = async (h, op) => JSON.parse(await h.asyncSyscall(op, "{}"));
    assert.deepEqual(await meta(handler(s.url), "1.0/getFunctionMetadata"), {
      name: "actions/send:run",
      componentPath: "",
    });
    assert.deepEqual(await meta(handler(s.url), "1.0/getDeploymentMetadata"), {
      name: "app", region: null, class: "s16",
    });
    for (const [authHeader, token] of [
      ["Bearer abc.def ", "abc.def"],
      ["bEaReR xyz", "xyz"],
      ["Quorva admin-key", null],
      [null, null],
    ]) {
      const m = await meta(handler(s.url, { authHeader }), "1.0/getRequestMetadata");
      assert.deepEqual(m, { ip: "127.0.0.1", userAgent: null, requestId: "req-1", scheduledFunctionId: null, authToken: token });
    }
    const identity = { subject: "u1", issuer: "https://id.quorva.test" };
    assert.deepEqual(
      JSON.parse(await handler(s.url, { userIdentity: identity }).asyncSyscall("1.0/getUserIdentity", args())),
      identity,
    );
  });

  test("pending calls are warned about by their short names", async () => {
    const h = handler(s.url);
    h.pendingSyscallCount = { "1.0/storageGetUrl": 1, "1.0/actions/query": 2, "1.0/auditLog": 0 };
    const warnings = [];
    const { devConsoleContext } = await import("../src/quorva.js");
    devConsoleContext.run({ warn: (m) => warnings.push(m) }, () => h.assertNoPendingSyscalls());
    assert.deepEqual(warnings, [
      "You have an outstanding storage GetUrl call. Operations should be awaited or they might not run. Not awaiting promises might result in unexpected failures.",
      "You have an outstanding query call. Operations should be awaited or they might not run. Not awaiting promises might result in unexpected failures.",
    ]);
  });
});
