#pragma once
// The cross-check against Node.js's crypto.subtle: one script run on both sides. `produce` makes
// keys of every family, exports them in each format they have, and signs, encrypts and derives
// over fixed inputs; `consume` imports the other side's keys, verifies its signatures, decrypts
// its ciphertexts, signs and decrypts back with the imported keys, and derives the ECDH, HKDF and
// PBKDF2 bits that must come out equal on both sides.
#include <string_view>

namespace quorva::isolate::subtle_crypto::testing {

inline constexpr std::string_view kCrossCheck = R"JS(
const data = text("quorva cross-check: the same bytes on both sides");
const iv12 = unhex("000102030405060708090a0b");
const iv16 = unhex("0f0e0d0c0b0a09080706050403020100");
const aad = text("app");
const label = text("quorva label");
const enc = (b) => hex(b);
const dec = (h) => unhex(h);
const families = {
  rsassa: { name: "RSASSA-PKCS1-v1_5", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" },
  pss: { name: "RSA-PSS", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-384" },
  oaep: { name: "RSA-OAEP", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" },
  p256: { name: "ECDSA", namedCurve: "P-256" },
  p384: { name: "ECDSA", namedCurve: "P-384" },
  p521: { name: "ECDSA", namedCurve: "P-521" },
  ecdh: { name: "ECDH", namedCurve: "P-384" },
  ed: { name: "Ed25519" },
  x: { name: "X25519" },
};
const usages = {
  rsassa: ["sign", "verify"], pss: ["sign", "verify"], oaep: ["encrypt", "decrypt"],
  p256: ["sign", "verify"], p384: ["sign", "verify"], p521: ["sign", "verify"],
  ecdh: ["deriveBits"], ed: ["sign", "verify"], x: ["deriveBits"],
};
const signAlg = {
  rsassa: { name: "RSASSA-PKCS1-v1_5" },
  pss: { name: "RSA-PSS", saltLength: 32 },
  p256: { name: "ECDSA", hash: "SHA-256" },
  p384: { name: "ECDSA", hash: "SHA-384" },
  p521: { name: "ECDSA", hash: "SHA-512" },
  ed: { name: "Ed25519" },
};
const importAlg = (f) => {
  const a = families[f];
  return a.modulusLength ? { name: a.name, hash: a.hash } : a;
};
const privUsages = (f) => usages[f].filter((u) => ["sign", "decrypt", "deriveBits"].includes(u));
const pubUsages = (f) => usages[f].filter((u) => ["verify", "encrypt"].includes(u));
const secret = {
  hmac: [{ name: "HMAC", hash: "SHA-256" }, ["sign", "verify"]],
  ctr: [{ name: "AES-CTR", length: 256 }, ["encrypt", "decrypt"]],
  cbc: [{ name: "AES-CBC", length: 192 }, ["encrypt", "decrypt"]],
  gcm: [{ name: "AES-GCM", length: 128 }, ["encrypt", "decrypt"]],
};
const cipherAlg = {
  ctr: { name: "AES-CTR", counter: iv16, length: 64 },
  cbc: { name: "AES-CBC", iv: iv16 },
  gcm: { name: "AES-GCM", iv: iv12, additionalData: aad },
  oaep: { name: "RSA-OAEP", label },
};
const hasRaw = (f) => ["p256", "p384", "p521", "ecdh", "ed", "x"].includes(f);

async function produce(subtle) {
  const out = { keys: {}, sigs: {}, cts: {}, secrets: {} };
  for (const f of Object.keys(families)) {
    const pair = await subtle.generateKey(families[f], true, usages[f]);
    const k = {
      jwkPriv: await subtle.exportKey("jwk", pair.privateKey),
      pkcs8: enc(await subtle.exportKey("pkcs8", pair.privateKey)),
      jwkPub: await subtle.exportKey("jwk", pair.publicKey),
      spki: enc(await subtle.exportKey("spki", pair.publicKey)),
    };
    if (hasRaw(f)) k.raw = enc(await subtle.exportKey("raw", pair.publicKey));
    out.keys[f] = k;
    if (signAlg[f]) out.sigs[f] = enc(await subtle.sign(signAlg[f], pair.privateKey, data));
    if (f === "oaep") out.cts[f] = enc(await subtle.encrypt(cipherAlg.oaep, pair.publicKey, data));
  }
  for (const [s, [alg, use]] of Object.entries(secret)) {
    const key = await subtle.generateKey(alg, true, use);
    out.secrets[s] = { raw: enc(await subtle.exportKey("raw", key)), jwk: await subtle.exportKey("jwk", key) };
    if (s === "hmac") out.sigs[s] = enc(await subtle.sign("HMAC", key, data));
    else out.cts[s] = enc(await subtle.encrypt(cipherAlg[s], key, data));
  }
  return out;
}

async function consume(subtle, other, mine) {
  const failures = [];
  const check = async (what, f) => {
    try {
      if (!(await f())) failures.push(what);
    } catch (e) {
      failures.push(`${what}: ${e.name}: ${e.message}`);
    }
  };
  for (const f of Object.keys(families)) {
    const k = other.keys[f];
    const pubs = [
      ["spki", await subtle.importKey("spki", dec(k.spki), importAlg(f), true, pubUsages(f))],
      ["jwk", await subtle.importKey("jwk", k.jwkPub, importAlg(f), true, pubUsages(f))],
    ];
    if (hasRaw(f)) pubs.push(["raw", await subtle.importKey("raw", dec(k.raw), importAlg(f), true, pubUsages(f))]);
    const privs = [
      ["pkcs8", await subtle.importKey("pkcs8", dec(k.pkcs8), importAlg(f), true, privUsages(f))],
      ["jwk", await subtle.importKey("jwk", k.jwkPriv, importAlg(f), true, privUsages(f))],
    ];
    // Imported keys export as they were given.
    await check(`${f} spki again`, async () => enc(await subtle.exportKey("spki", pubs[0][1])) === k.spki);
    await check(`${f} jwk x again`, async () => (await subtle.exportKey("jwk", privs[0][1])).x === k.jwkPriv.x);
    if (signAlg[f]) {
      for (const [form, pub] of pubs) {
        await check(`${f} verifies theirs (${form})`, () => subtle.verify(signAlg[f], pub, dec(other.sigs[f]), data));
      }
      for (const [form, priv] of privs) {
        const sig = await subtle.sign(signAlg[f], priv, data);
        await check(`${f} signs back (${form})`, () => subtle.verify(signAlg[f], pubs[1][1], sig, data));
      }
    }
    if (f === "oaep") {
      for (const [form, priv] of privs) {
        await check(`oaep decrypts theirs (${form})`, async () =>
          enc(await subtle.decrypt(cipherAlg.oaep, priv, dec(other.cts.oaep))) === enc(data));
      }
    }
  }
  for (const [s, [alg, use]] of Object.entries(secret)) {
    const forms = [
      ["raw", await subtle.importKey("raw", dec(other.secrets[s].raw), s === "hmac" ? alg : alg.name, true, use)],
      ["jwk", await subtle.importKey("jwk", other.secrets[s].jwk, s === "hmac" ? alg : alg.name, true, use)],
    ];
    for (const [form, key] of forms) {
      if (s === "hmac") {
        await check(`hmac verifies theirs (${form})`, () => subtle.verify("HMAC", key, dec(other.sigs.hmac), data));
      } else {
        await check(`${s} decrypts theirs (${form})`, async () =>
          enc(await subtle.decrypt(cipherAlg[s], key, dec(other.cts[s]))) === enc(data));
      }
    }
  }
  // Bits that must be equal on both sides: ECDH between the two key pairs, HKDF and PBKDF2.
  const derived = {};
  const myEcdh = await subtle.importKey("jwk", mine.keys.ecdh.jwkPriv, families.ecdh, true, ["deriveBits"]);
  const theirEcdh = await subtle.importKey("jwk", other.keys.ecdh.jwkPub, families.ecdh, true, []);
  derived.ecdh = enc(await subtle.deriveBits({ name: "ECDH", public: theirEcdh }, myEcdh, 384));
  const ikm = await subtle.importKey("raw", text("input keying material"), "HKDF", false, ["deriveBits"]);
  derived.hkdf = enc(await subtle.deriveBits({ name: "HKDF", hash: "SHA-512", salt: text("salt"), info: text("info") }, ikm, 1024));
  const pw = await subtle.importKey("raw", text("password"), "PBKDF2", false, ["deriveBits"]);
  derived.pbkdf2 = enc(await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt: text("salt"), iterations: 1000 }, pw, 512));
  return { failures, derived };
}
)JS";

// The Node.js side: the same helpers before the shared script, then "produce" or
// "consume <theirs.json> <mine.json>" after it.
inline constexpr std::string_view kNodeHelpers = R"JS(
const fs = require("node:fs");
const subtle = globalThis.crypto.subtle;
const hex = (b) => Buffer.from(b instanceof ArrayBuffer ? new Uint8Array(b) : b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const text = (s) => new TextEncoder().encode(s);
)JS";
inline constexpr std::string_view kNodeMain = R"JS(
(async () => {
  const [mode, theirs, mine] = process.argv.slice(2);
  const out = mode === "produce" ? await produce(subtle)
    : await consume(subtle, JSON.parse(fs.readFileSync(theirs, "utf8")), JSON.parse(fs.readFileSync(mine, "utf8")));
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

}  // namespace quorva::isolate::subtle_crypto::testing
