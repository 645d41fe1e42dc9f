// Encryption and transfer: every new object reaches the target as KEY.gpg, decrypts to its bytes,
// and leaves the local store only after that; failures keep the object.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  bodyBytes, bucketExists, createBucket, fakeGpgPath, FATAL_LINE, head, localStore, makeKeyPair,
  put, s3, serviceEnv, stopTwice, startService, target, uniqueBucket, waitFor,
} from './lib/harness.js';
import {
  DeleteBucketCommand, DeleteObjectCommand, ListMultipartUploadsCommand,
} from '@aws-sdk/client-s3';
import { startFaultFront } from '../stores/fault-front.js';

let local;
let keyPair;
let rgw;
let targetClient;
let front;
before(async () => {
  local = await localStore();
  keyPair = makeKeyPair();
  rgw = target();
  targetClient = s3(rgw.endpoint, rgw.accessKey, rgw.secretKey);
  front = await startFaultFront({ upstream: rgw.endpoint });
});
after(async () => {
  await front.close();
  await local.close();
});

function notificationLine(bucket, key, size = 0) {
  return JSON.stringify({ Records: [{ s3: { bucket: { name: bucket }, object: { key, size } } }] }) + '\n';
}

async function running(extra = {}, options = {}) {
  const service = startService(serviceEnv({
    local, targetEndpoint: front.endpoint, keyFile: keyPair.publicKeyFile, extra,
  }), options);
  await service.until(() => local.openStreams() > 0, 'the subscription');
  return service;
}

async function expectSealed(bucket, key, bytes) {
  const sealed = await head(targetClient, bucket, `${key}.gpg`);
  assert.ok(sealed, `${key}.gpg is on the target`);
  assert.equal(sealed.ContentType, 'application/octet-stream');
  assert.deepEqual(sealed.Metadata, { gpg: 'true' });
  const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, `${key}.gpg`));
  assert.ok(plain.equals(bytes), `${key}.gpg decrypts to the original bytes`);
  // The removal follows the success line.
  await waitFor(async () => (await head(local.client, bucket, key)) === null,
    `${key} to be gone from the local store`);
}

// A key of `length` bytes made of "/"-separated segments of at most 200 bytes.
function longKey(length) {
  const segments = [];
  let left = length;
  while (left > 0) {
    const size = Math.min(200, left - (left > 200 ? 1 : 0));
    segments.push('k'.repeat(size));
    left -= size + (left > size ? 1 : 0);
  }
  const key = segments.join('/');
  assert.equal(Buffer.byteLength(key), length);
  return key;
}

test('objects of every kind are sealed on the target and removed locally', async () => {
  const bucket = uniqueBucket('docs');
  await createBucket(local.client, bucket);
  const service = await running();
  try {
    const objects = [
      ['a/b.txt', Buffer.from('the road of one object\n')],
      ['empty', Buffer.alloc(0)],
      ['big.bin', randomBytes(20 * 1024 * 1024)],
      ['with space+plus%percent?q#hash=eq~tilde', randomBytes(100)],
      ['ünïcødé/日本語.txt', Buffer.from('utf-8')],
    ];
    for (const [key, bytes] of objects) {
      await put(local.client, bucket, key, bytes);
      await service.until((s) => s.countLines(/^Successfully uploaded bytes:  \d+$/) ===
        objects.indexOf(objects.find((o) => o[0] === key)) + 1, `upload of ${key}`, 60000);
    }
    const lines = service.lines();
    assert.deepEqual(lines.slice(0, 4), [
      'initing...',
      `bucket: ${bucket} name: a/b.txt size: 23 user_meta: map[content-type:application/octet-stream]`,
      `Bucket ${bucket} is not exists on remote server, creating...`,
      `Bucket ${bucket} has been added on remote server`,
    ]);
    assert.equal(lines.filter((l) => l.startsWith('Bucket ')).length, 2, 'created once');
    for (const [key, bytes] of objects) await expectSealed(bucket, key, bytes);
    assert.equal(existsSync(join(service.cwd, '_tmp_out')), false, 'no scratch file is left');

    // The bucket is made before the object is read.
    const creation = front.log.find((r) => r.method === 'PUT' && r.url === `/${bucket}`);
    assert.ok(creation);
    const firstRead = local.requests.find((r) => r.method === 'GET' && r.url === `/${bucket}/a/b.txt`);
    assert.ok(firstRead);
    assert.ok(creation.at < firstRead.at, 'the bucket creation comes before the read');
  } finally {
    await service.stop();
  }
});

test('a failed upload is reported and keeps the object; the next one is handled', async () => {
  const bucket = uniqueBucket('fail');
  await createBucket(local.client, bucket);
  const service = await running();
  try {
    const rule = { method: 'PUT', path: `/${bucket}/refused.gpg`, count: 1,
      action: { status: 403, code: 'AccessDenied', message: 'Uploads refused for the test' } };
    front.addRule(rule);
    await put(local.client, bucket, 'refused', 'keep me');
    await service.waitForLine('Uploads refused for the test');
    await service.until((s) => !existsSync(join(s.cwd, '_tmp_out')), 'the scratch file removed');
    await put(local.client, bucket, 'accepted', 'send me');
    await service.waitForLine(/^Successfully uploaded bytes:/);
    assert.ok((await bodyBytes(local.client, bucket, 'refused')).equals(Buffer.from('keep me')));
    assert.equal(await head(targetClient, bucket, 'refused.gpg'), null);
    const unfinished = await targetClient.send(new ListMultipartUploadsCommand({ Bucket: bucket }));
    assert.deepEqual(unfinished.Uploads ?? [], [], 'no unfinished upload is left on the target');
    await expectSealed(bucket, 'accepted', Buffer.from('send me'));

    // A key of 1,021 to 1,024 bytes is read, but its name with ".gpg" is too long to upload.
    const key = longKey(1022);
    await put(local.client, bucket, key, 'long');
    await service.waitForLine('Object name cannot be longer than 1024 characters');
    await put(local.client, bucket, 'after-long', 'next');
    await service.until((s) => s.countLines(/^Successfully uploaded bytes:/) === 2, 'the next object');
    assert.ok(await head(local.client, bucket, key), 'the long-named object stays');
    assert.equal(service.exit, null);
  } finally {
    await service.stop();
  }
});

// The one PUT of a ciphertext that fits one part, as `requests` (records with method, url and
// headers) show it: content type, mark, and the SHA-256 of the stored bytes signed. Reads are the
// test's own.
function assertOnePut(requests, bucket, key, stored) {
  const sent = requests.filter((r) => r.url.split('?')[0] === `/${bucket}/${key}.gpg` &&
    r.method !== 'GET' && r.method !== 'HEAD');
  assert.deepEqual(sent.map((r) => `${r.method} ${r.url}`), [`PUT /${bucket}/${key}.gpg`]);
  const { headers } = sent[0];
  assert.equal(headers['content-type'], 'application/octet-stream');
  assert.equal(headers['x-amz-meta-gpg'], 'true');
  assert.equal(headers['x-amz-content-sha256'], createHash('sha256').update(stored).digest('hex'));
  const signed = /SignedHeaders=([^,]+)/.exec(headers.authorization)[1].split(';');
  for (const name of ['content-type', 'x-amz-content-sha256', 'x-amz-meta-gpg']) {
    assert.ok(signed.includes(name), `${name} is signed`);
  }
}

test('a ciphertext that fits one part goes up in one signed PUT with its content type and mark', async (t) => {
  const bytes = randomBytes(300 * 1024);
  await t.test('against RGW', async () => {
    const bucket = uniqueBucket('single');
    await createBucket(local.client, bucket);
    const service = await running();
    try {
      await put(local.client, bucket, 'one', bytes);
      await service.waitForLine(/^Successfully uploaded bytes:/);
      const stored = await bodyBytes(targetClient, bucket, 'one.gpg');
      assertOnePut(front.log, bucket, 'one', stored);
      assert.equal(service.lines().at(-1), `Successfully uploaded bytes:  ${stored.length}`);
      await expectSealed(bucket, 'one', bytes);
    } finally {
      await service.stop();
    }
  });
  await t.test('against the verifying local front', async () => {
    const bucket = uniqueBucket('single');
    await createBucket(local.client, bucket);
    const other = await localStore();
    const service = startService(serviceEnv({ local, targetStore: other, keyFile: keyPair.publicKeyFile }));
    try {
      await service.until(() => local.openStreams() > 0, 'the subscription');
      await put(local.client, bucket, 'one', bytes);
      await service.waitForLine(/^Successfully uploaded bytes:/);
      const stored = await bodyBytes(other.client, bucket, 'one.gpg');
      assertOnePut(other.requests, bucket, 'one', stored);
      const sealed = await head(other.client, bucket, 'one.gpg');
      assert.equal(sealed.ContentType, 'application/octet-stream');
      assert.deepEqual(sealed.Metadata, { gpg: 'true' });
      assert.ok(keyPair.decrypt(stored).equals(bytes));
    } finally {
      await service.stop();
      await other.close();
    }
  });
});

test('a bucket is tested once; after it vanished, the upload recreates it and goes again', async () => {
  const bucket = uniqueBucket('vanish');
  await createBucket(local.client, bucket);
  const service = await running();
  const uploaded = /^Successfully uploaded bytes:/;
  const bucketTests = () => front.log.filter((r) => r.method === 'HEAD' && r.url === `/${bucket}`);
  try {
    for (const [i, key] of ['first', 'second'].entries()) {
      await put(local.client, bucket, key, key);
      await service.until((s) => s.countLines(uploaded) === i + 1, key);
    }
    assert.equal(bucketTests().length, 1, 'the bucket is tested once');
    assert.equal(service.countLines(/^Bucket /), 2, 'and created once');

    for (const key of ['first.gpg', 'second.gpg']) {
      await targetClient.send(new DeleteObjectCommand({ Bucket: bucket, Key: key }));
    }
    await targetClient.send(new DeleteBucketCommand({ Bucket: bucket }));
    const logStart = front.log.length;
    await put(local.client, bucket, 'third', 'after the bucket vanished');
    await service.until((s) => s.countLines(uploaded) === 3, 'the third object');
    const lines = service.lines();
    assert.deepEqual(lines.slice(-3), [
      `Bucket ${bucket} is not exists on remote server, creating...`,
      `Bucket ${bucket} has been added on remote server`,
      lines.at(-1),
    ]);
    assert.match(lines.at(-1), uploaded);
    assert.deepEqual(front.log.slice(logStart).map((r) => `${r.method} ${r.url}`), [
      `PUT /${bucket}/third.gpg`, `HEAD /${bucket}`, `PUT /${bucket}`, `PUT /${bucket}/third.gpg`,
    ]);
    await expectSealed(bucket, 'third', Buffer.from('after the bucket vanished'));
    assert.equal(service.exit, null);
  } finally {
    await service.stop();
  }
});

test('only the first record of a notification is handled; the second object stays untouched', async () => {
  const bucket = uniqueBucket('two');
  await createBucket(local.client, bucket);
  // Written before the subscription, so their own events never reach the service.
  await put(local.client, bucket, 'first', 'one');
  await put(local.client, bucket, 'second', 'two');
  const requestsBefore = local.requests.length;
  const service = await running();
  const record = (key) => ({ s3: { bucket: { name: bucket }, object: { key, size: 3 } } });
  local.inject(`${JSON.stringify({ Records: [record('first'), record('second')] })}\n`);
  await service.waitForLine(/^Successfully uploaded bytes:/);
  service.child.kill('SIGTERM'); // the object in hand is finished, its removal included
  assert.equal((await service.waitForExit()).code, 0, service.describe());
  assert.deepEqual(service.lines().filter((l) => l.startsWith('bucket: ')),
    [`bucket: ${bucket} name: first size: 3 user_meta: map[]`], 'no user metadata prints map[]');
  await expectSealed(bucket, 'first', Buffer.from('one'));
  assert.ok((await bodyBytes(local.client, bucket, 'second')).equals(Buffer.from('two')));
  const touched = local.requests.slice(requestsBefore).filter((r) => r.url === `/${bucket}/second`);
  assert.deepEqual(touched, [], 'the second object is not requested at all');
  assert.equal(await head(targetClient, bucket, 'second.gpg'), null);
});

test('a throttled request is retried until it succeeds; a refusal is not retried', async () => {
  const bucket = uniqueBucket('retry');
  // A bucket known to exist is not tested again: the refusal comes at a second one.
  const other = uniqueBucket('retry');
  await createBucket(local.client, bucket);
  await createBucket(local.client, other);
  const service = await running();
  const headBucket = (r) => r.method === 'HEAD' && (r.url === `/${bucket}` || r.url === `/${other}`);
  try {
    front.addRule({ method: 'HEAD', path: `/${bucket}`, count: 2,
      action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' } });
    await put(local.client, bucket, 'slow', 'eventually');
    await service.waitForLine(/^Successfully uploaded bytes:/, 60000);
    assert.equal(front.log.filter(headBucket).length, 3, 'two refusals, then the answer');
    await expectSealed(bucket, 'slow', Buffer.from('eventually'));

    front.addRule({ method: 'HEAD', path: `/${other}`, count: 1,
      action: { status: 403, code: 'AccessDenied', message: '' } });
    await put(local.client, other, 'denied', 'stays');
    const exit = await service.waitForExit();
    assert.equal(exit.code, 1);
    assert.match(service.stderrLines()[0], /^\S+ \S+ Access Denied\.$/);
    assert.equal(front.log.filter(headBucket).length, 4, 'the refusal is not retried');
    assert.ok(await head(local.client, other, 'denied'));
  } finally {
    await service.stop();
  }
});

test('a stop request lets the object in hand finish, then the service exits with 0', async () => {
  const bucket = uniqueBucket('stop');
  await createBucket(local.client, bucket);
  const service = await running();
  front.addRule({ method: 'PUT', path: `/${bucket}/in-hand.gpg`, count: 1, action: { delay: 1500 } });
  await put(local.client, bucket, 'in-hand', 'finish me');
  await service.until(() => front.log.some((r) => r.method === 'PUT' && r.url === `/${bucket}/in-hand.gpg`),
    'the upload');
  service.child.kill('SIGTERM');
  const exit = await service.waitForExit();
  assert.deepEqual(exit, { code: 0, signal: null }, service.describe());
  assert.deepEqual(service.lines().slice(-2), ['Successfully uploaded bytes:  ' +
    service.lines().at(-2).split('  ')[1], 'Stopped on SIGTERM']);
  await expectSealed(bucket, 'in-hand', Buffer.from('finish me'));
});

test('a stop request while idle ends the service without waiting for a notification', async () => {
  const service = await running();
  service.child.kill('SIGINT');
  const exit = await service.waitForExit();
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.deepEqual(service.lines(), ['initing...', 'Stopped on SIGINT']);
});

test('a second stop request cuts the upload, ends the service at once and keeps the object', async () => {
  const bucket = uniqueBucket('stop2');
  await createBucket(local.client, bucket);
  const service = await running();
  front.addRule({ method: 'PUT', path: `/${bucket}/in-hand.gpg`, count: 1, action: { delay: 5000 } });
  await put(local.client, bucket, 'in-hand', 'keep me');
  await service.until(() => front.log.some((r) => r.method === 'PUT' && r.url === `/${bucket}/in-hand.gpg`),
    'the upload');
  await stopTwice(service);
  assert.ok((await bodyBytes(local.client, bucket, 'in-hand')).equals(Buffer.from('keep me')));
  const unfinished = await targetClient.send(new ListMultipartUploadsCommand({ Bucket: bucket }));
  assert.deepEqual(unfinished.Uploads ?? [], [], 'no unfinished upload is left on the target');
});

test('failures before the upload end the service and keep the object', async (t) => {
  const bucket = uniqueBucket('stop');
  await createBucket(local.client, bucket);
  const cases = [
    { name: 'an upper-case bucket name missing on the target', bucket: 'Not_Valid', key: 'x',
      expected: /Bucket name/, firstLine: 'Bucket Not_Valid is not exists on remote server, creating...' },
    { name: 'a key over 1,024 bytes', key: 'k'.repeat(1025),
      expected: /Object name cannot be longer than 1024 characters$/ },
    { name: 'gpg failing', key: 'gpg-fails', write: true,
      extra: { PATH: fakeGpgPath('cat >/dev/null; exit 2') }, expected: / exit status 2$/ },
    { name: 'a scratch file that cannot be written', key: 'too-big', write: true,
      bytes: randomBytes(256 * 1024), command: ['prlimit', '--fsize=65536', '--'],
      expected: /write _tmp_out: File too large$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const where = c.bucket ?? bucket;
      const bytes = c.bytes ?? Buffer.from(`bytes of ${c.key}`);
      const options = c.command ? { command: [...c.command, process.env.SEALRELAY_BIN] } : {};
      const service = await running(c.extra, options);
      const logStart = front.log.length;
      if (c.write) await put(local.client, where, c.key, bytes);
      else local.inject(notificationLine(where, c.key, 1));
      const exit = await service.waitForExit();
      assert.equal(exit.code, 1, service.describe());
      assert.equal(service.stderrLines().length, 1, service.describe());
      assert.match(service.stderrLines()[0], FATAL_LINE);
      assert.match(service.stderrLines()[0], c.expected);
      if (c.firstLine) assert.equal(service.lines().at(-1), c.firstLine);
      const sent = front.log.slice(logStart);
      if (c.bucket) assert.ok(!sent.some((r) => r.method === 'PUT'), 'no creation request is sent');
      assert.ok(!sent.some((r) => r.method === 'POST' || (r.method === 'PUT' && r.url.includes('.gpg'))),
        'no upload is started');
      if (c.write) assert.ok((await bodyBytes(local.client, where, c.key)).equals(bytes), 'the object stays');
    });
  }
});

// The scratch files left in the service's working directory.
function scratchFiles(service) {
  return readdirSync(service.cwd).filter((name) => name.startsWith('_tmp_out'));
}

test('an event whose object is gone or that names no object is passed over, leaving no scratch file',
  async (t) => {
    const bucket = uniqueBucket('passed');
    await createBucket(local.client, bucket);
    const keyless = JSON.stringify({ Records: [{ eventName: 's3:ObjectCreated:PutTagging',
      s3: { bucket: { name: bucket }, object: { key: '', size: 0 } } }] }) + '\n';
    const cases = [
      { name: 'an object deleted before its read', line: notificationLine(bucket, 'deleted', 1),
        expected: 'Object deleted is already gone from the local store' },
      { name: 'an object announced again after its move', write: 'twice',
        line: notificationLine(bucket, 'twice', 5),
        expected: 'Object twice is already gone from the local store' },
      { name: 'an event without a key', line: keyless,
        expected: `Passed over an event of bucket ${bucket} that names no object ` +
          '(s3:ObjectCreated:PutTagging)' },
    ];
    for (const transfers of ['1', '3']) {
      await t.test(`TARGET_TRANSFERS=${transfers}`, async (tt) => {
        const service = await running({ TARGET_TRANSFERS: transfers });
        try {
          for (const c of cases) {
            await tt.test(c.name, async () => {
              if (c.write) {
                const uploads = service.countLines(/Successfully uploaded bytes:/);
                await put(local.client, bucket, c.write, 'moved');
                await service.until((s) => s.countLines(/Successfully uploaded bytes:/) > uploads,
                  'the first move');
                await waitFor(async () => (await head(local.client, bucket, c.write)) === null,
                  'the removal');
              }
              // With several transfers, each line of an object begins with its [bucket/key] tag.
              const said = (sv) => sv.lines().filter((l) => l.endsWith(c.expected)).length;
              local.inject(c.line);
              await service.until((sv) => said(sv) > 0, c.expected);
              assert.deepEqual(scratchFiles(service), [], 'no scratch file stays');
              const next = `after-${transfers}-${cases.indexOf(c)}`;
              const uploads = service.countLines(/Successfully uploaded bytes:/);
              await put(local.client, bucket, next, next);
              await service.until((s) => s.countLines(/Successfully uploaded bytes:/) > uploads,
                'the next object', 60000);
              await expectSealed(bucket, next, Buffer.from(next));
              assert.equal(said(service), 1);
              assert.equal(service.exit, null, service.describe());
            });
          }
        } finally {
          await service.stop();
        }
        assert.equal(service.stderr, '');
      });
    }
  });

test('a target bucket another instance made in between is used; one of another owner is not',
  async (t) => {
    const cases = [
      { code: 'BucketAlreadyOwnedByYou', moves: true,
        message: 'Your previous request to create the named bucket succeeded and you already own it.' },
      { code: 'BucketAlreadyExists', moves: false,
        message: 'The requested bucket name is not available.' },
    ];
    for (const c of cases) {
      await t.test(c.code, async () => {
        const bucket = uniqueBucket('race');
        await createBucket(local.client, bucket);
        // The bucket is made on the target between this service's test and its creation.
        await createBucket(targetClient, bucket);
        front.addRule({ method: 'HEAD', path: `/${bucket}`, count: 1, action: { status: 404 } });
        front.addRule({ method: 'PUT', path: `/${bucket}`, count: 1,
          action: { status: 409, code: c.code, message: c.message } });
        const service = await running();
        try {
          await put(local.client, bucket, 'k', 'raced');
          if (c.moves) {
            await service.waitForLine(/^Successfully uploaded bytes:/, 60000);
            await expectSealed(bucket, 'k', Buffer.from('raced'));
            assert.ok(service.lines().includes(`Bucket ${bucket} has been added on remote server`));
            assert.equal(service.exit, null);
          } else {
            const exit = await service.waitForExit();
            assert.equal(exit.code, 1, service.describe());
            assert.match(service.stderrLines()[0], FATAL_LINE);
            assert.ok(service.stderrLines()[0].endsWith(c.message), service.describe());
            assert.ok(await head(local.client, bucket, 'k'), 'the object stays');
          }
        } finally {
          await service.stop();
        }
      });
    }
  });

test('with local and target the same store, the sealed object\'s own event is skipped', async () => {
  const bucket = uniqueBucket('same');
  await createBucket(local.client, bucket);
  const service = startService(serviceEnv({
    local, keyFile: keyPair.publicKeyFile,
    targetStore: { endpoint: local.endpoint, accessKey: local.accessKey, secretKey: local.secretKey },
  }));
  try {
    await service.until(() => local.openStreams() > 0, 'the subscription');
    await put(local.client, bucket, 'loop.txt', 'round and round');
    await service.waitForLine('Already encrypted');
    const lines = service.lines();
    assert.ok(lines.some((l) => l.startsWith(`bucket: ${bucket} name: loop.txt.gpg `) && l.includes('X-Amz-Meta-Gpg:true')),
      service.describe());
    assert.equal(await head(local.client, bucket, 'loop.txt'), null);
    const plain = keyPair.decrypt(await bodyBytes(local.client, bucket, 'loop.txt.gpg'));
    assert.equal(plain.toString(), 'round and round');
  } finally {
    await service.stop();
  }
});
