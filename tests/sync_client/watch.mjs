#!/usr/bin/env node
// Watches one query live over the sync WebSocket:
//   node tests/sync_client/watch.mjs --url http://127.0.0.1:3210 messages:list ['{"arg":1}']
// Prints the query's result as one JSON line, then the new result each time a transition changes
// it, until Ctrl-C. Exit code 2 for a bad command line; 1 when the server cannot be reached, the
// query fails or the connection ends.
import { parseArgs } from "node:util";
import { SyncClient } from "./client.mjs";

const USAGE = "usage: node tests/sync_client/watch.mjs --url <deployment URL> <query path> [<args as JSON>]";

function fail(message, code = 1) {
  process.stderr.write(`error: ${message}\n`);
  process.exit(code);
}

let parsed;
try {
  parsed = parseArgs({ allowPositionals: true, options: { url: { type: "string" } } });
} catch (e) {
  fail(`${e.message}\n${USAGE}`, 2);
}
const { values, positionals } = parsed;
if (!values.url || positionals.length < 1 || positionals.length > 2) fail(USAGE, 2);
const [udfPath, argsText = "{}"] = positionals;

let syncUrl;
try {
  syncUrl = new URL(values.url);
} catch {
  fail(`--url ${values.url} is not a URL`, 2);
}
const schemes = { "http:": "ws:", "https:": "wss:", "ws:": "ws:", "wss:": "wss:" };
if (!schemes[syncUrl.protocol]) fail(`--url must be http, https, ws or wss: ${values.url}`, 2);
syncUrl.protocol = schemes[syncUrl.protocol];
syncUrl.pathname = `${syncUrl.pathname.replace(/\/+$/, "")}/api/sync`;

let args;
try {
  args = JSON.parse(argsText);
} catch (e) {
  fail(`the arguments are not JSON: ${e.message}`, 2);
}
if (args === null || typeof args !== "object" || Array.isArray(args)) {
  fail("the arguments must be a JSON object", 2);
}

const client = new SyncClient(syncUrl.href);
try {
  await client.connect();
} catch (e) {
  fail(`cannot connect to ${syncUrl.href}: ${e.message}`);
}
let stopping = false;
process.on("SIGINT", () => {
  stopping = true;
  client.close();
  process.exit(0);
});

const queryId = client.subscribe(udfPath, args);
let printed;
let seenMessages = 0;
client.onChange(() => {
  for (; seenMessages < client.received.length; seenMessages++) {
    const m = client.received[seenMessages];
    if (m.type === "FatalError" || m.type === "AuthError") fail(`the server ended the session: ${m.error}`);
  }
  if (client.protocolErrors.length > 0) fail(`protocol: ${client.protocolErrors.join("; ")}`);
  const result = client.results.get(queryId);
  if (result?.error !== undefined) fail(`${udfPath} failed: ${result.error}`);
  if (result && "value" in result) {
    const line = JSON.stringify(result.value);
    if (line !== printed) {
      printed = line;
      process.stdout.write(`${line}\n`);
    }
  }
  if (client.closed !== null && !stopping) {
    const { code, reason } = client.closed;
    fail(`the connection closed (${code}${reason ? `: ${reason}` : ""})`);
  }
});
