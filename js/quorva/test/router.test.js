// The HTTP router as the server uses it: `isRouter`, `lookup` with a path and a method name, and
// `runRequest` from the request record's JSON text to the response record's.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

import { httpAction, httpRouter } from "../src/server/index.js";
import { installHost, removeHost } from "./host.js";

afterEach(removeHost);

const named = (name) => {
  const action = httpAction(async (_ctx, request) => new Response(`${name} ${request.url}`));
  action.label = name;
  return action;
};

function router() {
  const http = httpRouter();
  http.route({ path: "/a", method: "GET", handler: named("exact-a") });
  http.route({ path: "/a/b", method: "POST", handler: named("exact-ab-post") });
  http.route({ pathPrefix: "/a/", method: "GET", handler: named("prefix-a") });
  http.route({ pathPrefix: "/a/b/", method: "GET", handler: named("prefix-ab") });
  http.route({ pathPrefix: "/", method: "DELETE", handler: named("prefix-root") });
  return http;
}

test("lookup answers [handler, method, pattern] or null, as the server reads it", () => {
  const http = router();
  assert.equal(http.isRouter, true);
  const cases = [
    ["/a", "GET", ["exact-a", "GET", "/a"]],
    // HEAD takes the GET routes and is reported as GET.
    ["/a", "HEAD", ["exact-a", "GET", "/a"]],
    ["/a/b", "POST", ["exact-ab-post", "POST", "/a/b"]],
    // The exact POST route does not serve GET: the prefix does.
    ["/a/b", "GET", ["prefix-a", "GET", "/a/*"]],
    // The longest prefix wins.
    ["/a/b/c", "GET", ["prefix-ab", "GET", "/a/b/*"]],
    ["/a/", "GET", ["prefix-a", "GET", "/a/*"]],
    ["/x/y", "DELETE", ["prefix-root", "DELETE", "/*"]],
    ["/ab", "GET", null],
    ["/a", "PUT", null],
    ["/a", "TRACE", null],
  ];
  for (const [path, method, expected] of cases) {
    // Called without its object, as the server calls it.
    const lookup = http.lookup;
    const found = lookup(path, method);
    assert.deepEqual(
      found === null ? null : [found[0].label, found[1], found[2]],
      expected,
      `${method} ${path}`,
    );
  }
});

function installHttpHost() {
  const signals = [];
  return installHost({
    requestFromQuorvaJson: ({ quorvaJson }) => {
      signals.push(quorvaJson.signal);
      return new Request(quorvaJson.url, {
        method: quorvaJson.method,
        headers: quorvaJson.headerPairs,
      });
    },
    quorvaJsonFromResponse: ({ response }) => ({
      status: response.status,
      headerPairs: [...response.headers],
      streamId: null,
    }),
  });
}

test("runRequest runs the route's handler and answers with the response record", async () => {
  const calls = installHttpHost();
  const http = httpRouter();
  let seen;
  http.route({
    path: "/echo",
    method: "POST",
    handler: httpAction(async (ctx, request) => {
      seen = { ctx: Object.keys(ctx).sort(), header: request.headers.get("x-app") };
      return new Response("ok", { status: 201, headers: { "x-out": "1" } });
    }),
  });
  const record = {
    headerPairs: [["x-app", "quorva"]],
    url: "https://app.quorva.test/echo?q=1",
    method: "POST",
    streamId: null,
    signal: "00000000-0000-4000-8000-000000000001",
  };
  const runRequest = http.runRequest;
  const text = await runRequest(JSON.stringify(record), "/echo");
  const response = JSON.parse(text);
  assert.equal(response.status, 201);
  assert.deepEqual(
    response.headerPairs.filter(([name]) => name === "x-out"),
    [["x-out", "1"]],
  );
  assert.equal(seen.header, "quorva");
  assert.ok(seen.ctx.includes("runQuery") && seen.ctx.includes("auth"), seen.ctx.join());
  assert.deepEqual(
    calls.map((c) => c.name),
    ["requestFromQuorvaJson", "quorvaJsonFromResponse"],
  );
});

test("runRequest answers 404 for a route it does not know, and a handler's error rejects", async () => {
  installHttpHost();
  const http = httpRouter();
  http.route({
    path: "/fail",
    method: "GET",
    handler: httpAction(async () => {
      throw new Error("handler failed");
    }),
  });
  const record = (path) =>
    JSON.stringify({
      headerPairs: [],
      url: `https://app.quorva.test${path}`,
      method: "GET",
      streamId: null,
      signal: "00000000-0000-4000-8000-000000000001",
    });
  assert.equal(JSON.parse(await http.runRequest(record("/nope"), "/nope")).status, 404);
  await assert.rejects(http.runRequest(record("/fail"), "/fail"), /handler failed/);
});
