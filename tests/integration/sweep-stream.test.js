// The sweep with the broker as the event source (LOCAL_NATS_URL): what it finds goes into the
// stream as the local server's events do, once however many instances' sweeps find it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createBucket, head, localStore, makeKeyPair, natsStream, put, serviceEnv, startService,
  uniqueBucket,
} from './lib/harness.js';
import { queryEscape } from '../stores/nats-target.js';

const PUBLISHED = /^Sweep finished: \d+ published, \d+ skipped, \d+ failed/;

test('a sweep publishes each object it finds once, its key escaped and named in the message id, '
  + 'and a second instance\'s sweep adds none', { timeout: 120000 }, async () => {
  const keyPair = makeKeyPair();
  const local = await localStore();
  const nats = await natsStream();
  try {
    const bucket = uniqueBucket('swept');
    await createBucket(local.client, bucket);
    const found = ['plain.txt', 'a b+c%d/ünï 日本.txt'];
    for (const key of found) await put(local.client, bucket, key, Buffer.from(key));
    await put(local.client, bucket, 'sealed', Buffer.from('s'), { gpg: 'true' });

    const sweepOnce = async () => {
      const service = startService(serviceEnv({ local, keyFile: keyPair.publicKeyFile,
        extra: { ...nats.env, LOCAL_SWEEP: 'start' } }));
      try {
        await service.waitForLine(PUBLISHED, 60000);
        return service.lines().find((l) => PUBLISHED.test(l));
      } finally {
        await service.stop();
      }
    };
    assert.equal(await sweepOnce(), 'Sweep finished: 2 published, 1 skipped, 0 failed');
    // The first instance also takes the events from the stream and moves the objects, so the
    // second lists those not yet moved and the marked one: nothing new either way.
    assert.match(await sweepOnce(), /^Sweep finished: 0 published, [1-3] skipped, 0 failed$/);

    const messages = await nats.messages();
    assert.equal(messages.length, 2, 'one message per object');
    for (const key of found) {
      const escaped = queryEscape(key);
      const message = messages.find((m) => m.doc.Key === `${bucket}/${escaped}`);
      assert.ok(message, `the event of ${key}`);
      assert.equal(message.subject, nats.subject);
      const [record] = message.doc.Records;
      assert.equal(message.doc.EventName, 's3:ObjectCreated:Put');
      assert.equal(record.s3.object.key, escaped);
      assert.equal(record.s3.object.size, Buffer.byteLength(key));
      const eTag = (await head(local.client, bucket, key))?.ETag?.replaceAll('"', '');
      if (eTag) assert.equal(record.s3.object.eTag, eTag, 'the ETag of the object found');
      assert.equal(message.headers.get('Nats-Msg-Id'), `${bucket}/${escaped} ${record.s3.object.eTag}`);
    }
  } finally {
    await nats.close();
    await local.close();
  }
});
