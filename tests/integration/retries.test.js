// Retries in sight: each request tried again prints one line on standard error (what, which
// attempt of how many, the pause, the reason); the lines on standard output stay as they were.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { bodyBytes, frontedStores, put, serviceEnv, startService } from './lib/harness.js';

const SUCCESS = /^Successfully uploaded bytes:  \d+$/;
const escaped = (text) => text.replace(/[.?*+^$()[\]{}|\\]/g, '\\$&');

let stores;
before(async () => {
  stores = await frontedStores();
});
after(() => stores.close());

test('an upload answered 503 twice prints two retry lines and moves the object as before', async () => {
  const { local, targetClient, targetFront, keyPair } = stores;
  const bucket = await stores.bucketOnBoth('retried');
  const service = await stores.running();
  try {
    targetFront.addRule({ method: 'PUT', path: `/${bucket}/slow.gpg`, count: 2,
      action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' } });
    await put(local.client, bucket, 'slow', 'tried three times');
    await service.waitForLine(SUCCESS);
    const lines = service.lines().slice(1);
    assert.equal(lines.length, 2, service.describe());
    assert.match(lines[0], new RegExp(`^bucket: ${bucket} name: slow size: 17 user_meta: map\\[`));
    assert.match(lines[1], SUCCESS);
    const url = `http://${targetFront.endpoint}/${bucket}/slow.gpg`;
    const retries = service.retryLines();
    assert.equal(retries.length, 2, service.describe());
    retries.forEach((line, i) => assert.match(line, new RegExp(`^Retrying PUT "${escaped(url)}" ` +
      `in \\d+\\.\\d s, attempt ${i + 2} of 10: Please reduce your request rate\\.$`)));
    assert.deepEqual(service.stderrLines(), []);
    assert.equal(keyPair.decrypt(await bodyBytes(targetClient, bucket, 'slow.gpg')).toString(),
      'tried three times');
  } finally {
    await service.stop();
  }
});

test('a target that cannot be reached at start shows its retries before the service gives up', async () => {
  const { local } = stores;
  const service = startService(serviceEnv({
    local, targetEndpoint: '127.0.0.1:1',
    extra: { GPG_KEY_TARGET_BUCKET: 'keys', GPG_KEY_TARGET_NAME: 'recipient.gpg' },
  }));
  try {
    await service.until((s) => s.retryLines().length >= 2, 'two retry lines');
    const [first, second] = service.retryLines();
    assert.match(first, /^Retrying HEAD "http:\/\/127\.0\.0\.1:1\/keys\/recipient\.gpg" in \d+\.\d s, attempt 2 of 10: Head "http:\/\/127\.0\.0\.1:1\/keys\/recipient\.gpg": .*Couldn't connect to server$/);
    assert.match(second, /, attempt 3 of 10: /);
    assert.deepEqual(service.lines(), ['initing...']);
  } finally {
    await service.stop();
  }
  assert.deepEqual(service.lines(), ['initing...', 'Stopped on SIGTERM']);
  assert.equal(service.exit.code, 0);
});
