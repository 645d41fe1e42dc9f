// GPG_KEY_FINGERPRINT pins the recipient key: at start, before anything is subscribed, the key
// file (configured or downloaded) must hold exactly that public key and no other; anything else
// is a fatal stop that names what the file holds. gpg then only ever encrypts for bytes that
// passed that check: a configured key file replaced afterwards counts only once a reload checks it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, renameSync, writeFileSync } from 'node:fs';
import {
  bodyBytes, createBucket, expectRefusedAtStart, localStore, makeKeyPair, put, s3,
  serviceEnv, startSubscribed, target, tempDir, uniqueBucket, writeFile,
} from './lib/harness.js';

let local;
let pinned;
let other;
let targetClient;
let keyBucket;
before(async () => {
  local = await localStore();
  pinned = makeKeyPair();
  other = makeKeyPair();
  const rgw = target();
  targetClient = s3(rgw.endpoint, rgw.accessKey, rgw.secretKey);
  keyBucket = uniqueBucket('pinned');
  await createBucket(targetClient, keyBucket);
});
after(async () => {
  await local.close();
});

// The primary key's fingerprint, as `gpg --with-colons` writes it (40 upper-case hex digits).
function fingerprintOf(keyPair) {
  const colons = execFileSync('gpg', ['--homedir', keyPair.home, '--batch', '--with-colons',
    '--fingerprint'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  return /^fpr:+([0-9A-F]+):/m.exec(colons)[1];
}

function keyFile(bytes) {
  return writeFile(tempDir('sealrelay-pin-'), 'recipient.gpg', bytes);
}

function env(fingerprint, { keyPath, keyObject } = {}) {
  return serviceEnv({
    local, keyFile: keyPath,
    extra: { GPG_KEY_FINGERPRINT: fingerprint, GPG_KEY_TARGET_BUCKET: keyBucket,
      GPG_KEY_TARGET_NAME: keyObject ?? 'absent.gpg' },
  });
}

// The service stops at start with the one fatal line `text`, without subscribing.
const expectRefused = (environment, text) => expectRefusedAtStart(local, environment, text);

const SUCCESS = /^Successfully uploaded bytes:/;

// Has the running service move one object into a new bucket and checks that its ciphertext is for
// the pinned key alone.
async function expectSealedBy(service) {
  const bucket = uniqueBucket('sealed');
  const bytes = Buffer.from(`sealed for the pinned key ${bucket}\n`);
  const uploads = service.countLines(SUCCESS);
  await createBucket(local.client, bucket);
  await put(local.client, bucket, 'object.txt', bytes);
  await service.until((s) => s.countLines(SUCCESS) > uploads, 'the upload', 60000);
  const ciphertext = await bodyBytes(targetClient, bucket, 'object.txt.gpg');
  assert.ok(pinned.decrypt(ciphertext).equals(bytes));
  assert.throws(() => other.decrypt(ciphertext), 'not for the other key');
}

// The service subscribes and seals an object for the pinned key.
async function expectSealed(environment) {
  const service = await startSubscribed(local, environment);
  try {
    await expectSealedBy(service);
  } finally {
    await service.stop();
  }
}

// Sends SIGHUP and resolves with the reload's line: on standard output when it passed, else the
// note on standard error.
async function reloaded(service) {
  const before = service.lines().length;
  const notes = service.stderrLines().length;
  service.child.kill('SIGHUP');
  await service.until((s) => s.lines().length > before || s.stderrLines().length > notes,
    'the reload');
  return service.lines().length > before ? service.lines().at(-1) : service.stderrLines().at(-1);
}

// The two ways of putting other bytes at a key file's path: a new file renamed over it, and the
// same file written again.
const replacements = {
  'renamed over': (path, bytes) => {
    writeFileSync(`${path}.next`, bytes);
    renameSync(`${path}.next`, path);
  },
  'rewritten in place': (path, bytes) => writeFileSync(path, bytes),
};

test('the pinned key is used, however its fingerprint is written', async (t) => {
  const fingerprint = fingerprintOf(pinned);
  const spaced = fingerprint.toLowerCase().replace(/(.{4})/g, '$1 ').trim();
  const path = keyFile(pinned.publicKey);
  await t.test('configured key file, upper case', () =>
    expectSealed(env(fingerprint, { keyPath: path })));
  await t.test('configured key file, lower case in groups of four', () =>
    expectSealed(env(spaced, { keyPath: path })));
  await t.test('downloaded key object', async () => {
    await put(targetClient, keyBucket, 'pinned.gpg', pinned.publicKey);
    await expectSealed(env(fingerprint, { keyObject: 'pinned.gpg' }));
  });
});

test('a key file with another key, two keys or no key stops the service at start', async (t) => {
  const fingerprint = fingerprintOf(pinned);
  const found = fingerprintOf(other);
  const pin = `GPG_KEY_FINGERPRINT is ${fingerprint}, but the key file`;
  const both = keyFile(Buffer.concat([pinned.publicKey, other.publicKey]));
  const cases = [
    ['another key', keyFile(other.publicKey), `holds the key ${found}`],
    ['two keys', both, `holds 2 keys: ${fingerprint}, ${found}`],
    ['no key', keyFile('this is no OpenPGP key\n'), 'holds no public key'],
    ['an empty file', keyFile(''), 'holds no public key'],
  ];
  for (const [name, path, holds] of cases) {
    await t.test(name, () =>
      expectRefused(env(fingerprint, { keyPath: path }), `${pin} ${path} ${holds}`));
  }
  await t.test('another key downloaded', async () => {
    await put(targetClient, keyBucket, 'other.gpg', other.publicKey);
    await expectRefused(env(fingerprint, { keyObject: 'other.gpg' }),
      `${pin} _key.gpg holds the key ${found}`);
  });
});

test('a fingerprint that is not a full one stops the service at start', async (t) => {
  const fingerprint = fingerprintOf(pinned);
  const path = keyFile(pinned.publicKey);
  const values = [fingerprint.slice(-16), `${fingerprint}0`, `0x${fingerprint}`, 'not hex', ''];
  for (const value of values) {
    await t.test(JSON.stringify(value), () => expectRefused(env(value, { keyPath: path }),
      'GPG_KEY_FINGERPRINT must be a full fingerprint of 40 or 64 hexadecimal digits, ' +
      `not "${value}"`));
  }
});

test('a pinned key file replaced after its check is never used until a reload checks it', async (t) => {
  const fingerprint = fingerprintOf(pinned);
  const armoured = execFileSync('gpg', ['--homedir', pinned.home, '--batch', '--armor',
    '--export'], { stdio: ['ignore', 'pipe', 'ignore'] });
  for (const [how, replace] of Object.entries(replacements)) {
    for (const reload of [false, true]) {
      await t.test(`${how}, ${reload ? 'then SIGHUP' : 'no reload'}`, async () => {
        const path = keyFile(pinned.publicKey);
        const service = await startSubscribed(local, env(fingerprint, { keyPath: path }));
        try {
          await expectSealedBy(service);
          replace(path, other.publicKey);
          if (reload) {
            assert.equal(await reloaded(service), 'the key was not reloaded: GPG_KEY_FINGERPRINT ' +
              `is ${fingerprint}, but the key file ${path} holds the key ${fingerprintOf(other)}`);
          }
          await expectSealedBy(service);
          await expectSealedBy(service);
          if (reload) {
            // The pinned key again, in other bytes: the reload checks them and they are used.
            replace(path, armoured);
            assert.equal(await reloaded(service), `Recipient key reloaded: ${fingerprint}`);
            await expectSealedBy(service);
          }
        } finally {
          await service.stop();
        }
        assert.equal(service.exit.code, 0, service.describe());
        assert.deepEqual(readdirSync(service.cwd), [], 'the service leaves no key file behind');
      });
    }
  }
});
