// The executor program's entry: the command line and the HTTP server on a Unix domain socket
// (or a TCP port) through which the server sends its requests.
import { randomUUID } from "node:crypto";
import http from "node:http";
import os from "node:os";
import { parseArgs } from "node:util";
import { installGlobals, invoke } from "./executor.js";
import { log, setDebug } from "./log.js";

// Before anything reads the console or the environment of a request.
installGlobals();

// The body limit of /invoke: "6MB" as body parsers count it.
export const MAX_INVOKE_BODY_BYTES = 6 * 1024 * 1024;

const USAGE = `Usage: node-executor command [options]

node-executor runs an HTTP server for executing actions locally

Options:
  --debug             print debug output
  --port <number>     port to listen on (default: "3002")
  --ipc-path <path>   listen on a Unix domain socket or Windows named pipe path
  --tempdir <path>    temporary directory to use for downloading code and dependencies
  -h, --help          display help for command
`;

function parseCommandLine(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      debug: { type: "boolean", default: false },
      port: { type: "string" },
      "ipc-path": { type: "string" },
      tempdir: { type: "string", default: "" },
      help: { type: "boolean", short: "h", default: false },
    },
    strict: true,
    allowPositionals: false,
  });
  if (values.port !== undefined && values["ipc-path"] !== undefined) {
    throw new Error("option '--port <number>' cannot be used with option '--ipc-path <path>'");
  }
  if (values.port !== undefined && !/^\d+$/.test(values.port)) {
    throw new Error(`option '--port <number>' argument '${values.port}' is not a port number`);
  }
  return values;
}

function sendPlain(res, status, text) {
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
  res.end(text);
}

function isJsonContentType(header) {
  if (typeof header !== "string") return false;
  const type = header.split(";")[0].trim().toLowerCase();
  return type === "application/json" || (type.startsWith("application/") && type.endsWith("+json"));
}

// Reads the request body up to the limit. Resolves to the bytes, or null after answering 413.
function readBody(req, res) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers["content-length"]);
    if (Number.isFinite(declared) && declared > MAX_INVOKE_BODY_BYTES) {
      tooLarge(req, res);
      resolve(null);
      return;
    }
    const chunks = [];
    let size = 0;
    let refused = false;
    req.on("data", (chunk) => {
      if (refused) return;
      size += chunk.length;
      if (size > MAX_INVOKE_BODY_BYTES) {
        refused = true;
        tooLarge(req, res);
        resolve(null);
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => {
      if (!refused) resolve(Buffer.concat(chunks));
    });
    req.on("error", (e) => {
      if (!refused) reject(e);
    });
  });
}

function tooLarge(req, res) {
  // The answer goes out once the rest of the body has arrived and been dropped: the server
  // closes the connection after a 413, and closing while the client still sends resets it, so the
  // client would see a broken pipe instead of this answer. A client that keeps sending for long is
  // answered and cut off.
  let answered = false;
  const answer = () => {
    if (answered) return;
    answered = true;
    clearTimeout(cutOff);
    res.setHeader("Connection", "close");
    sendPlain(res, 413, "request entity too large");
  };
  const cutOff = setTimeout(answer, 10_000);
  req.on("end", answer);
  req.on("close", () => clearTimeout(cutOff));
  req.resume();
}

// Strict JSON: an object or an array, as the body parser accepts; anything else is a 400.
function parseJsonBody(bytes) {
  const text = bytes.toString("utf8");
  const first = text.trimStart()[0];
  if (first !== "{" && first !== "[") {
    throw new Error(`Unexpected token ${first === undefined ? "end of input" : JSON.stringify(first)} at start of JSON body`);
  }
  return JSON.parse(text);
}

async function handleInvoke(req, res) {
  let bytes;
  try {
    bytes = await readBody(req, res);
  } catch (e) {
    if (!res.headersSent) sendPlain(res, 400, `Could not read the request body: ${e.message}`);
    return;
  }
  if (bytes === null) return;
  let request;
  if (isJsonContentType(req.headers["content-type"]) && bytes.length > 0) {
    try {
      request = parseJsonBody(bytes);
    } catch (e) {
      sendPlain(res, 400, `Bad JSON body: ${e.message}`);
      return;
    }
  }
  res.setHeader("Content-Type", "application/x-ndjson");
  res.setHeader("Transfer-Encoding", "chunked");
  try {
    if (request === undefined) throw new Error("The request body must be JSON (Content-Type application/json)");
    request.requestId = randomUUID();
    await invoke(request, res);
  } catch (e) {
    const message = typeof e?.message === "string" && e.message !== "" ? e.message : "Internal server error";
    const body = JSON.stringify({ type: "error", message });
    if (!res.headersSent) {
      res.statusCode = 500;
      res.write(body);
    } else if (!res.writableEnded) {
      res.write(`${body}\n`);
    }
  } finally {
    if (!res.writableEnded) res.end();
  }
}

function route(req, res) {
  const url = (req.url ?? "").split("?")[0];
  if (url === "/health" && req.method === "GET") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ status: "ok" }));
    return;
  }
  if (url === "/invoke" && req.method === "POST") {
    handleInvoke(req, res);
    return;
  }
  sendPlain(res, 404, `Cannot ${req.method} ${url}`);
}

function main() {
  let options;
  try {
    options = parseCommandLine(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`error: ${e.message}\n\n${USAGE}`);
    process.exitCode = 2;
    return;
  }
  if (options.help) {
    process.stdout.write(USAGE);
    return;
  }
  setDebug(options.debug);
  const tempdir = options.tempdir;
  os.tmpdir = () => tempdir;
  log(`Node executor using tempdir: ${tempdir}`);

  const server = http.createServer(route);
  // Actions run for up to the server's own limit; the socket is local and only the server uses it.
  server.requestTimeout = 0;
  const ipcPath = options["ipc-path"];
  const port = Number.parseInt(options.port ?? "3002", 10);
  server.on("error", (e) => {
    log(`Node executor server failed: ${e.message}`);
    process.exitCode = 1;
  });
  const listening = () =>
    log(`Node executor server listening on ${ipcPath !== undefined ? `path ${ipcPath}` : `port ${port}`}`);
  // A TCP listener stays on loopback: whoever reaches it can run code.
  if (ipcPath !== undefined) server.listen(ipcPath, listening);
  else server.listen(port, "127.0.0.1", listening);
}

main();
