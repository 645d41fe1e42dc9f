// Integration harness: the real sealrelay binary, real gpg, the local test store (s3rver behind
// a MinIO-like front) and the target store (Ceph RGW, started by scripts/test.sh), inspected with
// the AWS SDK as an independent client.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
  S3Client, CreateBucketCommand, PutObjectCommand, GetObjectCommand, HeadObjectCommand,
  ListObjectsV2Command, HeadBucketCommand,
} from '@aws-sdk/client-s3';
import { connect } from 'nats';
import { startLocalStore } from '../../stores/local-store.js';
import { startFaultFront } from '../../stores/fault-front.js';

export const BINARY = process.env.SEALRELAY_BIN;
const REAL_GPG = execFileSync('sh', ['-c', 'command -v gpg'], { encoding: 'utf8' }).trim();

// The target store that scripts/test.sh started.
export function target() {
  const file = process.env.SEALRELAY_RGW;
  if (!file || !BINARY) {
    throw new Error('SEALRELAY_RGW and SEALRELAY_BIN must be set (scripts/test.sh sets them)');
  }
  return JSON.parse(readFileSync(file, 'utf8'));
}

export function s3(endpoint, accessKey, secretKey) {
  return new S3Client({
    endpoint: `http://${endpoint}`,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
}

// Every directory a test file makes lies in one of its own, removed when its process ends.
let filesRoot = null;
export function tempDir(prefix = 'sealrelay-') {
  filesRoot ??= mkdtempSync(join(tmpdir(), 'sealrelay-test-'));
  return mkdtempSync(join(filesRoot, prefix));
}

// A bucket name no other test uses.
export function uniqueBucket(prefix = 'b') {
  return `${prefix}-${randomBytes(5).toString('hex')}`;
}

// gpg starts an agent per home directory; stop them all when the test process ends, then remove
// the test's directories.
const gnupgHomes = [];
process.on('exit', () => {
  for (const home of gnupgHomes) {
    try {
      execFileSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent'], { stdio: 'ignore' });
    } catch {
      // the agent was not running
    }
  }
  if (filesRoot) rmSync(filesRoot, { recursive: true, force: true, maxRetries: 5 });
});

// A throwaway key pair in its own GNUPGHOME; publicKey is the binary export a recipient file holds.
// By default it encrypts and never expires; `algo`, `usage` and `expire` are those of
// gpg --quick-gen-key, `at` a faked time of making (gpg's --faked-system-time), and `revoked`
// imports its revocation certificate before the export.
export function makeKeyPair({ algo = 'future-default', usage = 'default', expire = 'never', at,
  revoked = false } = {}) {
  const home = tempDir('sealrelay-gpg-');
  gnupgHomes.push(home);
  const gpg = (...args) => execFileSync('gpg', ['--homedir', home, '--batch', ...args],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  gpg(...(at ? ['--faked-system-time', at] : []), '--passphrase', '', '--quick-gen-key',
    'sealrelay test <test@sealrelay.invalid>', algo, usage, expire);
  const fingerprint = /^fpr:+([0-9A-F]+):/m.exec(gpg('--with-colons', '--fingerprint'))[1];
  if (revoked) {
    // gpg writes a revocation certificate at key generation, its armour line guarded by a colon.
    const certificate = readFileSync(join(home, 'openpgp-revocs.d', `${fingerprint}.rev`), 'utf8');
    execFileSync('gpg', ['--homedir', home, '--batch', '--import'],
      { input: certificate.replace(/^:-----/m, '-----'), stdio: ['pipe', 'ignore', 'ignore'] });
  }
  const publicKey = gpg('--export');
  const publicKeyFile = join(home, 'recipient.gpg');
  writeFileSync(publicKeyFile, publicKey);
  return {
    home,
    fingerprint,
    publicKey,
    publicKeyFile,
    decrypt(ciphertext) {
      return execFileSync('gpg', ['--homedir', home, '--batch', '--quiet', '--decrypt'],
        { input: ciphertext, stdio: ['pipe', 'pipe', 'ignore'], maxBuffer: 1 << 30 });
    },
  };
}

export async function bodyBytes(client, bucket, key) {
  const answer = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
  return Buffer.from(await answer.Body.transformToByteArray());
}

export async function head(client, bucket, key) {
  try {
    return await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
  } catch (error) {
    if (error.$metadata?.httpStatusCode === 404) return null;
    throw error;
  }
}

export async function bucketExists(client, bucket) {
  try {
    await client.send(new HeadBucketCommand({ Bucket: bucket }));
    return true;
  } catch (error) {
    if (error.$metadata?.httpStatusCode === 404) return false;
    throw error;
  }
}

export async function keys(client, bucket) {
  const answer = await client.send(new ListObjectsV2Command({ Bucket: bucket }));
  return (answer.Contents ?? []).map((o) => o.Key).sort();
}

export async function createBucket(client, bucket) {
  await client.send(new CreateBucketCommand({ Bucket: bucket }));
}

export async function put(client, bucket, key, body, metadata = undefined) {
  await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body, Metadata: metadata }));
}

// The NATS server with JetStream that scripts/test.sh started: { url, port, storeDir, pid }.
export function natsServer() {
  const file = process.env.SEALRELAY_NATS;
  if (!file) throw new Error('SEALRELAY_NATS must be set (scripts/test.sh sets it)');
  return JSON.parse(readFileSync(file, 'utf8'));
}

// A stream of its own on the NATS server at `url` (that of scripts/test.sh by default), made as an
// operator makes the one the local server publishes to (`nats stream add NAME --subjects SUBJECT
// --storage file --retention RETENTION --defaults`), with a client to look into it; with
// `made: false` only named, for the service to make. `env` names the stream, its subject and a
// lease bucket of its own for the service; close() removes the stream and that bucket.
export async function natsStream({ url = natsServer().url, retention = 'limits', made = true } = {}) {
  const id = randomBytes(5).toString('hex');
  const name = `events-${id}`;
  const subject = `minio.${id}.events`;
  const leases = `leases-${id}`;
  const nc = await connect({ servers: url, maxReconnectAttempts: -1, reconnectTimeWait: 100 });
  const jsm = await nc.jetstreamManager();
  if (made) await jsm.streams.add({ name, subjects: [subject], storage: 'file', retention });
  return {
    url, name, subject, nc, jsm,
    env: { LOCAL_NATS_URL: url, LOCAL_NATS_STREAM: name, LOCAL_NATS_SUBJECT: subject,
      LOCAL_NATS_LEASES: leases },
    // The target of the local store that publishes into this stream.
    target: { url, subject },
    streamInfo: () => jsm.streams.info(name),
    consumerInfo: (consumer = 'sealrelay') => jsm.consumers.info(name, consumer),
    // Resolves once the durable `consumer` has a pull request of `service` waiting, or once the
    // service ended.
    async untilPulling(service, consumer = 'sealrelay') {
      await waitFor(async () => service.exit !== null || (await jsm.consumers.info(name, consumer)
        .then((info) => info.num_waiting > 0, () => false)), `the consumer ${consumer} to pull`);
    },
    // Every message kept in the stream, in order: { seq, subject, headers, doc }.
    async messages() {
      const { state } = await jsm.streams.info(name);
      const kept = [];
      for (let seq = state.first_seq; state.messages > 0 && seq <= state.last_seq; seq++) {
        const m = await jsm.streams.getMessage(name, { seq }).catch(() => null);
        if (m) {
          kept.push({ seq, subject: m.subject, headers: m.header,
            doc: JSON.parse(new TextDecoder().decode(m.data)) });
        }
      }
      return kept;
    },
    async close() {
      await jsm.streams.delete(name).catch(() => {});
      await jsm.streams.delete(`KV_${leases}`).catch(() => {});
      await nc.close();
    },
  };
}

// A local store with its own data directory and credentials, and an SDK client for it; with
// `nats` ({ url, subject }) it also publishes its events there.
export async function localStore({ nats } = {}) {
  const accessKey = 'local-access';
  const secretKey = 'local-secret-key';
  // Its spool folder lies among the test's directories too, removed with them even when a test
  // leaves the store open.
  const store = await startLocalStore({ accessKey, secretKey, dataDir: tempDir('sealrelay-local-'),
    nats, spoolRoot: tempDir('sealrelay-spool-') });
  store.client = s3(store.endpoint, accessKey, secretKey);
  store.accessKey = accessKey;
  store.secretKey = secretKey;
  return store;
}

// The target store behind a fault front, holding a fresh recipient public key as `keyName` in a
// bucket of its own: where the tests of the key download, of secrets and of hostile answers start.
export async function keyOnFrontedTarget(bucketPrefix, keyName) {
  const keyPair = makeKeyPair();
  const rgw = target();
  const targetClient = s3(rgw.endpoint, rgw.accessKey, rgw.secretKey);
  const front = await startFaultFront({ upstream: rgw.endpoint });
  const keyBucket = uniqueBucket(bucketPrefix);
  await createBucket(targetClient, keyBucket);
  await put(targetClient, keyBucket, keyName, keyPair.publicKey);
  return { keyPair, rgw, targetClient, front, keyBucket };
}

// The environment of a service that reads from `local` and writes to `targetEndpoint`.
export function serviceEnv({ local, targetStore = target(), targetEndpoint, keyFile, extra = {} }) {
  return {
    PATH: process.env.PATH,
    LOCAL_ENDPOINT: local.endpoint,
    LOCAL_ACCESS_KEY: local.accessKey,
    LOCAL_SECRET_KEY: local.secretKey,
    TARGET_ENDPOINT: targetEndpoint ?? targetStore.endpoint,
    TARGET_ACCESS_KEY: targetStore.accessKey,
    TARGET_SECRET_KEY: targetStore.secretKey,
    ...(keyFile === undefined ? {} : { GPG_KEY_LOCAL_PATH: keyFile }),
    ...extra,
  };
}

// A local store and the target, each behind a fault front of its own (`localFront`,
// `targetFront`), a key pair, and an SDK client for the target. With `nats` (a natsStream), the
// local store publishes its events into that stream and the service takes them from there.
export async function frontedStores({ nats } = {}) {
  const local = await localStore({ nats: nats?.target });
  const keyPair = makeKeyPair();
  const rgw = target();
  const targetFront = await startFaultFront({ upstream: rgw.endpoint });
  const localFront = await startFaultFront({ upstream: local.endpoint });
  const stores = {
    local, keyPair, targetFront, localFront,
    targetClient: s3(rgw.endpoint, rgw.accessKey, rgw.secretKey),
    // The service's environment: both stores through their fronts, the key pair's public key.
    env(extra = {}) {
      return serviceEnv({
        local, targetStore: rgw, targetEndpoint: targetFront.endpoint,
        keyFile: keyPair.publicKeyFile,
        extra: { LOCAL_ENDPOINT: localFront.endpoint, ...nats?.env, ...extra },
      });
    },
    // Starts the service and resolves once it subscribed, or with `nats` once its consumer
    // waits for messages (or once it ended first).
    async running(extra = {}, options = {}) {
      const listens = local.listenRequests.length;
      const service = startService(stores.env(extra), options);
      const consumer = extra.LOCAL_NATS_CONSUMER;
      if (nats) await nats.untilPulling(service, consumer);
      else {
        await service.until((s) => (local.listenRequests.length > listens
          && local.openStreams() > 0) || s.exit !== null, 'the subscription');
      }
      return service;
    },
    // A new bucket that exists on both stores.
    async bucketOnBoth(prefix) {
      const bucket = uniqueBucket(prefix);
      await createBucket(local.client, bucket);
      await createBucket(stores.targetClient, bucket);
      return bucket;
    },
    async close() {
      await localFront.close();
      await targetFront.close();
      await local.close();
    },
  };
  return stores;
}

// Runs the binary in `cwd` (a fresh directory by default) with exactly `env` (plus an empty
// GNUPGHOME of its own) and collects its output.
export function startService(env, { cwd = tempDir('sealrelay-work-'), command = [BINARY] } = {}) {
  const gnupgHome = tempDir('sealrelay-home-');
  gnupgHomes.push(gnupgHome);
  const child = spawn(command[0], command.slice(1),
    { cwd, env: { GNUPGHOME: gnupgHome, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  // startedAt and endedAt on the clock of the stores' request logs (performance.now()).
  const service = {
    child, cwd, stdout: '', stderr: '', exit: null, startedAt: performance.now(), endedAt: null,
    lines() { return service.stdout.split('\n').filter((l) => l !== ''); },
    // The lines on standard error but the retries and the notes, which end nothing: the fatal
    // stop, if any.
    stderrLines() {
      return service.stderr.split('\n')
        .filter((l) => l !== '' && !RETRY_LINE.test(l) && !NOTE_LINE.test(l));
    },
    // The notes on standard error: the scratch files an earlier run left, the NATS connection.
    noteLines() { return service.stderr.split('\n').filter((l) => NOTE_LINE.test(l)); },
    // The lines on standard error that tell of a request tried again.
    retryLines() { return service.stderr.split('\n').filter((l) => RETRY_LINE.test(l)); },
  };
  const waiters = new Set();
  const notify = () => { for (const w of [...waiters]) w(); };
  child.stdout.on('data', (d) => { service.stdout += d; notify(); });
  child.stderr.on('data', (d) => { service.stderr += d; notify(); });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => {
    service.exit = { code, signal };
    service.endedAt = performance.now();
    notify();
    resolve(service.exit);
  }));

  // Resolves once `predicate(service)` holds; rejects after `ms` or when the process ends first.
  service.until = (predicate, what, ms = 30000) => new Promise((resolve, reject) => {
    const check = () => {
      if (predicate(service)) { done(); resolve(); return; }
      if (service.exit) { done(); reject(new Error(`service ended (${JSON.stringify(service.exit)}) before ${what}\n${describe()}`)); }
    };
    const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${what}\n${describe()}`)); }, ms);
    // Conditions on the stores change without output from the service, so poll as well.
    const poll = setInterval(check, 50);
    const done = () => { clearTimeout(timer); clearInterval(poll); waiters.delete(check); };
    waiters.add(check);
    check();
  });
  const describe = () => `stdout:\n${service.stdout}\nstderr:\n${service.stderr}`;
  service.describe = describe;
  service.waitForLine = (text, ms) => service.until(
    (s) => s.lines().some((l) => (text instanceof RegExp ? text.test(l) : l === text)), `line ${text}`, ms);
  service.countLines = (text) => service.lines().filter((l) => (text instanceof RegExp ? text.test(l) : l === text)).length;
  service.waitForExit = async (ms = 60000) => {
    await service.until((s) => s.exit !== null, 'exit', ms);
    return service.exit;
  };
  service.stop = async () => {
    if (!service.exit) child.kill('SIGTERM');
    await exited;
  };
  // For a service that may not serve a stop request.
  service.kill = async () => {
    if (!service.exit) child.kill('SIGKILL');
    await exited;
  };
  return service;
}

// Starts the service and resolves once it has opened a new subscription on `local`.
export async function startSubscribed(local, env, options = {}) {
  const listens = local.listenRequests.length;
  const service = startService(env, options);
  await service.until(() => local.listenRequests.length > listens && local.openStreams() > 0,
    'the subscription');
  return service;
}

// Starts the service and checks that it stops at start with the one fatal line `text`, without
// subscribing on `local`.
export async function expectRefusedAtStart(local, env, text) {
  const listens = local.listenRequests.length;
  const service = startService(env);
  const exit = await service.waitForExit();
  assert.deepEqual(exit, { code: 1, signal: null }, service.describe());
  const errors = service.stderrLines();
  assert.equal(errors.length, 1, service.describe());
  assert.match(errors[0], FATAL_LINE);
  assert.equal(errors[0].replace(FATAL_LINE, ''), text);
  assert.equal(local.listenRequests.length, listens, 'nothing was subscribed');
}

export function writeFile(dir, name, bytes) {
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return path;
}

// Resolves once `predicate()` (which may be async) holds, checked every 50 ms; rejects after `ms`.
export async function waitFor(predicate, what, ms = 30000) {
  for (const end = Date.now() + ms; !(await predicate());) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Sends SIGTERM twice, 200 ms apart, while an object is in hand, and checks that the service gave
// up on it: exit status 1 with the second signal's fatal line.
export async function stopTwice(service) {
  service.child.kill('SIGTERM');
  await new Promise((resolve) => setTimeout(resolve, 200));
  service.child.kill('SIGTERM');
  const exit = await service.waitForExit();
  assert.equal(exit.code, 1, service.describe());
  assert.match(service.stderrLines()[0], / stopped by a second SIGTERM while an object was in hand$/);
}

// A PATH that finds first a `gpg` made of the shell script `body` (a stand-in that misbehaves).
// With `listsKeys`, the listing of the key file, which the service checks at start, is left to the
// real gpg; without, the stand-in runs for it too.
export function fakeGpgPath(body, { listsKeys = true } = {}) {
  const listing = listsKeys ? `case " $* " in *" --show-keys "*) exec ${REAL_GPG} "$@";; esac\n` : '';
  const path = writeFile(tempDir('sealrelay-fakegpg-'), 'gpg', `#!/bin/sh\n${listing}${body}\n`);
  chmodSync(path, 0o755);
  return `${join(path, '..')}:${process.env.PATH}`;
}

// The fatal-stop line: "YYYY/MM/DD HH:MM:SS text".
// A line that tells of a retry.
export const RETRY_LINE = /^Retrying [A-Z]+ "[^"]*" in \d+\.\d s, attempt \d+ of 10: ./;
// A note on standard error that ends nothing: the scratch files an earlier run left, the
// connection to NATS lost and back.
const NOTE_LINE = /^(Scratch files of an earlier run: |NATS connection (lost, reconnecting$|back at ))/;
export const FATAL_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

// True once the process `pid` has ended (gone, or a zombie nobody reaped yet).
export function processEnded(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// A gpg stand-in that takes its input, then hangs with a child of its own in its process group:
// `env` for the service, the `pids()` of every such process so far, whether all have `ended()`,
// and `killAll()` for the end of the test. `listsKeys` as for fakeGpgPath.
export function hungGpg({ listsKeys = true } = {}) {
  const pidFile = join(tempDir(), 'pids');
  const body = 'echo $$ >> "$GPG_PIDS"; cat >/dev/null; sleep 600 & echo $! >> "$GPG_PIDS"; wait';
  const pids = () => (existsSync(pidFile)
    ? readFileSync(pidFile, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  return {
    env: { PATH: fakeGpgPath(body, { listsKeys }), GPG_PIDS: pidFile },
    pids,
    ended: () => pids().every(processEnded),
    killAll() {
      for (const pid of pids()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already ended
        }
      }
    },
  };
}
