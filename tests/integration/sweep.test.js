// The sweep (LOCAL_SWEEP): objects the events missed are listed and moved down the same road as
// an event's object; events keep priority; failures end only what they concern.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import {
  bodyBytes, createBucket, fakeGpgPath, FATAL_LINE, head, keys, localStore, makeKeyPair, put, s3,
  serviceEnv, startService, target, uniqueBucket,
} from './lib/harness.js';
import { PutObjectCommand } from '@aws-sdk/client-s3';
import { startFaultFront } from '../stores/fault-front.js';

const KiB = 1024;
const MiB = 1024 * KiB;
const FINISHED = /^Sweep finished: \d+ moved, \d+ skipped, \d+ failed(, \d+ listings? failed)?$/;

const keyPair = makeKeyPair();
const rgw = target();
const targetClient = s3(rgw.endpoint, rgw.accessKey, rgw.secretKey);

// A local store of its own per test: a sweep covers every bucket of its store.
async function withStore(body) {
  const local = await localStore();
  try {
    await body(local);
  } finally {
    await local.close();
  }
}

async function running(local, sweep, { targetEndpoint, extra = {}, localEndpoint } = {}) {
  const service = startService(serviceEnv({
    local: { ...local, endpoint: localEndpoint ?? local.endpoint },
    targetEndpoint,
    keyFile: keyPair.publicKeyFile,
    extra: { ...(sweep === undefined ? {} : { LOCAL_SWEEP: sweep }), ...extra },
  }));
  await service.until(() => local.openStreams() > 0, 'the subscription');
  return service;
}

const finishedLines = (service) => service.lines().filter((l) => FINISHED.test(l));
const eventLine = (bucket, key) => `bucket: ${bucket} name: ${key} size: `;

async function expectSealed(local, bucket, key, bytes, client = targetClient) {
  const sealed = await head(client, bucket, `${key}.gpg`);
  assert.ok(sealed, `${key}.gpg is on the target`);
  assert.equal(sealed.Metadata.gpg, 'true');
  const plain = keyPair.decrypt(await bodyBytes(client, bucket, `${key}.gpg`));
  assert.ok(plain.equals(bytes), `${key}.gpg decrypts to the original bytes`);
  assert.equal(await head(local.client, bucket, key), null, `${key} is gone from the local store`);
}

// Sizes from 0 B to 8 MiB, mostly small.
function sizeOf(i) {
  if (i % 30 === 0) return 0;
  if (i % 100 === 7) return 8 * MiB;
  if (i % 10 === 3) return 64 * KiB + i * 997;
  return (i * 131) % (4 * KiB);
}

// Keys with every kind of character that a listing's encoding could change.
const DECORATIONS = [' with blanks', '+plus', '%percent', '%2B', '~tilde', '/ünï/日本.txt',
  'ctl\u0001\u007f', 'tab\there', 'a+b c%20d', '*star=eq;semi,comma'];

test('objects written while the service was down are all moved by one sweep at start',
  { timeout: 600000 }, async () => withStore(async (local) => {
    const buckets = [uniqueBucket('down'), uniqueBucket('down')];
    for (const bucket of buckets) await createBucket(local.client, bucket);
    const objects = Array.from({ length: 300 }, (_, i) => ({
      bucket: buckets[i % 2],
      key: `obj-${String(i).padStart(3, '0')}${DECORATIONS[i % DECORATIONS.length]}`,
      bytes: randomBytes(sizeOf(i)),
    }));
    for (const o of objects) await put(local.client, o.bucket, o.key, o.bytes);
    const withMeta = { bucket: buckets[0], key: 'meta', bytes: Buffer.from('m') };
    await local.client.send(new PutObjectCommand({
      Bucket: withMeta.bucket, Key: withMeta.key, Body: withMeta.bytes, ContentType: 'text/csv',
      Metadata: { 'multi-word': 'Some Value' } }));
    objects.push(withMeta);

    const service = await running(local, 'start');
    try {
      await service.waitForLine(FINISHED, 540000);
      assert.deepEqual(finishedLines(service), ['Sweep finished: 301 moved, 0 skipped, 0 failed']);
      const lines = service.lines();
      assert.equal(lines.indexOf('Sweep started'), 1, 'the sweep begins once the stream listens');
      const firstListing = local.requests.findIndex((r) => r.method === 'GET' && r.url === '/');
      const firstListen = local.requests.findIndex((r) => r.url.startsWith('/?events='));
      assert.ok(firstListen >= 0 && firstListen < firstListing, 'listen request before listing');
      assert.ok(lines.includes(`${eventLine(withMeta.bucket, 'meta')}1 user_meta: ` +
        'map[X-Amz-Meta-Multi-Word:Some Value content-type:text/csv]'), 'event-form metadata');
      for (const o of objects) await expectSealed(local, o.bucket, o.key, o.bytes);
      for (const bucket of buckets) assert.deepEqual(await keys(local.client, bucket), []);
      assert.equal(service.exit, null);
    } finally {
      await service.stop();
    }
  }));

test('a periodic sweep moves the objects a refusing target left behind', { timeout: 120000 },
  async () => withStore(async (local) => {
    const front = await startFaultFront({ upstream: rgw.endpoint });
    const bucket = uniqueBucket('later');
    await createBucket(local.client, bucket);
    const objects = ['one', 'two', 'three', 'four'].map((key) => ({ key, bytes: randomBytes(500) }));
    for (const o of objects) await put(local.client, bucket, o.key, o.bytes);
    front.addRule({ method: /^(PUT|POST)$/, path: /\.gpg$/,
      action: { status: 403, code: 'AccessDenied', message: 'Refused for now.' } });
    const service = await running(local, '10s', { targetEndpoint: front.endpoint });
    try {
      await service.waitForLine(FINISHED, 60000);
      front.clearRules();
      assert.deepEqual(finishedLines(service), ['Sweep finished: 0 moved, 0 skipped, 4 failed']);
      assert.equal(service.countLines('Refused for now.'), 4);
      await service.until((s) => finishedLines(s).length === 2, 'the second sweep', 60000);
      assert.equal(finishedLines(service)[1], 'Sweep finished: 4 moved, 0 skipped, 0 failed');
      for (const o of objects) await expectSealed(local, bucket, o.key, o.bytes);
      assert.equal(service.exit, null);
    } finally {
      await service.stop();
      await front.close();
    }
  }));

test('an event during a long sweep is moved before it ends, after at most one other object',
  { timeout: 300000 }, async () => withStore(async (local) => {
    const bucket = uniqueBucket('long');
    await createBucket(local.client, bucket);
    for (let i = 0; i < 1000; i++) {
      await local.seed(bucket, `swept-${String(i).padStart(4, '0')}`, randomBytes(KiB));
    }
    const service = await running(local, 'start');
    try {
      const sweptLines = (s) => s.lines().filter((l) => l.startsWith(`bucket: ${bucket} name: swept-`));
      await service.until((s) => sweptLines(s).length >= 50, '50 swept objects', 120000);
      const bytes = randomBytes(2 * KiB);
      await put(local.client, bucket, 'during', bytes);
      await service.waitForLine(FINISHED, 240000);
      assert.deepEqual(finishedLines(service), ['Sweep finished: 1000 moved, 0 skipped, 0 failed']);
      const lines = service.lines();
      assert.ok(lines.findIndex((l) => l.startsWith(eventLine(bucket, 'during'))) <
        lines.indexOf(finishedLines(service)[0]), 'the event is handled inside the sweep');
      // Swept objects whose read began after the event went out and before the event's read.
      const reads = local.requests.map((r, at) => ({ ...r, at }))
        .filter((r) => r.method === 'GET' && r.url.startsWith(`/${bucket}/`) && !r.url.includes('?'));
      const published = local.published.find((p) => p.key === `${bucket}/during`).at;
      const eventRead = reads.find((r) => r.url === `/${bucket}/during`).at;
      const between = reads.filter((r) => r.at >= published && r.at < eventRead);
      assert.ok(between.length <= 1, `at most one other object first: ${between.map((r) => r.url)}`);
      await expectSealed(local, bucket, 'during', bytes);
    } finally {
      await service.stop();
    }
  }));

test('local and target the same store: ciphertexts and the key object are skipped',
  { timeout: 120000 }, async () => withStore(async (local) => {
    const data = uniqueBucket('same');
    const keysBucket = uniqueBucket('keys');
    for (const bucket of [data, keysBucket]) await createBucket(local.client, bucket);
    await put(local.client, keysBucket, 'recipient.gpg', keyPair.publicKey);
    await put(local.client, data, 'sealed-before.gpg', randomBytes(100), { gpg: 'true' });
    const objects = ['a', 'b'].map((key) => ({ key, bytes: randomBytes(300) }));
    for (const o of objects) await put(local.client, data, o.key, o.bytes);
    const service = startService(serviceEnv({
      local,
      targetStore: { endpoint: local.endpoint, accessKey: local.accessKey,
        secretKey: local.secretKey },
      extra: { LOCAL_SWEEP: '10s', GPG_KEY_TARGET_BUCKET: keysBucket,
        GPG_KEY_TARGET_NAME: 'recipient.gpg' },
    }));
    try {
      await service.until((s) => finishedLines(s).length === 2, 'two sweeps', 90000);
      assert.deepEqual(finishedLines(service), ['Sweep finished: 2 moved, 2 skipped, 0 failed',
        'Sweep finished: 0 moved, 4 skipped, 0 failed']);
      assert.equal(service.countLines(/^Successfully uploaded bytes: /), 2, 'nothing twice');
      assert.equal(service.countLines('Already encrypted'), 2, 'the events of the ciphertexts');
      for (const o of objects) await expectSealed(local, data, o.key, o.bytes, local.client);
      assert.deepEqual(await keys(local.client, data), ['a.gpg', 'b.gpg', 'sealed-before.gpg']);
      assert.ok(await head(local.client, keysBucket, 'recipient.gpg'), 'the key object stays');
    } finally {
      await service.stop();
    }
  }));

test('failures end what they concern: one object, one bucket, one sweep', { timeout: 180000 },
  async (t) => {
    await t.test('a refused read and a bucket the target cannot create', () =>
      withStore(async (local) => {
        const front = await startFaultFront({ upstream: local.endpoint });
        const bucket = uniqueBucket('fail');
        await createBucket(local.client, bucket);
        for (const key of ['a', 'refused', 'z']) await put(local.client, bucket, key, key);
        for (const key of ['x', 'y']) await local.seed('Upper_Case', key, Buffer.from(key));
        front.addRule({ method: 'GET', path: `/${bucket}/refused`,
          action: { status: 403, code: 'AccessDenied', message: 'Not this one.' } });
        const service = await running(local, 'start', { localEndpoint: front.endpoint });
        try {
          await service.waitForLine(FINISHED, 60000);
          assert.deepEqual(finishedLines(service), ['Sweep finished: 2 moved, 0 skipped, 3 failed']);
          assert.equal(service.countLines('Not this one.'), 1);
          assert.equal(service.countLines(/^bucket: Upper_Case /), 1, 'the bucket is given up once');
          assert.deepEqual(await keys(local.client, bucket), ['refused']);
          assert.ok(await head(local.client, 'Upper_Case', 'x'));
          assert.equal(service.exit, null);
        } finally {
          await service.stop();
          await front.close();
        }
      }));

    await t.test('a failed listing is its bucket\'s: the buckets after it are swept; events go on',
      () => withStore(async (local) => {
        const front = await startFaultFront({ upstream: local.endpoint });
        const [refused, gone, restarting, badKey, good] =
          ['refused', 'gone', 'restart', 'badkey', 'good'].map((p) => uniqueBucket(p));
        for (const bucket of [refused, restarting, badKey, good]) await createBucket(local.client, bucket);
        await put(local.client, refused, 'left', 'left');
        // Marked, so that they stay while the listing gives them again.
        for (const key of ['a', 'b', 'c']) await put(local.client, restarting, key, key, { gpg: 'true' });
        local.restartingListings.add(restarting);
        // The store claims to encode names but sends them as stored: "100%" is badly encoded.
        local.listingEncoding = 'claimed';
        const moved = [{ bucket: badKey, key: 'fine' }, { bucket: good, key: 'last' }]
          .map((o) => ({ ...o, bytes: randomBytes(50) }));
        for (const o of moved) await put(local.client, o.bucket, o.key, o.bytes);
        await put(local.client, badKey, '100%', 'kept');
        // Names the client refuses, and a bucket removed since ListBuckets, listed first.
        const listed = ['ab', '../x', gone, refused, restarting, badKey, good];
        front.addRule({ method: 'GET', path: '/', query: '', action: { answer: {
          headers: { 'Content-Type': 'application/xml' },
          body: '<?xml version="1.0" encoding="UTF-8"?><ListAllMyBucketsResult ' +
            'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner><ID>o</ID></Owner><Buckets>' +
            listed.map((name) => `<Bucket><Name>${name}</Name></Bucket>`).join('') +
            '</Buckets></ListAllMyBucketsResult>' } } });
        front.addRule({ method: 'GET', path: `/${refused}`, query: /list-type=2/,
          action: { status: 403, code: 'AccessDenied', message: 'No listing.' } });
        const service = await running(local, 'start', { localEndpoint: front.endpoint });
        try {
          await service.waitForLine(FINISHED, 60000);
          assert.deepEqual(finishedLines(service),
            ['Sweep finished: 2 moved, 2 skipped, 1 failed, 5 listings failed']);
          const failedListings = service.lines().filter((l) => l.startsWith('Listing of bucket '));
          assert.equal(failedListings.length, 5, service.describe());
          assert.match(failedListings[0], /^Listing of bucket ab failed: Bucket name cannot be shorter than 3 characters$/);
          assert.match(failedListings[1], /^Listing of bucket \.\.\/x failed: Bucket name contains invalid characters$/);
          assert.equal(failedListings[2], `Listing of bucket ${gone} failed: The specified bucket does not exist`);
          assert.equal(failedListings[3], `Listing of bucket ${refused} failed: No listing.`);
          assert.equal(failedListings[4], `Listing of bucket ${restarting} failed: the server's ` +
            `listing of ${restarting} does not move on: key a was listed after b`);
          assert.equal(service.countLines(
            `the server's listing of ${badKey} holds a badly encoded key: 100%`), 1);
          assert.equal(service.countLines(/^Sweep failed/), 0);
          for (const o of moved) await expectSealed(local, o.bucket, o.key, o.bytes);
          assert.deepEqual(await keys(local.client, badKey), ['100%']);
          assert.deepEqual(await keys(local.client, refused), ['left']);
          const bytes = randomBytes(100);
          await put(local.client, good, 'after', bytes);
          await service.until((s) => s.countLines(/^Successfully uploaded bytes: /) === 3,
            'the event', 60000);
          await expectSealed(local, good, 'after', bytes);
          assert.equal(service.exit, null);
        } finally {
          await service.stop();
          await front.close();
        }
      }));

    await t.test('a failed ListBuckets ends that sweep', () =>
      withStore(async (local) => {
        const front = await startFaultFront({ upstream: local.endpoint });
        front.addRule({ method: 'GET', path: '/', query: '',
          action: { status: 403, code: 'AccessDenied', message: 'No buckets.' } });
        const service = await running(local, 'start', { localEndpoint: front.endpoint });
        try {
          await service.waitForLine('Sweep failed: No buckets.', 60000);
          assert.deepEqual(finishedLines(service), []);
          assert.equal(service.exit, null);
        } finally {
          await service.stop();
          await front.close();
        }
      }));

    await t.test('gpg failing ends the process, as for an event', () =>
      withStore(async (local) => {
        const bucket = uniqueBucket('nogpg');
        await createBucket(local.client, bucket);
        await put(local.client, bucket, 'kept', 'kept');
        const service = await running(local, 'start', { extra: { PATH: fakeGpgPath('exit 2') } });
        const exit = await service.waitForExit();
        assert.equal(exit.code, 1, service.describe());
        assert.match(service.stderrLines()[0], FATAL_LINE);
        assert.ok(service.stderrLines()[0].endsWith(' exit status 2'), service.describe());
        assert.ok(await head(local.client, bucket, 'kept'));
      }));
  });

test('a trickled listing holds no event and fails its bucket on the listing limits',
  { timeout: 300000 }, async (t) => {
    for (const transfers of ['1', '8']) {
      await t.test(`TARGET_TRANSFERS=${transfers}`, () => withStore(async (local) => {
        const front = await startFaultFront({ upstream: local.endpoint });
        const quick = uniqueBucket('quick');
        const slow = uniqueBucket('slow');
        for (const bucket of [quick, slow]) await createBucket(local.client, bucket);
        await put(local.client, slow, 'waits', 'waits');
        const trickled = front.addRule({ method: 'GET', path: `/${slow}`, query: /list-type=2/,
          action: { trickleEvery: 1000 } });
        const service = await running(local, 'start',
          { localEndpoint: front.endpoint, extra: { TARGET_TRANSFERS: transfers } });
        try {
          await service.until(() => front.log.some((r) => r.ruleId === trickled),
            'the trickled listing', 60000);
          const bytes = randomBytes(100);
          await put(local.client, quick, 'during', bytes);
          await service.until((s) => s.countLines(/Successfully uploaded bytes: /) === 1,
            'the event, while the listing trickles', 60000);
          const failed = (l) => l.startsWith(`Listing of bucket ${slow} failed: `);
          assert.equal(service.lines().filter(failed).length, 0, 'the listing was still awaited');
          await service.waitForLine(FINISHED, 120000);
          const failure = service.lines().filter(failed);
          assert.equal(failure.length, 1, service.describe());
          assert.ok(failure[0].endsWith(': the answer brought fewer than 1024 bytes in 15 s'),
            failure[0]);
          assert.deepEqual(finishedLines(service),
            ['Sweep finished: 0 moved, 0 skipped, 0 failed, 1 listing failed']);
          await expectSealed(local, quick, 'during', bytes);
          assert.ok(await head(local.client, slow, 'waits'), 'never listed, so left');
          assert.equal(service.exit, null);
        } finally {
          await service.stop();
          await front.close();
        }
      }));
    }
  });

test('with the sweep on, an event whose object is gone is one line and the service goes on',
  { timeout: 60000 }, async () => withStore(async (local) => {
    const bucket = uniqueBucket('gone');
    await createBucket(local.client, bucket);
    const service = await running(local, '1h');
    try {
      await service.waitForLine(FINISHED);
      const missing = { Records: [{ s3: { bucket: { name: bucket }, object: { key: 'missing' } } }] };
      local.inject(`${JSON.stringify(missing)}\n`);
      await service.waitForLine('Object missing is already gone from the local store');
      const bytes = randomBytes(10);
      await put(local.client, bucket, 'next', bytes);
      await service.waitForLine(/^Successfully uploaded bytes: /);
      await expectSealed(local, bucket, 'next', bytes);
      assert.equal(service.exit, null);
    } finally {
      await service.stop();
    }
  }));

test('a stop request during a sweep finishes the object in hand', { timeout: 120000 },
  async () => withStore(async (local) => {
    const bucket = uniqueBucket('stop');
    await createBucket(local.client, bucket);
    const objects = Array.from({ length: 200 }, (_, i) => ({
      key: `s-${String(i).padStart(3, '0')}`, bytes: randomBytes(KiB) }));
    for (const o of objects) await local.seed(bucket, o.key, o.bytes);
    const service = await running(local, 'start');
    await service.until((s) => s.countLines(/^Successfully uploaded bytes: /) >= 10, '10 moved');
    service.child.kill('SIGTERM');
    const exit = await service.waitForExit();
    assert.deepEqual(exit, { code: 0, signal: null }, service.describe());
    const lines = service.lines();
    assert.equal(lines.at(-1), 'Stopped on SIGTERM');
    assert.deepEqual(finishedLines(service), []);
    const moved = service.countLines(/^Successfully uploaded bytes: /);
    assert.ok(moved < objects.length, 'the sweep did not run to its end');
    assert.equal((await keys(local.client, bucket)).length, objects.length - moved,
      'every object handled was finished, no other one was begun');
  }));

test('a stop request while a listing is being retried ends the service at once',
  { timeout: 120000 }, async () => withStore(async (local) => {
    const front = await startFaultFront({ upstream: local.endpoint });
    await createBucket(local.client, uniqueBucket('retried'));
    const rule = front.addRule({ method: 'GET', query: /list-type=2/,
      action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' } });
    const service = await running(local, 'start', { localEndpoint: front.endpoint });
    try {
      await service.until(() => front.log.filter((r) => r.ruleId === rule).length >= 2,
        'the listing to be retried');
      service.child.kill('SIGTERM');
      // Without the stop reaching the listing, its retries would last more than a minute.
      const exit = await service.waitForExit(15000);
      assert.deepEqual(exit, { code: 0, signal: null }, service.describe());
      assert.equal(service.lines().at(-1), 'Stopped on SIGTERM');
      assert.equal(service.countLines(/^Sweep failed/), 0, 'a stop is no failure of the sweep');
    } finally {
      await service.stop();
      await front.close();
    }
  }));

test('the memory of a sweep over 20,000 objects stays under 32 MiB', { timeout: 600000 },
  async () => withStore(async (local) => {
    const bucket = uniqueBucket('many');
    await createBucket(local.client, bucket);
    // Marked objects take the sweep's own road (listing and HEAD) without gpg; a few are moved.
    for (let i = 0; i < 20000; i++) {
      const key = `k/${String(i).padStart(5, '0')}-${'x'.repeat(i % 200)}`;
      await local.seed(bucket, key, Buffer.alloc(0), i % 1000 === 0 ? {} : { 'x-amz-meta-gpg': 'true' });
    }
    const service = await running(local, 'start');
    try {
      await service.waitForLine(FINISHED, 540000);
      assert.deepEqual(finishedLines(service), ['Sweep finished: 20 moved, 19980 skipped, 0 failed']);
      const status = readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
      const peakKiB = Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]);
      console.log(`sweep of 20,000 objects: peak resident memory ${(peakKiB / 1024).toFixed(1)} MiB`);
      assert.ok(peakKiB < 32 * 1024, `VmHWM ${peakKiB} kB`);
    } finally {
      await service.stop();
    }
  }));

test('a page of 1,000 keys of about 1,000 bytes each is listed whole', { timeout: 300000 },
  async () => withStore(async (local) => {
    const bucket = uniqueBucket('long');
    await createBucket(local.client, bucket);
    // The answer of such a page is larger than the 1 MiB the client holds of other answers.
    const segments = ['a', 'b', 'c'].map((c) => c.repeat(240)).join('/');
    for (let i = 0; i < 1000; i++) {
      await local.seed(bucket, `${segments}/${String(i).padStart(4, '0')}-${'d'.repeat(220)}`,
        Buffer.alloc(0), { 'x-amz-meta-gpg': 'true' });
    }
    const bytes = randomBytes(10);
    await put(local.client, bucket, 'unmarked', bytes);
    const service = await running(local, 'start');
    try {
      await service.waitForLine(FINISHED, 240000);
      assert.deepEqual(finishedLines(service), ['Sweep finished: 1 moved, 1000 skipped, 0 failed']);
      await expectSealed(local, bucket, 'unmarked', bytes);
    } finally {
      await service.stop();
    }
  }));

test('a LOCAL_SWEEP that is neither "start" nor a duration stops the service at start',
  async () => withStore(async (local) => {
    const service = startService(serviceEnv({ local, keyFile: keyPair.publicKeyFile,
      extra: { LOCAL_SWEEP: '15x' } }));
    const exit = await service.waitForExit();
    assert.equal(exit.code, 1);
    assert.deepEqual(service.lines(), ['initing...']);
    assert.equal(service.stderrLines().length, 1);
    assert.match(service.stderrLines()[0], FATAL_LINE);
    assert.ok(service.stderrLines()[0].endsWith(
      ' LOCAL_SWEEP: "15x" is neither "start" nor a duration such as 15m'), service.describe());
  }));
