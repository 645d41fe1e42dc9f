// The recipient key must be able to encrypt: checked at start, before anything is subscribed, and
// named as the cause when gpg fails on an object because the key stopped being usable meanwhile.
// A key whose use ends within 14 days is warned of.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import {
  bodyBytes, createBucket, expectRefusedAtStart, FATAL_LINE, localStore, makeKeyPair, put, s3,
  serviceEnv, startSubscribed, target, tempDir, uniqueBucket, writeFile,
} from './lib/harness.js';

let local;
let targetClient;
before(async () => {
  local = await localStore();
  const rgw = target();
  targetClient = s3(rgw.endpoint, rgw.accessKey, rgw.secretKey);
});
after(async () => {
  await local.close();
});

function keyFileOf(keyPair) {
  return writeFile(tempDir('sealrelay-key-use-'), 'recipient.gpg', keyPair.publicKey);
}

// The service stops at start with the one fatal line `text`, without subscribing.
const expectRefused = (environment, text) => expectRefusedAtStart(local, environment, text);

test('a key that cannot encrypt stops the service at start and says why', async (t) => {
  const cases = [
    ['expired', makeKeyPair({ expire: '1d', at: '20200101T000000' }), 'it expired on 2020-01-02'],
    ['revoked', makeKeyPair({ revoked: true }), 'it was revoked'],
    ['signing only', makeKeyPair({ algo: 'ed25519', usage: 'sign' }),
      'it has no encryption subkey'],
  ];
  for (const [name, keyPair, why] of cases) {
    await t.test(name, () => expectRefused(serviceEnv({ local, keyFile: keyFileOf(keyPair) }),
      `the recipient key ${keyPair.fingerprint} cannot encrypt: ${why}`));
  }
  await t.test('no key in the file', () => {
    const keyFile = writeFile(tempDir('sealrelay-key-use-'), 'recipient.gpg', 'no OpenPGP key\n');
    return expectRefused(serviceEnv({ local, keyFile }), `the key file ${keyFile} holds no public key`);
  });
  await t.test('gpg missing from PATH', () => expectRefused(
    { ...serviceEnv({ local, keyFile: keyFileOf(makeKeyPair()) }), PATH: '/nonexistent' },
    'gpg not found on PATH'));
});

test('a key that expires in 3 days is warned of at start and still used', async () => {
  const keyPair = makeKeyPair({ expire: '3d' });
  const service = await startSubscribed(local, serviceEnv({ local, keyFile: keyFileOf(keyPair) }));
  try {
    const errors = service.stderrLines();
    assert.equal(errors.length, 1, service.describe());
    assert.match(errors[0].replace(FATAL_LINE, ''), new RegExp(
      `^the recipient key ${keyPair.fingerprint} expires on \\d{4}-\\d{2}-\\d{2}, in 3 days$`));
    const bucket = uniqueBucket('soon');
    const bytes = Buffer.from('sealed for a key that expires soon\n');
    await createBucket(local.client, bucket);
    await put(local.client, bucket, 'object.txt', bytes);
    await service.waitForLine(/^Successfully uploaded bytes:/, 60000);
    assert.ok(keyPair.decrypt(await bodyBytes(targetClient, bucket, 'object.txt.gpg')).equals(bytes));
  } finally {
    await service.stop();
  }
});

test('gpg failing on an object because the key was revoked meanwhile names the key', async () => {
  const keyPair = makeKeyPair();
  const keyFile = keyFileOf(keyPair);
  const service = await startSubscribed(local, serviceEnv({ local, keyFile }));
  // The configured file is what gpg reads for every object: a revoked key in its place.
  const revoked = makeKeyPair({ revoked: true });
  copyFileSync(revoked.publicKeyFile, keyFile);
  const bucket = uniqueBucket('revoked');
  await createBucket(local.client, bucket);
  await put(local.client, bucket, 'object.txt', Buffer.from('stays local\n'));
  const exit = await service.waitForExit();
  assert.deepEqual(exit, { code: 1, signal: null }, service.describe());
  const errors = service.stderrLines();
  assert.equal(errors.at(-1).replace(FATAL_LINE, ''),
    `the recipient key ${revoked.fingerprint} cannot encrypt: it was revoked`, service.describe());
  assert.ok((await bodyBytes(local.client, bucket, 'object.txt')).equals(Buffer.from('stays local\n')));
});
