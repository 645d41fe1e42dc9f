// Writers and the service's removals meet under shared prefixes of one bucket: the local test
// store, whose files keep a folder per prefix, takes every write while the service removes the
// objects beside it, and the service moves every object.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { PutObjectCommand, S3Client } from '@aws-sdk/client-s3';
import {
  createBucket, FATAL_LINE, keys, uniqueBucket,
} from '../integration/lib/harness.js';
import { eventually, sleep, startRig, supervisor } from './lib/rig.js';

const WRITERS = 8;
const OBJECTS = 500;
// Nested and flat prefixes: a removal may empty a folder that a write is about to fill.
const PREFIXES = ['p', 'deep/er', 'deep'];
// Writes paced so that the service keeps up and the prefixes' folders empty again and again.
const PACE_MS = 500;

let rig;
let sup;
before(async () => {
  rig = await startRig();
  sup = supervisor(rig, { extra: { TARGET_TRANSFERS: '4' } });
  await sup.start();
});
after(async () => {
  await sup.stop();
  await rig.close();
});

test(`${WRITERS} writers put ${OBJECTS} objects under shared prefixes while the service removes each moved one: every write is taken and nothing stays local`, async () => {
  const bucket = uniqueBucket('shared');
  await createBucket(rig.local.client, bucket);
  // No retries: a write the store fails must show here, not be hidden by the SDK.
  const writer = new S3Client({
    endpoint: `http://${rig.local.endpoint}`,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: rig.local.accessKey, secretAccessKey: rig.local.secretKey },
    requestChecksumCalculation: 'WHEN_REQUIRED',
    maxAttempts: 1,
  });
  const written = Array.from({ length: OBJECTS },
    (_, i) => `${PREFIXES[i % PREFIXES.length]}/obj-${String(i).padStart(3, '0')}`);
  const failed = [];
  let next = 0;
  await Promise.all(Array.from({ length: WRITERS }, async () => {
    while (next < written.length) {
      const key = written[next++];
      try {
        await writer.send(new PutObjectCommand({ Bucket: bucket, Key: key,
          Body: randomBytes(512 + (next % 7) * 300) }));
      } catch (err) {
        failed.push(`${key}: ${err.$metadata?.httpStatusCode} ${err.message}`);
      }
      await sleep(PACE_MS * Math.random());
    }
  }));
  assert.deepEqual(failed, []);

  const sealed = written.map((key) => `${key}.gpg`).sort();
  await eventually(async () => (await keys(rig.targetClient, bucket)).length === OBJECTS,
    'every object on the target', 180000);
  assert.deepEqual(await keys(rig.targetClient, bucket), sealed);
  await eventually(async () => (await keys(rig.local.client, bucket)).length === 0,
    'nothing left local', 30000);
  const service = sup.current;
  assert.equal(service.exit, null, service.describe());
  assert.deepEqual(service.stderrLines().filter((l) => FATAL_LINE.test(l)), []);
});
