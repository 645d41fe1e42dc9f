// Key leases with the broker as the event source: the service hands back the event of a key
// whose lease another instance holds, and moves the object once the lease is gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { bodyBytes, frontedStores, head, natsStream, put, waitFor } from './lib/harness.js';

// The lease entry of (bucket, key): the hex SHA-256 of the bucket, a NUL byte and the key.
const leaseEntry = (bucket, key) =>
  createHash('sha256').update(Buffer.concat([Buffer.from(bucket), Buffer.from([0]),
    Buffer.from(key)])).digest('hex');

test('an object whose key another instance holds waits until the lease is gone, then moves',
  { timeout: 120000 }, async () => {
    const nats = await natsStream();
    const stores = await frontedStores({ nats });
    try {
      const bucket = await stores.bucketOnBoth('lease');
      const key = 'held key+%.txt';
      // Another instance's lease, in the bucket the service binds to (entries kept 60 s, beyond
      // the 5 s deadline).
      const kv = await nats.nc.jetstream().views.kv(nats.env.LOCAL_NATS_LEASES,
        { history: 1, ttl: 60000 });
      await kv.create(leaseEntry(bucket, key), 'other-host pid 1, lease 1');
      const service = await stores.running({ LOCAL_NATS_ACK_WAIT: '5',
        LOCAL_NATS_REDELIVERY_DELAY: '1' });
      try {
        const bytes = Buffer.from('written while held');
        await put(stores.local.client, bucket, key, bytes);
        await waitFor(async () => (await nats.consumerInfo()).num_redelivered > 0,
          'the event to come again', 30000);
        assert.ok(!service.lines().some((l) => l.includes(`name: ${key} `)),
          'the event was not handled while another instance held the key');
        assert.ok(await head(stores.local.client, bucket, key), 'the object is still local');

        await kv.delete(leaseEntry(bucket, key));
        await service.waitForLine(/^Successfully uploaded bytes: /, 60000);
        await waitFor(async () => (await head(stores.local.client, bucket, key)) === null,
          'the local object to go');
        const plain = stores.keyPair.decrypt(await bodyBytes(stores.targetClient, bucket,
          `${key}.gpg`));
        assert.ok(plain.equals(bytes));
        // Released on settling: the entry holds a delete marker, or nothing.
        await waitFor(async () => {
          const entry = await kv.get(leaseEntry(bucket, key));
          return entry === null || entry.operation !== 'PUT';
        }, 'the lease to be released');
        assert.equal(service.exit, null);
      } finally {
        await service.stop();
      }
    } finally {
      await stores.close();
      await nats.close();
    }
  });
