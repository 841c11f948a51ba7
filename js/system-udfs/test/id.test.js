import assert from "node:assert/strict";
import { test } from "node:test";

import { decodeId, isId } from "../quorva/lib/id.js";

// Texts the server's own encoder gives for these ids.
const TABLE_1 = "0400000000000000000000000000248"; // table 1, internal id all zero
const TABLE_128 = "g00g000000000000000000000000108h"; // table 128, internal id all zero
const TABLE_MAX = "zzzzzzrfnentqaxbnentqaxbnentqaxbnexrj"; // table 2^32 - 1, internal id all 0xAB

test("decodes the server's ids", () => {
  const cases = [
    [TABLE_1, 1, 0x00],
    [TABLE_128, 128, 0x00],
    [TABLE_MAX, 4294967295, 0xab],
  ];
  for (const [text, table, fill] of cases) {
    const { tableNumber, internalId } = decodeId(text);
    assert.equal(tableNumber, table, text);
    assert.deepEqual(internalId, new Uint8Array(16).fill(fill), text);
    assert.equal(isId(text), true);
  }
});

test("refuses texts that are not ids", () => {
  const cases = [
    ["", "Invalid ID length (length 0, expected between 31 and 37)"],
    ["0".repeat(30), "Invalid ID length (length 30, expected between 31 and 37)"],
    ["0".repeat(38), "Invalid ID length (length 38, expected between 31 and 37)"],
    ["040000000000000000000000000024u", "Invalid character u at position 30 in 040000000000000000000000000024u"],
    ["04000000000000000000000000000I8", "Invalid character I at position 29 in 04000000000000000000000000000I8"],
    // One changed character breaks the checksum.
    ["0400000000100000000000000000248", "Invalid version"],
    // Every byte has its continuation bit: the varint never ends.
    ["zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "Integer is too large"],
    // A two-byte table number leaves too few bytes for the rest.
    ["g" + "0".repeat(30), "Input truncated"],
  ];
  for (const [text, message] of cases) {
    assert.throws(() => decodeId(text), { message }, text);
    assert.equal(isId(text), false, text);
  }
  assert.equal(isId(42), false);
});
