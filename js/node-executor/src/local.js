// The executor program's entry: the command line and the HTTP server on a Unix domain socket
// (or a TCP port) that the server talks to.
import http from "node:http";
import os from "node:os";
import { parseArgs } from "node:util";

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
  return values;
}

function main() {
  let options;
  try {
    options = parseCommandLine(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`error: ${e.message}\n\n${USAGE}`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write(USAGE);
    return;
  }
  const tempdir = options.tempdir;
  os.tmpdir = () => tempdir;
  console.log(`Node executor using tempdir: ${tempdir}`);

  const server = http.createServer((req, res) => {
    if (req.method === "GET" && req.url === "/health") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ status: "ok" }));
      return;
    }
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end(`Cannot ${req.method} ${req.url}`);
  });
  const target = options["ipc-path"] ?? Number.parseInt(options.port ?? "3002", 10);
  server.listen(target, () => {
    const where = typeof target === "number" ? `port ${target}` : `path ${target}`;
    console.log(`Node executor server listening on ${where}`);
  });
}

main();
