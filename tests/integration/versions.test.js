// Buckets with versioning: the service reads, checks and deletes exactly the version its event
// names (?versionId= on the GET, the removal guard's HEAD and the DELETE), so no plaintext version
// stays behind, not even under a delete marker. A bucket without versioning sees no versionId.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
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

// A ListVersionsResult page of `entries` ([key, versionId, deleteMarker?]) naming `next` ([key,
// versionId]) as the page after it, or none.
function versionPage(bucket, entries, next) {
  const items = entries.map(([key, id, marker]) => {
    const common = `<Key>${encodeURIComponent(key)}</Key><VersionId>${id}</VersionId>` +
      '<IsLatest>false</IsLatest><LastModified>2027-01-01T00:00:00.000Z</LastModified>';
    return marker ? `<DeleteMarker>${common}</DeleteMarker>`
      : `<Version>${common}<ETag>"e"</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Version>`;
  }).join('');
  return { headers: { 'Content-Type': 'application/xml' }, body:
    '<?xml version="1.0" encoding="UTF-8"?><ListVersionsResult ' +
    `xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${bucket}</Name><MaxKeys>1000</MaxKeys>` +
    (next ? `<IsTruncated>true</IsTruncated><NextKeyMarker>${encodeURIComponent(next[0])}</NextKeyMarker>` +
      `<NextVersionIdMarker>${next[1]}</NextVersionIdMarker>`
      : '<IsTruncated>false</IsTruncated>') + `${items}<EncodingType>url</EncodingType></ListVersionsResult>` };
}

// The markers a version listing request asked with (empty when absent).
function markers(query) {
  const params = new URLSearchParams(query);
  return [params.get('key-marker') ?? '', params.get('version-id-marker') ?? ''];
}

const LONG_KEY = 'k'.repeat(1000);
const ids = (page, n) => Array.from({ length: n }, (_, i) => `p${page}v${i}`);

test('a version listing that does not move on fails its bucket\'s listing; the sweep goes on',
  { timeout: 180000 }, async (t) => {
    // Each serves the page after the markers asked: [entries, next markers].
    const cases = [
      { name: 'pages whose markers name each other',
        page: ([, id]) => (id === 'b' ? [[['k', 'a']], ['k', 'a']] : [[['k', 'b']], ['k', 'b']]),
        expected: 'the page after key k, version b was asked for before' },
      { name: 'the same entries again, each page ending on another of them',
        page: ([, id]) => {
          const n = id === '' ? 0 : Number(id.slice(1)) + 1;
          const entries = Array.from({ length: 200 }, (_, i) => ['k', `v${(n + 1 + i) % 200}`]);
          return [entries, ['k', `v${n}`]];
        },
        expected: '101 pages in a row bring no new entry' },
      { name: 'keys going backwards, with a new version id on every page',
        page: ([, id]) => {
          const n = id === '' ? 0 : Number(id.slice(1)) + 1;
          const key = n % 2 === 0 ? 'm' : 'a';
          return [[[key, `v${n}`]], [key, `v${n}`]];
        },
        expected: 'key a was listed after m' },
      { name: 'delete markers with new ids on every page',
        // A 1,000-byte key; asked to begin after it, the listing ends.
        page: ([key, id]) => {
          if (key !== '' && id === '') return [[], null];
          const n = key === '' ? 0 : Number(id.split('v')[0].slice(1)) + 1;
          const entries = ids(n, 1000).map((v) => [LONG_KEY, v, true]);
          return [entries, [LONG_KEY, entries.at(-1)[1]]];
        },
        expected: null },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const hostile = await versionedBucket('vhost');
        const after = await versionedBucket('vafter');
        await writeVersion(after, 'moved', 'after the hostile bucket');
        // Only buckets of this case are listed, the hostile one first.
        stores.localFront.addRule({ method: 'GET', path: '/', query: '', action: { answer: {
          headers: { 'Content-Type': 'application/xml' },
          body: '<?xml version="1.0" encoding="UTF-8"?><ListAllMyBucketsResult ' +
            'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner><ID>o</ID></Owner><Buckets>' +
            [hostile, after].map((name) => `<Bucket><Name>${name}</Name></Bucket>`).join('') +
            '</Buckets></ListAllMyBucketsResult>' } } });
        const listing = stores.localFront.addRule({ method: 'GET', path: `/${hostile}`,
          query: /(^|&)versions(=|&|$)/, action: { answer: (query) => {
            const [entries, next] = c.page(markers(query));
            return versionPage(hostile, entries, next);
          } } });
        const heads = stores.localFront.addRule({ method: 'HEAD', path: new RegExp(`^/${hostile}/`),
          action: { status: 404 } });
        const service = await stores.running({ LOCAL_SWEEP: 'start' });
        try {
          await service.waitForLine(/^Sweep finished: /, 120000);
          const pages = stores.localFront.log.filter((r) => r.ruleId === listing).length;
          t.diagnostic(`${c.name}: ${pages} pages asked`);
          assert.ok(pages < 200, `${pages} pages asked`);
          assert.equal(stores.localFront.log.filter((r) => r.ruleId === heads).length, 0,
            'nothing of the hostile bucket is looked at');
          if (c.expected) {
            assert.ok(service.lines().includes(`Listing of bucket ${hostile} failed: the server's ` +
              `version listing of ${hostile} does not move on: ${c.expected}`), service.describe());
            assert.ok(service.lines().includes('Sweep finished: 1 moved, 0 skipped, 0 failed, ' +
              '1 listing failed'), service.describe());
          } else {
            assert.equal(service.lines().filter((l) => l.startsWith(`Versions of ${hostile}/kkk`) &&
              l.endsWith(' are not moved: the listing holds more than 100000 of them')).length, 1,
            service.describe());
            assert.ok(service.lines().includes('Sweep finished: 1 moved, 0 skipped, 1 failed'),
              service.describe());
          }
          const status = readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
          const peakKiB = Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]);
          t.diagnostic(`${c.name}: peak resident memory ${peakKiB} KiB`);
          assert.ok(peakKiB < 32 * 1024, `peak resident memory ${peakKiB} KiB`);
          await expectSealed(after, 'moved', 'after the hostile bucket');
        } finally {
          await service.stop();
          stores.localFront.clearRules();
        }
      });
    }
  });
