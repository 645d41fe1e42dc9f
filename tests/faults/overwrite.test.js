// A new version written while the old one is being uploaded, or while its removal is on its way,
// is kept, and its own event seals it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createBucket, head, put, uniqueBucket } from '../integration/lib/harness.js';
import { eventually, ledger, sha256, sleep, startRig, supervisor, UPLOADED } from './lib/rig.js';

const HOLD_MS = 4000;

let rig;
let bucket;
let sup;
before(async () => {
  rig = await startRig();
  bucket = uniqueBucket('over');
  await createBucket(rig.local.client, bucket);
  sup = supervisor(rig);
  await sup.start();
});
after(async () => {
  await sup.stop();
  await rig.close();
});

// Holds the upload of `key` and resolves once it is held.
async function holdUpload(key) {
  const id = rig.targetFront.addRule({ method: 'PUT', path: `/${bucket}/${key}.gpg`, count: 1,
    action: { delay: HOLD_MS } });
  await eventually(() => rig.targetFront.log.some((r) => r.ruleId === id),
    `the held upload of ${key}`, 30000);
}

const changedLine = (key) => `Object ${key} changed while it was handled; the new version is kept`;

for (const { name, key, second } of [
  { name: 'different bytes', key: 'doc-different',
    second: (first) => randomBytes(first.length + 17) },
  { name: 'identical bytes (only Last-Modified tells)', key: 'doc-identical',
    second: (first) => Buffer.from(first) },
]) {
  test(`an overwrite with ${name} during the upload is kept and sealed later`, async () => {
    const service = sup.current;
    const first = randomBytes(300 * 1024);
    const newer = second(first);
    const uploadsBefore = service.countLines(UPLOADED);

    await put(rig.local.client, bucket, key, first);
    const original = await head(rig.local.client, bucket, key);
    await holdUpload(key);
    // Last-Modified has one-second resolution: the rewrite must land in a later second.
    const laterSecond = original.LastModified.getTime() + 1100;
    await sleep(Math.max(0, laterSecond - Date.now()));
    assert.equal(service.countLines(UPLOADED), uploadsBefore, 'the upload is still held');
    await put(rig.local.client, bucket, key, newer);
    const rewritten = await head(rig.local.client, bucket, key);
    assert.notEqual(rewritten.LastModified.getTime(), original.LastModified.getTime());
    assert.equal(rewritten.ETag === original.ETag, first.equals(newer));

    await service.waitForLine(changedLine(key), 60000);
    await eventually(async () => (await head(rig.local.client, bucket, key)) === null,
      'the new version to be sealed and removed', 60000);
    const where = await ledger(rig).locate({ bucket, key, sha: sha256(newer) });
    assert.ok(where.sealed, `${key}.gpg holds the new version`);

    const lines = service.lines();
    const changedAt = lines.indexOf(changedLine(key));
    assert.match(lines[changedAt - 1], UPLOADED, 'the check follows the first upload');
    assert.equal(service.countLines(UPLOADED), uploadsBefore + 2);
    const deletes = rig.localFront.log.filter(
      (r) => r.method === 'DELETE' && r.url === `/${bucket}/${key}`);
    assert.equal(deletes.length, 1, 'only the new version is removed, once');
    assert.equal(service.exit, null, 'the service goes on');
    assert.ok(!`${service.stdout}${service.stderr}`.includes('The specified key does not exist.'),
      service.describe());
  });
}

// The removal is conditional on the entity tag read: a version written after the guard's check,
// while the DELETE is on its way, is kept (the local store checks If-Match) and sealed from its
// own event, where an unconditional DELETE removed it unsealed.
test('an overwrite between the removal guard\'s check and the removal is kept and sealed later',
  async () => {
    const service = sup.current;
    const key = 'doc-late';
    const newer = randomBytes(2000);
    const uploadsBefore = service.countLines(UPLOADED);
    const id = rig.localFront.addRule({ method: 'DELETE', path: `/${bucket}/${key}`, count: 1,
      action: { delay: HOLD_MS } });
    await put(rig.local.client, bucket, key, randomBytes(1000));
    await eventually(() => rig.localFront.log.some((r) => r.ruleId === id), 'the held removal',
      30000);
    await put(rig.local.client, bucket, key, newer);

    await service.waitForLine(changedLine(key), 60000);
    await eventually(async () => (await head(rig.local.client, bucket, key)) === null,
      'the new version to be sealed and removed', 60000);
    assert.ok((await ledger(rig).locate({ bucket, key, sha: sha256(newer) })).sealed,
      `${key}.gpg holds the new version`);
    assert.equal(service.countLines(UPLOADED), uploadsBefore + 2);
    const deletes = rig.localFront.log.filter(
      (r) => r.method === 'DELETE' && r.url === `/${bucket}/${key}`);
    assert.equal(deletes.length, 2, 'the refused removal and the new version\'s');
    for (const removal of deletes) {
      assert.match(removal.headers['if-match'], /^"[0-9a-f]{32}"$/);
      // The local store verified the signature, which covers If-Match.
      assert.match(removal.headers.authorization, /SignedHeaders=[^,]*\bif-match\b/);
    }
    assert.equal(service.exit, null, 'the service goes on');
  });

// The newer version is read for the older event and removed after its upload, so the newer
// event finds nothing: it is passed over with the line that says so, as any event of an object
// already gone is, and the service goes on. Nothing is lost.
test('a second version written before the first event is handled is sealed; its event is passed over',
  async () => {
    const service = sup.current;
    const newer = Buffer.from('version two, longer');
    await put(rig.local.client, bucket, 'blocker', randomBytes(1000));
    await holdUpload('blocker');
    await put(rig.local.client, bucket, 'twice', Buffer.from('version one'));
    await put(rig.local.client, bucket, 'twice', newer);
    await service.waitForLine('Object twice is already gone from the local store', 60000);
    assert.equal(service.countLines(/^bucket: \S+ name: twice /), 2, service.describe());
    assert.ok((await ledger(rig).locate({ bucket, key: 'twice', sha: sha256(newer) })).sealed,
      'the newer version is sealed');
    assert.equal(await head(rig.local.client, bucket, 'twice'), null);

    const uploads = service.countLines(UPLOADED);
    await put(rig.local.client, bucket, 'next', 'the next object');
    await service.until((s) => s.countLines(UPLOADED) > uploads, 'the next object', 30000);
    assert.equal(service.exit, null, service.describe());
    assert.deepEqual(service.stderrLines(), [], service.describe());
  });
