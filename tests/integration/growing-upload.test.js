// A ciphertext that grows past its first part goes up as a multipart upload whose parts leave
// while gpg still writes, each given back to the file system once stored; every failure on the
// way aborts the upload and keeps the object.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ListMultipartUploadsCommand } from '@aws-sdk/client-s3';
import {
  bodyBytes, createBucket, fakeGpgPath, FATAL_LINE, frontedStores, head, localStore, put,
  serviceEnv, startService, stopTwice, tempDir, waitFor,
} from './lib/harness.js';

const MiB = 1024 * 1024;
const FIRST_PART = 8 * MiB; // the schedule's first parts
const REAL_GPG = execFileSync('sh', ['-c', 'command -v gpg'], { encoding: 'utf8' }).trim();

let stores;
before(async () => {
  stores = await frontedStores();
});
after(async () => {
  await stores.close();
});

// A gpg that encrypts with the real one, passes on the first `hold` bytes of its message at once
// and the rest only once the test calls `go()`, so that what the service sends meanwhile was sent
// before gpg ended. With `exitWith`, it ends with that status instead of writing the rest.
function holdingGpg({ hold, exitWith }) {
  const dir = tempDir('sealrelay-holding-');
  const goFile = join(dir, 'go');
  const rest = exitWith === undefined ? `tail -c +${hold + 1} "$out"` : `exit ${exitWith}`;
  const body = [
    `out=$(mktemp -p "${dir}"); trap 'rm -f "$out"' EXIT`,
    `${REAL_GPG} "$@" > "$out" || exit $?`,
    `head -c ${hold} "$out"`,
    `while [ ! -e "${goFile}" ]; do sleep 0.05; done`,
    rest,
  ].join('\n');
  return { env: { PATH: fakeGpgPath(body) }, go: () => writeFileSync(goFile, '') };
}

const objectPath = (bucket, key) => `/${bucket}/${key}.gpg`;
const isUploadRequest = (bucket, key) => (r) => r.url.split('?')[0] === objectPath(bucket, key);
const partNumber = (r) => Number(new URL(r.url, 'http://x').searchParams.get('partNumber'));
const isPart = (r) => r.method === 'PUT' && partNumber(r) > 0;
const isCompletion = (r) => r.method === 'POST' && r.url.includes('uploadId=');
const isAbort = (r) => r.method === 'DELETE' && r.url.includes('uploadId=');

async function unfinishedUploads(client, bucket) {
  const listed = await client.send(new ListMultipartUploadsCommand({ Bucket: bucket }));
  return listed.Uploads ?? [];
}

// The requests of one growing upload as `requests` shows them: the initiation with content type
// and mark, the parts of the schedule's sizes, each signed with the SHA-256 of its bytes of
// `stored`, in order, then the completion. The stored bytes show that the completion listed every
// part; RGW's entity tag of the object also counts them (`tagCountsParts`).
async function assertPartsOfTheSchedule(requests, client, bucket, key, stored, tagCountsParts) {
  const sent = requests.filter(isUploadRequest(bucket, key))
    .filter((r) => r.method !== 'GET' && r.method !== 'HEAD');
  const initiation = sent[0];
  assert.equal(`${initiation.method} ${initiation.url}`, `POST ${objectPath(bucket, key)}?uploads=`);
  assert.equal(initiation.headers['content-type'], 'application/octet-stream');
  assert.equal(initiation.headers['x-amz-meta-gpg'], 'true');
  const parts = sent.filter(isPart).sort((a, b) => partNumber(a) - partNumber(b));
  const expected = Math.ceil(stored.length / FIRST_PART);
  assert.deepEqual(parts.map(partNumber), Array.from({ length: expected }, (_, k) => k + 1));
  for (const [k, part] of parts.entries()) {
    const bytes = stored.subarray(k * FIRST_PART, Math.min((k + 1) * FIRST_PART, stored.length));
    assert.equal(Number(part.headers['content-length']), bytes.length, `part ${k + 1}'s size`);
    assert.equal(part.headers['x-amz-content-sha256'], createHash('sha256').update(bytes).digest('hex'));
    assert.ok(/SignedHeaders=[^,]*x-amz-content-sha256/.test(part.headers.authorization));
    assert.equal(part.headers['content-type'], undefined, 'a part carries no content type');
  }
  assert.deepEqual(sent.filter((r) => r.method === 'POST').map((r) => r.url.split('?')[1].split('=')[0]),
    ['uploads', 'uploadId'], 'one initiation, one completion');
  assert.ok(sent.filter(isCompletion)[0].at > Math.max(...parts.map((p) => p.at)));
  const sealed = await head(client, bucket, `${key}.gpg`);
  assert.equal(sealed.ContentType, 'application/octet-stream');
  assert.deepEqual(sealed.Metadata, { gpg: 'true' });
  if (tagCountsParts) assert.match(sealed.ETag, new RegExp(`-${expected}"$`));
}

test('parts of the schedule leave while gpg writes; the completion follows its end', async (t) => {
  // 20 MiB of random bytes: a ciphertext of two full parts and a shorter last one.
  const bytes = randomBytes(20 * MiB + 12345);
  const moveWhileHeld = async (service, bucket, requests) => {
    const gpg = service.gpg;
    await put(stores.local.client, bucket, 'large', bytes);
    await waitFor(() => requests.some((r) => isUploadRequest(bucket, 'large')(r) && partNumber(r) === 1),
      'the first part while gpg is held', 60000);
    assert.equal(service.countLines(/^Successfully uploaded/), 0);
    gpg.go();
    await service.waitForLine(/^Successfully uploaded bytes:/, 60000);
  };
  await t.test('against RGW', async () => {
    const bucket = await stores.bucketOnBoth('growing');
    const gpg = holdingGpg({ hold: FIRST_PART + 4096 });
    const service = await stores.running(gpg.env);
    service.gpg = gpg;
    try {
      await moveWhileHeld(service, bucket, stores.targetFront.log);
      const stored = await bodyBytes(stores.targetClient, bucket, 'large.gpg');
      assert.equal(service.lines().at(-1), `Successfully uploaded bytes:  ${stored.length}`);
      assert.ok(stores.keyPair.decrypt(stored).equals(bytes), 'the object decrypts');
      await assertPartsOfTheSchedule(stores.targetFront.log, stores.targetClient, bucket, 'large', stored,
        true);
      await waitFor(async () => (await head(stores.local.client, bucket, 'large')) === null, 'the removal');
      assert.equal(existsSync(join(service.cwd, '_tmp_out')), false, 'no scratch file is left');
    } finally {
      await service.stop();
    }
  });
  await t.test('against the verifying local front', async () => {
    const other = await localStore();
    const bucket = await stores.bucketOnBoth('growing');
    await createBucket(other.client, bucket);
    const gpg = holdingGpg({ hold: FIRST_PART + 4096 });
    const service = startService(serviceEnv({ local: stores.local, targetStore: other,
      keyFile: stores.keyPair.publicKeyFile, extra: gpg.env }));
    service.gpg = gpg;
    try {
      await service.until(() => stores.local.openStreams() > 0, 'the subscription');
      await moveWhileHeld(service, bucket, other.requests);
      const stored = await bodyBytes(other.client, bucket, 'large.gpg');
      assert.ok(stores.keyPair.decrypt(stored).equals(bytes), 'the object decrypts');
      await assertPartsOfTheSchedule(other.requests, other.client, bucket, 'large', stored, false);
    } finally {
      await service.stop();
      await other.close();
    }
  });
});

test('gpg failing after two parts went out aborts the upload and keeps the object', async () => {
  const bucket = await stores.bucketOnBoth('gpgfails');
  const gpg = holdingGpg({ hold: 2 * FIRST_PART + 4096, exitWith: 2 });
  const service = await stores.running(gpg.env);
  const bytes = randomBytes(30 * MiB);
  const log = stores.targetFront.log;
  const upload = isUploadRequest(bucket, 'doomed');
  try {
    await put(stores.local.client, bucket, 'doomed', bytes);
    await waitFor(() => log.filter((r) => upload(r) && isPart(r) && r.closed).length === 2,
      'two parts stored', 60000);
    gpg.go();
    const exit = await service.waitForExit();
    assert.equal(exit.code, 1, service.describe());
    assert.equal(service.stderrLines().length, 1, service.describe());
    assert.match(service.stderrLines()[0], FATAL_LINE);
    assert.match(service.stderrLines()[0], / exit status 2$/);
    const sent = log.filter(upload);
    assert.equal(sent.filter(isAbort).length, 1, 'the abort is sent');
    assert.equal(sent.filter(isCompletion).length, 0, 'nothing is completed');
    assert.equal(await head(stores.targetClient, bucket, 'doomed.gpg'), null, 'nothing is stored');
    assert.deepEqual(await unfinishedUploads(stores.targetClient, bucket), []);
    assert.ok((await bodyBytes(stores.local.client, bucket, 'doomed')).equals(bytes), 'the object stays');
  } finally {
    await service.stop();
  }
});

test('a read of the object cut after parts went out aborts the upload and keeps the object', async () => {
  const bucket = await stores.bucketOnBoth('readcut');
  stores.localFront.addRule({ method: 'GET', path: `/${bucket}/cut-read`, count: 1,
    action: { cutResponseAfter: 20 * MiB } });
  const service = await stores.running();
  const bytes = randomBytes(30 * MiB);
  try {
    await put(stores.local.client, bucket, 'cut-read', bytes);
    const exit = await service.waitForExit();
    assert.equal(exit.code, 1, service.describe());
    assert.equal(service.stderrLines().length, 1, service.describe());
    assert.match(service.stderrLines()[0], FATAL_LINE);
    const sent = stores.targetFront.log.filter(isUploadRequest(bucket, 'cut-read'));
    assert.ok(sent.filter(isPart).length >= 1, 'parts went out before the read broke off');
    assert.equal(sent.filter(isAbort).length, 1, 'the abort is sent');
    assert.equal(sent.filter(isCompletion).length, 0, 'nothing is completed');
    assert.deepEqual(await unfinishedUploads(stores.targetClient, bucket), []);
    assert.equal(await head(stores.targetClient, bucket, 'cut-read.gpg'), null);
    assert.ok((await bodyBytes(stores.local.client, bucket, 'cut-read')).equals(bytes), 'the object stays');
  } finally {
    await service.stop();
  }
});

test('a part refused after its retries fails the upload; the object stays and the next one goes', async () => {
  const bucket = await stores.bucketOnBoth('refused');
  const path = objectPath(bucket, 'refused');
  stores.targetFront.addRule({ method: 'PUT', path, query: /partNumber=2&/, count: 1,
    action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' } });
  stores.targetFront.addRule({ method: 'PUT', path, query: /partNumber=2&/, count: 1,
    action: { status: 403, code: 'AccessDenied', message: 'Parts refused for the test' } });
  const service = await stores.running();
  const bytes = randomBytes(20 * MiB);
  try {
    await put(stores.local.client, bucket, 'refused', bytes);
    await service.waitForLine('Parts refused for the test', 60000);
    await put(stores.local.client, bucket, 'next', 'send me');
    await service.waitForLine(/^Successfully uploaded bytes:/, 60000);
    assert.equal(service.exit, null);
    assert.equal(service.retryLines().length, 1, service.describe());
    const sent = stores.targetFront.log.filter(isUploadRequest(bucket, 'refused'));
    assert.equal(sent.filter(isAbort).length, 1, 'the abort is sent');
    assert.equal(sent.filter(isCompletion).length, 0, 'nothing is completed');
    assert.deepEqual(await unfinishedUploads(stores.targetClient, bucket), []);
    assert.equal(await head(stores.targetClient, bucket, 'refused.gpg'), null);
    assert.ok((await bodyBytes(stores.local.client, bucket, 'refused')).equals(bytes), 'the object stays');
    assert.ok(await head(stores.targetClient, bucket, 'next.gpg'));
  } finally {
    await service.stop();
  }
});

test('a stop request with parts in flight lets the object finish, then the service exits with 0', async () => {
  const bucket = await stores.bucketOnBoth('stop');
  const gpg = holdingGpg({ hold: FIRST_PART + 4096 });
  const service = await stores.running(gpg.env);
  const bytes = randomBytes(12 * MiB);
  const upload = isUploadRequest(bucket, 'finish');
  await put(stores.local.client, bucket, 'finish', bytes);
  await waitFor(() => stores.targetFront.log.some((r) => upload(r) && partNumber(r) === 1),
    'the first part', 60000);
  service.child.kill('SIGTERM');
  gpg.go();
  const exit = await service.waitForExit();
  assert.deepEqual(exit, { code: 0, signal: null }, service.describe());
  assert.match(service.lines().at(-2), /^Successfully uploaded bytes:  \d+$/);
  assert.equal(service.lines().at(-1), 'Stopped on SIGTERM');
  const stored = await bodyBytes(stores.targetClient, bucket, 'finish.gpg');
  assert.ok(stores.keyPair.decrypt(stored).equals(bytes));
  assert.equal(await head(stores.local.client, bucket, 'finish'), null, 'the object was removed');
});

test('a second signal with three parts in flight aborts the upload once and keeps the object', async () => {
  const bucket = await stores.bucketOnBoth('cut');
  stores.targetFront.addRule({ method: 'PUT', path: objectPath(bucket, 'cut'), query: /partNumber=/,
    action: { hold: true } });
  const gpg = holdingGpg({ hold: 3 * FIRST_PART + 4096 });
  const service = await stores.running(gpg.env);
  const bytes = randomBytes(30 * MiB);
  const upload = isUploadRequest(bucket, 'cut');
  const log = stores.targetFront.log;
  try {
    await put(stores.local.client, bucket, 'cut', bytes);
    await waitFor(() => log.filter((r) => upload(r) && isPart(r)).length === 3, 'three parts in flight', 60000);
    await stopTwice(service);
    await waitFor(() => log.filter((r) => upload(r) && isPart(r)).every((r) => r.closed),
      'every part in flight cut');
    const sent = log.filter(upload);
    assert.equal(sent.filter(isPart).length, 3);
    assert.equal(sent.filter(isAbort).length, 1, 'one abort');
    assert.equal(sent.filter(isCompletion).length, 0, 'no completion');
    assert.deepEqual(await unfinishedUploads(stores.targetClient, bucket), []);
    assert.ok((await bodyBytes(stores.local.client, bucket, 'cut')).equals(bytes), 'the object stays');
  } finally {
    stores.targetFront.clearRules();
    await service.stop();
  }
});

test('with TARGET_TRANSFERS each object in flight has parts in flight of its own', async () => {
  const bucket = await stores.bucketOnBoth('beside');
  const gpg = holdingGpg({ hold: FIRST_PART + 4096 });
  const service = await stores.running({ ...gpg.env, TARGET_TRANSFERS: '2' });
  const objects = [['one', randomBytes(12 * MiB)], ['two', randomBytes(12 * MiB)]];
  const log = stores.targetFront.log;
  try {
    for (const [key, bytes] of objects) await put(stores.local.client, bucket, key, bytes);
    // Both gpg runs are held: each object's first part is out before either ended.
    await waitFor(() => objects.every(([key]) => log.some((r) => isUploadRequest(bucket, key)(r) &&
      partNumber(r) === 1)), 'the first part of each object', 60000);
    gpg.go();
    await service.until((s) => s.countLines(/^\[.*\] Successfully uploaded bytes:/) === 2, 'both uploads',
      60000);
    const uploadIds = objects.map(([key]) => log.filter(isUploadRequest(bucket, key)).filter(isPart)
      .map((r) => new URL(r.url, 'http://x').searchParams.get('uploadId')));
    for (const ids of uploadIds) assert.equal(new Set(ids).size, 1, 'the parts of one upload');
    assert.notEqual(uploadIds[0][0], uploadIds[1][0]);
    for (const [key, bytes] of objects) {
      const stored = await bodyBytes(stores.targetClient, bucket, `${key}.gpg`);
      assert.ok(stores.keyPair.decrypt(stored).equals(bytes), `${key} decrypts`);
    }
  } finally {
    await service.stop();
  }
});

test('the scratch file holds little more than the parts in flight while a large object moves', async () => {
  // The target is a local test store on disk: RGW's store is held in memory.
  const other = await localStore();
  const bucket = await stores.bucketOnBoth('bounded');
  await createBucket(other.client, bucket);
  // Fast gpg, so that the file grows as fast as it can.
  const service = startService(serviceEnv({ local: stores.local, targetStore: other,
    keyFile: stores.keyPair.publicKeyFile,
    extra: { PATH: fakeGpgPath(`exec ${REAL_GPG} --compress-algo none "$@"`) } }));
  const size = 300 * MiB;
  const scratch = join(service.cwd, '_tmp_out');
  let largest = 0;
  let samples = 0;
  const sampler = setInterval(() => {
    try {
      largest = Math.max(largest, statSync(scratch).blocks * 512);
      samples += 1;
    } catch {
      // not there yet, or gone
    }
  }, 10);
  try {
    await service.until(() => stores.local.openStreams() > 0, 'the subscription');
    await put(stores.local.client, bucket, 'large', randomBytes(size));
    await service.waitForLine(/^Successfully uploaded bytes:/, 120000);
    clearInterval(sampler);
    // Parts beyond 192 MiB have 32 MiB: four in flight and the one being written.
    const bound = 5 * 32 * MiB + MiB; // and what gpg wrote past a part it waits to hand over
    assert.ok(samples > 10, `sampled ${samples} times`);
    assert.ok(largest <= bound, `at most ${largest / MiB} MiB allocated, within ${bound / MiB} MiB`);
    assert.deepEqual(service.stderrLines(), [], 'the space of the parts was given back');
    const sealed = await head(other.client, bucket, 'large.gpg');
    assert.ok(sealed.ContentLength > size);
  } finally {
    clearInterval(sampler);
    await service.stop();
    await other.close();
  }
});
