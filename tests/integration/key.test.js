// Recipient key provisioning: when nothing is found at GPG_KEY_LOCAL_PATH the key object is
// downloaded from the target store into "_key.gpg" (through a resumable part file) and used;
// an existing path, or one whose status cannot be read, is used as it is without any request (and
// then fails the check of the key at start).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import {
  BINARY, bodyBytes, createBucket, FATAL_LINE, head, keyOnFrontedTarget, localStore, put,
  serviceEnv, startService, startSubscribed, target, tempDir, uniqueBucket, waitFor, writeFile,
} from './lib/harness.js';

const KEY_FILE = '_key.gpg';
const KEY_NAME = 'keys/recipient.gpg';
const UNABLE = 'Unable to get public key from target S3';
const TEST_USER = 'sealrelay-test';

let local;
let keyPair;
let targetClient;
let front;
let keyBucket;
before(async () => {
  local = await localStore();
  ({ keyPair, targetClient, front, keyBucket } = await keyOnFrontedTarget('key', KEY_NAME));
});
after(async () => {
  await front.close();
  await local.close();
});

function keyEnv({ keyFile, extra = {} } = {}) {
  return serviceEnv({
    local, targetEndpoint: front.endpoint, keyFile,
    extra: { GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME, ...extra },
  });
}

// Starts the service and resolves once it subscribed; `keyRequests()` lists the requests it sent
// for the key bucket so far.
async function running(env, options = {}) {
  const logStart = front.log.length;
  const service = await startSubscribed(local, env, options);
  service.keyRequests = () => keyRequestsSince(logStart);
  return service;
}

// The requests for the key bucket from the front's log entry `logStart` on.
function keyRequestsSince(logStart) {
  return front.log.slice(logStart).filter((r) => {
    const path = r.url.split('?')[0];
    return path === `/${keyBucket}` || path.startsWith(`/${keyBucket}/`);
  });
}

async function stopped(service) {
  await service.stop();
  await waitFor(() => local.openStreams() === 0, 'the end of the subscription');
}

// Writes an object to the local store and checks that the ciphertext on the target decrypts to it.
async function expectSealedWithKey(service) {
  const bucket = uniqueBucket('sealed');
  const bytes = Buffer.from(`sealed with the downloaded key ${bucket}\n`);
  await createBucket(local.client, bucket);
  await put(local.client, bucket, 'object.txt', bytes);
  await service.waitForLine(/^Successfully uploaded bytes:/, 60000);
  const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, 'object.txt.gpg'));
  assert.ok(plain.equals(bytes), 'the ciphertext decrypts with the key pair of the key object');
}

// The part file name of a download of the object with this entity tag.
function partFileName(eTag) {
  const safe = [...Buffer.from(eTag.replaceAll('"', ''))]
    .map((b) => (/[A-Za-z0-9-]/.test(String.fromCharCode(b))
      ? String.fromCharCode(b) : `%${b.toString(16).padStart(2, '0')}`))
    .join('');
  return `${KEY_FILE}.${safe}.part`;
}

test('without GPG_KEY_LOCAL_PATH the key is downloaded at every start and used', async () => {
  const cwd = tempDir('sealrelay-work-');
  const withUmask = { cwd, command: ['sh', '-c', 'umask 022 && exec "$0"', BINARY] };
  for (const run of [1, 2]) {
    writeFileSync(join(cwd, KEY_FILE), `stale key of an earlier run ${run}`, { mode: 0o644 });
    const service = await running(keyEnv(), withUmask);
    try {
      assert.deepEqual(service.keyRequests().map((r) => r.method), ['HEAD', 'GET'], `run ${run}`);
      const keyPath = join(cwd, KEY_FILE);
      assert.ok(readFileSync(keyPath).equals(keyPair.publicKey), `run ${run}: overwritten`);
      assert.equal(statSync(keyPath).mode & 0o777, 0o600, `run ${run}`);
      assert.deepEqual(readdirSync(cwd), [KEY_FILE], 'no part file is left');
      if (run === 2) await expectSealedWithKey(service);
    } finally {
      await stopped(service);
    }
  }
});

test('an existing key file is used without any request for the key', async () => {
  const service = await running(keyEnv({ keyFile: keyPair.publicKeyFile }));
  try {
    await expectSealedWithKey(service);
    assert.deepEqual(service.keyRequests(), []);
    assert.equal(existsSync(join(service.cwd, KEY_FILE)), false);
  } finally {
    await stopped(service);
  }
});

test('a missing key file is replaced by a download into the working directory', async () => {
  const configured = join(tempDir('sealrelay-keydir-'), 'absent.gpg');
  const service = await running(keyEnv({ keyFile: configured }));
  try {
    assert.ok(readFileSync(join(service.cwd, KEY_FILE)).equals(keyPair.publicKey));
    assert.equal(existsSync(configured), false, 'nothing is written to the configured path');
    await expectSealedWithKey(service);
  } finally {
    await stopped(service);
  }
});

test('a key that cannot be downloaded stops the service at start', async (t) => {
  const cases = [
    ['a missing key object', { GPG_KEY_TARGET_NAME: 'keys/absent.gpg' }],
    ['an empty bucket name', { GPG_KEY_TARGET_BUCKET: '' }],
    ['an empty object name', { GPG_KEY_TARGET_NAME: '' }],
    ['a download cut short', {}, 50],
  ];
  for (const [name, extra, cutAfter] of cases) {
    await t.test(name, async (st) => {
      if (cutAfter !== undefined) {
        front.addRule({ method: 'GET', path: new RegExp(`^/${keyBucket}/`), count: 1,
          action: { cutResponseAfter: cutAfter } });
        st.after(() => front.clearRules());
      }
      const service = startService(keyEnv({ extra }));
      const exit = await service.waitForExit();
      assert.equal(exit.code, 1, service.describe());
      assert.deepEqual(service.lines(), ['initing...', UNABLE]);
      assert.equal(service.stderrLines().length, 1, service.describe());
      assert.match(service.stderrLines()[0], FATAL_LINE);
      assert.deepEqual(readdirSync(service.cwd), [], 'neither a key nor a part file is left');
    });
  }
});

test('a part file left by an earlier attempt is resumed with a range request', async () => {
  const { ETag } = await head(targetClient, keyBucket, KEY_NAME);
  const cwd = tempDir('sealrelay-work-');
  const partPath = writeFile(cwd, partFileName(ETag), keyPair.publicKey.subarray(0, 100));
  const service = await running(keyEnv(), { cwd });
  try {
    assert.ok(readFileSync(join(cwd, KEY_FILE)).equals(keyPair.publicKey));
    assert.equal(existsSync(partPath), false, 'the part file is renamed');
    const get = service.keyRequests().find((r) => r.method === 'GET');
    assert.equal(get?.headers.range, 'bytes=100-', service.describe());
  } finally {
    await stopped(service);
  }
});

// Makes sure an unprivileged user exists; its ids, or null when none can be had.
function unprivilegedUser() {
  const ids = () => ['-u', '-g'].map((flag) => Number(execFileSync('id', [flag, TEST_USER],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim()));
  try {
    return ids();
  } catch {
    try {
      execFileSync('useradd', ['--system', '--no-create-home', TEST_USER], { stdio: 'ignore' });
      return ids();
    } catch {
      return null;
    }
  }
}

// A key path whose status query fails is taken as it is: nothing is downloaded, and the check of
// the key at start, which cannot open it, stops the service with the reason `why`.
async function expectUsedAsIs(keyFile, why, options) {
  const logStart = front.log.length;
  const service = startService(keyEnv({ keyFile }), options);
  const exit = await service.waitForExit();
  assert.deepEqual(exit, { code: 1, signal: null }, service.describe());
  assert.deepEqual(keyRequestsSince(logStart), []);
  assert.deepEqual(service.lines(), ['initing...']);
  assert.equal(service.stderrLines()[0].replace(FATAL_LINE, ''), `open ${keyFile}: ${why}`);
  assert.equal(existsSync(join(service.cwd, KEY_FILE)), false);
}

test('a key path whose status cannot be read is used without a download', async (t) => {
  await t.test('a path through a regular file', async () => {
    const dir = tempDir('sealrelay-keydir-');
    writeFile(dir, 'file', 'not a directory');
    await expectUsedAsIs(join(dir, 'file', 'x'), 'Not a directory');
  });

  await t.test('a path inside a directory without permissions', async (st) => {
    const asRoot = process.getuid() === 0;
    const user = asRoot ? unprivilegedUser() : null;
    if (asRoot && !user) {
      st.skip(`running as root and no user ${TEST_USER} can be made`);
      return;
    }
    // Everything the unprivileged service needs lies in one directory open to every user.
    const shared = tempDir('sealrelay-shared-');
    chmodSync(shared, 0o777);
    const binary = join(shared, 'sealrelay');
    copyFileSync(BINARY, binary);
    chmodSync(binary, 0o755);
    const cwd = join(shared, 'work');
    mkdirSync(cwd);
    chmodSync(cwd, 0o777);
    const locked = join(shared, 'locked');
    const keyFile = writeFile(locked, 'key.gpg', keyPair.publicKey);
    chmodSync(locked, 0o000);
    const command = asRoot
      ? ['setpriv', `--reuid=${user[0]}`, `--regid=${user[1]}`, '--clear-groups', binary]
      : [binary];
    try {
      await expectUsedAsIs(keyFile, 'Permission denied', { cwd, command });
    } finally {
      chmodSync(locked, 0o755);
    }
  });
});
