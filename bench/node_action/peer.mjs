// The peer of bench/compare-node-action: a bare Node.js HTTP server on a Unix domain socket that
// reads each POST body to its end and answers with one fixed reply, as short as an execute reply
// of a trivial action.
//   node peer.mjs <socket path>
import http from "node:http";

const socketPath = process.argv[2];
const reply = JSON.stringify({
  type: "success",
  udfReturn: "42",
  numInvocations: 1,
  syscallTrace: {},
  memoryAllocatedMb: 512,
  egressBytes: 0,
});
const server = http.createServer((req, res) => {
  req.on("data", () => {});
  req.on("end", () => {
    res.writeHead(200, { "Content-Type": "application/x-ndjson" });
    res.end(reply);
  });
});
server.listen(socketPath, () => console.log(`listening on ${socketPath}`));
