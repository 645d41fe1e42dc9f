// Stop signals and the gpg child: a second stop signal ends the service after one short abort
// attempt whatever the target does; a gpg the service gives up on does not outlive it. (SIGHUP
// reloads the key: reload.test.js.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { bodyBytes, frontedStores, head, hungGpg, put, waitFor } from './lib/harness.js';

let stores;
let local;
let targetClient;
let front;
before(async () => {
  stores = await frontedStores();
  ({ local, targetClient, targetFront: front } = stores);
});
after(() => stores.close());

const running = (extra) => stores.running(extra);
const bucketOnBoth = (prefix) => stores.bucketOnBoth(prefix);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A small ciphertext goes up in one PUT: there is no multipart upload to abort, its connection
// closes with the process.
const upload = (bucket, key) => (r) => r.method === 'PUT' && r.url === `/${bucket}/${key}.gpg`;
const abort = (bucket, key) => (r) => r.method === 'DELETE' &&
  r.url.startsWith(`/${bucket}/${key}.gpg?uploadId=`);

test('a second stop signal makes one short abort attempt and ends the service whatever the target does', async (t) => {
  const cases = [
    { name: 'the upload would go through meanwhile', signals: ['SIGTERM', 'SIGTERM'],
      part: { delay: 3000 } },
    { name: 'the upload is held as well', signals: ['SIGINT', 'SIGTERM'], part: { hold: true } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const bucket = await bucketOnBoth('stop2');
      const service = await running();
      try {
        front.addRule({ method: 'PUT', path: `/${bucket}/in-hand.gpg`, count: 1, action: c.part });
        front.addRule({ method: 'DELETE', path: `/${bucket}/in-hand.gpg`, action: { hold: true } });
        await put(local.client, bucket, 'in-hand', 'keep me');
        await service.until(() => front.log.some(upload(bucket, 'in-hand')), 'the upload');
        service.child.kill(c.signals[0]);
        await sleep(200);
        service.child.kill(c.signals[1]);
        const exit = await service.waitForExit(30000);
        assert.deepEqual(exit, { code: 1, signal: null }, service.describe());
        assert.equal(service.stderrLines().length, 1, service.describe());
        assert.match(service.stderrLines()[0],
          new RegExp(` stopped by a second ${c.signals[1]} while an object was in hand$`));
        assert.ok(!service.lines().some((l) => l.startsWith('Stopped on')), service.describe());
        assert.equal(front.log.filter(abort(bucket, 'in-hand')).length, 0, 'nothing to abort');
        assert.ok((await bodyBytes(local.client, bucket, 'in-hand')).equals(Buffer.from('keep me')));
        await sleep(3000); // past the held upload's delay: the cut PUT is not passed on
        assert.equal(await head(targetClient, bucket, 'in-hand.gpg'), null, 'nothing is stored');
      } finally {
        await service.kill();
      }
    });
  }
});

test('a hung gpg and its process group are killed when the service gives up on the object', async () => {
  const bucket = await bucketOnBoth('hung');
  const gpg = hungGpg();
  const service = await running(gpg.env);
  try {
    await put(local.client, bucket, 'stuck', 'never encrypted');
    await service.until(() => gpg.pids().length === 2, 'gpg and its child');
    service.child.kill('SIGTERM');
    await sleep(200);
    service.child.kill('SIGTERM');
    const exit = await service.waitForExit(30000);
    assert.equal(exit.code, 1, service.describe());
    assert.match(service.stderrLines()[0], / stopped by a second SIGTERM while an object was in hand$/);
    await waitFor(gpg.ended, 'the end of gpg and its child', 5000);
    assert.ok((await bodyBytes(local.client, bucket, 'stuck')).equals(Buffer.from('never encrypted')));
  } finally {
    gpg.killAll();
    await service.kill();
  }
});
