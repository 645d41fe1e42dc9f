// The listen stream under load: a burst of ten thousand notifications written at once is handled
// in order without the service's memory growing with it, and documents trickled a few bytes at a
// time are each handled once. The service reads the local store directly here (not through the
// fault front), so the bytes arrive as the store writes them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createBucket, head, uniqueBucket } from '../integration/lib/harness.js';
import { eventually, ledger, sleep, startRig, supervisor } from './lib/rig.js';

const MiB = 1024 * 1024;
const MARKED = { 'X-Amz-Meta-Gpg': 'true' };
const ALREADY = 'Already encrypted';
// The user metadata the local store reports for an object the SDK wrote.
const WRITTEN = { 'content-type': 'application/octet-stream' };

let rig;
let book;
before(async () => {
  rig = await startRig();
  book = ledger(rig);
});
after(async () => rig.close());

async function startService() {
  const sup = supervisor(rig, { extra: { LOCAL_ENDPOINT: rig.local.endpoint } });
  return { sup, service: await sup.start() };
}

// A notification document in the server's record shape for one object; `padding` bytes of user
// agent make the line longer without changing what the service prints.
function notification(bucket, key, size, userMetadata, padding = 0) {
  return JSON.stringify({
    EventName: 's3:ObjectCreated:Put',
    Key: `${bucket}/${key}`,
    Records: [{
      eventVersion: '2.0',
      eventSource: 'minio:s3',
      eventTime: '2024-01-01T00:00:00.000Z',
      eventName: 's3:ObjectCreated:Put',
      userIdentity: { principalId: 'local-access' },
      s3: {
        s3SchemaVersion: '1.0',
        bucket: { name: bucket, ownerIdentity: { principalId: 'local-access' },
          arn: `arn:aws:s3:::${bucket}` },
        object: { key, size, eTag: 'd41d8cd98f00b204e9800998ecf8427e', userMetadata },
      },
      source: { host: '127.0.0.1', port: '', userAgent: 'u'.repeat(padding) },
    }],
  });
}

// The event line; the service prints user metadata ordered by name.
const eventLine = (bucket, key, size, userMetadata) => {
  const meta = Object.keys(userMetadata).sort().map((k) => `${k}:${userMetadata[k]}`).join(' ');
  return `bucket: ${bucket} name: ${key} size: ${size} user_meta: map[${meta}]`;
};
const eventLines = (service) => service.lines().filter((l) => l.startsWith('bucket: '));

// Compares the event lines with `expected`, naming the first difference.
function assertEvents(service, expected) {
  const events = eventLines(service);
  const at = expected.findIndex((line, i) => events[i] !== line);
  assert.equal(at, -1, `event ${at}: expected ${JSON.stringify(expected[at])}, ` +
    `got ${JSON.stringify(events[at])}`);
  assert.equal(events.length, expected.length, 'no event line beyond those expected');
}

// Each event line is followed by "Already encrypted" exactly when its object is marked.
function assertMarkedTold(service, markedKeys) {
  const lines = service.lines();
  lines.forEach((line, i) => {
    if (!line.startsWith('bucket: ')) return;
    const key = line.match(/ name: (.*) size: /)[1];
    assert.equal(lines[i + 1] === ALREADY, markedKeys.has(key), `the line after ${line}`);
  });
}

// Waits until none of `keys` is on the local store any more (checking their copies while the
// service still works on them would race with its removal).
async function untilGone(bucket, keys, what) {
  await eventually(async () => {
    for (const key of keys) if (await head(rig.local.client, bucket, key)) return false;
    return true;
  }, what, 60000);
}

function highWaterKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]);
}

test('a burst of 10,000 notifications is handled in order in flat memory', { timeout: 300000 },
  async () => {
    const COUNT = 10000;
    const PADDING = 4000;
    const bucket = uniqueBucket('burst');
    await createBucket(rig.local.client, bucket);
    // Objects written while no stream is open have no event of their own: the burst carries them.
    const inBurst = [2500, 5000, 7500];
    const real = inBurst.map((at) => ({ at, key: `burst/real-${at}`, bytes: randomBytes(40000) }));
    for (const o of real) await book.write(bucket, o.key, o.bytes);

    const { sup, service } = await startService();
    try {
      // The idle figure is taken once a real object went the whole way.
      const warmup = { key: 'burst/warmup', bytes: randomBytes(40000) };
      await book.write(bucket, warmup.key, warmup.bytes);
      await untilGone(bucket, [warmup.key], 'the warm-up object to be handled');
      assert.equal((await book.check([{ bucket, key: warmup.key }])).tally.sealedOnly, 1);
      const idleKiB = highWaterKiB(service.child.pid);
      const streamsBefore = rig.local.listenRequests.length;

      const expected = [eventLine(bucket, warmup.key, warmup.bytes.length, WRITTEN)];
      const documents = [];
      const marked = new Set();
      for (let i = 0; i < COUNT; i++) {
        const o = real.find((r) => r.at === i);
        if (o) {
          documents.push(notification(bucket, o.key, o.bytes.length, {}, PADDING));
          expected.push(eventLine(bucket, o.key, o.bytes.length, {}));
        }
        const key = `burst/marked-${String(i).padStart(5, '0')}`;
        marked.add(key);
        documents.push(notification(bucket, key, i, MARKED, PADDING));
        expected.push(eventLine(bucket, key, i, MARKED));
      }
      const burst = `${documents.join('\n')}\n`;
      const started = Date.now();
      rig.local.inject(burst);
      // A real object written now: its own event follows the burst on the stream.
      const after = { key: 'burst/real-after', bytes: randomBytes(40000) };
      await book.write(bucket, after.key, after.bytes);
      expected.push(eventLine(bucket, after.key, after.bytes.length, WRITTEN));

      await eventually(() => {
        if (service.exit) throw new Error(`the service ended\n${service.stderr}`);
        return service.countLines(ALREADY) === COUNT &&
          eventLines(service).length === expected.length;
      }, 'every notification of the burst to be handled', 240000);
      const burstSeconds = (Date.now() - started) / 1000;
      const objects = [...real, warmup, after].map(({ key }) => ({ bucket, key }));
      await untilGone(bucket, objects.map((o) => o.key), 'the real objects to be handled');
      const burstKiB = highWaterKiB(service.child.pid);

      console.log(`burst: ${COUNT + real.length} lines, ${(burst.length / MiB).toFixed(1)} MiB ` +
        `in one write, handled in ${burstSeconds.toFixed(1)} s; VmHWM idle ${idleKiB} KiB, ` +
        `after the burst ${burstKiB} KiB`);
      assertEvents(service, expected);
      assertMarkedTold(service, marked);
      const { tally, problems } = await book.check(objects);
      assert.deepEqual(problems, []);
      assert.equal(tally.sealedOnly, objects.length, 'the real objects are sealed and removed');
      assert.equal(rig.local.listenRequests.length, streamsBefore, 'the stream was never renewed');
      assert.ok(burstKiB < 2 * idleKiB + 4096,
        `VmHWM after the burst (${burstKiB} KiB) within twice the idle ${idleKiB} KiB + 4 MiB`);
      assert.ok((burstKiB - idleKiB) * 1024 < burst.length / 8,
        `growth of ${burstKiB - idleKiB} KiB far below the burst of ${burst.length} bytes`);
      assert.equal(service.exit, null, 'the service goes on');
    } finally {
      await sup.stop();
    }
  });

test('documents trickled a few bytes at a time are each handled once', { timeout: 120000 },
  async () => {
    const bucket = uniqueBucket('trickle');
    await createBucket(rig.local.client, bucket);
    const realKey = 'trickle/real.bin';
    const bytes = randomBytes(5000);
    await book.write(bucket, realKey, bytes);
    // Keys with multi-byte characters, so pieces also split characters, and with runs of three
    // blanks, so some piece begins with a blank inside a line.
    const docs = [
      { key: 'trickle/ünï-€   𝄞 one', size: 11, meta: MARKED, end: '\n' },
      { key: 'trickle/crlf-𝄞𝄞', size: 0, meta: { ...MARKED, 'X-Amz-Meta-Note': 'a   b' },
        end: '\r\n' },
      { key: realKey, size: bytes.length, meta: {}, end: '\n' },
      { key: 'trickle/last', size: 3, meta: MARKED, end: '\n' },
    ];
    const keepAlive = ['', ' \t  ', ' ', '\t\t '];

    const { sup, service } = await startService();
    try {
      const streamsBefore = rig.local.listenRequests.length;
      // 1 to 3 bytes per write, 1 to 5 ms apart; a document's line end is written on its own,
      // byte by byte.
      const sizes = [1, 3, 2, 2, 1, 3];
      const delays = [2, 5, 1, 3, 4];
      let n = 0;
      const trickle = async (text) => {
        const data = Buffer.from(text);
        for (let at = 0; at < data.length; n++) {
          const piece = data.subarray(at, at + sizes[n % sizes.length]);
          rig.local.inject(piece);
          at += piece.length;
          await sleep(delays[n % delays.length]);
        }
      };
      for (const [i, d] of docs.entries()) {
        await trickle(keepAlive[i]);
        await trickle(notification(bucket, d.key, d.size, d.meta));
        for (const c of d.end) await trickle(c);
      }

      await eventually(() => {
        if (service.exit) throw new Error(`the service ended\n${service.describe()}`);
        return eventLines(service).length === docs.length;
      }, 'the trickled notifications to be handled', 60000);
      await untilGone(bucket, [realKey], 'the real object to be handled');
      await sleep(1000); // room for a late duplicate or a renewal
      assertEvents(service, docs.map((d) => eventLine(bucket, d.key, d.size, d.meta)));
      assertMarkedTold(service,
        new Set(docs.filter((d) => 'X-Amz-Meta-Gpg' in d.meta).map((d) => d.key)));
      const { tally, problems } = await book.check([{ bucket, key: realKey }]);
      assert.deepEqual(problems, []);
      assert.equal(tally.sealedOnly, 1, 'the real object is sealed and removed');
      assert.equal(rig.local.listenRequests.length, streamsBefore, 'the stream was never renewed');
      assert.equal(rig.local.openStreams(), 1);
      assert.equal(service.exit, null, 'the service keeps running');
    } finally {
      await sup.stop();
    }
  });
