// sealrelay --setup-nats: on a broker that has nothing yet, it makes the stream, the consumer and
// the lease bucket, and the service then moves what the local store publishes; run again, it
// makes nothing and says what it found; what exists with settings the service cannot use is
// refused and left as it is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { bodyBytes, frontedStores, head, natsStream, put, startService, waitFor } from './lib/harness.js';

async function setUp(stores, extra = {}) {
  const run = startService(stores.env(extra), { command: [process.env.SEALRELAY_BIN, '--setup-nats'] });
  const exit = await run.waitForExit(60000);
  return { code: exit.code, lines: run.lines(), errors: run.stderrLines(), run };
}

test('a fresh broker is set up by the command, objects then move, and a second run makes nothing', async (t) => {
  const nats = await natsStream({ made: false });
  const stores = await frontedStores({ nats });
  t.after(async () => {
    await stores.close();
    await nats.close();
  });
  const first = await setUp(stores);
  assert.equal(first.code, 0, first.run.describe());
  assert.deepEqual(first.lines, [
    `stream "${nats.name}": made on the subject "${nats.subject}" (file storage, messages kept 7 days)`,
    'consumer "sealrelay": made (acknowledgement deadline 60 s)',
    `lease bucket "${nats.env.LOCAL_NATS_LEASES}": made (entries expire 120 s after their last write)`,
  ]);
  assert.deepEqual(first.errors, []);
  const { config } = await nats.streamInfo();
  assert.equal(config.storage, 'file');
  assert.equal(config.retention, 'limits');
  assert.deepEqual(config.subjects, [nats.subject]);

  const bucket = await stores.bucketOnBoth('setup');
  const bytes = randomBytes(2000);
  const service = await stores.running();
  try {
    await put(stores.local.client, bucket, 'after setup', bytes);
    await waitFor(async () => (await head(stores.local.client, bucket, 'after setup')) === null,
      'the object moved');
    const sealed = await bodyBytes(stores.targetClient, bucket, 'after setup.gpg');
    assert.ok(stores.keyPair.decrypt(sealed).equals(bytes));
  } finally {
    await service.stop();
  }
  assert.equal(service.exit.code, 0, service.describe());

  const second = await setUp(stores);
  assert.equal(second.code, 0, second.run.describe());
  assert.deepEqual(second.lines, [
    `stream "${nats.name}": found, holding 1 messages`,
    'consumer "sealrelay": found (acknowledgement deadline 60 s)',
    `lease bucket "${nats.env.LOCAL_NATS_LEASES}": found (entries expire 120 s after their last write)`,
  ]);
});

test('what exists and cannot serve is refused and left as it is, exit 1', async (t) => {
  const nats = await natsStream();
  const stores = await frontedStores({ nats });
  t.after(async () => {
    await stores.close();
    await nats.close();
  });
  // A push consumer, and a lease bucket whose entries never expire.
  await nats.jsm.consumers.add(nats.name, { durable_name: 'pushed', deliver_subject: 'elsewhere',
    ack_policy: 'explicit', filter_subject: nats.subject });
  const kv = await nats.nc.jetstream().views.kv(nats.env.LOCAL_NATS_LEASES, { history: 1 });
  const result = await setUp(stores, { LOCAL_NATS_CONSUMER: 'pushed' });
  assert.equal(result.code, 1, result.run.describe());
  assert.equal(result.lines[0], `stream "${nats.name}": found, holding 0 messages`);
  assert.match(result.lines[1], /^consumer "pushed": refused: LOCAL_NATS_CONSUMER: the consumer "pushed" .* is not a pull consumer/);
  assert.match(result.lines[2], new RegExp(`^lease bucket "${nats.env.LOCAL_NATS_LEASES}": refused: .*keeps its entries for ever`));
  assert.equal((await nats.consumerInfo('pushed')).config.deliver_subject, 'elsewhere');
  assert.equal((await kv.status()).ttl, 0);
});

test('without LOCAL_NATS_URL there is nothing to set up, exit 1', async (t) => {
  const stores = await frontedStores();
  t.after(() => stores.close());
  const result = await setUp(stores);
  assert.equal(result.code, 1);
  assert.deepEqual(result.lines, ['settings: LOCAL_NATS_URL is not set, so there is no broker to set up']);
});

test('--check, finding no stream, says that --setup-nats makes it', async (t) => {
  const nats = await natsStream({ made: false });
  const stores = await frontedStores({ nats });
  t.after(async () => {
    await stores.close();
    await nats.close();
  });
  const run = startService(stores.env(), { command: [process.env.SEALRELAY_BIN, '--check'] });
  const exit = await run.waitForExit(120000);
  assert.equal(exit.code, 1, run.describe());
  assert.ok(run.lines().includes('NATS, the stream and the consumer: LOCAL_NATS_STREAM: the stream '
    + `"${nats.name}" does not exist on ${nats.url}; sealrelay --setup-nats makes it`), run.describe());
});
