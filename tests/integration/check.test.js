// sealrelay --check: one line per check and a last line, exit 0 only when all passed; nothing is
// moved, written or removed on either store (nor made on the broker) and no file is left in the
// working directory or the temporary directory; every check it names is in the manual's and the
// manual page's list of check names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  bodyBytes, createBucket, keyOnFrontedTarget, keys, localStore, makeKeyPair, natsStream, put,
  serviceEnv, startService, tempDir, uniqueBucket,
} from './lib/harness.js';
import { startFaultFront } from '../stores/fault-front.js';

const KEY_NAME = 'keys/recipient.gpg';

let local;
let keyPair;
let targetClient;
let front;
let keyBucket;
let bucket;
let nats;
before(async () => {
  local = await localStore();
  nats = await natsStream();
  ({ keyPair, targetClient, front, keyBucket } = await keyOnFrontedTarget('check', KEY_NAME));
  bucket = uniqueBucket('check');
  await createBucket(local.client, bucket);
  await put(local.client, bucket, 'waiting.txt', Buffer.from('not to be moved'));
});
after(async () => {
  await front.close();
  await local.close();
  await nats.close();
});

// The check names that the manual lists in the row of "NAME: ok" of docs/troubleshooting.md, and
// those of the same entry in the DIAGNOSTICS of the manual page.
function documentedCheckNames() {
  const manual = readFileSync(new URL('../../docs/troubleshooting.md', import.meta.url), 'utf8');
  const row = manual.split('\n').find((line) => line.startsWith('| `NAME: ok` |'));
  const page = readFileSync(new URL('../../docs/sealrelay.8.scd', import.meta.url), 'utf8')
    .split('\n');
  const entry = page[page.indexOf('*NAME: ok* (stdout)') + 1];
  return {
    'docs/troubleshooting.md': [...row.split('|')[3].matchAll(/`([^`]+)`/g)].map((m) => m[1]),
    'docs/sealrelay.8.scd':
      [...entry.matchAll(/\*([^*]+)\*/g)].map((m) => m[1].replaceAll('\\', '')),
  };
}

function fingerprint() {
  const colons = execFileSync('gpg', ['--with-colons', '--show-keys', keyPair.publicKeyFile],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  return /^fpr:+([0-9A-F]+):/m.exec(colons)[1];
}

// Starts --check in an empty working directory with an empty TMPDIR of its own; `finished()`
// waits for its end.
function startCheck(extra, keyFile = undefined) {
  const cwd = tempDir('sealrelay-check-work-');
  const tmp = tempDir('sealrelay-check-tmp-');
  const logStart = front.log.length;
  const requestsStart = local.requests.length;
  const service = startService(serviceEnv({
    local, targetEndpoint: front.endpoint, keyFile,
    extra: { GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME, TMPDIR: tmp, ...extra },
  }), { cwd, command: [process.env.SEALRELAY_BIN, '--check'] });
  const finished = async () => {
    // A generous bound for a hang: the check itself ends within its deadline of 120 s.
    const exit = await service.waitForExit(200000);
    return {
      exit, service, left: [...readdirSync(cwd), ...readdirSync(tmp)],
      methods: [...front.log.slice(logStart), ...local.requests.slice(requestsStart)]
        .map((r) => r.method),
    };
  };
  return { service, finished };
}

async function check(extra, keyFile = undefined) {
  return startCheck(extra, keyFile).finished();
}

// Each line equals its string or matches its regular expression.
function assertLines(lines, expected, message) {
  assert.equal(lines.length, expected.length, message);
  expected.forEach((e, k) => (typeof e === 'string' ? assert.equal(lines[k], e, message)
    : assert.match(lines[k], e, message)));
}

test('a configuration that works passes every check and moves nothing', async (t) => {
  const expiring = makeKeyPair({ expire: '7d' });
  const cases = [
    { name: 'the key downloaded', extra: {}, expected: [
      'settings: ok', 'local store client: ok', 'local store, the listen request: ok',
      'target store client: ok', "target store, the key object's HEAD: ok", 'recipient key: ok',
      'recipient key can encrypt: ok', 'encryption with gpg: ok', 'check passed: all 8 checks'] },
    { name: 'a key file, pinned, with the sweep',
      keyFile: () => keyPair.publicKeyFile,
      extra: () => ({ LOCAL_SWEEP: '15m', GPG_KEY_FINGERPRINT: fingerprint(), TARGET_TRANSFERS: '4' }),
      expected: [
        'settings: ok', 'local store client: ok', 'local store, the listen request: ok',
        'local store, the bucket listing of LOCAL_SWEEP: ok', 'target store client: ok',
        "target store, the key object's HEAD: ok", 'recipient key: ok', 'GPG_KEY_FINGERPRINT: ok',
        'recipient key can encrypt: ok', 'encryption with gpg: ok', 'check passed: all 10 checks'] },
    { name: 'the events from NATS JetStream, the consumer not made yet', extra: () => nats.env,
      expected: [
        'settings: ok', 'local store client: ok', 'NATS, the stream and the consumer: ok',
        'target store client: ok', "target store, the key object's HEAD: ok", 'recipient key: ok',
        'recipient key can encrypt: ok', 'encryption with gpg: ok', 'check passed: all 8 checks'] },
    // The note the service prints at start, as a line of its own that is no check.
    { name: 'a key that expires within 14 days', keyFile: () => expiring.publicKeyFile, extra: {},
      expected: [
        'settings: ok', 'local store client: ok', 'local store, the listen request: ok',
        'target store client: ok', "target store, the key object's HEAD: ok", 'recipient key: ok',
        'recipient key can encrypt: ok',
        new RegExp(`^the recipient key ${expiring.fingerprint} expires on \\d{4}-\\d{2}-\\d{2}, in 7 days$`),
        'encryption with gpg: ok', 'check passed: all 8 checks'] },
  ];
  const documented = documentedCheckNames();
  for (const c of cases) {
    await t.test(c.name, async () => {
      const extra = typeof c.extra === 'function' ? c.extra() : c.extra;
      const { exit, service, left, methods } = await check(extra, c.keyFile?.());
      assertLines(service.lines(), c.expected, service.describe());
      assert.equal(service.stderr, '');
      assert.equal(exit.code, 0);
      assert.deepEqual(left, [], 'no file is left behind');
      assert.deepEqual(methods.filter((m) => m !== 'GET' && m !== 'HEAD'), [], 'nothing is written');
      assert.deepEqual(await keys(local.client, bucket), ['waiting.txt']);
      assert.equal((await bodyBytes(local.client, bucket, 'waiting.txt')).toString(), 'not to be moved');
      assert.deepEqual(await keys(targetClient, keyBucket), [KEY_NAME]);
      await assert.rejects(nats.consumerInfo(), /consumer not found/, 'no consumer is made');
      const passed = service.lines().filter((line) => line.endsWith(': ok'));
      for (const name of passed.map((line) => line.slice(0, -': ok'.length))) {
        for (const [file, names] of Object.entries(documented)) {
          assert.ok(names.includes(name), `the check "${name}" is listed in ${file}: ${names}`);
        }
      }
    });
  }
});

test('each failing check prints its reason, the others still run, and the exit status is 1', async (t) => {
  const notAKey = join(tempDir('sealrelay-check-key-'), 'not-a-key.gpg');
  writeFileSync(notAKey, 'this is no OpenPGP key\n');
  const expired = makeKeyPair({ expire: '1d', at: '20200101T000000' });
  const revoked = makeKeyPair({ revoked: true });
  const cases = [
    { name: 'a wrong target secret', extra: { TARGET_SECRET_KEY: 'wrong' },
      failing: { "target store, the key object's HEAD":
          `the key object ${keyBucket}/${KEY_NAME}: Access Denied.`,
        'recipient key': `the key object ${keyBucket}/${KEY_NAME}: Access Denied.` },
      summary: 'check failed: 2 of 6 checks' },
    { name: 'a wrong local secret', extra: { LOCAL_SECRET_KEY: 'wrong' },
      failing: { 'local store, the listen request': /./ }, summary: 'check failed: 1 of 8 checks' },
    { name: 'a missing key object', extra: { GPG_KEY_TARGET_NAME: 'keys/absent.gpg' },
      failing: { "target store, the key object's HEAD":
          `the key object ${keyBucket}/keys/absent.gpg: The specified key does not exist.`,
        'recipient key': `the key object ${keyBucket}/keys/absent.gpg: The specified key does not exist.` },
      summary: 'check failed: 2 of 6 checks' },
    { name: 'a key file that holds no key', keyFile: notAKey, extra: {},
      failing: { 'recipient key can encrypt': /^the key file .* holds no public key$/ },
      summary: 'check failed: 1 of 7 checks' },
    { name: 'a key file that holds another key', keyFile: notAKey,
      extra: { GPG_KEY_FINGERPRINT: 'A'.repeat(40) },
      failing: { GPG_KEY_FINGERPRINT: /holds no public key$/,
        'recipient key can encrypt': /holds no public key$/ },
      summary: 'check failed: 2 of 8 checks' },
    // The key's own text as at start; gpg is not tried for a key that cannot encrypt.
    { name: 'an expired key', keyFile: expired.publicKeyFile, extra: {},
      failing: { 'recipient key can encrypt':
        `the recipient key ${expired.fingerprint} cannot encrypt: it expired on 2020-01-02` },
      summary: 'check failed: 1 of 7 checks' },
    { name: 'a revoked key', keyFile: revoked.publicKeyFile, extra: {},
      failing: { 'recipient key can encrypt':
        `the recipient key ${revoked.fingerprint} cannot encrypt: it was revoked` },
      summary: 'check failed: 1 of 7 checks' },
    { name: 'a setting that does not parse', extra: { TARGET_TRANSFERS: '0' },
      failing: { settings: /^TARGET_TRANSFERS: "0" is not a whole number from 1 to 32$/ },
      summary: 'check failed: 1 of 1 checks' },
    { name: 'a target endpoint with a scheme', extra: { TARGET_ENDPOINT: `http://${front.endpoint}` },
      failing: { 'target store client': /^TARGET_ENDPOINT: .* begins with a scheme/ },
      summary: 'check failed: 1 of 4 checks' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { exit, service, left, methods } = await check(c.extra, c.keyFile);
      const lines = service.lines();
      assert.equal(exit.code, 1, service.describe());
      assert.equal(lines.at(-1), c.summary, service.describe());
      const failed = Object.fromEntries(lines.slice(0, -1)
        .map((line) => /^(.+?): (.*)$/.exec(line).slice(1))
        .filter(([, outcome]) => outcome !== 'ok'));
      assert.deepEqual(Object.keys(failed).sort(), Object.keys(c.failing).sort(), service.describe());
      for (const [name, text] of Object.entries(c.failing)) {
        if (typeof text === 'string') assert.equal(failed[name], text);
        else assert.match(failed[name], text);
      }
      if (c.failing['recipient key can encrypt']) {
        assert.ok(!lines.some((line) => line.startsWith('encryption with gpg:')), 'gpg is not tried');
      }
      assert.deepEqual(left, []);
      assert.deepEqual(methods.filter((m) => m !== 'GET' && m !== 'HEAD'), []);
    });
  }
});

// A store that stalls, trickles or refuses holds no check for long: every request has the limits of
// the sweep's listing (120 s for the whole answer, 1 KiB in every 15 s), 15 s for the headers and 3
// tries, the whole check a deadline of 120 s, and each line is out as its check ends.
test('no store holds the check without an end', { concurrency: true }, async (t) => {
  const held = { hold: true };
  // The three tries of the key object's HEAD held; the download's HEAD after them is answered.
  const headHeld = (name) => [{ method: 'HEAD', path: keyPath(name), count: 3, action: held }];
  const trickled = { trickleEvery: 2000 };
  const keyPath = (name) => `/${keyBucket}/${name}`;
  const cases = [
    { name: 'the key HEAD stalled', key: 'keys/stalled-head.gpg', target: headHeld,
      failing: { "target store, the key object's HEAD": /: Head "[^"]*": timeout awaiting response headers$/ },
      heads: 4 },
    { name: 'the key GET trickled', key: 'keys/trickled-get.gpg',
      target: (name) => [{ method: 'GET', path: keyPath(name), action: trickled }],
      failing: { 'recipient key': /: Get "[^"]*": the answer brought fewer than 1024 bytes in 15 s$/ } },
    { name: 'the bucket listing trickled', extra: { LOCAL_SWEEP: 'start' },
      local: [{ method: 'GET', path: '/', query: '', action: trickled }],
      failing: { 'local store, the bucket listing of LOCAL_SWEEP':
        /^Get "[^"]*": the answer brought fewer than 1024 bytes in 15 s$/ } },
    // The listen line is out at once, while the key's HEAD is still held.
    { name: 'the local store refusing, the key HEAD stalled', key: 'keys/refused-local.gpg',
      extra: { LOCAL_ENDPOINT: '127.0.0.1:9' },
      target: headHeld, early: 'local store, the listen request',
      failing: { 'local store, the listen request': /Couldn't connect to server/,
        "target store, the key object's HEAD": /timeout awaiting response headers$/ } },
    // The listen request and the key's HEAD stalled: the deadline cuts what is left.
    { name: 'every request stalled', key: 'keys/every-stalled.gpg',
      local: [{ method: 'GET', path: '/', query: /events=/, action: held }],
      target: (name) => [{ method: 'HEAD', path: keyPath(name), action: held }],
      cut: true },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const key = c.key ?? KEY_NAME;
    if (c.key) await put(targetClient, keyBucket, key, keyPair.publicKey);
    for (const rule of c.target?.(key) ?? []) front.addRule(rule);
    const localFront = await startFaultFront({ upstream: local.endpoint });
    for (const rule of c.local ?? []) localFront.addRule(rule);
    try {
      const extra = { LOCAL_ENDPOINT: localFront.endpoint, GPG_KEY_TARGET_NAME: key, ...c.extra };
      const started = startCheck(extra);
      if (c.early) {
        await started.service.waitForLine(new RegExp(`^${c.early}: `), 60000);
        assert.equal(started.service.exit, null, 'the line is out while the check goes on');
      }
      const { exit, service, left } = await started.finished();
      const lines = service.lines();
      assert.equal(exit.code, 1, service.describe());
      assert.match(lines.at(-1), /^check failed: /);
      const outcome = Object.fromEntries(lines.slice(0, -1)
        .map((line) => /^(.+?): (.*)$/.exec(line).slice(1)));
      if (c.cut) {
        assert.ok(Object.values(outcome).includes("not done within the check's 120 s"), service.describe());
      } else {
        const failed = Object.entries(outcome).filter(([, text]) => text !== 'ok');
        assert.deepEqual(failed.map(([name]) => name).sort(), Object.keys(c.failing).sort(),
          service.describe());
        for (const [name, text] of failed) assert.match(text, c.failing[name], service.describe());
      }
      if (c.heads) {
        const heads = front.log.filter((e) => e.method === 'HEAD' && e.url.startsWith(keyPath(key)));
        assert.equal(heads.length, c.heads, 'three tries of the HEAD, then the download\'s');
      }
      assert.deepEqual(left, []);
    } finally {
      await localFront.close();
    }
  })));
});

// A password or token holding a comma, "@", "%", ":" or a blank never shows: neither in the
// check's lines and retries nor in the fatal line of a start.
test('a secret in LOCAL_NATS_URL never shows, in the check or the fatal line', async (t) => {
  const secretWords = ['KWXZ', 'PASS42', 'QVRT', 'SECRET77'];
  const cases = [
    { url: 'nats://user:KWXZ,PASS42@host:99999', refused: true },
    { url: 'nats://user:KWXZ@PASS42@host:4222,tls://user:QVRT:SECRET77@host', refused: true },
    { url: 'nats://KWXZ%2CPASS42@[::1]:0', refused: true },
    { url: 'nats://user:KWXZ,PASS42 QVRT@[::1', refused: true },
    // Taken, but nothing listens there: the connection's failure and its retries are told.
    { url: 'nats://user:KWXZ,PASS42@127.0.0.1:9,nats://QVRT,SECRET77@127.0.0.1:9' },
  ];
  for (const c of cases) {
    await t.test(c.url, async () => {
      const extra = { LOCAL_NATS_URL: c.url, LOCAL_NATS_STREAM: 'EVENTS', LOCAL_NATS_SUBJECT: 'minio.events' };
      const { exit, service } = await check(extra, keyPair.publicKeyFile);
      assert.equal(exit.code, 1, service.describe());
      const failing = c.refused ? /^settings: LOCAL_NATS_URL: / : /^NATS, the stream and the consumer: connecting to NATS at /;
      assert.ok(service.lines().some((line) => failing.test(line)), service.describe());
      const runs = [service.stdout + service.stderr];
      if (c.refused) {
        const started = startService(serviceEnv({ local, targetEndpoint: front.endpoint,
          keyFile: keyPair.publicKeyFile, extra }));
        assert.equal((await started.waitForExit()).code, 1, started.describe());
        assert.match(started.stderrLines().at(-1), /LOCAL_NATS_URL: "[^"]*\*\*\*@/);
        runs.push(started.stdout + started.stderr);
      }
      for (const output of runs) {
        for (const word of secretWords) assert.ok(!output.includes(word), `${word} shows:\n${output}`);
      }
    });
  }
});
