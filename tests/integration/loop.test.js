// The notification loop: the listen request, one event line per object, the encrypted mark,
// malformed lines and the renewal of an ended stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFaultFront } from '../stores/fault-front.js';
import {
  bucketExists, createBucket, FATAL_LINE, localStore, makeKeyPair, put, s3, serviceEnv,
  startService, target, uniqueBucket, head,
} from './lib/harness.js';

const LISTEN_URL = '/?events=s3%3AObjectCreated%3A%2A&prefix=&suffix=';

let local;
let keyPair;
let targetClient;
before(async () => {
  local = await localStore();
  keyPair = makeKeyPair();
  const t = target();
  targetClient = s3(t.endpoint, t.accessKey, t.secretKey);
});
after(async () => local.close());

// A one-line notification document in the server's shape, with one record per object.
function notificationLine(bucket, objects) {
  return JSON.stringify({
    Records: objects.map(({ key, size, userMetadata }) => ({
      eventName: 's3:ObjectCreated:Put',
      s3: { bucket: { name: bucket }, object: { key, size, userMetadata } },
    })),
  }) + '\n';
}

async function running() {
  const service = startService(serviceEnv({ local, keyFile: keyPair.publicKeyFile }));
  await service.until(() => local.openStreams() > 0, 'the subscription');
  return service;
}

test('the listen request is signed and exactly the one for object-created events', async () => {
  const service = await running();
  try {
    const request = local.listenRequests.at(-1);
    assert.equal(request.method, 'GET');
    assert.equal(request.url, LISTEN_URL);
    assert.equal(request.headers['x-amz-content-sha256'],
      'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    assert.equal(request.headers['accept-encoding'], undefined);
    assert.match(request.headers.authorization, /^AWS4-HMAC-SHA256 Credential=local-access\//);
  } finally {
    await service.stop();
  }
});

test('events are reported; marked objects and lower-case marks are told apart', async () => {
  const bucket = uniqueBucket('loop');
  await createBucket(local.client, bucket);
  const service = await running();
  try {
    await put(local.client, bucket, 'marked.txt', 'already sealed', { gpg: 'true' });
    await service.waitForLine('Already encrypted');
    const event = `bucket: ${bucket} name: marked.txt size: 14 user_meta: map[X-Amz-Meta-Gpg:true`;
    assert.ok(service.lines().some((l) => l.startsWith(event)), service.describe());
    assert.equal(await bucketExists(targetClient, bucket), false, 'nothing is sent to the target');
    assert.ok(await head(local.client, bucket, 'marked.txt'), 'the marked object stays');

    local.inject(notificationLine(bucket, [{ key: 'empty-mark', userMetadata: { 'X-Amz-Meta-Gpg': '' } }]));
    await service.until((s) => s.countLines('Already encrypted') === 2, 'the empty mark');
    assert.ok(service.lines().includes(`bucket: ${bucket} name: empty-mark size: 0 user_meta: map[X-Amz-Meta-Gpg:]`));

    // A lower-case mark does not count: the object goes to encryption, which finds it missing.
    local.inject(notificationLine(bucket, [{ key: 'lower', size: 3, userMetadata: { 'x-amz-meta-gpg': 'true' } }]));
    await service.waitForLine('Object lower is already gone from the local store');
    assert.ok(service.lines().includes(`bucket: ${bucket} name: lower size: 3 user_meta: map[x-amz-meta-gpg:true]`));
    assert.equal(service.exit, null);
  } finally {
    await service.stop();
  }
});

test('only the first record of a notification is handled; an empty one passes', async () => {
  const bucket = uniqueBucket('two');
  await createBucket(local.client, bucket);
  const service = await running();
  try {
    local.inject('{}\n');
    local.inject('null\n');
    local.inject(notificationLine(bucket, [
      { key: 'first', size: 1, userMetadata: { 'X-Amz-Meta-Gpg': 'true' } },
      { key: 'second', size: 2, userMetadata: { 'X-Amz-Meta-Gpg': 'true' } },
    ]));
    local.inject(notificationLine(bucket, [{ key: 'third', userMetadata: { 'X-Amz-Meta-Gpg': 'x' } }]));
    await service.until((s) => s.countLines('Already encrypted') === 2, 'two marked records');
    const events = service.lines().filter((l) => l.startsWith('bucket: '));
    assert.deepEqual(events, [
      `bucket: ${bucket} name: first size: 1 user_meta: map[X-Amz-Meta-Gpg:true]`,
      `bucket: ${bucket} name: third size: 0 user_meta: map[X-Amz-Meta-Gpg:x]`,
    ]);
  } finally {
    await service.stop();
  }
});

test('a line that is not a notification ends the service', async (t) => {
  for (const line of ['not json\n', '\n', '   \n', '{"Records": 5}\n']) {
    await t.test(JSON.stringify(line), async () => {
      const service = await running();
      local.inject(line);
      const exit = await service.waitForExit();
      assert.equal(exit.code, 1);
      assert.equal(service.stderrLines().length, 1, service.describe());
      assert.match(service.stderrLines()[0], FATAL_LINE);
    });
  }
});

test('an ended stream is renewed with a new listen request', async () => {
  const service = await running();
  try {
    const before = local.listenRequests.length;
    local.endStreams();
    await service.until(() => local.listenRequests.length > before && local.openStreams() > 0,
      'a new listen request');
    assert.equal(local.listenRequests.at(-1).url, LISTEN_URL);
    assert.equal(service.exit, null);
  } finally {
    await service.stop();
  }
});

test('a stream cut after it was listening is renewed with retries; a sweep finds what came meanwhile, or a note says it waits', async (t) => {
  const NOTE = 'objects written while the listen stream was down have no event: they stay local ' +
    'until a sweep (LOCAL_SWEEP) finds them';
  for (const sweep of [undefined, 'start']) {
    await t.test(sweep ? `LOCAL_SWEEP=${sweep}` : 'without the sweep', async () => {
      const front = await startFaultFront({ upstream: local.endpoint });
      const bucket = uniqueBucket('cut');
      await createBucket(local.client, bucket);
      const service = startService(serviceEnv({ local, keyFile: keyPair.publicKeyFile,
        extra: { LOCAL_ENDPOINT: front.endpoint, ...(sweep ? { LOCAL_SWEEP: sweep } : {}) } }));
      try {
        await service.until(() => local.openStreams() > 0, 'the subscription');
        if (sweep) await service.waitForLine(/^Sweep finished: /, 60000);
        // The server goes away: its stream is cut and it refuses the next two listen requests.
        front.addRule({ method: 'GET', path: '/', query: /^events=/, count: 2,
          action: { status: 503, code: 'ServiceUnavailable', message: 'Restarting.' } });
        await local.seed(bucket, 'meanwhile', Buffer.from('written without an event'));
        const listens = local.listenRequests.length;
        local.cutStreams();
        await service.waitForLine(/^The listen stream broke off \(.+\) and was asked for again$/,
          60000);
        assert.ok(local.listenRequests.length > listens && local.openStreams() > 0);
        const retries = service.retryLines();
        assert.equal(retries.length, 2, service.describe());
        for (const line of retries) assert.match(line, /^Retrying GET ".*events=.*" in .*: Restarting\.$/);
        if (sweep) {
          await service.until((s) => s.countLines(/^Sweep finished: /) === 2, 'a second sweep', 60000);
          // Objects the other tests left on the store are skipped.
          assert.match(service.lines().filter((l) => l.startsWith('Sweep finished: ')).at(-1),
            /^Sweep finished: 1 moved, \d+ skipped, 0 failed$/);
          assert.equal(await head(local.client, bucket, 'meanwhile'), null, 'the sweep moved it');
          assert.ok(!service.stderrLines().includes(NOTE));
        } else {
          await service.until((s) => s.stderrLines().includes(NOTE), 'the note');
          assert.ok(await head(local.client, bucket, 'meanwhile'), 'it waits for a sweep');
        }
        const moved = service.countLines(/^Successfully uploaded bytes:/);
        await put(local.client, bucket, 'after', 'the events go on');
        await service.until((s) => s.countLines(/^Successfully uploaded bytes:/) === moved + 1,
          'the next event', 60000);
        assert.equal(service.exit, null, service.describe());
      } finally {
        await service.stop();
        await front.close();
      }
      assert.equal(service.exit.code, 0, service.describe());
    });
  }
});

test('an escaped key is requested under exactly that name', async () => {
  const bucket = uniqueBucket('esc');
  await createBucket(local.client, bucket);
  await put(local.client, bucket, 'a b', 'plain');
  const service = await running();
  local.inject(notificationLine(bucket, [{ key: 'a%20b', size: 5 }]));
  await service.waitForLine('Object a%20b is already gone from the local store');
  await service.stop();
  assert.ok(local.requests.some((r) => r.method === 'GET' && r.url === `/${bucket}/a%2520b`),
    JSON.stringify(local.requests.map((r) => `${r.method} ${r.url}`)));
  assert.ok(await head(local.client, bucket, 'a b'), 'the object "a b" is untouched');
});
