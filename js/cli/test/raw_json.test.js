// Reading members of an answer without re-serializing them, and writing bodies around them.
import assert from "node:assert/strict";
import { test } from "node:test";
import { jsonObjectBytes, rawMembers } from "../src/raw_json.js";

test("members keep their exact bytes", () => {
  const cases = [
    ['{"a":1}', { a: "1" }],
    [' { "a" : [1, {"b": "}]"}] , "c":"x\\"}" } ', { a: '[1, {"b": "}]"}]', c: '"x\\"}"' }],
    ['{"n":12345678901234567890123,"t":true,"z":null}', { n: "12345678901234567890123", t: "true", z: "null" }],
    ['{"\\u0061":{"nested":{"deep":[[]]}}}', { a: '{"nested":{"deep":[[]]}}' }],
    ["{}", {}],
  ];
  for (const [text, expected] of cases) {
    const members = rawMembers(Buffer.from(text));
    assert.deepEqual(Object.fromEntries([...members].map(([k, v]) => [k, v.toString()])), expected, text);
  }
});

test("answers that are not one object are refused", () => {
  const cases = ["[1]", '{"a":1', '{"a":1}x', '{"a":1,"a":2}', '{"a" 1}', '{"a":"x}', '{1:2}', ""];
  for (const text of cases) assert.throws(() => rawMembers(Buffer.from(text)), /not the JSON object expected/, text);
});

test("bodies put raw members in as they are and values as JSON", () => {
  const raw = Buffer.from('{ "kept" :  12345678901234567890123 }');
  const body = jsonObjectBytes({ adminKey: "k", startPush: raw, gone: undefined, message: null });
  assert.equal(body.toString(), `{"adminKey":"k","startPush":${raw},"message":null}`);
  assert.equal(jsonObjectBytes({}).toString(), "{}");
});
