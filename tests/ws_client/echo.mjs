// Talks to a WebSocket echo endpoint and prints what it saw as one JSON line:
//   node echo.mjs <url> <deflate: on|off>
// Sends a text message, a large compressible binary message and a ping, waits for their echoes
// and the pong, then closes with 4001 "bye".
import WebSocket from 'ws';

const [url, deflate] = process.argv.slice(2);
const big = Buffer.alloc(1 << 20, 'quorva ');
const ws = new WebSocket(url, { perMessageDeflate: deflate === 'on' });
const seen = { extensions: null, text: null, binaryEqual: false, pong: null, close: null };
let echoes = 0;

ws.on('open', () => {
  seen.extensions = ws.extensions;
  ws.send('hello');
  ws.send(big);
  ws.ping('p1');
});
ws.on('pong', (data) => { seen.pong = data.toString(); });
ws.on('message', (data, isBinary) => {
  if (isBinary) seen.binaryEqual = Buffer.compare(data, big) === 0;
  else seen.text = data.toString();
  if (++echoes === 2) ws.close(4001, 'bye');
});
ws.on('close', (code, reason) => {
  seen.close = { code, reason: reason.toString() };
  seen.bytesRead = ws._socket ? ws._socket.bytesRead : null;
  console.log(JSON.stringify(seen));
});
ws.on('error', (e) => { console.log(JSON.stringify({ error: e.message })); process.exit(1); });
