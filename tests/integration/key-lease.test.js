// Key leases with the broker as the event source: the service hands back the event of a key
// whose lease another instance holds, and moves the object once the lease is gone; a holder
// whose lease lapsed does not finish the move; the lease bucket changed or deleted while the
// service runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import {
  bodyBytes, fakeGpgPath, frontedStores, head, natsStream, put, tempDir, waitFor, writeFile,
} from './lib/harness.js';

const REAL_GPG = execFileSync('sh', ['-c', 'command -v gpg'], { encoding: 'utf8' }).trim();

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

// The lease bucket's stream, as JetStream keeps it.
const leaseStream = (nats) => `KV_${nats.env.LOCAL_NATS_LEASES}`;

// Sets how long the lease bucket keeps its entries after their last write.
async function setLeaseExpiry(nats, seconds) {
  const { config } = await nats.jsm.streams.info(leaseStream(nats));
  await nats.jsm.streams.update(leaseStream(nats),
    { ...config, max_age: seconds * 1e9, duplicate_window: seconds * 1e9 });
}

// Where the move is held while the lease lapses and another instance takes the key, and what the
// holder then does not do.
const lapses = [
  { during: 'gpg', refused: (key) => `Not completing the upload of ${key}.gpg: `, uploaded: false },
  { during: 'the upload', refused: (key) => `Not removing ${key} from the local store: `,
    uploaded: true },
];

test('a holder whose lease lapsed and went to another while gpg ran or while its upload was sent does not finish the move; while the bucket does not outlast the deadline no key is taken',
  { timeout: 240000 }, async () => {
    for (const lapse of lapses) {
      const nats = await natsStream();
      const stores = await frontedStores({ nats });
      const releaseDir = tempDir();
      // gpg waits until the test lets it go, the upload a while at the target's front.
      const heldGpg = fakeGpgPath(`while [ ! -e "${join(releaseDir, 'release')}" ]; do sleep 0.1;`
        + ` done; exec ${REAL_GPG} "$@"`);
      const release = () => writeFile(releaseDir, 'release', '');
      try {
        const bucket = await stores.bucketOnBoth('expiry');
        const key = 'hot';
        const object = `/${bucket}/${key}.gpg`;
        if (lapse.during === 'the upload') {
          release();
          stores.targetFront.addRule({ method: 'PUT', path: object, count: 1,
            action: { delay: 20000 } });
        }
        const service = await stores.running({ PATH: heldGpg, LOCAL_NATS_ACK_WAIT: '5',
          LOCAL_NATS_REDELIVERY_DELAY: '1' });
        try {
          const bytes = Buffer.from('the one version');
          await put(stores.local.client, bucket, key, bytes);
          await service.waitForLine(new RegExp(`^bucket: ${bucket} name: ${key} `));
          if (lapse.during === 'the upload') {
            await waitFor(() => stores.targetFront.log.some((r) => r.method === 'PUT'
              && r.url.startsWith(object)), 'the upload to be sent');
          }
          // The bucket's expiry cut while the service runs: the lease lapses between two
          // renewals, and another instance takes the key.
          await setLeaseExpiry(nats, 1);
          const kv = await nats.nc.jetstream().views.kv(nats.env.LOCAL_NATS_LEASES,
            { bindOnly: true });
          await waitFor(() => kv.create(leaseEntry(bucket, key), 'other-host pid 1, lease 1')
            .then(() => true, () => false), 'the other instance to take the lease', 10000);
          release();
          await service.waitForLine(new RegExp(`^${lapse.refused(key).replace('.', '\\.')}the `
            + `lease of ${bucket}/${key} is no longer held`), 60000);
          assert.equal(Boolean(await head(stores.targetClient, bucket, `${key}.gpg`)),
            lapse.uploaded, lapse.during);
          assert.ok(await head(stores.local.client, bucket, key), 'the object is still local');
          await service.waitForLine(new RegExp('^Taking no more keys: the lease bucket '
            + `${nats.env.LOCAL_NATS_LEASES} keeps its entries for 1 s, not beyond the `
            + "consumer's acknowledgement deadline \\(5 s\\)$"));

          // The bucket mended and the other's lease gone: the event comes again and moves.
          await setLeaseExpiry(nats, 60);
          await kv.delete(leaseEntry(bucket, key));
          await service.waitForLine(/^Taking keys again: /);
          await waitFor(async () => (await head(stores.local.client, bucket, key)) === null,
            'the local object to go', 60000);
          const plain = stores.keyPair.decrypt(await bodyBytes(stores.targetClient, bucket,
            `${key}.gpg`));
          assert.ok(plain.equals(bytes));
          assert.equal(service.exit, null, service.describe());
        } finally {
          release(); // a stop lets the object in hand finish
          await service.stop();
        }
      } finally {
        await stores.close();
        await nats.close();
      }
    }
  });

test('the lease bucket deleted while the service runs is made again and the objects move',
  { timeout: 120000 }, async () => {
    const nats = await natsStream();
    const stores = await frontedStores({ nats });
    try {
      const bucket = await stores.bucketOnBoth('gone');
      const service = await stores.running({ LOCAL_NATS_ACK_WAIT: '5',
        LOCAL_NATS_REDELIVERY_DELAY: '1' });
      try {
        await put(stores.local.client, bucket, 'before', 'moved with the bucket there');
        await waitFor(async () => (await head(stores.local.client, bucket, 'before')) === null,
          'the first object to move');
        await nats.jsm.streams.delete(leaseStream(nats));
        const keys = ['one', 'two', 'three'];
        for (const key of keys) await put(stores.local.client, bucket, key, `bytes of ${key}`);
        await waitFor(async () => {
          for (const key of keys) if (await head(stores.local.client, bucket, key)) return false;
          return true;
        }, 'every object written after the deletion to move', 45000).catch((error) => {
          throw new Error(`${error.message}\n${service.describe()}`);
        });
        for (const key of keys) assert.ok(await head(stores.targetClient, bucket, `${key}.gpg`));
        assert.equal(service.countLines(
          `Made the lease bucket ${nats.env.LOCAL_NATS_LEASES} again: it was gone`), 1,
        service.describe());
        const { config } = await nats.jsm.streams.info(leaseStream(nats));
        assert.equal(config.max_age, 10 * 1e9, 'made as at start: twice the deadline');
        assert.equal(service.exit, null, service.describe());
      } finally {
        await service.stop();
      }
    } finally {
      await stores.close();
      await nats.close();
    }
  });
