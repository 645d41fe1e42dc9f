// The benchmark's driver, started by bench/run.sh once the binary is built, the target store
// (RGW) runs and a throwaway key exists. It starts the local store, runs every scenario as
// alternating rounds (each command of a scenario once per round, in the same order), and prints
// a Markdown report: medians with [min–max] over the rounds, and ratios taken round by round.
// Progress goes to standard error.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Readable } from 'node:stream';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { s3Ok, storeAt } from './s3.js';
import { sweepRounds, sweepSection } from './sweep.js';

const LIB = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(LIB, '../..');
const MiB = 1 << 20;
const LOCAL_KEYS = { accessKey: 'bench-local', secretKey: 'bench-local-secret' };
// The objects handled at a time in the scenarios with more than one (TARGET_TRANSFERS).
const IN_FLIGHT = 8;
const BURST_CONNECTIONS = 16;

const { values: opts } = parseArgs({
  options: {
    work: { type: 'string' },
    bin: { type: 'string' },
    rgw: { type: 'string' },
    'rgw-nagle': { type: 'string' },
    key: { type: 'string' },
    small: { type: 'string', default: '500' },
    distant: { type: 'string', default: '100' },
    rounds: { type: 'string', default: '3' },
    'large-mib': { type: 'string', default: '1024' },
    'big-mib': { type: 'string', default: '4096' },
    command: { type: 'string', default: 'bash bench/run.sh' },
    'trace-scratch': { type: 'boolean', default: false },
  },
});
const REQUIRED = ['work', 'bin', 'rgw', 'rgw-nagle', 'key'];
for (const name of REQUIRED) {
  if (!opts[name]) {
    console.error(`usage: bench.js --work DIR --bin SEALRELAY --rgw RGW_JSON --rgw-nagle RGW_JSON
       --key KEY_FILE [--small N] [--distant N] [--rounds N] [--large-mib N] [--big-mib N]
       [--trace-scratch] [--command TEXT]`);
    process.exit(2);
  }
}
for (const name of REQUIRED) opts[name] = path.resolve(opts[name]);
const WORK = opts.work;
const SMALL = Number(opts.small);
const DISTANT = Math.min(SMALL, Number(opts.distant)); // small objects at a distance, and Nagle's
const ROUNDS = Number(opts.rounds);
const LARGE = Number(opts['large-mib']) * MiB;
const BIG = Number(opts['big-mib']) * MiB;
const RGW = JSON.parse(fs.readFileSync(opts.rgw, 'utf8'));
const RGW_NAGLE = JSON.parse(fs.readFileSync(opts['rgw-nagle'], 'utf8'));
// One-way delays of the distant scenarios, in milliseconds: RTT 10 and 40 ms. The far one has
// the large case and the objects in flight too.
const DELAYS = [5, 20];
const FAR_DELAY = 20;
const CEPH_CONF = path.join(path.dirname(opts.rgw), 'ceph.conf');

const progress = (text) => console.error(`bench: ${text}`);
const seconds = (ms) => ms / 1000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- statistics ---

const sorted = (xs) => [...xs].sort((a, b) => a - b);
function median(xs) {
  const s = sorted(xs);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const fixed = (x, digits) => x.toFixed(digits);
// "median [min–max]" of a series, or the single figure of a one-round series.
function spread(xs, digits = 2) {
  const s = sorted(xs);
  const m = fixed(median(s), digits);
  return s.length === 1 ? m : `${m} [${fixed(s[0], digits)}–${fixed(s[s.length - 1], digits)}]`;
}

// --- processes ---

// Every child still running when the driver ends, for whatever reason, is ended with it.
const children = new Set();
const tracedPids = new Set(); // strace leaves its tracee running when it is ended itself
process.on('exit', () => {
  children.forEach((child) => child.kill('SIGTERM'));
  tracedPids.forEach((pid) => {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  });
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(130));

// Follows a child's standard output line by line, each line stamped with its arrival time.
function watch(child) {
  const lines = [];
  const waiters = new Set();
  let stderr = '';
  let exit = null;
  const notify = () => [...waiters].forEach((w) => w());
  children.add(child);
  child.on('error', (error) => {
    stderr += String(error);
    exit = { error: error.code };
    notify();
  });
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    lines.push({ text, at: performance.now() });
    notify();
  });
  child.stderr?.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) =>
    child.on('close', (code, signal) => {
      children.delete(child);
      exit = { code, signal };
      notify();
      resolve(exit);
    }),
  );
  // Resolves with predicate(lines) once it is truthy; fails when the child ends first.
  const until = (predicate, what, ms) =>
    new Promise((resolve, reject) => {
      const done = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      const fail = (why) => {
        done();
        reject(new Error(`${what}: ${why}\nstdout tail: ${lines.slice(-5).map((l) => l.text)}` +
          `\nstderr: ${stderr.slice(-2000)}`));
      };
      const check = () => {
        const value = predicate(lines);
        if (value) {
          done();
          resolve(value);
        } else if (exit) {
          fail(`process ended ${JSON.stringify(exit)}`);
        }
      };
      const timer = setTimeout(() => fail('timed out'), ms);
      waiters.add(check);
      check();
    });
  const stop = async () => {
    if (!exit) child.kill('SIGTERM');
    await exited;
  };
  return { child, lines, until, stop, exited, ended: () => exit !== null };
}

// Runs a command to its end; returns its wall time in milliseconds, fails on a non-zero exit.
function timed(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
    let stderr = '';
    child.stderr?.on('data', (d) => {
      stderr += d;
    });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const elapsed = performance.now() - start;
      if (code === 0) resolve(elapsed);
      else reject(new Error(`${command} ${args.join(' ')}: exit ${code ?? signal}\n${stderr}`));
    });
  });
}

function vmHwmMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB/m.exec(status)[1]) / 1024;
}

// --- stores ---

async function startLocalStore() {
  const dataDir = fs.mkdtempSync(path.join(WORK, 'local-data-'));
  const child = spawn(
    process.execPath,
    [path.join(ROOT, 'tests/stores/local-store.js'), '--data', dataDir,
      '--access-key', LOCAL_KEYS.accessKey, '--secret-key', LOCAL_KEYS.secretKey],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const store = watch(child);
  const portOf = (pattern) => (lines) => lines.map((l) => pattern.exec(l.text)).find(Boolean)?.[1];
  const adminPort = await store.until(portOf(/admin on 127\.0\.0\.1:(\d+)/), 'local store', 30000);
  const endpoint = `127.0.0.1:${await store.until(
    portOf(/listening on 127\.0\.0\.1:(\d+)/), 'local store', 30000)}`;
  const openStreams = async () =>
    Number(await (await fetch(`http://127.0.0.1:${adminPort}/open-streams`)).text());
  return { ...LOCAL_KEYS, endpoint, openStreams, stop: store.stop };
}

// Starts one of the proxy scripts of this directory; resolves once it listens.
async function startProxy(script, args) {
  const child = spawn(process.execPath, [path.join(LIB, script), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const proxy = watch(child);
  const port = await proxy.until(
    (lines) => lines.map((l) => /listening on 127\.0\.0\.1:(\d+)/.exec(l.text)).find(Boolean)?.[1],
    script, 10000);
  return { endpoint: `127.0.0.1:${port}`, stop: proxy.stop };
}

// Starts the recording proxy of timing-proxy.js before `upstream`.
async function startTimingProxy(upstream, logFile) {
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
async function pingPong(delayMs) {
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

const local = await startLocalStore();
const writer = storeAt(local.endpoint, local.accessKey, local.secretKey, BURST_CONNECTIONS);

// A target store as the commands see it: the endpoint they are given (the gateway itself, or a
// proxy before it), the gateway's keys, and `admin`, a client of the gateway itself for the
// set-up that is not timed.
function targetOf(rgw) {
  return { ...rgw, admin: storeAt(rgw.endpoint, rgw.accessKey, rgw.secretKey, 4) };
}
const direct = targetOf(RGW);
const nagle = targetOf(RGW_NAGLE);
const through = (target, proxy) => ({ ...target, endpoint: proxy.endpoint });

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

// Waits until the service has removed every object of the bucket from the local store.
async function waitUntilEmpty(bucket) {
  for (let waited = 0; waited < 60000; waited += 20) {
    const listing = await s3Ok(writer,
      { method: 'GET', path: `/${bucket}`, query: { 'list-type': '2' } });
    if (!listing.body.toString().includes('<Key>')) return;
    await sleep(20);
  }
  throw new Error(`objects left in local bucket ${bucket}`);
}

// Removes ciphertexts (a name or a list of names) from the target and has RGW free their space
// at once (it would otherwise keep the deleted data for hours), so the large cases fit the
// store's memory.
async function dropFromTarget(bucket, names) {
  for (const name of [names].flat()) {
    await s3Ok(direct.admin, { method: 'DELETE', path: `/${bucket}/${name}` });
  }
  await timed('radosgw-admin', ['-c', CEPH_CONF, 'gc', 'process', '--include-all']);
}

// --- the service ---

const GPG_HOMES = {};
for (const [mode, conf] of [['default', ''], ['compress-algo none', 'compress-algo none\n']]) {
  const home = fs.mkdtempSync(path.join(WORK, 'gnupg-'));
  fs.writeFileSync(path.join(home, 'gpg.conf'), conf);
  GPG_HOMES[mode] = home;
}

// The service's event and upload lines. With more than one object at a time (TARGET_TRANSFERS
// above 1) every line about an object begins with "[BUCKET/KEY] "; with one, none does.
function lineMatchers(transfers) {
  const tag = transfers > 1 ? String.raw`\[[^/\]]+/[^\]]+\] ` : '';
  return {
    success: new RegExp(`^${tag}Successfully uploaded bytes: `),
    event: new RegExp(`^${tag}bucket: `),
  };
}

// Starts the service in a fresh working directory and waits until it has subscribed.
// `wrap` runs it under another program (strace); `localEndpoint` and `target` may point it at
// proxies; `env` adds variables.
async function startService({ mode = 'default', localEndpoint = local.endpoint, target = direct,
  wrap = [], cwd, env: extra } = {}) {
  cwd ??= fs.mkdtempSync(path.join(WORK, 'service-'));
  const env = {
    PATH: process.env.PATH,
    GNUPGHOME: GPG_HOMES[mode],
    LOCAL_ENDPOINT: localEndpoint,
    LOCAL_ACCESS_KEY: local.accessKey,
    LOCAL_SECRET_KEY: local.secretKey,
    TARGET_ENDPOINT: target.endpoint,
    TARGET_ACCESS_KEY: target.accessKey,
    TARGET_SECRET_KEY: target.secretKey,
    GPG_KEY_LOCAL_PATH: opts.key,
    ...extra,
  };
  const command = [...wrap, opts.bin];
  const child = spawn(command[0], command.slice(1),
    { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { ...watch(child), matches: lineMatchers(Number(env.TARGET_TRANSFERS || 1)) };
  for (let waited = 0; (await local.openStreams()) < 1; waited += 20) {
    if (service.ended() || waited > 30000) {
      await service.until(() => false, 'the service to subscribe', 0);
    }
    await sleep(20);
  }
  return service;
}

async function stopService(service, pid = service.child.pid) {
  process.kill(pid, 'SIGTERM');
  await service.exited;
  while ((await local.openStreams()) > 0) await sleep(20);
}

const successes = (service, lines) => lines.filter((l) => service.matches.success.test(l.text));
// The service's lines other than its event and success lines: refusals, failed uploads.
const unexpected = ({ lines, matches }) => lines.filter((l) =>
  !matches.success.test(l.text) && !matches.event.test(l.text) && l.text !== 'initing...');

function waitForUploads(service, count, ms) {
  return service.until(
    (lines) => {
      const found = successes(service, lines);
      return found.length >= count && found;
    },
    `${count} uploads`,
    ms,
  );
}

// --- small objects ---

const SMALL_DIR = path.join(WORK, 'small');
const smallObjects = new Map();
fs.mkdirSync(path.join(SMALL_DIR, 'plain'), { recursive: true });
for (let i = 0; i < SMALL; i++) {
  const name = `obj-${String(i).padStart(4, '0')}`;
  const body = crypto.randomBytes(1024);
  fs.writeFileSync(path.join(SMALL_DIR, 'plain', name), body);
  smallObjects.set(name, body);
}
const smallNames = [...smallObjects.keys()];

async function smallService(bucket, objects = smallObjects, serviceOptions = {}) {
  await makeBuckets(bucket, { target: serviceOptions.target });
  const service = await startService(serviceOptions);
  const start = performance.now();
  await writeAll(bucket, objects);
  const found = await waitForUploads(service, objects.size, 60000 + objects.size * 1000);
  await waitUntilEmpty(bucket);
  const hwm = serviceOptions.wrap ? null : vmHwmMiB(service.child.pid);
  const problems = unexpected(service);
  return { service, ms: found[found.length - 1].at - start, hwm, problems };
}

// The first `count` small objects, with a directory that holds them as files.
const plainDirs = new Map([[SMALL, path.join(SMALL_DIR, 'plain')]]);
function firstObjects(count) {
  const objects = new Map([...smallObjects].slice(0, count));
  if (!plainDirs.has(count)) {
    const dir = path.join(SMALL_DIR, `plain-${count}`);
    fs.mkdirSync(dir);
    objects.forEach((body, name) => fs.writeFileSync(path.join(dir, name), body));
    plainDirs.set(count, dir);
  }
  return objects;
}

async function gpgAlone(label, objects) {
  const out = path.join(SMALL_DIR, `cipher-${label}`);
  fs.mkdirSync(out);
  const ms = await timed('bash', [path.join(LIB, 'gpg-alone.sh'), opts.key,
    plainDirs.get(objects.size), out], { env: { ...process.env, GNUPGHOME: GPG_HOMES.default } });
  return { ms, out };
}

// The requests the service makes for the objects, made back to back over one kept-alive
// connection per store: the bucket test once, then per object its GET, one PUT of its
// ciphertext, and the HEAD and DELETE of the removal. Only the time inside requests counts
// (signing and hashing do not).
async function storesAlone(bucket, cipherDir, objects, target) {
  await makeBuckets(bucket, { target });
  await writeAll(bucket, objects);
  const localOne = storeAt(local.endpoint, local.accessKey, local.secretKey);
  const targetOne = storeAt(target.endpoint, target.accessKey, target.secretKey);
  let inside = 0;
  const call = async (store, options) => {
    const answer = await s3Ok(store, options);
    inside += answer.end - answer.start;
    return answer;
  };
  await call(targetOne, { method: 'HEAD', path: `/${bucket}` });
  for (const name of objects.keys()) {
    const object = `/${bucket}/${name}`;
    await call(localOne, { method: 'GET', path: object });
    await call(targetOne, {
      method: 'PUT', path: `${object}.gpg`,
      headers: { 'content-type': 'application/octet-stream', 'x-amz-meta-gpg': 'true' },
      body: fs.readFileSync(path.join(cipherDir, `${name}.gpg`)),
    });
    await call(localOne, { method: 'HEAD', path: object });
    await call(localOne, { method: 'DELETE', path: object });
  }
  [localOne, targetOne].forEach((s) => s.agent.destroy());
  return { ms: inside, connections: localOne.sockets.size + targetOne.sockets.size };
}

// The by-hand script over the objects `names` of `bucket`, already written to the local store,
// with gpg's settings `mode`.
async function byHand(bucket, names, target, mode = 'default') {
  const namesFile = path.join(SMALL_DIR, `${bucket}.names`);
  fs.writeFileSync(namesFile, `${names.join('\n')}\n`);
  const scratch = path.join(SMALL_DIR, `${bucket}.gpg`);
  const env = {
    PATH: process.env.PATH,
    GNUPGHOME: GPG_HOMES[mode],
    LOCAL_ENDPOINT: local.endpoint,
    LOCAL_ACCESS_KEY: local.accessKey,
    LOCAL_SECRET_KEY: local.secretKey,
    TARGET_ENDPOINT: target.endpoint,
    TARGET_ACCESS_KEY: target.accessKey,
    TARGET_SECRET_KEY: target.secretKey,
    BUCKET: bucket,
    KEY_FILE: opts.key,
    SCRATCH: scratch,
  };
  const ms = await timed('bash', [path.join(LIB, 'by-hand.sh'), namesFile], { env });
  fs.rmSync(scratch);
  return { ms };
}

async function smallByHand(bucket, objects, target) {
  await makeBuckets(bucket, { target });
  await writeAll(bucket, objects);
  return byHand(bucket, [...objects.keys()], target);
}

// The service's run on the small objects, ended and checked; its time and peak memory.
// `serviceOptions` as for startService.
async function smallServiceChecked(bucket, objects, serviceOptions) {
  const run = await smallService(bucket, objects, serviceOptions);
  await stopService(run.service);
  if (run.problems.length) throw new Error(`service said: ${run.problems[0].text}`);
  return run;
}

// One round of the small case against `target`: the service, with `inFlight` objects at a time
// too when given, gpg alone, the stores alone and the by-hand script, in this order.
async function smallRound(label, objects, target, inFlight = null) {
  const run = await smallServiceChecked(`${label}-service`, objects, { target });
  const many = inFlight && await smallServiceChecked(`${label}-in-flight`, objects,
    { target, env: { TARGET_TRANSFERS: String(inFlight) } });
  const gpg = await gpgAlone(label, objects);
  const stores = await storesAlone(`${label}-stores`, gpg.out, objects, target);
  const hand = await smallByHand(`${label}-hand`, objects, target);
  const result = { service: run.ms, hwm: run.hwm, gpg: gpg.ms, stores: stores.ms,
    storeConnections: stores.connections, hand: hand.ms };
  if (many) Object.assign(result, { inFlight: many.ms, inFlightHwm: many.hwm });
  progress(`${label}: service ${fixed(seconds(run.ms), 2)} s` +
    (many ? ` (${inFlight} in flight ${fixed(seconds(many.ms), 2)} s)` : '') +
    `, gpg alone ${fixed(seconds(gpg.ms), 2)} s, stores ${fixed(seconds(stores.ms), 2)} s, ` +
    `by hand ${fixed(seconds(hand.ms), 2)} s`);
  return result;
}

async function smallRounds() {
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    rounds.push(await smallRound(`small-${round}`, smallObjects, direct));
  }
  return rounds;
}

// --- at a distance ---

// Starts a delay proxy of `delayMs` before the gateway, after checking one before an echo server.
async function startDistance(delayMs) {
  const check = await pingPong(delayMs);
  const proxy = await startProxy('delay-proxy.js',
    ['--upstream', RGW.endpoint, '--delay-ms', String(delayMs)]);
  progress(`delay proxy of ${delayMs} ms: first exchange ${fixed(check.first, 1)} ms, ` +
    `then ${fixed(check.median, 1)} ms`);
  return { delayMs, check, proxy, target: through(direct, proxy) };
}

// The small case through each delay proxy, the delays alternating within each round; at the
// far one also with IN_FLIGHT objects at a time.
async function distantSmallRounds(distances) {
  const objects = firstObjects(DISTANT);
  const rounds = distances.map(() => []);
  for (let round = 1; round <= ROUNDS; round++) {
    for (const [i, { delayMs, target }] of distances.entries()) {
      rounds[i].push(await smallRound(`distant-${2 * delayMs}-${round}`, objects, target,
        delayMs === FAR_DELAY ? IN_FLIGHT : null));
    }
  }
  return rounds;
}

// The small case against the gateway with Nagle's algorithm on, beside the service against the
// one with it off, on the same objects.
async function nagleRounds() {
  const objects = firstObjects(DISTANT);
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const off = await smallServiceChecked(`nagle-${round}-off`, objects, { target: direct });
    const on = await smallServiceChecked(`nagle-${round}-on`, objects, { target: nagle });
    const hand = await smallByHand(`nagle-${round}-hand`, objects, nagle);
    rounds.push({ off: off.ms, on: on.ms, hand: hand.ms });
    progress(`nagle round ${round}/${ROUNDS}: service ${fixed(seconds(off.ms), 2)} s with ` +
      `tcp_nodelay=1, ${fixed(seconds(on.ms), 2)} s with Nagle on, by hand ` +
      `${fixed(seconds(hand.ms), 2)} s`);
  }
  return rounds;
}

// --- memory with objects in flight ---

// The large case's bytes as IN_FLIGHT objects written at once, on loopback: the service one at a
// time, then with IN_FLIGHT at a time; the time from the first write to the last upload line and
// the peak memory of each. gpg runs with compress-algo none to keep the case short (gpg is a child
// process: its settings do not change the service's memory).
async function inFlightMemoryRounds() {
  const body = crypto.randomBytes(LARGE / IN_FLIGHT);
  const objects = new Map(Array.from({ length: IN_FLIGHT }, (_, i) => [`medium-${i}`, body]));
  const run = async (bucket, env) => {
    const result = await smallServiceChecked(bucket, objects, { mode: 'compress-algo none', env });
    await dropFromTarget(bucket, [...objects.keys()].map((name) => `${name}.gpg`));
    return result;
  };
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const one = await run(`memory-${round}-one`);
    const many = await run(`memory-${round}-in-flight`, { TARGET_TRANSFERS: String(IN_FLIGHT) });
    rounds.push({ one: one.ms, oneHwm: one.hwm, many: many.ms, manyHwm: many.hwm });
    progress(`memory round ${round}/${ROUNDS}: one at a time ${fixed(seconds(one.ms), 1)} s, ` +
      `peak ${fixed(one.hwm, 1)} MiB; ${IN_FLIGHT} in flight ${fixed(seconds(many.ms), 1)} s, ` +
      `peak ${fixed(many.hwm, 1)} MiB`);
  }
  return rounds;
}

// --- per-object breakdown ---

function parseUrl(url) {
  const mark = url.indexOf('?');
  return mark < 0 ? [url, ''] : [url.slice(0, mark), url.slice(mark + 1)];
}

// The name of an upload request: one PUT, or the initiation, a part or the completion of a
// multipart upload.
function uploadStep(request) {
  const query = parseUrl(request.url)[1];
  if (request.method === 'POST') return query.startsWith('uploads') ? 'initiate' : 'complete';
  return query ? `part ${/partNumber=(\d+)/.exec(query)[1]}` : 'one PUT';
}

// Phases of each object, in milliseconds, from the two proxies' request records. An object's
// bucket test is the one made between the end of the previous object and its read, if any.
function phasesFromLogs(localLog, targetLog, bucket) {
  const find = (log, method, wantedPath) =>
    log.requests.find((r) => r.method === method && parseUrl(r.url)[0] === wantedPath);
  const d = (r) => r.end - r.start;
  const bucketTests = targetLog.requests.filter((r) => r.method === 'HEAD' && r.url === `/${bucket}`);
  const reads = smallNames.map((name) => [name, find(localLog, 'GET', `/${bucket}/${name}`)])
    .sort((a, b) => a[1].start - b[1].start);
  const objects = [];
  let previousEnd = -Infinity;
  for (const [name, read] of reads) {
    const object = `/${bucket}/${name}`;
    const tests = bucketTests.filter((r) => r.start >= previousEnd && r.start < read.start);
    const uploads = targetLog.requests.filter((r) => parseUrl(r.url)[0] === `${object}.gpg`)
      .sort((a, b) => a.start - b.start);
    const stat = find(localLog, 'HEAD', object);
    const remove = find(localLog, 'DELETE', object);
    const uploadEnd = uploads[uploads.length - 1].end;
    objects.push({
      start: tests[0]?.start ?? read.start,
      end: remove.end,
      bucketTest: tests.reduce((a, r) => a + d(r), 0),
      readEncrypt: uploads[0].start - read.start,
      getRequest: d(read),
      upload: uploadEnd - uploads[0].start,
      uploadRequests: uploads.reduce((a, r) => a + d(r), 0),
      uploadSteps: uploads.map(uploadStep).join(', '),
      removal: remove.end - uploadEnd,
      removalRequests: d(stat) + d(remove),
    });
    previousEnd = remove.end;
  }
  objects.forEach((o, i) => {
    o.between = i + 1 < objects.length ? objects[i + 1].start - o.end : null;
  });
  return objects;
}

async function breakdownWithProxies() {
  const bucket = 'breakdown-proxies';
  const localProxy = await startTimingProxy(local.endpoint, path.join(WORK, 'proxy-local.json'));
  const targetProxy = await startTimingProxy(RGW.endpoint, path.join(WORK, 'proxy-target.json'));
  const run = await smallService(bucket, smallObjects,
    { localEndpoint: localProxy.endpoint, target: through(direct, targetProxy) });
  await stopService(run.service);
  const localLog = await localProxy.finish();
  const targetLog = await targetProxy.finish();
  return {
    ms: run.ms,
    objects: phasesFromLogs(localLog, targetLog, bucket),
    connections: { local: localLog.connections, target: targetLog.connections },
  };
}

// The service's own system calls on the scratch file (open, write, unlink), timed by strace -T.
// A pass of its own: tracing slows every traced call, gpg's too.
async function scratchFileCalls(count) {
  const bucket = 'breakdown-strace';
  const objects = new Map([...smallObjects].slice(0, count));
  const traceFile = path.join(WORK, 'scratch.strace');
  const serviceDir = fs.mkdtempSync(path.join(WORK, 'traced-'));
  const scratch = path.join(serviceDir, '_tmp_out');
  const wrap = ['strace', '-f', '--seccomp-bpf', '-qq', '-e', 'signal=none', '-T', '-o', traceFile,
    '-e', 'trace=openat,write,unlink,unlinkat', '-P', '_tmp_out', '-P', scratch];
  const run = await smallService(bucket, objects, { wrap, cwd: serviceDir });
  const tracer = run.service.child.pid;
  const tracee = Number(fs.readFileSync(`/proc/${tracer}/task/${tracer}/children`, 'utf8'));
  tracedPids.add(tracee);
  await stopService(run.service, tracee);
  tracedPids.delete(tracee);
  const calls = fs.readFileSync(traceFile, 'utf8').split('\n')
    .map((line) => /^\d+\s+(\w+)\(.*<([\d.]+)>$/.exec(line)).filter(Boolean);
  const total = calls.reduce((a, m) => a + Number(m[2]) * 1000, 0);
  return { msPerObject: total / count, callsPerObject: calls.length / count };
}

// --- large objects ---

const LARGE_FILE = path.join(WORK, 'large.bin');

async function writeRandomFile(file, size) {
  const output = fs.openSync(file, 'w');
  await timed('head', ['-c', String(size), '/dev/urandom'],
    { stdio: ['ignore', output, 'ignore'] });
  fs.closeSync(output);
}

function randomStream(size) {
  return Readable.from((function* chunks() {
    for (let left = size; left > 0; left -= MiB) yield crypto.randomBytes(Math.min(MiB, left));
  })());
}

// Seeds one object of `size` bytes and times the service from the event line to its upload line.
async function largeService(bucket, mode, size, body, endpoints = {}) {
  await makeBuckets(bucket);
  const service = await startService({ mode, ...endpoints });
  const name = 'large.bin';
  const written = s3Ok(writer, { method: 'PUT', path: `/${bucket}/${name}`, body, length: size });
  const [found] = await Promise.all([waitForUploads(service, 1, 30 * 60000), written]);
  const hwm = vmHwmMiB(service.child.pid);
  await waitUntilEmpty(bucket);
  const event = service.lines.find((l) => service.matches.event.test(l.text));
  const problems = unexpected(service);
  await stopService(service);
  if (problems.length) throw new Error(`service said: ${problems[0].text}`);
  await dropFromTarget(bucket, `${name}.gpg`);
  return { ms: found[0].at - event.at, hwm };
}

// gpg alone on the same file, then one plain curl PUT of its ciphertext to the same target.
async function largeFloor(bucket, mode, target = direct) {
  const cipher = path.join(WORK, 'large.bin.gpg');
  const input = fs.openSync(LARGE_FILE, 'r');
  const output = fs.openSync(cipher, 'w');
  const gpg = await timed('gpg', ['--encrypt', '--recipient-file', opts.key], {
    stdio: [input, output, 'ignore'],
    env: { ...process.env, GNUPGHOME: GPG_HOMES[mode] },
  });
  [input, output].forEach((fd) => fs.closeSync(fd));
  await makeBuckets(bucket, { onLocal: false });
  const upload = await timed('curl', ['-sSf', '--noproxy', '*', '-o', '/dev/null',
    '--aws-sigv4', 'aws:amz:us-east-1:s3', '-u', `${target.accessKey}:${target.secretKey}`,
    '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', '-T', cipher,
    `http://${target.endpoint}/${bucket}/large.bin.gpg`]);
  fs.rmSync(cipher);
  await dropFromTarget(bucket, 'large.bin.gpg');
  return { gpg, upload, ms: gpg + upload };
}

async function largeRounds(mode, label) {
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const run = await largeService(`large-${label}-${round}`, mode, LARGE,
      fs.createReadStream(LARGE_FILE));
    const floor = await largeFloor(`large-${label}-${round}-floor`, mode);
    rounds.push({ service: run.ms, hwm: run.hwm, ...floor, floor: floor.ms });
    progress(`large (${mode}) round ${round}/${ROUNDS}: service ${fixed(seconds(run.ms), 1)} s, ` +
      `floor ${fixed(seconds(floor.ms), 1)} s (gpg ${fixed(seconds(floor.gpg), 1)} + ` +
      `upload ${fixed(seconds(floor.upload), 1)}), peak ${fixed(run.hwm, 1)} MiB`);
  }
  return rounds;
}

// The by-hand script on the large object.
async function largeByHand(bucket, mode, target) {
  await makeBuckets(bucket, { target });
  await s3Ok(writer, { method: 'PUT', path: `/${bucket}/large.bin`,
    body: fs.createReadStream(LARGE_FILE), length: LARGE });
  const hand = await byHand(bucket, ['large.bin'], target, mode);
  await dropFromTarget(bucket, 'large.bin.gpg');
  return hand.ms;
}

// The large case through the delay proxy: the service, its floor and the by-hand script, with
// each gpg setting.
async function distantLargeRounds(distance) {
  const { target } = distance;
  const rounds = { default: [], 'compress-algo none': [] };
  for (let round = 1; round <= ROUNDS; round++) {
    for (const [mode, list] of Object.entries(rounds)) {
      const label = `distant-large-${mode === 'default' ? 'default' : 'none'}-${round}`;
      const run = await largeService(label, mode, LARGE, fs.createReadStream(LARGE_FILE),
        { target });
      const floor = await largeFloor(`${label}-floor`, mode, target);
      const hand = await largeByHand(`${label}-hand`, mode, target);
      list.push({ service: run.ms, floor: floor.ms, hand });
      progress(`${label}: service ${fixed(seconds(run.ms), 1)} s, floor ` +
        `${fixed(seconds(floor.ms), 1)} s, by hand ${fixed(seconds(hand), 1)} s`);
    }
  }
  return rounds;
}

// Where the time of one large object goes, from the proxies' records: the read streamed into
// gpg, what follows its last byte, and for each upload request the gap before it (the client's
// own time: signing, reading back a checksum it does not have) and its sending.
async function largeBreakdown(mode) {
  const localProxy = await startTimingProxy(local.endpoint, path.join(WORK, 'large-local.json'));
  const targetProxy = await startTimingProxy(RGW.endpoint, path.join(WORK, 'large-target.json'));
  const run = await largeService('large-breakdown', mode, LARGE, fs.createReadStream(LARGE_FILE),
    { localEndpoint: localProxy.endpoint, target: through(direct, targetProxy) });
  const byStart = (log) => log.requests.filter((r) => r.end).sort((a, b) => a.start - b.start);
  const localRequests = byStart(await localProxy.finish());
  const targetRequests = byStart(await targetProxy.finish());
  const read = localRequests.find((r) => r.method === 'GET' && r.url.includes('large.bin'));
  const [test, ...uploads] = targetRequests;
  const steps = [
    ['bucket test', test.end - test.start],
    ['read of the object, streamed into gpg', read.end - read.start],
    ['from its last byte to the upload (gpg finishing)', uploads[0].start - read.end],
  ];
  uploads.forEach((request, i) => {
    const name = uploadStep(request);
    if (i > 0) steps.push([`before ${name}`, request.start - uploads[i - 1].end]);
    steps.push([`${name} sent`, request.end - request.start]);
  });
  steps.push([`total, bucket test to ${uploadStep(uploads[uploads.length - 1])}`,
    uploads[uploads.length - 1].end - test.start]);
  return { steps, ms: run.ms };
}

// --- report ---

function report({ small, sweep, breakdown, scratch, large, largeSteps, big, memory, far }) {
  const out = [];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  const perObject = (ms) => ms / SMALL;
  const ratio = (rounds, f) => spread(rounds.map(f));
  const date = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  out.push(`Measured ${date} on ${os.cpus().length} cores (${os.cpus()[0].model.trim()}), ` +
    `${fixed(os.totalmem() / 2 ** 30, 0)} GiB, Linux ${os.release()}; ` +
    `command \`${opts.command}\`; ` +
    `${ROUNDS} alternating round(s); figures are medians [min–max] over the rounds, ratios are ` +
    'taken round by round. Target store: RGW with tcp_nodelay=1 (and, where said, one as ' +
    "tests/stores/rgw.sh starts it, with Nagle's algorithm on).", '');

  out.push(`### Small objects: ${SMALL} × 1 KiB`, '');
  row('run', 'seconds', 'objects/s', 'ms per object');
  row('---', '---', '---', '---');
  const line = (name, f) => row(name, spread(small.map((r) => seconds(f(r)))),
    spread(small.map((r) => SMALL / seconds(f(r))), 1), spread(small.map((r) => perObject(f(r)))));
  line('service: first write to last upload line', (r) => r.service);
  line('gpg alone, once per object', (r) => r.gpg);
  line("stores' own request time, one kept-alive connection each", (r) => r.stores);
  line('floor: gpg alone + stores', (r) => r.gpg + r.stores);
  line('by hand: curl GET \\| gpg > file, curl PUT, curl DELETE', (r) => r.hand);
  out.push('');
  row('ratio', 'value', 'target');
  row('---', '---', '---');
  row('service rate / by-hand rate', ratio(small, (r) => r.hand / r.service), '≥ 2');
  row('service time / floor (gpg + stores)', ratio(small, (r) => r.service / (r.gpg + r.stores)),
    '≤ 1.25');
  row('service time / gpg alone', ratio(small, (r) => r.service / r.gpg), '');
  out.push('');
  out.push(...sweepSection(sweep, small.map((r) => SMALL / seconds(r.service)), 2 * SMALL, spread));

  const { objects } = breakdown;
  const phase = (name, f, note = '') => {
    const xs = objects.map(f).filter((x) => x !== null);
    row(name, fixed(mean(xs), 3), fixed(median(xs), 3), note);
  };
  out.push(`### Per-object breakdown (small case, ${objects.length} objects through timing ` +
    'proxies)', '');
  row('phase', 'mean ms', 'median ms', 'of which');
  row('---', '---', '---', '---');
  phase(`bucket test (HEAD bucket on the target; ${objects.filter((o) => o.bucketTest > 0).length} ` +
    'made)', (o) => o.bucketTest);
  phase('read + encrypt (start of the GET to the start of the upload)', (o) => o.readEncrypt,
    `GET request ${fixed(mean(objects.map((o) => o.getRequest)), 3)} ms; scratch-file calls ` +
    (scratch
      ? `${fixed(scratch.msPerObject, 3)} ms (${fixed(scratch.callsPerObject, 1)} calls, strace -T)`
      : 'not measured (no strace)'));
  phase(`upload (${objects[0].uploadSteps})`, (o) => o.upload,
    `requests ${fixed(mean(objects.map((o) => o.uploadRequests)), 3)} ms`);
  phase('removal (HEAD, DELETE on the local store)', (o) => o.removal,
    `requests ${fixed(mean(objects.map((o) => o.removalRequests)), 3)} ms`);
  phase('between objects (end of the DELETE to the next bucket test or GET)', (o) => o.between);
  phase('whole object', (o) => o.end - o.start + (o.between ?? 0));
  out.push('', `Through the proxies the burst took ${fixed(seconds(breakdown.ms), 2)} s ` +
    `(${fixed(breakdown.ms / SMALL, 2)} ms per object; ` +
    'each request crosses one more loopback hop). ' +
    `Connections the service opened: local store ${breakdown.connections.local} ` +
    `(the subscription and the client), target ${breakdown.connections.target}; ` +
    `the stores-alone run used ${small[0].storeConnections}.`, '');

  out.push(`### Large object: ${opts['large-mib']} MiB of random bytes`, '');
  row('gpg settings', 'service s', 'gpg alone s', 'curl upload s', 'floor s', 'service / floor',
    'target');
  row('---', '---', '---', '---', '---', '---', '---');
  for (const [mode, rounds, target] of large) {
    const s = (f) => spread(rounds.map((r) => seconds(f(r))), 1);
    row(mode, s((r) => r.service), s((r) => r.gpg), s((r) => r.upload), s((r) => r.floor),
      ratio(rounds, (r) => r.service / r.floor), target);
  }
  out.push('', `One ${opts['large-mib']} MiB run (compress-algo none) ` +
    'through the timing proxies, ' +
    `${fixed(seconds(largeSteps.ms), 1)} s from the event line to the upload line:`, '');
  row('step', 'seconds');
  row('---', '---');
  largeSteps.steps.forEach(([name, ms]) => row(name, fixed(seconds(ms), 3)));
  out.push('');

  out.push('### Peak resident memory of the service (VmHWM)', '');
  row('case', 'MiB', 'target');
  row('---', '---', '---');
  row(`${SMALL} × 1 KiB`, spread(small.map((r) => r.hwm), 1), '');
  for (const [mode, rounds] of large) {
    row(`${opts['large-mib']} MiB, ${mode}`, spread(rounds.map((r) => r.hwm), 1), '< 32');
  }
  row(`${opts['big-mib']} MiB, compress-algo none (one run, ${fixed(seconds(big.ms), 1)} s)`,
    fixed(big.hwm, 1), '< 32');
  const medium = `${IN_FLIGHT} × ${LARGE / IN_FLIGHT / MiB} MiB written at once, compress-algo none`;
  const took = (f) => `${spread(memory.map((r) => seconds(f(r))), 1)} s`;
  row(`${medium}, one at a time (${took((r) => r.one)})`, spread(memory.map((r) => r.oneHwm), 1),
    '< 32');
  row(`${medium}, TARGET_TRANSFERS=${IN_FLIGHT} (${took((r) => r.many)})`,
    spread(memory.map((r) => r.manyHwm), 1), '< 64');
  row(`${DISTANT} × 1 KiB at RTT ${2 * FAR_DELAY} ms, TARGET_TRANSFERS=${IN_FLIGHT}`,
    spread(far.map((r) => r.inFlightHwm), 1), '< 64');
  return out.join('\n');
}

// The scenarios at a distance and against the gateway with Nagle's algorithm on; `far` is the
// rounds of the small case at FAR_DELAY, which have the objects in flight.
function distanceReport({ distances, distantSmall, far, distantLarge, nagleRuns }) {
  const out = [];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  const ratio = (rounds, f) => spread(rounds.map(f));
  const rate = (rounds, f) => spread(rounds.map((r) => DISTANT / seconds(f(r))), 1);
  out.push('### At a distance: a delay proxy before the target', '',
    '`lib/delay-proxy.js` holds every chunk D ms in each direction, and a new connection\'s ' +
    'first bytes 2·D more (the handshake). Its check, before an echo server:', '');
  row('one-way delay ms', 'first exchange ms (4·D)', 'later exchanges, median ms (2·D)');
  row('---', '---', '---');
  distances.forEach(({ delayMs, check }) =>
    row(delayMs, fixed(check.first, 1), fixed(check.median, 1)));
  out.push('', `Small objects, ${DISTANT} × 1 KiB in a burst (floor: gpg alone + the stores' ` +
    'own request time, through the same proxy):', '');
  row('RTT ms', 'service objects/s', 'by hand objects/s', 'floor objects/s',
    'service rate / by-hand rate', 'target', 'service time / floor');
  row('---', '---', '---', '---', '---', '---', '---');
  const smallRow = (rtt, rounds, service, target) =>
    row(rtt, rate(rounds, service), rate(rounds, (r) => r.hand),
      rate(rounds, (r) => r.gpg + r.stores), ratio(rounds, (r) => r.hand / service(r)), target,
      ratio(rounds, (r) => service(r) / (r.gpg + r.stores)));
  distances.forEach(({ delayMs }, i) => smallRow(2 * delayMs, distantSmall[i], (r) => r.service,
    delayMs === FAR_DELAY ? '≥ 3' : ''));
  smallRow(`${2 * FAR_DELAY}, TARGET_TRANSFERS=${IN_FLIGHT}`, far, (r) => r.inFlight, '≥ 10');
  out.push('', `With TARGET_TRANSFERS=${IN_FLIGHT} the rate at RTT ${2 * FAR_DELAY} ms is ` +
    `${ratio(far, (r) => r.service / r.inFlight)} × the rate one at a time (the floor is one ` +
    'object at a time: a ratio to it below 1 is the overlap).');
  out.push('', `Large object, ${opts['large-mib']} MiB at RTT ${2 * FAR_DELAY} ms (floor: gpg ` +
    'alone + one plain curl PUT through the proxy):', '');
  row('gpg settings', 'service s', 'by hand s', 'floor s', 'service / floor', 'target');
  row('---', '---', '---', '---', '---', '---');
  for (const [mode, rounds] of Object.entries(distantLarge)) {
    const s = (f) => spread(rounds.map((r) => seconds(f(r))), 1);
    row(mode, s((r) => r.service), s((r) => r.hand), s((r) => r.floor),
      ratio(rounds, (r) => r.service / r.floor), '≤ 1.10');
  }
  out.push('', `Against a gateway with Nagle's algorithm on (as tests/stores/rgw.sh starts it), ` +
    `${DISTANT} × 1 KiB on loopback:`, '');
  row('run', 'objects/s');
  row('---', '---');
  row('service, gateway with tcp_nodelay=1', rate(nagleRuns, (r) => r.off));
  row('service, gateway with Nagle on', rate(nagleRuns, (r) => r.on));
  row('by hand, gateway with Nagle on', rate(nagleRuns, (r) => r.hand));
  out.push('');
  row('ratio', 'value', 'target');
  row('---', '---', '---');
  row('service rate, Nagle on / off', ratio(nagleRuns, (r) => r.off / r.on), '≥ 0.90');
  row('service rate / by-hand rate, Nagle on', ratio(nagleRuns, (r) => r.hand / r.on), '');
  return out.join('\n');
}

// --- main ---

try {
  progress(`local store on ${local.endpoint}, target RGW on ${RGW.endpoint}`);
  const warmUp = await smallService('warm-up', new Map([...smallObjects].slice(0, 20)));
  await stopService(warmUp.service);
  const small = await smallRounds();
  // Twice the small case's count: 1,000 pending objects in the default run.
  const sweepObjects = new Map(Array.from({ length: 2 * SMALL },
    (_, i) => [`pending-${String(i).padStart(4, '0')}`, crypto.randomBytes(1024)]));
  const sweep = await sweepRounds({ makeBuckets, writeAll, startService, stopService, progress },
    { objects: sweepObjects, rounds: ROUNDS, timeoutMs: 60000 + sweepObjects.size * 1000 });
  const breakdown = await breakdownWithProxies();
  const scratch = opts['trace-scratch'] ? await scratchFileCalls(Math.min(SMALL, 100)) : null;
  progress('breakdown done');

  await writeRandomFile(LARGE_FILE, LARGE);
  const large = [
    ['default', await largeRounds('default', 'default'), '≤ 1.10'],
    ['compress-algo none', await largeRounds('compress-algo none', 'none'), '≤ 1.25'],
  ];
  const largeSteps = await largeBreakdown('compress-algo none');
  fs.rmSync(LARGE_FILE);
  const big = await largeService('big', 'compress-algo none', BIG, randomStream(BIG));
  progress(`${opts['big-mib']} MiB: ${fixed(seconds(big.ms), 1)} s, peak ${fixed(big.hwm, 1)} MiB`);
  const memory = await inFlightMemoryRounds();

  const distances = [];
  for (const delayMs of DELAYS) distances.push(await startDistance(delayMs));
  const distantSmall = await distantSmallRounds(distances);
  await writeRandomFile(LARGE_FILE, LARGE);
  const distantLarge = await distantLargeRounds(distances.find((d) => d.delayMs === FAR_DELAY));
  fs.rmSync(LARGE_FILE);
  await Promise.all(distances.map((d) => d.proxy.stop()));
  const nagleRuns = await nagleRounds();

  const far = distantSmall[distances.findIndex((d) => d.delayMs === FAR_DELAY)];
  console.log(report({ small, sweep, breakdown, scratch, large, largeSteps, big, memory, far }));
  console.log(`\n${distanceReport({ distances, distantSmall, far, distantLarge, nagleRuns })}`);
} finally {
  writer.agent.destroy();
  [direct, nagle].forEach((target) => target.admin.agent.destroy());
  await local.stop();
}
