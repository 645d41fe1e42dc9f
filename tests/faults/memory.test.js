// Memory under hostile answers: 32 objects in flight whose uploads are all answered with bodies
// of 1 MiB (error answers of filler, of one long message and of empty elements, and successes that
// carry a body), after a sweep whose listing page is 4 MiB of empty elements. An S3 document is a
// few hundred bytes, so none of this may take the service past 96 MiB (VmHWM).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createBucket, put, startService, uniqueBucket } from '../integration/lib/harness.js';
import { eventually, startRig } from './lib/rig.js';

const MiB = 1024 * 1024;
const IN_FLIGHT = 32;
const BUDGET_KIB = 96 * 1024;

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig.close());

const highWaterKiB = (service) => Number(
  /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${service.child.pid}/status`, 'utf8'))[1]);

// `count` empty elements inside `open` and `close`, padded with blanks to `size` bytes.
function emptyElements(open, close, size) {
  const count = Math.floor((size - open.length - close.length) / 4);
  return `${open}${'<a/>'.repeat(count)}${close}`.padEnd(size, ' ');
}

test(`${IN_FLIGHT} objects in flight under answers of 1 MiB stay below 96 MiB`,
  { timeout: 300000 }, async (t) => {
    const bucket = uniqueBucket('memory');
    await createBucket(rig.local.client, bucket);
    await createBucket(rig.targetClient, bucket);
    const xml = { 'Content-Type': 'application/xml' };
    const answers = {
      filler: { status: 400, headers: xml, bodyBytes: MiB },
      message: { status: 400, headers: xml, body: '<Error><Code>InvalidRequest</Code><Message>' +
        'm'.repeat(MiB) + '</Message></Error>' },
      elements: { status: 400, headers: xml, body: emptyElements('<Error>', '</Error>', MiB) },
      success: { status: 200, headers: xml, bodyBytes: MiB },
    };
    for (const [kind, answer] of Object.entries(answers)) {
      rig.targetFront.addRule({ method: 'PUT', path: new RegExp(`^/${bucket}/${kind}-`),
        action: { answer } });
    }
    rig.localFront.addRule({ method: 'GET', query: /list-type=2/, count: 1, action: {
      answer: { status: 200, headers: xml,
        body: emptyElements('<ListBucketResult>', '</ListBucketResult>', 4 * MiB) } } });

    const service = startService(rig.env({ TARGET_TRANSFERS: String(IN_FLIGHT),
      LOCAL_SWEEP: 'start' }));
    try {
      await service.waitForLine(/^Sweep (finished|failed)/, 60000);
      const keys = Object.keys(answers).flatMap((kind) =>
        Array.from({ length: IN_FLIGHT }, (_, i) => `${kind}-${i}`));
      await Promise.all(keys.map((key) => put(rig.local.client, bucket, key, `kept: ${key}`)));
      // Each object's upload fails: one line of its own after its event line.
      const failures = (s) => s.lines().filter((l) => l.startsWith(`[${bucket}/`) &&
        !l.includes('] bucket: '));
      await eventually(() => failures(service).length === keys.length || service.exit !== null,
        'a failure line for every object', 240000);
      const peak = highWaterKiB(service);
      t.diagnostic(`VmHWM ${peak} KiB with ${IN_FLIGHT} in flight`);
      assert.equal(service.exit, null, service.describe());
      assert.ok(peak < BUDGET_KIB, `VmHWM ${peak} KiB, budget ${BUDGET_KIB} KiB`);
      for (const line of failures(service)) {
        const kind = /\/(\w+)-\d+\] /.exec(line)[1];
        assert.match(line, kind === 'success' ? /longer than 65536 bytes$/ : /\] 400 Bad Request$/);
      }
    } finally {
      await service.stop();
      rig.targetFront.clearRules();
      rig.localFront.clearRules();
    }
  });
