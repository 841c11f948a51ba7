// Writes fixtures/custom_jwt.json: custom JWTs signed by npm `jose`, for the server's token tests,
// which check them at the fixed request time `now` against the public key set `jwks` given as a
// data URL (issuer "https://issuer.quorva.test", application id "app").
//
//   node make-fixtures.mjs      (run from tests/oidc after `npm ci`)
//
// The keys are made afresh on each run and only their public halves are written, so a new run
// gives new tokens and a new key set; the tests read whatever the file holds.
import { writeFileSync } from "node:fs";
import { generateKeyPair, exportJWK, SignJWT, base64url } from "jose";

const now = 1_800_000_000;
const issuer = "https://issuer.quorva.test";

async function key(alg, kid) {
  const pair = await generateKeyPair(alg, { extractable: true });
  return { alg, kid, privateKey: pair.privateKey, jwk: { ...(await exportJWK(pair.publicKey)), kid, alg } };
}
const rsa = await key("RS256", "rsa-1");
const ec = await key("ES256", "ec-1");
const stray = await key("RS256", "rsa-9"); // not in the key set

const base = { iss: issuer, sub: "user-1", aud: "app", iat: now - 60, exp: now + 3600 };
const sign = (k, claims, header = {}) =>
  new SignJWT(claims).setProtectedHeader({ alg: k.alg, kid: k.kid, typ: "JWT", ...header }).sign(k.privateKey);
const unsigned = (claims) =>
  `${base64url.encode(JSON.stringify({ alg: "none", kid: "rsa-1", typ: "JWT" }))}.${base64url.encode(JSON.stringify(claims))}.`;

const good = await sign(rsa, { ...base, email: "a@quorva.test", org: { team: "x" } });
const [h, , s] = good.split(".");
const tampered = `${h}.${base64url.encode(JSON.stringify({ ...base, sub: "user-2" }))}.${s}`;
const hs = await new SignJWT(base)
  .setProtectedHeader({ alg: "HS256", kid: "rsa-1", typ: "JWT" })
  .sign(new TextEncoder().encode("a shared secret of thirty-two by"));

const tokens = {
  rs256: good,
  es256: await sign(ec, base),
  rs256_expired_4s: await sign(rsa, { ...base, exp: now - 4 }),
  rs256_expired_6s: await sign(rsa, { ...base, exp: now - 6 }),
  rs256_wrong_aud: await sign(rsa, { ...base, aud: "other" }),
  rs256_wrong_iss: await sign(rsa, { ...base, iss: "https://other.quorva.test" }),
  rs256_unknown_kid: await sign(stray, base),
  rs256_tampered: tampered,
  alg_none: unsigned(base),
  hs256: hs,
};

writeFileSync(
  new URL("./fixtures/custom_jwt.json", import.meta.url),
  JSON.stringify({ now, issuer, jwks: { keys: [rsa.jwk, ec.jwk] }, tokens }, null, 2) + "\n",
);
