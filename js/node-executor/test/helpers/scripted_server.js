// A loopback HTTP server that answers each request from a script and records what it received.
import http from "node:http";

export async function startScriptedServer(script = []) {
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const seen = { method: req.method, url: req.url, headers: req.headers, body };
      requests.push(seen);
      const step = script.length > 0 ? script.shift() : { status: 200, json: {} };
      if (step.hold) {
        held.push(res);
        return;
      }
      if (step.destroy) {
        req.socket.destroy();
        return;
      }
      const text = step.json !== undefined ? JSON.stringify(step.json) : (step.text ?? "");
      res.writeHead(step.status ?? 200, { "Content-Type": "application/json" });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    held,
    script,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
