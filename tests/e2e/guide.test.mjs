// docs/guide.md, run as it stands: its blocks in document order, against the server that
// scripts/run starts with this tree's binary, so that what the guide shows is what the server does.
//
// Every fenced block of the guide follows a marker line:
//   <!-- guide file: <path> -->  the block is a file of the guide's project, written (again) at
//                                that point under a fresh working directory (`app/quorva/...`),
//                                its path shown to the reader above the marker as "`<path>`:";
//   <!-- guide run -->           a console block: each `$ ` line (with its `\` continuation lines)
//                                runs in one bash session of the whole guide, from that working
//                                directory, and must exit 0 and print the lines that follow it.
// In a shown output, `<name>` stands for any text without a double quote or a blank, and a line
// `...` for any number of lines; every other character must match. The guide's commands are
// typed from the repository root with the app in `app/`: here `js/` and `tests/` paths point
// into the repository, 127.0.0.1:3210 and :3211 are the server's ports, <key> the admin key that
// scripts/run printed, and port 3212 (the log stream's receiver) a free one.
// QUORVA_E2E_DB picks SQLite (default) or the Postgres cluster of the ctest fixture.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { REPO_ROOT, freePort, freshServerData } from "./harness.mjs";

const db = process.env.QUORVA_E2E_DB ?? "sqlite";
const GUIDE = path.join(REPO_ROOT, "docs/guide.md");
const COMMAND_LIMIT_MS = 180_000;

// The guide's steps in order: { kind: "file", path, text } and { kind: "run", commands: [{ line,
// command, expected }] }, `line` being where the command starts in the guide.
export function guideSteps(text) {
  const lines = text.split("\n");
  const steps = [];
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i].startsWith("```")) continue;
    const marker = /^<!-- guide (file: (\S+)|run) -->$/.exec(lines[i - 1] ?? "");
    assert.ok(marker, `docs/guide.md:${i + 1}: a block without a "<!-- guide file: ... -->" or ` +
      `"<!-- guide run -->" line before it`);
    const end = lines.findIndex((l, n) => n > i && l.startsWith("```"));
    assert.notEqual(end, -1, `docs/guide.md:${i + 1}: the block is not closed`);
    const body = lines.slice(i + 1, end);
    if (marker[2] !== undefined) {
      // The marker does not show when the page is read: the file's path does, above it.
      let shown = i - 2;
      while (shown >= 0 && lines[shown].trim() === "") shown--;
      assert.equal(lines[shown], `\`${marker[2]}\`:`, `docs/guide.md:${i}: the file's path is not ` +
        `shown above its block`);
      steps.push({ kind: "file", path: marker[2], text: body.join("\n") + "\n" });
    } else {
      steps.push({ kind: "run", commands: consoleCommands(body, i + 2) });
    }
    i = end;
  }
  return steps;
}

function consoleCommands(body, firstLine) {
  const commands = [];
  for (let i = 0; i < body.length; i++) {
    const where = firstLine + i;
    if (!body[i].startsWith("$ ")) {
      assert.ok(commands.length > 0, `docs/guide.md:${where}: output before the first command`);
      commands.at(-1).expected.push(body[i]);
      continue;
    }
    let command = body[i].slice(2);
    while (command.endsWith("\\") && i + 1 < body.length) command += "\n" + body[++i];
    commands.push({ line: where, command, expected: [] });
  }
  return commands;
}

// Blank lines at the end of an output are not shown (nor a final newline).
const withoutTrailingBlanks = (lines) => {
  let n = lines.length;
  while (n > 0 && lines[n - 1].trim() === "") n--;
  return lines.slice(0, n);
};

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Whether `actual` (lines) is what `expected` (lines, with placeholders) shows.
export function matches(expected, actual) {
  const patterns = expected.map((l) =>
    l.trimEnd() === "..."
      ? null
      : new RegExp(
          "^" + l.trimEnd().split(/(<[^<>\s"]+>)/).map((p, n) => (n % 2 ? '[^"\\s]+' : escape(p))).join("") + "$",
        ),
  );
  const lines = actual.map((l) => l.trimEnd());
  // Each pattern against the lines from `at`; `...` takes as many lines as lets the rest match.
  const from = (p, at) => {
    if (p === patterns.length) return at === lines.length;
    if (patterns[p] === null) {
      for (let k = at; k <= lines.length; k++) if (from(p + 1, k)) return true;
      return false;
    }
    return at < lines.length && patterns[p].test(lines[at]) && from(p + 1, at + 1);
  };
  return from(0, 0);
}

// One bash for the whole guide, so that variables and functions carry from block to block. Each
// command ends with a marker line on both outputs carrying its exit status.
function startShell(cwd, env) {
  const child = spawn("bash", ["--noprofile", "--norc"], {
    cwd,
    env,
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  const marker = `__quorva_guide_${process.pid}__`;
  let out = "";
  let err = "";
  let waiting = null;
  const check = () => {
    if (waiting === null) return;
    const o = out.indexOf(`\n${marker} `);
    const e = err.indexOf(`${marker}\n`);
    if (o === -1 || e === -1) return;
    const end = out.indexOf("\n", o + 1 + marker.length);
    if (end === -1) return;
    const code = Number(out.slice(o + 1 + marker.length + 1, end));
    const result = { code, stdout: out.slice(0, o), stderr: err.slice(0, e) };
    out = out.slice(end + 1);
    err = err.slice(e + marker.length + 1);
    const { resolve } = waiting;
    waiting = null;
    resolve(result);
  };
  child.stdout.on("data", (d) => ((out += d), check()));
  child.stderr.on("data", (d) => ((err += d), check()));
  let exited = false;
  child.on("exit", () => {
    exited = true;
    waiting?.resolve({ code: "the shell exited", stdout: out, stderr: err });
  });
  return {
    run(command, ms) {
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          waiting = null;
          resolve({ code: `no end after ${ms} ms`, stdout: out, stderr: err });
        }, ms);
        waiting = {
          resolve: (r) => {
            clearTimeout(timer);
            resolve(r);
          },
        };
        child.stdin.write(
          `${command}\n__rc=$?; printf '\\n${marker} %d\\n' "$__rc"; printf '${marker}\\n' >&2\n`,
        );
      });
    },
    // The shell and whatever it left running in the background (its process group).
    stop() {
      if (!exited) {
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          // Gone already.
        }
      }
    },
  };
}

const shellQuote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

test("the guide's parser and matcher", () => {
  const steps = guideSteps(
    [
      "`app/quorva/a.ts`:",
      "",
      "<!-- guide file: app/quorva/a.ts -->",
      "```ts",
      "export const a = 1;",
      "```",
      "<!-- guide run -->",
      "```console",
      "$ echo one \\",
      "  two",
      "one two",
      "$ true",
      "```",
    ].join("\n"),
  );
  assert.deepEqual(steps, [
    { kind: "file", path: "app/quorva/a.ts", text: "export const a = 1;\n" },
    {
      kind: "run",
      commands: [
        { line: 9, command: "echo one \\\n  two", expected: ["one two"] },
        { line: 12, command: "true", expected: [] },
      ],
    },
  ]);
  assert.throws(() => guideSteps("text\n```sh\nls\n```\n"), /a block without/);
  assert.throws(() => guideSteps("text\n<!-- guide file: a.ts -->\n```ts\n```\n"), /not shown/);
  const cases = [
    [['{"id":"<id>"}'], ['{"id":"k57abc"}'], true],
    [['{"id":"<id>"}'], ['{"id":"a" , "b":"c"}'], false],
    [["a", "...", "z"], ["a", "z"], true],
    [["a", "...", "z"], ["a", "b", "c", "z"], true],
    [["a", "...", "z"], ["a", "b"], false],
    [["a"], ["a", "b"], false],
    [[], [], true],
    [[], ["a"], false],
    [["x.y (1)"], ["xzy (1)"], false],
  ];
  for (const [expected, actual, want] of cases) {
    assert.equal(matches(expected, actual), want, `${JSON.stringify(expected)} ~ ${JSON.stringify(actual)}`);
  }
});

test(`the user's guide (${db})`, { timeout: 1_500_000 }, async (t) => {
  const steps = guideSteps(readFileSync(GUIDE, "utf8"));
  assert.ok(steps.some((s) => s.kind === "run"), "the guide runs nothing");

  const instanceName = db === "postgres" ? `guide-${process.pid}` : "quorva";
  const start = await freshServerData(t, { db, prefix: "quorva-guide-", instanceName });
  const server = await start();
  t.after(async () => {
    if (server.exited() === null) await server.stop();
  });
  const failed = (what) => `${what}\nserver log (tail):\n${server.log().slice(-8000)}`;

  const work = mkdtempSync(path.join(os.tmpdir(), "quorva-guide-work-"));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const hookPort = await freePort();
  const shell = startShell(work, { ...process.env, NO_COLOR: "1" });
  t.after(() => shell.stop());

  const ports = (text) =>
    text
      .replaceAll("127.0.0.1:3210", `127.0.0.1:${server.port}`)
      .replaceAll("127.0.0.1:3211", `127.0.0.1:${server.sitePort}`)
      .replaceAll(/\b3212\b/g, String(hookPort));
  const local = (command) =>
    ports(command)
      .replaceAll("<key>", shellQuote(server.adminKey))
      .replaceAll(/(^|[\s"'=(])(js|tests)\//g, `$1${REPO_ROOT}/$2/`);

  for (const step of steps) {
    if (step.kind === "file") {
      const file = path.join(work, step.path);
      assert.ok(file.startsWith(work + path.sep), `a file outside the project: ${step.path}`);
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, step.text);
      continue;
    }
    for (const { line, command, expected } of step.commands) {
      const run = await shell.run(local(command), COMMAND_LIMIT_MS);
      const shown = `docs/guide.md:${line}: $ ${command}\nexit ${run.code}\nstdout:\n${run.stdout}\n` +
        `stderr:\n${run.stderr}\nexpected:\n${expected.join("\n")}`;
      assert.equal(run.code, 0, failed(shown));
      if (process.env.QUORVA_GUIDE_SHOW) console.error(`$ ${command}\n${run.stdout}`);
      assert.ok(matches(withoutTrailingBlanks(expected).map(ports), withoutTrailingBlanks(run.stdout.split("\n"))), failed(shown));
    }
  }
});
