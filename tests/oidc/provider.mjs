// A loopback OpenID Connect provider for the server's token tests.
//
//   node provider.mjs <port-file>
//
// Listens on 127.0.0.1 (a free port, written to <port-file> once listening) and serves:
//   GET  /.well-known/openid-configuration   issuer = this server's URL, jwks_uri = /jwks
//   GET  /jwks                               the key set (RS256 "rsa-1", EdDSA "ed-1", ES256 "ec-1")
//                                            with "Cache-Control: max-age=3600" and an ETag; a
//                                            matching If-None-Match answers 304
//   the same two under /nostore              a second issuer (this URL + "/nostore") whose key
//                                            set is served "Cache-Control: no-store"
//   GET  /hits                               {"<path>": count} of the requests above
//   POST /reset                              clears the counters
//   POST /mint                               {"alg": "RS256"|"EdDSA"|"ES256", "claims": {...}}:
//                                            the claims signed with that key (kid in the header);
//                                            "iss" defaults to this server's URL
// Everything else is 404. The process ends on SIGTERM (scripts/test-oidc stop).
import { createServer } from "node:http";
import { writeFileSync, renameSync } from "node:fs";
import { createHash } from "node:crypto";
import { generateKeyPair, exportJWK, SignJWT } from "jose";

const portFile = process.argv[2];
if (!portFile) {
  console.error("usage: node provider.mjs <port-file>");
  process.exit(2);
}

const algs = { RS256: "rsa-1", EdDSA: "ed-1", ES256: "ec-1" };
const keys = {};
for (const [alg, kid] of Object.entries(algs)) {
  const pair = await generateKeyPair(alg, alg === "EdDSA" ? { crv: "Ed25519" } : {});
  const jwk = await exportJWK(pair.publicKey);
  keys[alg] = { kid, privateKey: pair.privateKey, jwk: { ...jwk, kid, alg, use: "sig" } };
}
const jwksBody = JSON.stringify({ keys: Object.values(keys).map((k) => k.jwk) });
const etag = `"${createHash("sha256").update(jwksBody).digest("hex").slice(0, 16)}"`;

const hits = {};
let issuer = "";

function send(res, status, body, headers = {}) {
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(body === undefined ? undefined : JSON.stringify(body));
}

async function readJson(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
}

const server = createServer(async (req, res) => {
  try {
    const url = new URL(req.url, issuer);
    const count = () => (hits[url.pathname] = (hits[url.pathname] ?? 0) + 1);
    const prefix = url.pathname.startsWith("/nostore/") ? "/nostore" : "";
    const path = url.pathname.slice(prefix.length);
    if (req.method === "GET" && path === "/.well-known/openid-configuration") {
      count();
      const iss = issuer + prefix;
      return send(res, 200, { issuer: iss, jwks_uri: `${iss}/jwks` }, { "Cache-Control": "max-age=3600" });
    }
    if (req.method === "GET" && path === "/jwks") {
      count();
      const headers = { "Cache-Control": prefix ? "no-store" : "max-age=3600", ETag: etag };
      if (req.headers["if-none-match"] === etag) {
        res.writeHead(304, headers);
        return res.end();
      }
      res.writeHead(200, { "Content-Type": "application/json", ...headers });
      return res.end(jwksBody);
    }
    if (req.method === "GET" && url.pathname === "/hits") return send(res, 200, hits);
    if (req.method === "POST" && url.pathname === "/reset") {
      for (const k of Object.keys(hits)) delete hits[k];
      return send(res, 200, {});
    }
    if (req.method === "POST" && url.pathname === "/mint") {
      const { alg, claims } = await readJson(req);
      const key = keys[alg];
      if (!key) return send(res, 400, { error: `unknown alg ${alg}` });
      const token = await new SignJWT({ iss: issuer, ...claims })
        .setProtectedHeader({ alg, kid: key.kid, typ: "JWT" })
        .sign(key.privateKey);
      return send(res, 200, { token });
    }
    send(res, 404, { error: "not found" });
  } catch (e) {
    send(res, 500, { error: String(e) });
  }
});

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  issuer = `http://127.0.0.1:${port}`;
  writeFileSync(`${portFile}.tmp`, String(port));
  renameSync(`${portFile}.tmp`, portFile);
});

const stop = () => server.close(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
