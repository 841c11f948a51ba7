// The HTTP server the action fetch tests talk to, on loopback only. Prints its port, then serves:
//   /chunks     three body pieces ("a", "bb", "ccc") written 20 ms apart
//   /echo       200 with the request's method, x-quorva header and body as "METHOD|header|body"
//   /hang-head  never answers
//   /hang-body  answers the head and "first", then never ends the body
// Ends when its standard input closes.
'use strict';
const http = require('http');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const server = http.createServer(async (req, res) => {
  if (req.url === '/chunks') {
    res.writeHead(200, {'content-type': 'text/plain', 'x-quorva': ['1', '2']});
    for (const piece of ['a', 'bb', 'ccc']) {
      res.write(piece);
      await sleep(20);
    }
    res.end();
  } else if (req.url === '/echo') {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    res.writeHead(201);
    res.end(`${req.method}|${req.headers['x-quorva'] ?? ''}|${Buffer.concat(chunks)}`);
  } else if (req.url === '/hang-head') {
    // No answer.
  } else if (req.url === '/hang-body') {
    res.writeHead(200);
    res.write('first');
  } else {
    res.writeHead(404);
    res.end();
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
