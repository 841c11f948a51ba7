// UTF-8 encode and decode of a 1 MiB text (ASCII, mixed) and of 10,000 32-byte texts, the same
// script on both sides: our runtime's TextEncoder and TextDecoder in our isolate, Node's under
// Node.
// `runCase(name, reps)` runs a case `reps` times and gives a checksum of the last run, which both
// sides must agree on; `caseUnits(name)` is the MiB of UTF-8 one run handles.
const MiB = 1024 * 1024;
const encoder = new TextEncoder();
const decoder = new TextDecoder();
const encodeText = (text) => encoder.encode(text);
const decodeUtf8 = (bytes) => decoder.decode(bytes);

// A text of at least `bytes` UTF-8 bytes made of `unit` repeated.
function repeatTo(unit, bytes) {
  const unitBytes = encodeText(unit).length;
  return unit.repeat(Math.ceil(bytes / unitBytes));
}

const asciiText = repeatTo("quorva app: the quick brown fox jumps over 13 lazy dogs.\n", MiB);
// Two-, three- and four-byte characters between ASCII runs.
const mixedText = repeatTo("app \u00e9t\u00e9 \u00fcber \u20ac42 \u65e5\u672c\u8a9e \ud83d\ude00 quorva\n", MiB);
// 10,000 texts of 32 ASCII bytes each, all different.
const smallTexts = Array.from({ length: 10000 }, (_, i) => `app-${i}-`.padEnd(32, "quorva"));

const cases = {
  "encode 1MiB ascii": { kind: "encode", inputs: [asciiText] },
  "encode 1MiB mixed": { kind: "encode", inputs: [mixedText] },
  "encode 10000x32B": { kind: "encode", inputs: smallTexts },
  "decode 1MiB ascii": { kind: "decode", inputs: [encodeText(asciiText)] },
  "decode 1MiB mixed": { kind: "decode", inputs: [encodeText(mixedText)] },
  "decode 10000x32B": { kind: "decode", inputs: smallTexts.map(encodeText) },
};

function caseUnits(name) {
  const c = cases[name];
  let n = 0;
  for (const input of c.inputs) n += c.kind === "encode" ? encodeText(input).length : input.length;
  return n / MiB;
}

function runCase(name, reps) {
  const { kind, inputs } = cases[name];
  let sum = 0;
  for (let r = 0; r < reps; ++r) {
    sum = 0;
    if (kind === "encode") {
      for (let i = 0; i < inputs.length; ++i) {
        const out = encodeText(inputs[i]);
        sum = (sum * 31 + out.length + out[out.length >> 1]) % 1000000007;
      }
    } else {
      for (let i = 0; i < inputs.length; ++i) {
        const out = decodeUtf8(inputs[i]);
        sum = (sum * 31 + out.length + out.charCodeAt(out.length >> 1)) % 1000000007;
      }
    }
  }
  return sum;
}

const caseNames = Object.keys(cases);
