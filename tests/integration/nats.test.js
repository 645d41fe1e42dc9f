// The JetStream event source (LOCAL_NATS_URL): the local store publishes its events into a
// stream as the local server's NATS target does, the service takes them from a durable pull
// consumer and acknowledges each message once its object's handling has ended; a failed upload
// comes again after the delay and is terminated after the bound; a stream that does not exist
// stops the service at start; a stop acknowledges nothing it has not finished.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  bodyBytes, expectRefusedAtStart, fakeGpgPath, frontedStores, head, natsStream, put, waitFor,
} from './lib/harness.js';

const REAL_GPG = execFileSync('sh', ['-c', 'command -v gpg'], { encoding: 'utf8' }).trim();

// A stream of its own (`retention` as natsStream) and the stores whose local store publishes into
// it, both removed when the test ends.
async function natsStores(t, { retention } = {}) {
  const nats = await natsStream({ retention });
  const stores = await frontedStores({ nats });
  t.after(async () => {
    await stores.close();
    await nats.close();
  });
  return { nats, stores };
}

// Resolves once the stream has had `count` messages and the consumer holds none unacknowledged
// and none undelivered.
async function untilSettled(nats, count) {
  let seen = {};
  await waitFor(async () => {
    const [stream, consumer] = await Promise.all([nats.streamInfo(), nats.consumerInfo()]);
    seen = { last: stream.state.last_seq, pending: consumer.num_pending,
      unacknowledged: consumer.num_ack_pending, delivered: consumer.delivered.stream_seq };
    return seen.last === count && seen.pending === 0 && seen.unacknowledged === 0
      && seen.delivered === count;
  }, `${count} messages acknowledged`).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
  });
}

async function expectSealed(stores, bucket, key, bytes) {
  const sealed = await head(stores.targetClient, bucket, `${key}.gpg`);
  assert.ok(sealed, `${key}.gpg is on the target`);
  assert.deepEqual(sealed.Metadata, { gpg: 'true' });
  const plaintext = stores.keyPair.decrypt(await bodyBytes(stores.targetClient, bucket, `${key}.gpg`));
  assert.ok(plaintext.equals(bytes), `${key}.gpg decrypts to what was written`);
  assert.equal(await head(stores.local.client, bucket, key), null, `${key} is gone locally`);
}

test('objects come through the stream, are moved, and every message is acknowledged, the marked one and a repeated event too', async (t) => {
  // A work-queue stream, as docs/nats.md makes it: an acknowledged message leaves the stream.
  const { nats, stores } = await natsStores(t, { retention: 'workqueue' });
  const { local } = stores;
  const bucket = await stores.bucketOnBoth('nats');
  const service = await stores.running();
  try {
    const objects = [['first', randomBytes(3000)], ['second/one', randomBytes(10)]];
    for (const [key, bytes] of objects) await put(local.client, bucket, key, bytes);
    await put(local.client, bucket, 'marked', 'already sealed', { gpg: 'true' });
    await untilSettled(nats, 3);
    for (const [key, bytes] of objects) await expectSealed(stores, bucket, key, bytes);
    assert.ok(await head(local.client, bucket, 'marked'), 'the marked object stays');
    assert.equal(await head(stores.targetClient, bucket, 'marked.gpg'), null);

    // The event of an object already moved, as a second report of it would come: acknowledged too.
    const [first] = local.natsDelivered;
    await nats.nc.jetstream().publish(nats.subject, new TextEncoder().encode(first.text));
    await untilSettled(nats, 4);
    assert.equal((await nats.streamInfo()).state.messages, 0, 'nothing is left in the stream');
    assert.equal(local.listenRequests.length, 0, 'the listen stream is not asked for');
    assert.deepEqual(service.stderrLines(), [], service.describe());
  } finally {
    await service.stop();
  }
  assert.equal(service.exit.code, 0, service.describe());
});

test('keys in the escaped form of the queue targets are moved to their own names', async (t) => {
  const { nats, stores } = await natsStores(t);
  const bucket = await stores.bucketOnBoth('escaped');
  const keys = ['with blank', 'plus+sign', 'per%cent', '100%25 sure', 'dir/sub/leaf',
    'ünïcødé €/日本', ' lead and trail ', 'a+b c%2Bd/%20'];
  const service = await stores.running({ TARGET_TRANSFERS: '4' });
  try {
    const objects = keys.map((key) => [key, randomBytes(100)]);
    for (const [key, bytes] of objects) await put(stores.local.client, bucket, key, bytes);
    await untilSettled(nats, keys.length);
    const messages = await nats.messages();
    const sent = messages.map((m) => m.doc.Records[0].s3.object.key);
    assert.ok(sent.includes('dir%2Fsub%2Fleaf') && sent.includes('plus%2Bsign'), sent.join(' '));
    // Each publication has a message id of its own, so that one sent again after a lost
    // acknowledgement is not stored twice.
    const ids = messages.map((m) => m.headers?.get('Nats-Msg-Id'));
    assert.ok(ids.every(Boolean), 'every message has a Nats-Msg-Id');
    assert.equal(new Set(ids).size, keys.length, ids.join(' '));
    for (const [key, bytes] of objects) await expectSealed(stores, bucket, key, bytes);
  } finally {
    await service.stop();
  }
});

test('a failed upload comes again after the delay and, after the last delivery, is terminated with a line naming it; the object stays local', async (t) => {
  const { nats, stores } = await natsStores(t);
  const { local, targetFront } = stores;
  const bucket = await stores.bucketOnBoth('refused');
  targetFront.addRule({ method: 'PUT', path: `/${bucket}/refused.gpg`,
    action: { status: 403, code: 'AccessDenied', message: 'Access Denied.' } });
  const service = await stores.running({ LOCAL_NATS_MAX_DELIVERIES: '3',
    LOCAL_NATS_REDELIVERY_DELAY: '1' });
  try {
    await put(local.client, bucket, 'refused', 'kept here');
    await untilSettled(nats, 1);
    const uploads = targetFront.log.filter((r) => r.method === 'PUT'
      && r.url.startsWith(`/${bucket}/refused.gpg`));
    assert.equal(uploads.length, 3, 'one upload per delivery');
    const consumer = await nats.consumerInfo();
    assert.equal(consumer.delivered.consumer_seq, 3, 'three deliveries, none after the last');
    assert.equal(service.countLines(
      `Gave up on ${bucket}/refused after 3 deliveries of its event: it stays local`), 1,
    service.describe());
    assert.equal((await bodyBytes(local.client, bucket, 'refused')).toString(), 'kept here');

    // The service goes on with the next object.
    await put(local.client, bucket, 'next', 'moved');
    await untilSettled(nats, 2);
    await expectSealed(stores, bucket, 'next', Buffer.from('moved'));
  } finally {
    await service.stop();
  }
});

test('a message naming a bucket or key no store can hold is terminated with a line naming it; the objects after it move', async (t) => {
  const { nats, stores } = await natsStores(t);
  const bucket = await stores.bucketOnBoth('badname');
  const cases = [
    { bucket: '..', key: 'k', why: 'Bucket name cannot be shorter than 3 characters' },
    { bucket: 'ab', key: 'k', why: 'Bucket name cannot be shorter than 3 characters' },
    { bucket: 'a/../b', key: 'k', why: 'Bucket name contains invalid characters' },
    { bucket, key: '', why: 'Object name cannot be empty' },
    { bucket, key: '  ', why: 'Object name cannot be empty' },
    { bucket, key: 'k'.repeat(1025), why: 'Object name cannot be longer than 1024 characters' },
  ];
  const service = await stores.running();
  try {
    for (const c of cases) {
      const doc = { EventName: 's3:ObjectCreated:Put', Key: `${c.bucket}/${c.key}`,
        Records: [{ eventName: 's3:ObjectCreated:Put',
          s3: { bucket: { name: c.bucket }, object: { key: encodeURIComponent(c.key), size: 1 } } }] };
      await nats.nc.jetstream().publish(nats.subject, new TextEncoder().encode(JSON.stringify(doc)));
    }
    const objects = ['after/one', 'after/two'].map((key) => [key, randomBytes(100)]);
    for (const [key, bytes] of objects) await put(stores.local.client, bucket, key, bytes);
    await untilSettled(nats, cases.length + objects.length);
    for (const [key, bytes] of objects) await expectSealed(stores, bucket, key, bytes);
    for (const c of cases) {
      assert.equal(service.countLines(`Dropped ${c.bucket}/${c.key}, which cannot be read: ${c.why}`),
        1, service.describe());
    }
    assert.equal((await nats.consumerInfo()).delivered.consumer_seq, cases.length + objects.length,
      'each message delivered once');
    assert.equal(service.exit, null);
    assert.deepEqual(service.stderrLines(), [], service.describe());
  } finally {
    await service.stop();
  }
});

test('a stream that does not exist stops the service at start with one fatal line naming it, and nothing is made', async (t) => {
  const { nats, stores } = await natsStores(t);
  await expectRefusedAtStart(stores.local, stores.env({ LOCAL_NATS_STREAM: 'no-such-stream' }),
    `LOCAL_NATS_STREAM: the stream "no-such-stream" does not exist on ${nats.url}`);
  assert.equal((await nats.jsm.consumers.list(nats.name).next()).length, 0,
    'no consumer was made');
  await assert.rejects(nats.jsm.streams.info(`KV_${nats.env.LOCAL_NATS_LEASES}`),
    /stream not found/, 'no lease bucket was made');
});

test('a stop acknowledges the object it finished and none it had not begun; another instance moves those', async (t) => {
  const { nats, stores } = await natsStores(t);
  const { local } = stores;
  const bucket = await stores.bucketOnBoth('stop');
  // Each encryption takes a second, so that the stop comes while the first is in hand.
  const slowGpg = fakeGpgPath(`sleep 1; exec ${REAL_GPG} "$@"`);
  const first = await stores.running({ PATH: slowGpg, LOCAL_NATS_ACK_WAIT: '5' });
  const objects = ['a', 'b', 'c', 'd'].map((key) => [key, randomBytes(500)]);
  for (const [key, bytes] of objects) await put(local.client, bucket, key, bytes);
  await first.waitForLine(/^bucket: /);
  await first.stop();
  assert.deepEqual(first.exit, { code: 0, signal: null }, first.describe());
  const moved = first.countLines(/^Successfully uploaded/);
  assert.ok(moved >= 1, first.describe());

  const info = await nats.consumerInfo();
  const left = [];
  for (const [key] of objects) if (await head(local.client, bucket, key)) left.push(key);
  assert.equal(left.length, objects.length - moved, 'every object moved was finished');
  assert.equal(info.ack_floor.stream_seq, moved, 'the finished ones, and only they, are acknowledged');

  const second = await stores.running();
  try {
    await untilSettled(nats, objects.length);
    for (const [key, bytes] of objects) await expectSealed(stores, bucket, key, bytes);
  } finally {
    await second.stop();
  }
});
