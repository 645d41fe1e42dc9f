// The guards around a local object and the files of the working directory: an object is removed
// only when all of its bytes went into gpg and gpg wrote an OpenPGP message; the files the
// service creates are never written through a link or into anything but a regular file; an
// object someone else removed first is no failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, linkSync, lstatSync, readFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { DeleteObjectCommand } from '@aws-sdk/client-s3';
import {
  bodyBytes, fakeGpgPath, FATAL_LINE, frontedStores, head, put, startService, tempDir, waitFor,
  writeFile,
} from './lib/harness.js';

const SUCCESS = /^Successfully uploaded bytes:  \d+$/;
const KEY_NAME = 'keys/recipient.gpg';

let stores;
let local;
let targetClient;
let targetFront;
let localFront;
let keyBucket;
before(async () => {
  stores = await frontedStores();
  ({ local, targetClient, targetFront, localFront } = stores);
  keyBucket = await stores.bucketOnBoth('guardkey');
  await put(targetClient, keyBucket, KEY_NAME, stores.keyPair.publicKey);
});
after(() => stores.close());

// Upload requests for KEY.gpg: the one PUT, or a multipart upload's requests.
const uploadRequests = (bucket, key) => targetFront.log.filter((r) =>
  (r.method === 'PUT' || r.method === 'POST') && r.url.split('?')[0] === `/${bucket}/${key}.gpg`);

test('an object read short without a length is uploaded but kept, and the service goes on', async () => {
  const bucket = await stores.bucketOnBoth('short');
  const service = await stores.running();
  try {
    // Three bytes of the thirteen, then the connection ends: without a length that looks whole.
    localFront.addRule({ method: 'GET', path: `/${bucket}/short`, count: 1,
      action: { unframedAfter: 3 } });
    await put(local.client, bucket, 'short', 'thirteen byte');
    await service.waitForLine(/^Object short was read as 3 of its 13 bytes/);
    assert.ok((await bodyBytes(local.client, bucket, 'short')).equals(Buffer.from('thirteen byte')),
      'the object stays');
    await put(local.client, bucket, 'whole', 'all of it');
    await service.until((s) => s.countLines(SUCCESS) === 2, 'the next object');
    await waitFor(async () => (await head(local.client, bucket, 'whole')) === null,
      'the removal of an object read whole');
    assert.equal(service.exit, null, service.describe());
  } finally {
    await service.stop();
  }
});

test('gpg ending with status 0 without an OpenPGP message is a gpg failure', async (t) => {
  const bucket = await stores.bucketOnBoth('fakegpg');
  const cases = [
    { name: 'no output', script: 'cat >/dev/null; exit 0',
      expected: / gpg exited with status 0 but wrote nothing$/ },
    { name: 'output that is no OpenPGP packet', script: 'cat >/dev/null; printf "plain text"',
      expected: / gpg's output does not begin with an OpenPGP packet$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const service = await stores.running({ PATH: fakeGpgPath(c.script) });
      try {
        const key = `object-${cases.indexOf(c)}`;
        await put(local.client, bucket, key, 'plaintext');
        const exit = await service.waitForExit();
        assert.equal(exit.code, 1, service.describe());
        assert.equal(service.stderrLines().length, 1, service.describe());
        assert.match(service.stderrLines()[0], FATAL_LINE);
        assert.match(service.stderrLines()[0], c.expected);
        assert.ok(!service.lines().some((l) => SUCCESS.test(l)), 'nothing is uploaded');
        assert.deepEqual(uploadRequests(bucket, key), []);
        assert.ok((await bodyBytes(local.client, bucket, key)).equals(Buffer.from('plaintext')));
      } finally {
        await service.kill();
      }
    });
  }
});

test('the scratch file is never written through a link or into a special file', async (t) => {
  const bucket = await stores.bucketOnBoth('scratch');
  const cases = [
    { name: 'a symbolic link', plant: (path, victim) => symlinkSync(victim, path),
      expected: / open _tmp_out: Too many levels of symbolic links$/ },
    { name: 'a hard link', plant: (path, victim) => linkSync(victim, path),
      expected: / open _tmp_out: the file has another link$/ },
    { name: 'a FIFO', plant: (path) => execFileSync('mkfifo', [path]),
      expected: / open _tmp_out: not a regular file$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const cwd = tempDir('sealrelay-work-');
      const victim = writeFile(tempDir('sealrelay-victim-'), 'precious', 'precious\n');
      c.plant(join(cwd, '_tmp_out'), victim);
      const service = await stores.running({}, { cwd });
      try {
        const key = `object-${cases.indexOf(c)}`;
        await put(local.client, bucket, key, 'plaintext');
        const exit = await service.waitForExit();
        assert.equal(exit.code, 1, service.describe());
        assert.match(service.stderrLines()[0], c.expected);
        assert.equal(readFileSync(victim, 'utf8'), 'precious\n', 'the file outside is untouched');
        assert.deepEqual(uploadRequests(bucket, key), [], 'nothing is uploaded');
        assert.ok((await bodyBytes(local.client, bucket, key)).equals(Buffer.from('plaintext')));
      } finally {
        await service.kill();
      }
    });
  }
});

test('a link planted at the key download\'s part file is refused', async () => {
  const cwd = tempDir('sealrelay-work-');
  const victim = writeFile(tempDir('sealrelay-victim-'), 'precious', 'precious\n');
  const eTag = (await head(targetClient, keyBucket, KEY_NAME)).ETag.replaceAll('"', '');
  symlinkSync(victim, join(cwd, `_key.gpg.${eTag}.part`));
  const env = stores.env({ GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME });
  delete env.GPG_KEY_LOCAL_PATH; // nothing configured: the key is downloaded
  const service = startService(env, { cwd });
  try {
    const exit = await service.waitForExit();
    assert.equal(exit.code, 1, service.describe());
    assert.deepEqual(service.lines(), ['initing...', 'Unable to get public key from target S3']);
    assert.match(service.stderrLines()[0],
      new RegExp(` open _key\\.gpg\\.${eTag}\\.part: Too many levels of symbolic links$`));
    assert.equal(readFileSync(victim, 'utf8'), 'precious\n', 'the file outside is untouched');
    assert.equal(existsSync(join(cwd, '_key.gpg')), false, 'no key file is made of the link');
    assert.ok(lstatSync(join(cwd, `_key.gpg.${eTag}.part`)).isSymbolicLink());
  } finally {
    await service.kill();
  }
});

test('an object removed by someone else during its upload is reported once and passed', async () => {
  const bucket = await stores.bucketOnBoth('vanish');
  const service = await stores.running();
  try {
    targetFront.addRule({ method: 'PUT', path: `/${bucket}/gone.gpg`, count: 1,
      action: { delay: 1500 } });
    await put(local.client, bucket, 'gone', 'removed meanwhile');
    await service.until(() => targetFront.log.some((r) => r.method === 'PUT' &&
      r.url === `/${bucket}/gone.gpg`), 'the upload');
    await local.client.send(new DeleteObjectCommand({ Bucket: bucket, Key: 'gone' }));
    await service.waitForLine('Object gone is already gone from the local store');
    await put(local.client, bucket, 'next', 'goes on');
    await service.until((s) => s.countLines(SUCCESS) === 2, 'the next object');
    assert.equal(service.countLines('Object gone is already gone from the local store'), 1);
    assert.equal(service.stderr, '');
    assert.ok(!localFront.log.some((r) => r.method === 'DELETE' && r.url === `/${bucket}/gone`),
      'no removal is sent for it');
  } finally {
    await service.stop();
  }
});
