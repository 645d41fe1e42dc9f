// The stores of the benchmark: the local store (tests/stores/local-store.js), the two target
// gateways as the commands see them, the proxies of this directory, and the set-up and clean-up
// of buckets and objects that is not timed.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import {
  BURST_CONNECTIONS, CEPH_CONF, LIB, LOCAL_KEYS, NATS_TARGET, RGW, RGW_NAGLE, ROOT, WORK,
} from './config.js';
import { sleep, timed, watch } from './processes.js';
import { s3Ok, storeAt } from './s3.js';
import { median } from './stats.js';

// With NATS_TARGET, the local store also publishes every event into that broker's stream.
async function startLocalStore() {
  const dataDir = fs.mkdtempSync(path.join(WORK, 'local-data-'));
  const natsTarget = NATS_TARGET
    ? ['--nats-url', NATS_TARGET.url, '--nats-subject', NATS_TARGET.subject] : [];
  const child = spawn(
    process.execPath,
    [path.join(ROOT, 'tests/stores/local-store.js'), '--data', dataDir,
      '--access-key', LOCAL_KEYS.accessKey, '--secret-key', LOCAL_KEYS.secretKey, ...natsTarget],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const store = watch(child);
  const portOf = (pattern) => (lines) => lines.map((l) => pattern.exec(l.text)).find(Boolean)?.[1];
  const adminPort = await store.until(portOf(/admin on 127\.0\.0\.1:(\d+)/), 'local store', 30000);
  const endpoint = `127.0.0.1:${await store.until(
    portOf(/listening on 127\.0\.0\.1:(\d+)/), 'local store', 30000)}`;
  const admin = async (what) => (await fetch(`http://127.0.0.1:${adminPort}/${what}`)).json();
  const openStreams = async () => Number(await admin('open-streams'));
  // How many events went into the broker's stream.
  const natsDelivered = async () => (await admin('nats-delivered')).length;
  return { ...LOCAL_KEYS, endpoint, openStreams, natsDelivered, pid: child.pid, stop: store.stop };
}

// Starts one of the proxy scripts of this directory; resolves once it listens.
export async function startProxy(script, args) {
  const child = spawn(process.execPath, [path.join(LIB, script), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const proxy = watch(child);
  const port = await proxy.until(
    (lines) => lines.map((l) => /listening on 127\.0\.0\.1:(\d+)/.exec(l.text)).find(Boolean)?.[1],
    script, 10000);
  return { endpoint: `127.0.0.1:${port}`, pid: child.pid, stop: proxy.stop };
}

// Starts the recording proxy of timing-proxy.js before `upstream`.
export async function startTimingProxy(upstream, logFile) {
  const proxy = await startProxy('timing-proxy.js', ['--upstream', upstream, '--log', logFile]);
  return {
    endpoint: proxy.endpoint,
    async finish() {
      await proxy.stop();
      return JSON.parse(fs.readFileSync(logFile, 'utf8'));
    },
  };
}

// Measures round trips through a delay proxy of `delayMs` with an echo server behind it: the
// first exchange of a new connection (the handshake's two delays plus one round trip, 4·D) and
// the median of the next ten (2·D each). A proxy that delays less fails the run.
export async function pingPong(delayMs) {
  const echo = net.createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  const proxy = await startProxy('delay-proxy.js',
    ['--upstream', `127.0.0.1:${echo.address().port}`, '--delay-ms', String(delayMs)]);
  const [host, port] = proxy.endpoint.split(':');
  const start = performance.now();
  const socket = net.connect({ host, port: Number(port), noDelay: true });
  const exchange = (from) => new Promise((resolve) => {
    socket.once('data', () => resolve(performance.now() - from));
    socket.write('x');
  });
  const first = await exchange(start);
  const later = [];
  for (let i = 0; i < 10; i++) later.push(await exchange(performance.now()));
  socket.destroy();
  await proxy.stop();
  echo.close();
  const result = { delayMs, first, median: median(later) };
  if (first < 4 * delayMs - 1 || result.median < 2 * delayMs - 1) {
    throw new Error(`the delay proxy does not delay: ${JSON.stringify(result)}`);
  }
  return result;
}

// A target store as the commands see it: the endpoint they are given (the gateway itself, or a
// proxy before it), the gateway's keys, and `admin`, a client of the gateway itself for the
// set-up that is not timed.
export function targetOf(rgw) {
  return { ...rgw, admin: storeAt(rgw.endpoint, rgw.accessKey, rgw.secretKey, 4) };
}
// `target` with its commands pointed at `proxy`.
export const through = (target, proxy) => ({ ...target, endpoint: proxy.endpoint });

// Waits until the service has removed every object of `bucket` from the local store `store`.
export async function waitUntilEmptyOn(store, bucket) {
  for (let waited = 0; waited < 60000; waited += 20) {
    const listing = await s3Ok(store,
      { method: 'GET', path: `/${bucket}`, query: { 'list-type': '2' } });
    if (!listing.body.toString().includes('<Key>')) return;
    await sleep(20);
  }
  throw new Error(`objects left in local bucket ${bucket}`);
}

// Starts the local store, with a writer of BURST_CONNECTIONS connections; the gateway the
// scenarios use (`direct`) and the one with Nagle's algorithm on (`nagle`); and the untimed
// set-up on them. `close` ends the connections and the local store.
export async function openStores() {
  const local = await startLocalStore();
  const writer = storeAt(local.endpoint, local.accessKey, local.secretKey, BURST_CONNECTIONS);
  const direct = targetOf(RGW);
  const nagle = targetOf(RGW_NAGLE);

  async function makeBuckets(bucket, { onLocal = true, target = direct } = {}) {
    if (onLocal) await s3Ok(writer, { method: 'PUT', path: `/${bucket}` });
    await s3Ok(target.admin, { method: 'PUT', path: `/${bucket}` });
  }

  // Writes every object at once, as many at a time as the writer has connections.
  async function writeAll(bucket, objects) {
    await Promise.all(
      [...objects].map(([name, body]) =>
        s3Ok(writer, { method: 'PUT', path: `/${bucket}/${name}`, body })),
    );
  }

  const waitUntilEmpty = (bucket) => waitUntilEmptyOn(writer, bucket);

  // Removes ciphertexts (a name or a list of names) from the target and has RGW free their space
  // at once (it would otherwise keep the deleted data for hours), so the large cases fit the
  // store's memory.
  async function dropFromTarget(bucket, names) {
    for (const name of [names].flat()) {
      await s3Ok(direct.admin, { method: 'DELETE', path: `/${bucket}/${name}` });
    }
    await timed('radosgw-admin', ['-c', CEPH_CONF, 'gc', 'process', '--include-all']);
  }

  async function close() {
    writer.agent.destroy();
    [direct, nagle].forEach((target) => target.admin.agent.destroy());
    await local.stop();
  }

  return {
    local, writer, direct, nagle, makeBuckets, writeAll, waitUntilEmpty, dropFromTarget, close,
  };
}
