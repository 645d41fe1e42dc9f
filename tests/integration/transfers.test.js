// Several objects at a time (TARGET_TRANSFERS): which values are taken, the tag every line about an
// object carries, that N objects really are in flight at once and never more, and that the stop
// signals, a failure that ends the service, two events for one key and the sweep keep their
// promises for every object in hand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  bodyBytes, createBucket, FATAL_LINE, fakeGpgPath, frontedStores, head, hungGpg, keys, put,
  tempDir, uniqueBucket, waitFor,
} from './lib/harness.js';
import { mostInFlight, PROCESS_LINES, splitTag } from './lib/in-flight.js';

let stores;
let local;
let targetClient;
let front;
before(async () => {
  stores = await frontedStores();
  ({ local, targetClient, targetFront: front } = stores);
});
after(() => stores.close());

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const UPLOADED = /^Successfully uploaded bytes: {2}\d+$/;
const uploadsOf = (bucket, log = front.log) =>
  log.filter((r) => r.method === 'PUT' && r.url.startsWith(`/${bucket}/`) && r.url.endsWith('.gpg'));
const scratchFiles = (dir) => readdirSync(dir).filter((name) => name.startsWith('_tmp_out'));
const linesOf = (service, bucket, key) => service.lines()
  .filter((l) => l.startsWith(`[${bucket}/${key}] `)).map((l) => splitTag(l).text);

// `count` objects of `size` random bytes, written one after the other.
async function writeObjects(bucket, count, size = 1000) {
  const objects = Array.from({ length: count }, (_, i) => ({ key: `obj-${i}`, bytes: randomBytes(size) }));
  for (const o of objects) await put(local.client, bucket, o.key, o.bytes);
  return objects;
}

// A service with TARGET_TRANSFERS=4 (and `extra`) whose uploads to a new bucket meet `action`,
// and `count` objects of `size` bytes written there; resolves once `inFlight` of their uploads
// have arrived.
async function uploadsInFlight(prefix, action, { count, inFlight, size, extra = {} }) {
  const bucket = await stores.bucketOnBoth(prefix);
  front.addRule({ method: 'PUT', path: new RegExp(`^/${bucket}/.*\\.gpg$`), action });
  const service = await stores.running({ TARGET_TRANSFERS: '4', ...extra });
  try {
    const objects = await writeObjects(bucket, count, size);
    await service.until(() => uploadsOf(bucket).length === inFlight, `${inFlight} uploads in flight`);
    return { bucket, service, objects };
  } catch (error) {
    await service.kill();
    throw error;
  }
}

// `where`: the stores (frontedStores) that sealed the object.
async function expectSealed(bucket, { key, bytes }, where = stores) {
  const sealed = await head(where.targetClient, bucket, `${key}.gpg`);
  assert.ok(sealed, `${key}.gpg is on the target`);
  assert.deepEqual(sealed.Metadata, { gpg: 'true' });
  const ciphertext = await bodyBytes(where.targetClient, bucket, `${key}.gpg`);
  assert.ok(where.keyPair.decrypt(ciphertext).equals(bytes),
    `${key}.gpg decrypts to the original bytes`);
}

async function expectKept(bucket, { key, bytes }) {
  assert.ok((await bodyBytes(local.client, bucket, key)).equals(bytes), `${key} stays local`);
  assert.equal(await head(targetClient, bucket, `${key}.gpg`), null, `no ${key}.gpg is stored`);
}

test('TARGET_TRANSFERS unset, empty or 1 keeps the lines as they are; 2 to 32 tag them',
  async (t) => {
    const cases = [[undefined, false], ['', false], ['1', false], ['2', true], ['8', true],
      ['32', true]];
    for (const [value, tagged] of cases) {
      await t.test(JSON.stringify(value ?? 'unset'), async () => {
        const bucket = uniqueBucket('tag');
        await createBucket(local.client, bucket); // missing on the target: created on the way
        const service = await stores.running(value === undefined ? {} : { TARGET_TRANSFERS: value });
        try {
          await put(local.client, bucket, 'plain', 'plain');
          await service.waitForLine(/Successfully uploaded bytes: /);
          await put(local.client, bucket, 'marked', 'marked', { gpg: 'true' });
          await service.waitForLine(/Already encrypted$/);
          service.child.kill('SIGTERM');
          assert.deepEqual(await service.waitForExit(), { code: 0, signal: null });
          const tag = (key) => (tagged ? `[${bucket}/${key}] ` : '');
          const expected = [
            'initing...',
            `${tag('plain')}bucket: ${bucket} name: plain size: 5 user_meta: map[`,
            `${tag('plain')}Bucket ${bucket} is not exists on remote server, creating...`,
            `${tag('plain')}Bucket ${bucket} has been added on remote server`,
            `${tag('plain')}Successfully uploaded bytes:  `,
            `${tag('marked')}bucket: ${bucket} name: marked size: 6 user_meta: map[`,
            `${tag('marked')}Already encrypted`,
            'Stopped on SIGTERM',
          ];
          const lines = service.lines();
          assert.equal(lines.length, expected.length, service.describe());
          lines.forEach((line, i) => assert.ok(line.startsWith(expected[i]), service.describe()));
          assert.match(splitTag(lines[4]).text, UPLOADED);
          assert.equal(service.stderr, '');
          await expectSealed(bucket, { key: 'plain', bytes: Buffer.from('plain') });
        } finally {
          await service.kill();
        }
      });
    }
  });

// gpg runs that share one home wait for each other's lock on its random seed file, about 1.5 s
// each time they meet; several objects in flight must not meet there.
test('with several objects in flight gpg leaves the random seed file alone; one at a time it keeps it',
  async (t) => {
    for (const [value, seedFile] of [[undefined, true], ['4', false]]) {
      await t.test(JSON.stringify(value ?? 'unset'), async () => {
        const bucket = await stores.bucketOnBoth('seed');
        const home = tempDir('sealrelay-home-');
        const service = await stores.running({
          GNUPGHOME: home, ...(value === undefined ? {} : { TARGET_TRANSFERS: value }),
        });
        try {
          const objects = await writeObjects(bucket, 4);
          await service.until((s) => s.countLines(/Successfully uploaded bytes: /) === 4,
            'four uploads');
          for (const o of objects) await expectSealed(bucket, o);
          assert.equal(existsSync(join(home, 'random_seed')), seedFile, service.describe());
        } finally {
          await service.kill();
        }
      });
    }
  });

test('a TARGET_TRANSFERS that is not a whole number from 1 to 32 stops the service at start',
  async (t) => {
    for (const value of ['0', '33', '+2', ' 2', '2x', '1e1', '-1']) {
      await t.test(JSON.stringify(value), async () => {
        const sent = [local.requests.length, stores.localFront.log.length, front.log.length];
        const service = await stores.running({ TARGET_TRANSFERS: value });
        assert.deepEqual(await service.waitForExit(), { code: 1, signal: null });
        assert.deepEqual(service.lines(), ['initing...']);
        assert.equal(service.stderrLines().length, 1, service.describe());
        assert.match(service.stderrLines()[0], FATAL_LINE);
        assert.ok(service.stderrLines()[0].endsWith(
          ` TARGET_TRANSFERS: "${value}" is not a whole number from 1 to 32`), service.describe());
        assert.deepEqual([local.requests.length, stores.localFront.log.length, front.log.length],
          sent, 'no request is sent');
      });
    }
  });

test('with TARGET_TRANSFERS=4 four objects are in flight at once, never five, each with a scratch file of its own',
  { timeout: 120000 }, async () => {
    const { bucket, service, objects } =
      await uploadsInFlight('four', { delay: 5000 }, { count: 7, inFlight: 4 });
    try {
      // Each of the four uploads reads its ciphertext from a file of its own.
      assert.deepEqual(scratchFiles(service.cwd).sort(),
        ['_tmp_out.1', '_tmp_out.2', '_tmp_out.3', '_tmp_out.4']);
      await service.until((s) => s.countLines(/Successfully uploaded bytes: /) === 7,
        'all seven uploads', 60000);
      await waitFor(async () => (await keys(local.client, bucket)).length === 0,
        'the local removals');
      assert.equal(uploadsOf(bucket).length, 7);
      assert.equal(mostInFlight(uploadsOf(bucket)), 4, 'four uploads in flight at most');
      for (const o of objects) {
        await expectSealed(bucket, o);
        assert.deepEqual(linesOf(service, bucket, o.key).slice(1).map((l) => UPLOADED.test(l)),
          [true], `${o.key}: its event line and its upload line`);
      }
      service.child.kill('SIGTERM');
      assert.deepEqual(await service.waitForExit(), { code: 0, signal: null });
      assert.deepEqual(scratchFiles(service.cwd), [], 'no scratch file is left');
    } finally {
      front.clearRules();
      await service.kill();
    }
  });

test('the scratch files of a run killed with four in flight are removed when it starts again with two',
  { timeout: 120000 }, async () => {
    const { service } = await uploadsInFlight('left', { hold: true }, { count: 4, inFlight: 4 });
    let restarted;
    try {
      await service.kill();
      assert.deepEqual(scratchFiles(service.cwd).sort(),
        ['_tmp_out.1', '_tmp_out.2', '_tmp_out.3', '_tmp_out.4']);
      // A link under a scratch name is no file of the service's: it stays, and so does its file.
      const outside = join(tempDir(), 'precious');
      writeFileSync(outside, 'kept');
      symlinkSync(outside, join(service.cwd, '_tmp_out.9'));
      front.clearRules();
      restarted = await stores.running({ TARGET_TRANSFERS: '2' }, { cwd: service.cwd });
      await restarted.until((s) => s.noteLines().length > 0, 'the note on standard error');
      assert.deepEqual(restarted.noteLines(), ['Scratch files of an earlier run: removed ' +
        '_tmp_out.1, _tmp_out.2, _tmp_out.3, _tmp_out.4'], restarted.describe());
      assert.deepEqual(scratchFiles(service.cwd), ['_tmp_out.9']);
      assert.equal(readFileSync(outside, 'utf8'), 'kept');
    } finally {
      front.clearRules();
      await service.kill();
      await restarted?.kill();
    }
  });

test('a stop request with four objects in flight finishes all four and starts no other', { timeout: 120000 },
  async () => {
    const { bucket, service, objects } =
      await uploadsInFlight('stop4', { delay: 5000 }, { count: 6, inFlight: 4 });
    try {
      service.child.kill('SIGTERM');
      assert.deepEqual(await service.waitForExit(), { code: 0, signal: null }, service.describe());
      assert.equal(service.lines().at(-1), 'Stopped on SIGTERM');
      assert.equal(service.countLines(/Successfully uploaded bytes: /), 4, service.describe());
      const inFlight = uploadsOf(bucket).map((r) => r.url.slice(bucket.length + 2, -'.gpg'.length));
      for (const o of objects) {
        if (inFlight.includes(o.key)) {
          await expectSealed(bucket, o);
          assert.equal(await head(local.client, bucket, o.key), null, `${o.key} is removed`);
        } else {
          await expectKept(bucket, o);
          assert.deepEqual(linesOf(service, bucket, o.key), [], `${o.key} was not begun`);
        }
      }
      assert.deepEqual(scratchFiles(service.cwd), [], 'no scratch file is left');
    } finally {
      front.clearRules();
      await service.kill();
    }
  });

test('a second stop signal with three uploads held ends the service and keeps the objects', { timeout: 120000 },
  async () => {
    const { bucket, service, objects } =
      await uploadsInFlight('second', { hold: true }, { count: 3, inFlight: 3, size: 256 * 1024 });
    try {
      service.child.kill('SIGTERM');
      await sleep(200);
      service.child.kill('SIGTERM');
      assert.deepEqual(await service.waitForExit(30000), { code: 1, signal: null }, service.describe());
      assert.equal(service.stderrLines().length, 1, service.describe());
      assert.match(service.stderrLines()[0], FATAL_LINE);
      assert.match(service.stderrLines()[0], /second SIGTERM/);
      assert.equal(service.countLines(/^Stopped on/), 0, service.describe());
      assert.equal(service.countLines(/Successfully uploaded bytes: /), 0, service.describe());
      for (const o of objects) await expectKept(bucket, o);
    } finally {
      front.clearRules();
      await service.kill();
    }
  });

test('a second stop signal kills every gpg in hand, with whatever each started', { timeout: 60000 },
  async () => {
    const bucket = await stores.bucketOnBoth('hung4');
    const gpg = hungGpg();
    const service = await stores.running({ TARGET_TRANSFERS: '4', ...gpg.env });
    try {
      const objects = await writeObjects(bucket, 3);
      await service.until(() => gpg.pids().length === 6, 'three gpgs and their children');
      service.child.kill('SIGTERM');
      await sleep(200);
      service.child.kill('SIGTERM');
      assert.deepEqual(await service.waitForExit(30000), { code: 1, signal: null }, service.describe());
      assert.match(service.stderrLines()[0], /second SIGTERM/);
      await waitFor(gpg.ended, 'the end of every gpg and its child', 5000);
      for (const o of objects) await expectKept(bucket, o);
    } finally {
      gpg.killAll();
      await service.kill();
    }
  });

// A stand-in for gpg that fails on an object holding `marker` and passes every other one to gpg.
function gpgFailingOn(marker) {
  const gpg = execFileSync('sh', ['-c', 'command -v gpg'], { encoding: 'utf8' }).trim();
  return fakeGpgPath([
    'input=$(mktemp) || exit 3',
    'cat > "$input"',
    `if grep -q '${marker}' "$input"; then rm -f "$input"; exit 2; fi`,
    `'${gpg}' "$@" < "$input"`,
    'status=$?',
    'rm -f "$input"',
    'exit $status',
  ].join('\n'));
}

// Failures that end the service, each met by one object while three others are in flight:
// `extra` for the service, and `failing(bucket)`, which writes the object that fails.
const MARKER = 'no-gpg-for-this-object';
const FATAL_FAILURES = [
  { name: 'gpg exits 2 on one object', text: 'exit status 2',
    extra: () => ({ PATH: gpgFailingOn(MARKER) }),
    async failing(bucket) {
      const o = { bucket, key: 'failing', bytes: Buffer.from(`an object with ${MARKER} in it`) };
      await put(local.client, bucket, o.key, o.bytes);
      return o;
    } },
  { name: 'the bucket test of a new bucket is refused', text: 'Access Denied.',
    extra: () => ({}),
    async failing() {
      const o = { bucket: uniqueBucket('refused'), key: 'failing', bytes: randomBytes(100) };
      await createBucket(local.client, o.bucket);
      front.addRule({ method: 'HEAD', path: `/${o.bucket}`,
        action: { status: 403, code: 'AccessDenied', message: '' } });
      await put(local.client, o.bucket, o.key, o.bytes);
      return o;
    } },
];

test('a failure that ends the service lets the other objects in hand finish first', { timeout: 120000 },
  async (t) => {
    for (const c of FATAL_FAILURES) {
      await t.test(c.name, async () => {
        const { bucket, service, objects } = await uploadsInFlight('fatal', { delay: 5000 },
          { count: 3, inFlight: 3, extra: c.extra() });
        try {
          const failing = await c.failing(bucket);
          assert.deepEqual(await service.waitForExit(), { code: 1, signal: null }, service.describe());
          assert.equal(service.stderrLines().length, 1, service.describe());
          const [fatal] = service.stderrLines();
          assert.match(fatal, FATAL_LINE);
          assert.ok(fatal.slice(20).startsWith(`[${failing.bucket}/${failing.key}] `), fatal);
          assert.ok(fatal.endsWith(c.text), fatal);
          for (const o of objects) {
            await expectSealed(bucket, o);
            assert.equal(await head(local.client, bucket, o.key), null, `${o.key} is removed`);
            assert.match(linesOf(service, bucket, o.key).at(-1), UPLOADED, service.describe());
          }
          await expectKept(failing.bucket, failing);
        } finally {
          front.clearRules();
          await service.kill();
        }
      });
    }
  });

test('two events for one key are handled one after the other', { timeout: 60000 }, async () => {
  const bucket = await stores.bucketOnBoth('twice');
  front.addRule({ method: 'PUT', path: `/${bucket}/twice.gpg`, count: 1, action: { delay: 2000 } });
  const service = await stores.running({ TARGET_TRANSFERS: '4' });
  try {
    const [first, second] = [randomBytes(1000), randomBytes(2000)];
    await put(local.client, bucket, 'twice', first);
    await service.until(() => uploadsOf(bucket).length === 1, 'the first upload');
    await put(local.client, bucket, 'twice', second);
    await waitFor(async () => (await keys(local.client, bucket)).length === 0, 'both handlings', 30000);
    const reads = stores.localFront.log.filter((r) => r.method === 'GET' && r.url === `/${bucket}/twice`);
    assert.equal(reads.length, 2);
    assert.ok(reads[1].at > uploadsOf(bucket)[0].closed, 'the second read after the first upload');
    const lines = linesOf(service, bucket, 'twice');
    assert.equal(lines.length, 5, service.describe());
    assert.ok(lines[0].startsWith(`bucket: ${bucket} name: twice size: 1000 `), service.describe());
    assert.match(lines[1], UPLOADED);
    assert.equal(lines[2], 'Object twice changed while it was handled; the new version is kept');
    assert.ok(lines[3].startsWith(`bucket: ${bucket} name: twice size: 2000 `), service.describe());
    assert.match(lines[4], UPLOADED);
    await expectSealed(bucket, { key: 'twice', bytes: second });
  } finally {
    front.clearRules();
    await service.kill();
  }
});

test('a sweep with TARGET_TRANSFERS=4 moves four at a time and counts them once all have finished',
  { timeout: 120000 }, async () => {
    // A local store of its own: a sweep covers every bucket of its store.
    const own = await frontedStores();
    try {
      const bucket = uniqueBucket('sweep4');
      await createBucket(own.local.client, bucket);
      const moved = Array.from({ length: 8 }, (_, i) => ({ key: `left-${i}`, bytes: randomBytes(2000) }));
      const refused = { key: 'refused', bytes: randomBytes(100) };
      for (const o of [...moved, refused]) await own.local.seed(bucket, o.key, o.bytes);
      for (const key of ['sealed-1', 'sealed-2', 'sealed-3']) {
        await own.local.seed(bucket, key, Buffer.from(key), { 'x-amz-meta-gpg': 'true' });
      }
      own.targetFront.addRule({ method: 'PUT', path: `/${bucket}/refused.gpg`,
        action: { status: 403, code: 'AccessDenied', message: 'Not this one.' } });
      // The first four uploads last long enough to be in flight together.
      own.targetFront.addRule({ method: 'PUT', path: new RegExp(`^/${bucket}/.*\\.gpg$`), count: 4,
        action: { delay: 5000 } });
      const service = await own.running({ TARGET_TRANSFERS: '4', LOCAL_SWEEP: 'start' });
      try {
        await service.waitForLine(/^Sweep finished: /, 60000);
        const lines = service.lines();
        const finished = lines.findIndex((l) => l.startsWith('Sweep finished: '));
        assert.equal(lines[finished], 'Sweep finished: 8 moved, 3 skipped, 1 failed', service.describe());
        assert.ok(lines.slice(finished + 1).every((l) => splitTag(l).name === null),
          `nothing of the sweep's objects after its count\n${service.describe()}`);
        for (const line of lines) {
          const { name } = splitTag(line);
          assert.ok(name === null ? PROCESS_LINES.some((p) => p.test(line))
            : name.startsWith(`${bucket}/`), `an attributable line: ${line}`);
        }
        assert.deepEqual(linesOf(service, bucket, 'refused').slice(1), ['Not this one.']);
        assert.equal(mostInFlight(uploadsOf(bucket, own.targetFront.log)), 4);
        for (const o of moved) await expectSealed(bucket, o, own);
        assert.deepEqual(await keys(own.local.client, bucket),
          ['refused', 'sealed-1', 'sealed-2', 'sealed-3']);
      } finally {
        await service.kill();
      }
    } finally {
      await own.close();
    }
  });

test('an object in hand when the sweep lists it is swept only after that handling has ended',
  { timeout: 60000 },
  async () => {
    const own = await frontedStores();
    try {
      const bucket = await own.bucketOnBoth('busy');
      // The listing waits until the event's upload of the object is under way, and that upload
      // lasts beyond the listing.
      own.localFront.addRule({ method: 'GET', query: /list-type=2/, count: 1, action: { delay: 1000 } });
      own.targetFront.addRule({ method: 'PUT', path: `/${bucket}/busy.gpg`, count: 1,
        action: { delay: 3000 } });
      const service = await own.running({ TARGET_TRANSFERS: '4', LOCAL_SWEEP: 'start' });
      try {
        const busy = { key: 'busy', bytes: randomBytes(500) };
        await put(own.local.client, bucket, busy.key, busy.bytes);
        await service.waitForLine(/^Sweep finished: /, 30000);
        assert.equal(service.lines().find((l) => l.startsWith('Sweep finished: ')),
          'Sweep finished: 0 moved, 1 skipped, 0 failed', service.describe());
        const lines = linesOf(service, bucket, busy.key);
        // The event's handling, whole; then perhaps the sweep's, which finds the object gone.
        assert.match(lines[0], /^bucket: /, service.describe());
        assert.match(lines[1] ?? '', UPLOADED, service.describe());
        assert.ok(lines.length === 2 || (lines.length === 4 && /^bucket: /.test(lines[2]) &&
          lines[3] === `Object ${busy.key} is already gone from the local store`), service.describe());
        await expectSealed(bucket, busy, own);
      } finally {
        await service.kill();
      }
    } finally {
      await own.close();
    }
  });
