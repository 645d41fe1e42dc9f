// With no region given, the bucket location is asked for before a request on a bucket until one
// answer comes; a failed location request is never retried: the request it precedes goes out at
// once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createBucket, head, uniqueBucket } from '../integration/lib/harness.js';
import { eventually, ledger, startRig, supervisor } from './lib/rig.js';

let rig;
before(async () => { rig = await startRig(); });
after(async () => rig.close());

test('a throttled location request is not retried and the object still goes through', async (t) => {
  const sup = supervisor(rig, { extra: { TARGET_REGION: '' } });
  t.after(() => sup.stop());
  await sup.start();
  const bucket = uniqueBucket('where');
  await createBucket(rig.local.client, bucket);
  const isLocation = (r) => r.method === 'GET' && r.url === `/${bucket}?location=`;
  const id = rig.targetFront.addRule({ method: 'GET', path: `/${bucket}`, query: /^location=/,
    count: 3,
    action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' } });

  // Three refusals take the first object's requests on the target (bucket test, creation, the
  // one PUT); the next objects' requests find the location answered once and then remembered.
  const book = ledger(rig);
  for (const key of ['placed', 'next', 'last']) {
    await book.write(bucket, key, randomBytes(5000));
    await eventually(async () => (await head(rig.local.client, bucket, key)) === null,
      `${key} to be sealed`, 60000);
  }

  const log = rig.targetFront.log;
  const refused = log.flatMap((r, i) => (r.ruleId === id ? [i] : []));
  assert.ok(refused.length > 0, 'the location is asked for');
  for (const i of refused) {
    assert.ok(!isLocation(log[i + 1]),
      `no second location request follows at once: ${log[i + 1].method} ${log[i + 1].url}`);
  }
  const answered = log.filter(isLocation).filter((r) => r.answeredBy === 'upstream');
  assert.equal(answered.length, 1, 'an answered location is remembered');
  const { problems } = await book.check();
  assert.deepEqual(problems, []);
  assert.equal(sup.current.exit, null);
});
