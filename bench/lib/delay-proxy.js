// A TCP proxy that puts a distance between its clients and one upstream: every chunk read from
// either side is written to the other side DELAY_MS later, in the order it was read, and a new
// connection's first bytes towards the upstream wait two delays more (the round trip of the TCP
// handshake a real distance would cost before the client could send). Ends and resets travel
// with the same delay. Bytes waiting in one direction are bounded (WINDOW): past it, reading
// from the sending side pauses, as a full TCP window would.
//
//   node delay-proxy.js --upstream HOST:PORT --delay-ms D
// prints "delay-proxy listening on 127.0.0.1:PORT" once ready; ends on SIGTERM.

import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

const WINDOW = 16 << 20;

const { values } = parseArgs({
  options: { upstream: { type: 'string' }, 'delay-ms': { type: 'string' } },
});
const delay = Number(values['delay-ms']);
if (!values.upstream || !(delay >= 0)) {
  console.error('usage: delay-proxy.js --upstream HOST:PORT --delay-ms D');
  process.exit(2);
}
const [host, port] = values.upstream.split(':');

// One direction of a connection: chunks from `from` reach `to` `delay` ms after they were read,
// but not before `notBefore` (a time on performance.now()'s clock).
function pipeDelayed(from, to, notBefore) {
  const queue = []; // { at, chunk } in reading order; chunk null is the end
  let queued = 0;
  let timer = null;
  const flush = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].at <= now) {
      const { chunk } = queue.shift();
      if (chunk === null) {
        to.end();
        return;
      }
      queued -= chunk.length;
      to.write(chunk);
    }
    if (queued < WINDOW && from.isPaused()) from.resume();
    if (queue.length) timer = setTimeout(flush, queue[0].at - now);
  };
  const push = (chunk) => {
    const last = queue.length ? queue[queue.length - 1].at : 0;
    queue.push({ at: Math.max(performance.now() + delay, notBefore + delay, last), chunk });
    if (chunk) {
      queued += chunk.length;
      if (queued >= WINDOW) from.pause();
    }
    timer ??= setTimeout(flush, queue[0].at - performance.now());
  };
  from.on('data', push);
  from.on('end', () => push(null));
  // A reset reaches the other side after the same delay; what was in flight is dropped with it.
  from.on('error', () => setTimeout(() => to.destroy(), delay));
  from.on('close', () => {
    if (!from.readableEnded) setTimeout(() => to.destroy(), delay);
  });
}

const server = net.createServer({ allowHalfOpen: true, noDelay: true }, (client) => {
  const accepted = performance.now();
  const upstream = net.connect({ host, port: Number(port), allowHalfOpen: true, noDelay: true });
  pipeDelayed(client, upstream, accepted + 2 * delay);
  pipeDelayed(upstream, client, accepted);
});
server.listen(0, '127.0.0.1', () => {
  console.log(`delay-proxy listening on 127.0.0.1:${server.address().port}`);
});
process.once('SIGTERM', () => process.exit(0));
