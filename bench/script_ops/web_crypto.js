// crypto.subtle on the same data in the same loop of awaits on both sides: our runtime's in our
// isolate, Node's under Node. `runCase(name, reps)` gives a promise of a checksum of the last
// operation, which both sides must agree on (for the signatures that draw randomness, their
// length and a verification of the last one, made after the timed operations).
const subtle = globalThis.crypto.subtle;
const MiB = 1024 * 1024;

function bytes(length, seed) {
  const out = new Uint8Array(length);
  let x = seed >>> 0;
  for (let i = 0; i < length; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

function hex(buffer, count) {
  const view = new Uint8Array(buffer);
  let out = "";
  for (let i = 0; i < Math.min(count, view.length); ++i) out += view[i].toString(16).padStart(2, "0");
  return out;
}

const oneMiB = bytes(MiB, 1);
const oneKiB = bytes(1024, 2);
const iv = bytes(12, 3);
// A P-256 pair and an Ed25519 pair (RFC 8032's first), fixed so that both sides sign with the
// same keys.
const p256 = {
  kty: "EC", crv: "P-256",
  x: "2M0S6lxn8vigDBEkiT7c-mdUxNbO3mvhO98ilcgQqX8",
  y: "paidLSo2DAyppNbHye1LKNPhmdZify5pbWicMQpbD0g",
  d: "ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8",
};
const ed25519 = {
  kty: "OKP", crv: "Ed25519",
  x: "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
  d: "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A",
};

let keys = null;
async function setUp() {
  const pub = (jwk) => { const { d, ...rest } = jwk; return rest; };
  const k = {};
  k.aes = await subtle.importKey("raw", bytes(32, 4), { name: "AES-GCM" }, false, ["encrypt"]);
  k.hmac = await subtle.importKey("raw", bytes(32, 5), { name: "HMAC", hash: "SHA-256" }, false,
                                  ["sign"]);
  k.edPrivate = await subtle.importKey("jwk", ed25519, { name: "Ed25519" }, false, ["sign"]);
  k.ecPrivate = await subtle.importKey("jwk", p256, { name: "ECDSA", namedCurve: "P-256" }, false,
                                       ["sign"]);
  k.ecPublic = await subtle.importKey("jwk", pub(p256), { name: "ECDSA", namedCurve: "P-256" },
                                      false, ["verify"]);
  k.ecSignature = await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, k.ecPrivate, oneKiB);
  k.rsa = await subtle.generateKey(
      { name: "RSA-PSS", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]),
        hash: "SHA-256" }, false, ["sign", "verify"]);
  return k;
}

const ecdsa = { name: "ECDSA", hash: "SHA-256" };
const pss = { name: "RSA-PSS", saltLength: 32 };
const cases = {
  "SHA-256 digest 1MiB": { run: async () => hex(await subtle.digest("SHA-256", oneMiB), 8) },
  "AES-GCM encrypt 1MiB": { run: async (k) =>
      hex((await subtle.encrypt({ name: "AES-GCM", iv }, k.aes, oneMiB)).slice(MiB), 16) },
  "HMAC-SHA-256 sign 1KiB": { run: async (k) =>
      hex(await subtle.sign("HMAC", k.hmac, oneKiB), 8) },
  "Ed25519 sign 1KiB": { run: async (k) =>
      hex(await subtle.sign("Ed25519", k.edPrivate, oneKiB), 8) },
  "ECDSA P-256 verify": { run: async (k) =>
      String(await subtle.verify(ecdsa, k.ecPublic, k.ecSignature, oneKiB)) },
  "ECDSA P-256 sign": { run: (k) => subtle.sign(ecdsa, k.ecPrivate, oneKiB),
      check: async (k, s) => s.byteLength + " " + await subtle.verify(ecdsa, k.ecPublic, s, oneKiB) },
  "RSA-PSS 2048 sign": { run: (k) => subtle.sign(pss, k.rsa.privateKey, oneKiB),
      check: async (k, s) => s.byteLength + " " + await subtle.verify(pss, k.rsa.publicKey, s, oneKiB) },
};
const caseNames = Object.keys(cases);

// One run handles 1 MiB in the cases that say so, and is one operation in the others.
function caseUnits() {
  return 1;
}

async function runCase(name, reps) {
  if (keys === null) keys = await setUp();
  const c = cases[name];
  let last;
  for (let i = 0; i < reps; ++i) last = await c.run(keys);
  return c.check ? c.check(keys, last) : last;
}
