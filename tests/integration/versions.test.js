// Buckets with versioning: the service reads, checks and deletes exactly the version its event
// names (?versionId= on the GET, the removal guard's HEAD and the DELETE), so no plaintext version
// stays behind, not even under a delete marker. A bucket without versioning sees no versionId.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  DeleteObjectCommand, ListObjectVersionsCommand, PutBucketVersioningCommand, PutObjectCommand,
} from '@aws-sdk/client-s3';
import { bodyBytes, frontedStores, put, waitFor } from './lib/harness.js';

const SUCCESS = /^Successfully uploaded bytes:/;

let stores;
before(async () => {
  stores = await frontedStores();
});
after(async () => {
  await stores.close();
});

async function versionedBucket(prefix, status = 'Enabled') {
  const bucket = await stores.bucketOnBoth(prefix);
  await stores.local.client.send(new PutBucketVersioningCommand({
    Bucket: bucket, VersioningConfiguration: { Status: status },
  }));
  return bucket;
}

// What the local bucket still holds: every version and every delete marker.
async function localVersions(bucket) {
  const listed = await stores.local.client.send(new ListObjectVersionsCommand({ Bucket: bucket }));
  return [...(listed.Versions ?? []).map((v) => `version ${v.Key} ${v.VersionId}`),
    ...(listed.DeleteMarkers ?? []).map((m) => `delete marker ${m.Key} ${m.VersionId}`)];
}

async function writeVersion(bucket, key, text) {
  return (await stores.local.client.send(new PutObjectCommand({
    Bucket: bucket, Key: key, Body: text,
  }))).VersionId;
}

// The service's requests to the local store for `key` of `bucket` since `from` (the test's own
// writes left out): "METHOD query".
function localCalls(bucket, key, from) {
  return stores.local.requests.slice(from)
    .filter((r) => r.url.split('?')[0] === `/${bucket}/${key}` && r.method !== 'PUT')
    .map((r) => `${r.method} ${r.url.split('?')[1] ?? ''}`);
}

async function expectSealed(bucket, key, text) {
  const plain = stores.keyPair.decrypt(await bodyBytes(stores.targetClient, bucket, `${key}.gpg`));
  assert.equal(plain.toString(), text);
}

test('a version is read, checked and deleted by its id: no plaintext version stays', async (t) => {
  const service = await stores.running();
  try {
    await t.test('one version', async () => {
      const bucket = await versionedBucket('vone');
      const from = stores.local.requests.length;
      const version = await writeVersion(bucket, 'a b', 'the only version');
      await service.waitForLine(SUCCESS, 60000);
      await waitFor(async () => (await localVersions(bucket)).length === 0 || service.exit,
        'the version removed');
      assert.deepEqual(await localVersions(bucket), [], 'no version and no delete marker');
      const query = `versionId=${version}`;
      assert.deepEqual(localCalls(bucket, 'a%20b', from), [`GET ${query}`, `HEAD ${query}`,
        `DELETE ${query}`]);
      await expectSealed(bucket, 'a b', 'the only version');
    });

    await t.test('two versions, moved in order: the newest is KEY.gpg', async () => {
      const bucket = await versionedBucket('vtwo');
      const lines = service.countLines(SUCCESS);
      await writeVersion(bucket, 'k', 'first');
      await writeVersion(bucket, 'k', 'second');
      await service.until((s) => s.countLines(SUCCESS) === lines + 2, 'two uploads', 60000);
      await waitFor(async () => (await localVersions(bucket)).length === 0, 'both removed');
      await expectSealed(bucket, 'k', 'second');
    });

    await t.test('the null version of a bucket whose versioning is suspended', async () => {
      const bucket = await versionedBucket('vnull', 'Suspended');
      const from = stores.local.requests.length;
      assert.equal(await writeVersion(bucket, 'n', 'null version'), 'null');
      await waitFor(async () => (await localVersions(bucket)).length === 0, 'the null version removed');
      assert.deepEqual(localCalls(bucket, 'n', from),
        ['GET versionId=null', 'HEAD versionId=null', 'DELETE versionId=null']);
      await expectSealed(bucket, 'n', 'null version');
    });
  } finally {
    await service.stop();
  }
});

test('a version written while the one before is uploaded: each goes with its own event', async () => {
  const bucket = await versionedBucket('vover');
  const held = stores.targetFront.addRule({ method: 'PUT', path: `/${bucket}/k.gpg`, count: 1,
    action: { delay: 1500 } });
  const service = await stores.running();
  try {
    await writeVersion(bucket, 'k', 'old');
    await service.until(() => stores.targetFront.log.some((r) => r.ruleId === held), 'the held upload');
    await writeVersion(bucket, 'k', 'new');
    await service.until((s) => s.countLines(SUCCESS) === 2, 'two uploads', 60000);
    await waitFor(async () => (await localVersions(bucket)).length === 0, 'both versions removed');
    assert.ok(!service.lines().some((l) => l.includes('changed while it was handled')),
      service.describe());
    await expectSealed(bucket, 'k', 'new');
  } finally {
    await service.stop();
  }
});

test('a bucket without versioning: no request carries versionId', async () => {
  const bucket = await stores.bucketOnBoth('vnone');
  const from = stores.local.requests.length;
  const service = await stores.running();
  try {
    await put(stores.local.client, bucket, 'plain', 'no versions here');
    await service.waitForLine(SUCCESS, 60000);
    await waitFor(() => localCalls(bucket, 'plain', from).includes('DELETE '), 'the removal');
    assert.deepEqual(localCalls(bucket, 'plain', from), ['GET ', 'HEAD ', 'DELETE ']);
    assert.ok(!stores.local.requests.slice(from).some((r) => r.url.includes('versionId')));
    await expectSealed(bucket, 'plain', 'no versions here');
  } finally {
    await service.stop();
  }
});

test('a sweep moves every version with data, oldest first, and leaves delete markers', async () => {
  const bucket = await versionedBucket('vsweep');
  const k = [];
  for (const text of ['k one', 'k two', 'k three']) k.push(await writeVersion(bucket, 'k', text));
  const hidden = await writeVersion(bucket, 'hidden', 'under a delete marker');
  await stores.local.client.send(new DeleteObjectCommand({ Bucket: bucket, Key: 'hidden' }));
  await stores.local.client.send(new PutObjectCommand({
    Bucket: bucket, Key: 'marked', Body: 'already sealed', Metadata: { gpg: 'true' },
  }));
  const from = stores.local.requests.length;
  const service = await stores.running({ LOCAL_SWEEP: 'start' });
  try {
    await service.waitForLine('Sweep finished: 4 moved, 1 skipped, 0 failed', 60000);
    assert.deepEqual(localCalls(bucket, 'k', from).filter((c) => c.startsWith('GET')),
      k.map((v) => `GET versionId=${v}`), 'oldest first');
    assert.ok(localCalls(bucket, 'hidden', from).includes(`DELETE versionId=${hidden}`));
    const left = await localVersions(bucket);
    assert.equal(left.length, 2, left.join('\n'));
    assert.ok(left.some((l) => l.startsWith('delete marker hidden ')), 'the delete marker stays');
    assert.ok(left.some((l) => l.startsWith('version marked ')), 'the marked key stays');
    await expectSealed(bucket, 'k', 'k three');
    await expectSealed(bucket, 'hidden', 'under a delete marker');
  } finally {
    await service.stop();
  }
});
