// SIGHUP reloads the recipient key instead of stopping the service: the objects in hand finish
// with the key they began with, then the key object is downloaded again beside the key file,
// checked (pin, and that it can encrypt) and only then renamed onto it; later objects are
// encrypted for the new key. A reload that fails keeps the old key and the service goes on, and a
// stop during a reload gives up the reload's waits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  bodyBytes, createBucket, frontedStores, makeKeyPair, put, target, uniqueBucket,
} from './lib/harness.js';
import { startFaultFront } from '../stores/fault-front.js';

const KEY_NAME = 'keys/recipient.gpg';
const SUCCESS = /^Successfully uploaded bytes:/;

let stores;
let keyBucket;
before(async () => {
  stores = await frontedStores();
  keyBucket = uniqueBucket('reload-key');
  await createBucket(stores.targetClient, keyBucket);
});
after(() => stores.close());

// The service with its key downloaded from the target, where `keyPair`'s public key is put first.
async function runningWithKeyObject(keyPair) {
  await put(stores.targetClient, keyBucket, KEY_NAME, keyPair.publicKey);
  return stores.running({ GPG_KEY_LOCAL_PATH: '', GPG_KEY_TARGET_BUCKET: keyBucket,
    GPG_KEY_TARGET_NAME: KEY_NAME });
}

// Moves one object and returns its ciphertext from the target.
async function moved(service, bucket, key, text) {
  const before = service.countLines(SUCCESS);
  await put(stores.local.client, bucket, key, text);
  await service.until((s) => s.countLines(SUCCESS) > before, `the upload of ${key}`, 60000);
  return bodyBytes(stores.targetClient, bucket, `${key}.gpg`);
}

// A key pair in use, the one to rotate to, a bucket on both stores and the running service.
async function rotation(prefix) {
  const oldKey = makeKeyPair();
  const newKey = makeKeyPair();
  const bucket = await stores.bucketOnBoth(prefix);
  return { oldKey, newKey, bucket, service: await runningWithKeyObject(oldKey) };
}

function decrypts(keyPair, ciphertext) {
  try {
    return keyPair.decrypt(ciphertext).toString();
  } catch {
    return null;
  }
}

test('SIGHUP with a new key object: the next object is for the new key only', async () => {
  const { oldKey, newKey, bucket, service } = await rotation('reload');
  try {
    assert.equal(decrypts(oldKey, await moved(service, bucket, 'before', 'before')), 'before');
    await put(stores.targetClient, keyBucket, KEY_NAME, newKey.publicKey);
    service.child.kill('SIGHUP');
    await service.waitForLine(`Recipient key reloaded: ${newKey.fingerprint}`);
    const after = await moved(service, bucket, 'after', 'after');
    assert.equal(decrypts(newKey, after), 'after');
    assert.equal(decrypts(oldKey, after), null, 'the old secret key cannot read it');
    assert.equal(service.exit, null, 'SIGHUP stops nothing');
    assert.equal(existsSync(join(service.cwd, '_key.gpg.new')), false);
  } finally {
    await service.stop();
  }
  assert.equal(service.lines().at(-1), 'Stopped on SIGTERM');
});

test('SIGHUP with a broken key object keeps the old key, and the service goes on', async (t) => {
  const keyPair = makeKeyPair();
  const bucket = await stores.bucketOnBoth('reload-bad');
  const service = await runningWithKeyObject(keyPair);
  try {
    const cases = [
      ['no key', 'this is no OpenPGP key\n', 'the key file _key.gpg.new holds no public key'],
      ['a revoked key', makeKeyPair({ revoked: true }), 'cannot encrypt: it was revoked'],
    ];
    for (const [name, replacement, why] of cases) {
      await t.test(name, async () => {
        const notes = service.stderrLines().length;
        await put(stores.targetClient, keyBucket, KEY_NAME, replacement.publicKey ?? replacement);
        service.child.kill('SIGHUP');
        await service.until((s) => s.stderrLines().length > notes, 'the note on the reload');
        const note = service.stderrLines().at(-1);
        assert.ok(note.startsWith('the key was not reloaded: ') && note.endsWith(why), note);
        assert.equal(existsSync(join(service.cwd, '_key.gpg.new')), false, 'nothing is left');
        const text = `still for the old key: ${name}`;
        assert.equal(decrypts(keyPair, await moved(service, bucket, name, text)), text);
      });
    }
  } finally {
    await service.stop();
  }
});

test('SIGHUP while an object is in hand: it finishes with the old key, the next gets the new', async () => {
  const { oldKey, newKey, bucket, service } = await rotation('reload-hand');
  try {
    const held = stores.targetFront.addRule({ method: 'PUT', path: `/${bucket}/in-hand.gpg`,
      count: 1, action: { delay: 2000 } });
    await put(stores.local.client, bucket, 'in-hand', 'in hand');
    await service.until(() => stores.targetFront.log.some((r) => r.ruleId === held), 'the upload');
    await put(stores.targetClient, keyBucket, KEY_NAME, newKey.publicKey);
    service.child.kill('SIGHUP');
    await service.waitForLine(`Recipient key reloaded: ${newKey.fingerprint}`);
    const lines = service.lines();
    assert.ok(lines.findIndex((l) => SUCCESS.test(l)) <
      lines.indexOf(`Recipient key reloaded: ${newKey.fingerprint}`), 'the object finished first');
    const inHand = await bodyBytes(stores.targetClient, bucket, 'in-hand.gpg');
    assert.equal(decrypts(oldKey, inHand), 'in hand');
    assert.equal(decrypts(newKey, await moved(service, bucket, 'next', 'next')), 'next');
  } finally {
    await service.stop();
  }
});

test('a stop while a reload waits for the key object ends the service at once', async (t) => {
  const keyPath = `/${keyBucket}/${KEY_NAME}`;
  const cases = [
    ['answered 503 for ever', (front) => front.addRule({ path: keyPath,
      action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' } })],
    ['its HEAD never answered', (front) => front.addRule({ method: 'HEAD', path: keyPath,
      action: { hold: true } })],
    ['the target down', (front) => front.close()],
  ];
  await put(stores.targetClient, keyBucket, KEY_NAME, makeKeyPair().publicKey);
  for (const [name, breakTarget] of cases) {
    await t.test(name, async () => {
      // A front of its own, so that the target can go down for this service alone.
      const front = await startFaultFront({ upstream: target().endpoint });
      const service = await stores.running({ TARGET_ENDPOINT: front.endpoint, GPG_KEY_LOCAL_PATH: '',
        GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME });
      try {
        const asked = front.log.length;
        await breakTarget(front);
        service.child.kill('SIGHUP');
        await service.until((s) => s.retryLines().length > 0 || front.log.length > asked,
          'the reload asking for the key object');
        service.child.kill('SIGTERM');
        // Generous: the retries alone would take minutes, a held HEAD 60 s per try.
        const exit = await service.waitForExit(10000);
        assert.deepEqual(exit, { code: 0, signal: null }, service.describe());
        assert.equal(service.lines().at(-1), 'Stopped on SIGTERM');
        assert.deepEqual(service.stderrLines(), [], 'a reload given up is no failure');
        assert.equal(existsSync(join(service.cwd, '_key.gpg.new')), false);
      } finally {
        await service.kill();
        await front.close();
      }
    });
  }
});
