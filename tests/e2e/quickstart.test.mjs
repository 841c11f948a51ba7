// The README's quickstart, run as it stands: the lines of its marked block, taken from README.md,
// so that the two cannot drift. `make run` is the server started by scripts/run (the test tree's
// binary, free ports, a temporary DATA_DIR, on Postgres a database of its own); 3210/3211 become
// those ports and <key> the admin key the script printed; every other line runs through bash from
// the repository root, the watch in the background. Then the server stops (its sync session open)
// and starts again on the same data: the messages and the deployed app are still there.
// QUORVA_E2E_DB picks SQLite (default) or the Postgres cluster of the ctest fixture.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  REPO_ROOT,
  freshServerData,
  postJson,
} from "./harness.mjs";

const db = process.env.QUORVA_E2E_DB ?? "sqlite";
const MARKER = "<!-- quickstart:";

// The commands of the block after the marker: one per line, comments and blank lines left out.
function quickstartCommands(readme) {
  const lines = readme.split("\n");
  const at = lines.findIndex((l) => l.startsWith(MARKER));
  assert.notEqual(at, -1, `README.md has no line starting with ${MARKER}`);
  assert.match(lines[at + 1] ?? "", /^```/, "the quickstart marker is not followed by a fenced block");
  const end = lines.findIndex((l, i) => i > at + 1 && l.startsWith("```"));
  assert.notEqual(end, -1, "the quickstart block is not closed");
  return lines
    .slice(at + 2, end)
    .map((l) => l.trim())
    .filter((l) => l !== "" && !l.startsWith("#"));
}

const shellQuote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

// Runs one line through bash; resolves with its exit code and output.
function runLine(line, timeoutMs = 300_000) {
  return new Promise((resolve) => {
    const child = spawn("bash", ["-c", line], { cwd: REPO_ROOT, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

// A line started in the background, as in a terminal of its own: its output lines as they come.
function startBackground(line) {
  const child = spawn("bash", ["-c", line], {
    cwd: REPO_ROOT,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const bg = { lines: [], stderr: "", exit: null, listeners: [] };
  let partial = "";
  child.stdout.on("data", (d) => {
    partial += d;
    const parts = partial.split("\n");
    partial = parts.pop();
    bg.lines.push(...parts);
    bg.listeners.forEach((f) => f());
  });
  child.stderr.on("data", (d) => (bg.stderr += d));
  bg.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      bg.exit = { code, signal };
      bg.listeners.forEach((f) => f());
      resolve(bg.exit);
    }),
  );
  // Waits until `predicate(line)` holds for a line printed after the first `from` lines.
  bg.waitForLine = (predicate, from, ms = 60_000) =>
    new Promise((resolve) => {
      const check = () => {
        const i = bg.lines.findIndex((l, n) => n >= from && predicate(l));
        if (i !== -1 || bg.exit !== null) {
          bg.listeners = bg.listeners.filter((f) => f !== check);
          clearTimeout(timer);
          resolve(i === -1 ? null : bg.lines[i]);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        bg.listeners = bg.listeners.filter((f) => f !== check);
        resolve(null);
      }, ms);
      if (!check()) bg.listeners.push(check);
    });
  bg.stop = async () => {
    if (bg.exit === null) {
      process.kill(-child.pid, "SIGINT");
      const timer = setTimeout(() => bg.exit === null && process.kill(-child.pid, "SIGKILL"), 10_000);
      await bg.exited;
      clearTimeout(timer);
    }
  };
  return bg;
}

// What a list of messages shows of each, newest first.
const shown = (messages) => messages.map(({ _id, author, body }) => ({ _id, author, body }));
// Whether a line the watch printed is the list `want` (compact JSON of `shown`).
function sameList(line, want) {
  try {
    return JSON.stringify(shown(JSON.parse(line))) === want;
  } catch {
    return false;
  }
}

// Stops the server with Ctrl-C: exit status 0 (under the sanitizers: nothing leaked either), the
// orderly stop's log lines in order, and no error logged from the signal on (a sync session left
// running logged "Database Shutting Down" after "Done").
async function stopCleanly(server, failed) {
  const status = await server.stop();
  const log = server.log();
  const from = log.lastIndexOf("Received Ctrl-C signal!");
  assert.notEqual(from, -1, failed(`no Ctrl-C in the log (exit ${JSON.stringify(status)})`));
  const tail = log.slice(from);
  let at = 0;
  for (const line of [
    "Shutdown initiated, draining existing requests...",
    "Shutting down application...",
    "Application shut down",
    "Server successfully shut down.",
    "Done",
  ]) {
    const i = tail.indexOf(line, at);
    assert.notEqual(i, -1, failed(`the stop did not log "${line}" in order`));
    at = i + line.length;
  }
  // The isolate schedulers' notice that their queue ended is how a stop goes.
  const errors = tail
    .split("\n")
    .filter((l) => /^\S+Z\s+(ERROR|WARN) /.test(l) && !l.includes("isolate::client"));
  assert.deepEqual(errors, [], failed("errors logged while stopping"));
  assert.deepEqual(status, { code: 0, signal: null }, failed("the server did not exit cleanly"));
}

test(`the README quickstart (${db})`, { timeout: 900_000 }, async (t) => {
  const commands = quickstartCommands(readFileSync(path.join(REPO_ROOT, "README.md"), "utf8"));
  assert.equal(commands[0], "make run", `the quickstart does not start with make run: ${commands}`);

  const instanceName = db === "postgres" ? `quickstart-${process.pid}` : "quorva";
  const start = await freshServerData(t, { db, prefix: "quorva-quickstart-", instanceName });
  let server = await start();
  t.after(async () => {
    if (server.exited() === null) await server.kill9();
  });
  const failed = (what) => `${what}\nserver log (tail):\n${server.log().slice(-6000)}`;

  const sent = []; // { _id, author, body }, oldest first
  const expected = () => [...sent].reverse();
  let watch = null;
  t.after(() => watch?.stop());
  const seen = new Set();

  for (const command of commands.slice(1)) {
    const line = command
      .replaceAll("127.0.0.1:3210", `127.0.0.1:${server.port}`)
      .replaceAll("127.0.0.1:3211", `127.0.0.1:${server.sitePort}`)
      .replaceAll("<key>", shellQuote(server.adminKey));
    assert.ok(!/<[a-z-]+>/.test(line), `a placeholder left in the line: ${command}`);

    if (line.includes("tests/sync_client/watch.mjs")) {
      assert.equal(watch, null, "two watches in the quickstart");
      watch = startBackground(line);
      const first = await watch.waitForLine(() => true, 0);
      assert.ok(first !== null, failed(`the watch printed nothing; its stderr: ${watch.stderr}`));
      assert.deepEqual(shown(JSON.parse(first)), expected(), "the watch's first result");
      seen.add("watch");
      continue;
    }

    const run = await runLine(line);
    const output = `${command}\nexit ${run.code}\nstdout: ${run.stdout}\nstderr: ${run.stderr}`;
    assert.equal(run.code, 0, failed(output));
    if (line.includes("quorva.mjs push")) {
      assert.match(run.stdout, /^Pushed$/m, failed(output));
      seen.add("push");
    } else if (line.includes("/api/mutation")) {
      const args = JSON.parse(/-d '([^']*)'/.exec(line)[1]).args;
      const answer = JSON.parse(run.stdout);
      assert.equal(answer.status, "success", failed(output));
      assert.match(answer.value, /^[0-9a-z]{32}$/, failed(output));
      sent.push({ _id: answer.value, author: args.author, body: args.body });
      seen.add("mutation");
      if (watch !== null) {
        // The commit reaches the watch as a Transition: it prints the list again.
        const want = JSON.stringify(expected());
        const update = await watch.waitForLine((l) => sameList(l, want), 0);
        assert.ok(
          update !== null,
          failed(`the watch did not print ${want}; it printed ${JSON.stringify(watch.lines)}, ` +
            `stderr: ${watch.stderr}`),
        );
        seen.add("transition");
      }
    } else if (line.includes("/api/query")) {
      const answer = JSON.parse(run.stdout);
      assert.equal(answer.status, "success", failed(output));
      assert.deepEqual(shown(answer.value), expected(), failed(output));
      seen.add("query");
    } else if (line.includes("/http/messages")) {
      assert.deepEqual(shown(JSON.parse(run.stdout)), expected(), failed(output));
      seen.add("http");
    } else {
      assert.fail(`a quickstart line this test does not know how to check: ${command}`);
    }
  }
  for (const step of ["push", "mutation", "query", "watch", "transition", "http"]) {
    assert.ok(seen.has(step), `the quickstart has no ${step} step`);
  }
  assert.ok(sent.length >= 2, "the quickstart sends fewer than two messages");

  // Ctrl-C with the watch still connected: the server closes the session, drains and stops
  // without an error; the watch says why it ended.
  await stopCleanly(server, failed);
  const watchExit = await Promise.race([
    watch.exited,
    new Promise((r) => setTimeout(() => r(null), 30_000)),
  ]);
  assert.deepEqual(watchExit, { code: 1, signal: null }, `the watch: ${watch.stderr}`);
  assert.match(watch.stderr, /closed \(1001: Server shutting down\)/);

  // The same data again: the messages and the deployed code are there without a push.
  server = await start();
  const list = await postJson(`${server.url}/api/query`, { path: "messages:list", args: {} });
  assert.equal(list.status, "success", failed(JSON.stringify(list)));
  assert.deepEqual(shown(list.value), expected(), failed("the messages after the restart"));
  const more = await postJson(`${server.url}/api/mutation`, {
    path: "messages:send",
    args: { author: "ada", body: "after the restart" },
  });
  assert.equal(more.status, "success", failed(JSON.stringify(more)));
  sent.push({ _id: more.value, author: "ada", body: "after the restart" });
  const one = await postJson(`${server.url}/api/query`, { path: "messages:get", args: { id: more.value } });
  assert.equal(one.status, "success", failed(JSON.stringify(one)));
  assert.deepEqual(shown([one.value]), [sent.at(-1)]);
  const site = await fetch(`${server.siteUrl}/messages`);
  assert.equal(site.status, 200, failed("GET /messages on the HTTP-actions port"));
  assert.deepEqual(shown(await site.json()), expected());
  await stopCleanly(server, failed);
});
