import assert from "node:assert/strict";
import { PassThrough } from "node:stream";
import { describe, test } from "node:test";
import { extractErrorMessage, frameDataOf, registerStackTraceFormatter } from "../src/errors.js";
import { ConsoleState, setupConsole } from "../src/log.js";

// A developer console over a stream that keeps what was written, one parsed line each.
function consoleOverStream() {
  const stream = new PassThrough();
  let text = "";
  stream.on("data", (d) => (text += d));
  const state = new ConsoleState();
  const c = setupConsole(stream, state);
  const lines = () =>
    text
      .split("\n")
      .filter((l) => l !== "")
      .map((l) => JSON.parse(l))
      .map((l) => {
        assert.equal(l.kind, "LogLine");
        assert.equal(l.data.isTruncated, false);
        return [l.data.level, ...l.data.messages];
      });
  return { c, state, stream, lines, flush: () => new Promise((r) => setImmediate(r)) };
}

describe("the developer console", () => {
  test("levels, inspected values and the methods that route through them", async () => {
    const { c, lines, flush } = consoleOverStream();
    c.log("a", 1, { b: [2] }, null, undefined);
    c.debug("d");
    c.info("i");
    c.warn("w");
    c.error(new Error("e").message);
    c.assert(false, "held");
    c.count("n");
    c.dir({ hidden: true });
    await flush();
    assert.deepEqual(lines(), [
      ["LOG", "a", "1", "{ b: [ 2 ] }", "null", "undefined"],
      ["DEBUG", "d"],
      ["INFO", "i"],
      ["WARN", "w"],
      ["ERROR", "e"],
      ["WARN", "Assertion failed: held"],
      ["LOG", "n: 1"],
    ]);
  });

  test("timers", async () => {
    const { c, lines, flush, state } = consoleOverStream();
    c.time();
    c.time();
    c.timeEnd("never");
    c.time(null);
    c.timeLog(null, "extra");
    c.timeEnd(null);
    c.timeLog(null);
    await flush();
    const got = lines();
    assert.deepEqual(got[0], ["WARN", "Timer 'default' already exists"]);
    assert.deepEqual(got[1], ["WARN", "Timer 'never' does not exist"]);
    assert.match(got[2][1], /^null: \d+(\.\d+)?ms$/);
    assert.deepEqual([got[2][0], got[2][2]], ["INFO", "extra"]);
    assert.match(got[3][1], /^null: \d+(\.\d+)?ms$/);
    assert.deepEqual(got[4], ["WARN", "Timer 'null' does not exist"]);
    assert.deepEqual([...state.timers.keys()], ["default"]);
  });

  test("at most 256 lines, then one overflow line and nothing more", async () => {
    const { c, lines, flush } = consoleOverStream();
    for (let i = 0; i < 300; i++) c.log(`line ${i}`);
    await flush();
    const got = lines();
    assert.equal(got.length, 257);
    assert.deepEqual(got[255], ["LOG", "line 255"]);
    assert.deepEqual(got[256], ["ERROR", "Log overflow (maximum 256). Remaining log lines omitted."]);
  });

  test("at most 1M characters: the line that crosses the limit becomes the overflow line", async () => {
    const { c, lines, flush, state } = consoleOverStream();
    const piece = "x".repeat(30000);
    // 34 lines of 30000 + 3 (four arguments, three separators) = 1,020,102 characters.
    for (let i = 0; i < 34; i++) c.log(piece.slice(0, 10000), piece.slice(0, 10000), piece.slice(0, 9999), "y");
    assert.equal(state.totalSentLineLength, 34 * 30003);
    c.log(piece);
    c.log("after");
    await flush();
    const got = lines();
    assert.equal(got.length, 35);
    assert.deepEqual(got[34], ["ERROR", "Log overflow (maximum 1M characters). Remaining log lines omitted."]);
  });

  test("a single long string is cut, so it alone cannot overflow", async () => {
    const { c, lines, flush, state } = consoleOverStream();
    c.log("z".repeat(2_000_000));
    await flush();
    const [[level, message]] = lines();
    assert.equal(level, "LOG");
    assert.ok(message.startsWith("z".repeat(32768)));
    assert.match(message.slice(32768), /^\.\.\. 1967232 more characters$/);
    assert.equal(state.logLimitHit, false);
  });

  test("lines after the reply ended are dropped", async () => {
    const { c, stream } = consoleOverStream();
    stream.end();
    assert.doesNotThrow(() => c.log("late"));
  });
});

describe("errors", () => {
  test("the message of any thrown value", () => {
    const cases = [
      [new Error("plain"), "plain"],
      ["a string", "a string"],
      [{ message: 42 }, "42"],
      [{ message: { toString: () => "custom" } }, "custom"],
      [{ toString: () => "from toString" }, "from toString"],
      [{ message: { toString: () => 7 } }, "[object Object]"],
      [{ toString() { throw new Error("no"); } }, "unknown error"],
      [Object.create(null), "unknown error"],
      [null, "unknown error"],
      [undefined, "unknown error"],
    ];
    for (const [value, expected] of cases) assert.equal(extractErrorMessage(value), expected, String(expected));
  });

  test("frames and stack text of user modules", () => {
    const modulesDir = "/tmp/qnx-test/source/k1/modules";
    registerStackTraceFormatter(modulesDir);
    // A script named as the runtime names an imported user module.
    const file = `file://${modulesDir}/actions/send.js?envHash=abc`;
    const fn = new Function(`return function send() { return new TypeError("bad input"); }\n//# sourceURL=${file}`)();
    const error = fn();
    const stack = error.stack;
    const frames = frameDataOf(error);
    assert.equal(frames[0].fileName, "quorva:/user/actions/send.js?envHash=abc");
    assert.equal(frames[0].functionName, "send");
    assert.equal(typeof frames[0].lineNumber, "number");
    assert.equal(frames[0].isToplevel !== undefined, true);
    const lines = stack.split("\n");
    assert.equal(lines[0], "Error: bad input");
    assert.match(lines[1], /^ {4}at send \(quorva:\/user\/actions\/send\.js:\d+:\d+\)$/);
    // Files outside the package read as the bundle; the frame data keeps their names.
    assert.ok(lines.slice(2).every((l) => /^ {4}at .*(bundledFunctions\.js|node:|<unknown location>)/.test(l)), stack);
    assert.deepEqual(frameDataOf("not an error"), []);
    const empty = new Error("");
    assert.equal(empty.stack.split("\n")[0], "Error");
  });
});
