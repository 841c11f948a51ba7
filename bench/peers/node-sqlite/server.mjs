// The peer of bench/compare-http-mutations: the quickstart's `messages:send` and `messages:get`
// as a plain Node.js server would write them; and of bench/compare-admin-api: the audit log's
// page listing (GET /api/v1/list_audit_log_events?from=&limit=&cursor=) over a table of events
// loaded at start from --audit-log (one answered item per line, JSON), indexed on (creation time,
// id), answered in the same JSON as the server's (a cursor of its own: the last row's position). One process, node:http on 127.0.0.1, one SQLite
// database through better-sqlite3 opened with its defaults (no PRAGMAs: rollback journal,
// synchronous FULL; with --wal, `journal_mode=WAL` and `synchronous=FULL`, as one tunes it by
// hand), one prepared statement per request in autocommit, so every mutation is a transaction of
// its own. Queries: `messages:get` by id and `messages:byAuthor` (the newest 10 of one author, by
// an index on the author and the creation time).
//
//   node server.mjs [--port N] [--db PATH] [--modules DIR] [--audit-log FILE] [--wal]
//
// --port (else the PORT environment variable, else 3300; 0 picks a free one), --db (default
// peer.sqlite3 in the working directory), --modules: the folder whose node_modules holds
// better-sqlite3 (default this file's folder; bench/peers/node-sqlite/install prints the cached
// one). Prints "listening on 127.0.0.1:<port>" once it accepts connections.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const MAX_BODY_BYTES = 1 << 20;

function usage(message) {
  process.stderr.write(`node-sqlite peer: ${message}\n`);
  process.exit(2);
}

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      port: { type: "string" },
      db: { type: "string" },
      modules: { type: "string" },
      "audit-log": { type: "string" },
      wal: { type: "boolean" },
    },
  }));
} catch (e) {
  usage(e.message);
}
const portText = options.port ?? process.env.PORT ?? "3300";
if (!/^[0-9]+$/.test(portText) || Number(portText) > 65535) {
  usage(`not a port number: '${portText}'`);
}
const modulesDir = path.resolve(options.modules ?? path.dirname(fileURLToPath(import.meta.url)));
const require = createRequire(path.join(modulesDir, "package.json"));
const Database = require("better-sqlite3");

const db = new Database(options.db ?? "peer.sqlite3");
if (options.wal) {
  db.pragma("journal_mode = WAL");
  db.pragma("synchronous = FULL");
}
db.exec(
  "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, creation_time REAL, author TEXT, " +
    "body TEXT)",
);
db.exec("CREATE INDEX IF NOT EXISTS messages_by_creation_time ON messages (creation_time)");
db.exec("CREATE INDEX IF NOT EXISTS messages_by_author ON messages (author, creation_time)");
const insert = db.prepare(
  "INSERT INTO messages (id, creation_time, author, body) VALUES (?, ?, ?, ?)",
);
const select = db.prepare("SELECT id, creation_time, author, body FROM messages WHERE id = ?");
const selectByAuthor = db.prepare(
  "SELECT id, creation_time, author, body FROM messages WHERE author = ? " +
    "ORDER BY creation_time DESC LIMIT 10",
);

class BadRequest extends Error {}

// The audit log: one row per event, its id the load order.
db.exec(
  "CREATE TABLE IF NOT EXISTS audit_log (id INTEGER PRIMARY KEY, create_time INTEGER, " +
    "action TEXT, actor TEXT, metadata TEXT, client_ip TEXT, client_user_agent TEXT)",
);
db.exec("CREATE INDEX IF NOT EXISTS audit_log_by_creation_time ON audit_log (create_time, id)");
if (options["audit-log"]) {
  const load = db.prepare(
    "INSERT INTO audit_log (create_time, action, actor, metadata, client_ip, client_user_agent) " +
      "VALUES (?, ?, ?, ?, ?, ?)",
  );
  db.exec("DELETE FROM audit_log");
  db.transaction((lines) => {
    for (const line of lines) {
      if (!line) continue;
      const item = JSON.parse(line);
      load.run(item.createTime, item.action, JSON.stringify(item.actor),
               JSON.stringify(item.metadata), item.clientIp, item.clientUserAgent);
    }
  })(readFileSync(options["audit-log"], "utf8").split("\n"));
}
const auditPage = db.prepare(
  "SELECT id, create_time, action, actor, metadata, client_ip, client_user_agent FROM audit_log " +
    "WHERE create_time >= ? AND (create_time > ? OR (create_time = ? AND id > ?)) " +
    "ORDER BY create_time, id LIMIT ?",
);

function listAuditLogEvents(query) {
  const fromText = query.get("from");
  if (fromText === null || !/^[0-9]+$/.test(fromText)) throw new BadRequest("from must be an integer");
  const from = Number(fromText);
  const limit = query.has("limit") ? Number(query.get("limit")) : 15;
  if (!Number.isInteger(limit) || limit < 1 || limit > 100) {
    throw new BadRequest("The limit for audit logs must be between 1 and 100");
  }
  let afterTime = -1;
  let afterId = 0;
  const cursor = query.get("cursor");
  if (cursor !== null) {
    const m = /^(\d+):(\d+):(\d+)$/.exec(Buffer.from(cursor, "base64url").toString());
    if (!m || Number(m[1]) !== from) throw new BadRequest("Failed to parse cursor");
    afterTime = Number(m[2]);
    afterId = Number(m[3]);
  }
  const rows = auditPage.all(from, afterTime, afterTime, afterId, limit);
  const items = rows.map((r) => ({
    actor: JSON.parse(r.actor),
    action: r.action,
    createTime: r.create_time,
    metadata: JSON.parse(r.metadata),
    clientIp: r.client_ip,
    clientUserAgent: r.client_user_agent,
  }));
  const pagination = { hasMore: rows.length === limit };
  if (pagination.hasMore) {
    const last = rows[rows.length - 1];
    pagination.nextCursor = Buffer.from(`${from}:${last.create_time}:${last.id}`).toString("base64url");
  }
  return { items, pagination };
}

function stringArg(args, name) {
  const value = args[name];
  if (typeof value !== "string") {
    throw new BadRequest(`args.${name} must be a string`);
  }
  return value;
}

// The function call of a request body: {"path": ..., "args": {...}}; `expected` names the paths
// the route serves.
function parseCall(text, expected) {
  let call;
  try {
    call = JSON.parse(text);
  } catch (e) {
    throw new BadRequest(`the body is not JSON: ${e.message}`);
  }
  if (call === null || typeof call !== "object" || Array.isArray(call)) {
    throw new BadRequest("the body must be a JSON object");
  }
  const paths = [expected].flat();
  if (!paths.includes(call.path)) {
    throw new BadRequest(
      `unknown function ${JSON.stringify(call.path)}: expected ${paths.map((p) => `"${p}"`).join(" or ")}`,
    );
  }
  const args = call.args ?? {};
  if (args === null || typeof args !== "object" || Array.isArray(args)) {
    throw new BadRequest("args must be a JSON object");
  }
  return { path: call.path, args };
}

function document(row) {
  return { _id: row.id, _creationTime: row.creation_time, author: row.author, body: row.body };
}

const routes = {
  "/api/mutation": (text) => {
    const { args } = parseCall(text, "messages:send");
    const author = stringArg(args, "author");
    const body = stringArg(args, "body");
    const id = randomBytes(16).toString("hex");
    insert.run(id, performance.timeOrigin + performance.now(), author, body);
    return id;
  },
  "/api/query": (text) => {
    const { path, args } = parseCall(text, ["messages:get", "messages:byAuthor"]);
    if (path === "messages:byAuthor") {
      return selectByAuthor.all(stringArg(args, "author")).map(document);
    }
    const row = select.get(stringArg(args, "id"));
    return row === undefined ? null : document(row);
  },
};

function reply(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, {
    "Content-Type": "application/json",
    "Content-Length": Buffer.byteLength(text),
  });
  res.end(text);
}

const server = createServer((req, res) => {
  const target = new URL(req.url, "http://127.0.0.1");
  if (target.pathname === "/api/v1/list_audit_log_events") {
    req.resume();
    if (req.method !== "GET") {
      res.setHeader("Allow", "GET");
      reply(res, 405, { code: "MethodNotAllowed", message: `${req.method} ${req.url}: use GET` });
      return;
    }
    try {
      reply(res, 200, listAuditLogEvents(target.searchParams));
    } catch (e) {
      const status = e instanceof BadRequest ? 400 : 500;
      reply(res, status, { code: status === 400 ? "BadRequest" : "InternalServerError", message: String(e?.message ?? e) });
    }
    return;
  }
  const route = routes[req.url];
  if (route === undefined) {
    req.resume();
    reply(res, 404, { code: "NotFound", message: `no route ${req.url}` });
    return;
  }
  if (req.method !== "POST") {
    req.resume();
    res.setHeader("Allow", "POST");
    reply(res, 405, { code: "MethodNotAllowed", message: `${req.method} ${req.url}: use POST` });
    return;
  }
  const chunks = [];
  let size = 0;
  let refused = false;
  req.on("data", (chunk) => {
    if (refused) return;
    size += chunk.length;
    if (size > MAX_BODY_BYTES) {
      refused = true;
      res.setHeader("Connection", "close");
      reply(res, 413, { code: "PayloadTooLarge", message: `the body exceeds ${MAX_BODY_BYTES} bytes` });
      return;
    }
    chunks.push(chunk);
  });
  req.on("end", () => {
    if (refused) return;
    try {
      const value = route(Buffer.concat(chunks).toString("utf8"));
      reply(res, 200, { status: "success", value });
    } catch (e) {
      if (e instanceof BadRequest) {
        reply(res, 400, { code: "BadRequest", message: e.message });
      } else {
        reply(res, 500, { code: "InternalServerError", message: String(e?.message ?? e) });
      }
    }
  });
  req.on("error", () => res.destroy());
});
server.on("clientError", (err, socket) => {
  if (socket.writable) socket.end("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  else socket.destroy();
});

function stop() {
  server.close();
  server.closeAllConnections();
  db.close();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

server.listen(Number(portText), "127.0.0.1", () => {
  process.stdout.write(`listening on 127.0.0.1:${server.address().port}\n`);
});
