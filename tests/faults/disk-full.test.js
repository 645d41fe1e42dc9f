// A working directory too small for an object's ciphertext: the service stops before any upload
// starts and the object stays; after a restart, an object that fits goes through.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  createBucket, FATAL_LINE, head, tempDir, uniqueBucket,
} from '../integration/lib/harness.js';
import { eventually, ledger, startRig, supervisor } from './lib/rig.js';

const SPACE = 1024 * 1024;

let rig;
before(async () => { rig = await startRig(); });
after(async () => rig.close());

// A 1 MiB tmpfs as the working directory, or null where mounting is not allowed.
function smallFilesystem() {
  if (process.getuid?.() !== 0) return null;
  const cwd = tempDir('sealrelay-full-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${SPACE}`, 'tmpfs', cwd],
      { stdio: 'ignore' });
  } catch {
    return null;
  }
  return { options: { cwd }, release: () => execFileSync('umount', [cwd]) };
}

const setups = [
  { name: 'a full filesystem', expected: /write _tmp_out: No space left on device$/,
    prepare: smallFilesystem },
  { name: 'a file-size limit', expected: /write _tmp_out: File too large$/,
    prepare: () => ({ options: { command: ['prlimit', `--fsize=${SPACE}`, '--'] },
      release() {} }) },
];

for (const setup of setups) {
  test(`${setup.name}: fatal stop before the upload, the object stays`, async (t) => {
    const place = setup.prepare();
    if (!place) {
      t.skip('mounting a tmpfs is not allowed here');
      return;
    }
    const bucket = uniqueBucket('full');
    await createBucket(rig.local.client, bucket);
    const book = ledger(rig);
    const sup = supervisor(rig, place.options);
    t.after(async () => {
      await sup.stop();
      place.release();
    });
    const service = await sup.start();

    await book.write(bucket, 'fits', randomBytes(SPACE / 4));
    await eventually(async () => (await head(rig.local.client, bucket, 'fits')) === null,
      'the object that fits to be sealed', 60000);

    const logStart = rig.targetFront.log.length;
    await book.write(bucket, 'too-big', randomBytes(3 * SPACE));
    await sup.fatalStop();
    assert.equal(service.stderrLines().length, 1, service.describe());
    assert.match(service.stderrLines()[0], FATAL_LINE);
    assert.match(service.stderrLines()[0], setup.expected);
    const sent = rig.targetFront.log.slice(logStart);
    assert.deepEqual(sent.filter((r) => r.method === 'POST'), [], 'no upload is started');
    assert.equal(await head(rig.targetClient, bucket, 'too-big.gpg'), null);
    assert.deepEqual(await book.locate(book.objects.get(`${bucket}/too-big`)),
      { local: true, sealed: false, wrong: [] }, 'the object stays, unchanged');

    // The scratch file left by the stop is truncated by the next object.
    await sup.start();
    await book.write(bucket, 'after', randomBytes(SPACE / 4));
    await eventually(async () => (await head(rig.local.client, bucket, 'after')) === null,
      'the next object to be sealed', 60000);
    const { tally, problems } = await book.check();
    assert.deepEqual(problems, []);
    assert.deepEqual(tally,
      { objects: 3, sealedOnly: 2, localOnly: 1, both: 0, lost: 0, wrong: 0 });
  });
}
