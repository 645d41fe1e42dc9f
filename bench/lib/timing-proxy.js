// A recording reverse proxy for the benchmark's breakdown pass: passes every request through
// byte for byte (raw path, every header including Host, which the client's signature covers)
// and notes when each request arrived, how many body bytes it carried and when its answer was sent
// in full, and how many client connections were opened. On SIGTERM it writes that record as JSON to the log file and exits.
//
//   node timing-proxy.js --upstream HOST:PORT --log FILE
// prints "timing-proxy listening on 127.0.0.1:PORT" once ready.

import fs from 'node:fs';
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { forwardRequest } from '../../tests/stores/serving.js';

const { values } = parseArgs({
  options: { upstream: { type: 'string' }, log: { type: 'string' } },
});
if (!values.upstream || !values.log) {
  console.error('usage: timing-proxy.js --upstream HOST:PORT --log FILE');
  process.exit(2);
}
const [host, port] = values.upstream.split(':');
const target = { host, port: Number(port), agent: new http.Agent({ keepAlive: true }) };
const requests = [];
let connections = 0;
// Wall-clock milliseconds, comparable between processes.
const now = () => performance.timeOrigin + performance.now();

const server = http.createServer((req, res) => {
  const entry = {
    method: req.method, url: req.url, connection: req.socket.id, start: now(), bytes: 0,
  };
  requests.push(entry);
  req.on('data', (chunk) => {
    entry.bytes += chunk.length;
  });
  forwardRequest(target, req, res, req.url, (_, answer) => {
    entry.status = answer.statusCode;
    res.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
    res.flushHeaders();
    answer.pipe(res);
  });
  res.on('finish', () => {
    entry.end = now();
  });
});
server.on('connection', (socket) => {
  connections += 1;
  socket.id = connections;
});
server.listen(0, '127.0.0.1', () => {
  console.log(`timing-proxy listening on 127.0.0.1:${server.address().port}`);
});
process.once('SIGTERM', () => {
  fs.writeFileSync(values.log, JSON.stringify({ connections, requests }));
  process.exit(0);
});
