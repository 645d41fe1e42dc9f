// A load of objects of mixed sizes while the target and the local store fail in every way the
// service meets in practice; afterwards every object is still local and unchanged or sealed on the
// target, decrypting to exactly its bytes. Sizes and fault choices come from a printed seed
// (SEALRELAY_FAULT_SEED sets it); where a fault lands also depends on timing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createBucket, FATAL_LINE, keys, uniqueBucket } from '../integration/lib/harness.js';
import { chooser, faultSeed, MiB, TARGET_REQUESTS } from './lib/chance.js';
import { eventually, ledger, sleep, startRig, supervisor } from './lib/rig.js';

const SEED = faultSeed();
const { random, between, pick, objectSize, burst, cutUpload } = chooser(SEED);

const REFUSAL = 'Uploads are refused for a while.';

let rig;
let sup;
let book;
const faults = []; // { id, front, kind, retryable }
const actions = { 'listen stream cut': 0, 'kill -9': 0 };
const kept = []; // { what, count }: why objects stayed local
const writtenWhileDown = [];

before(async () => {
  rig = await startRig();
  book = ledger(rig);
  sup = supervisor(rig);
  await sup.start();
});
after(async () => {
  await sup.stop();
  await rig.close();
});

function addFault(front, kind, rule, retryable) {
  const id = front.addRule(rule);
  faults.push({ id, front, kind, retryable });
  return id;
}

const answered = (fault) => rig.answeredBy(fault.front, fault.id).length;
const eventLine = (o) => `bucket: ${o.bucket} name: ${o.key} size: `;
const handled = (service, o) => service.lines().some((l) => l.startsWith(eventLine(o)));
const handledCount = (service, batch) => batch.filter((o) => handled(service, o)).length;

let serial = 0;
// Plans `count` objects over `buckets`; `sizeAt(i)` may force a size.
function plan(episode, buckets, count, sizeAt = () => undefined) {
  return Array.from({ length: count }, (_, i) => ({
    bucket: buckets[i % buckets.length],
    key: `${episode}/obj-${String(++serial).padStart(4, '0')}`,
    size: sizeAt(i) ?? objectSize(),
  }));
}

async function newBucket(prefix) {
  const bucket = uniqueBucket(prefix);
  await createBucket(rig.local.client, bucket);
  return bucket;
}

async function write(batch, beforeEach = async () => {}) {
  for (const o of batch) {
    await beforeEach(o);
    await book.write(o.bucket, o.key, randomBytes(o.size));
  }
}

async function localKeys(batch) {
  const present = new Set();
  for (const bucket of new Set(batch.map((o) => o.bucket))) {
    for (const key of await keys(rig.local.client, bucket)) present.add(`${bucket}/${key}`);
  }
  return batch.filter((o) => present.has(`${o.bucket}/${o.key}`));
}

// Lines other than those of objects handled as they should be.
const BROKE_OFF = /^The listen stream broke off \(.+\) and was asked for again$/;
const EXPECTED_LINES = [/^initing\.\.\.$/, /^bucket: /, BROKE_OFF,
  /^Bucket \S+ (is not exists|has been added)/, /^Successfully uploaded bytes:  \d+$/];
const unexpectedLines = (service) =>
  service.lines().filter((l) => l !== REFUSAL && !EXPECTED_LINES.some((p) => p.test(l)));

async function allSealed(batch, ms = 240000) {
  const service = sup.current;
  await eventually(async () => {
    const odd = unexpectedLines(service);
    if (service.exit || odd.length > 0) {
      throw new Error(`unexpected outcome\n${service.describe()}`);
    }
    return (await localKeys(batch)).length === 0;
  }, `${batch.length} objects to leave the local store`, ms);
}

// Bursts spread over the handling of `batch`: whenever a few more objects were handled, one
// burst on a kind of request that has none pending (so no request meets more than a few failed
// attempts). Half the upload bursts are mid-body cuts of a large object not handled yet. Each new
// bucket's creation gets a burst of its own.
function startBursts(batch) {
  const kinds = Object.keys(TARGET_REQUESTS).filter((kind) => kind !== 'PUT bucket');
  const pending = new Map();
  const injected = Object.fromEntries(kinds.map((k) => [k, 0]));
  const inject = ({ kind, rule }) => addFault(rig.targetFront, kind, rule, true);
  let lastStep = 0;
  const tick = () => {
    const service = sup.current;
    const progress = handledCount(service, batch);
    if (progress - lastStep < 4) return;
    lastStep = progress;
    const free = kinds.filter((kind) => !pending.has(kind) ||
      answered(pending.get(kind)) === pending.get(kind).count);
    if (free.length === 0) return;
    const fewest = Math.min(...free.map((k) => injected[k]));
    const kind = pick(free.filter((k) => injected[k] === fewest));
    injected[kind] += 1;
    const large = batch.filter((o) => o.size > 64 * 1024 && !handled(service, o));
    const fault = kind === 'PUT object' && large.length > 0 && random() < 0.5
      ? cutUpload(pick(large)) : burst(kind);
    pending.set(kind, { front: rig.targetFront, count: fault.rule.count, id: inject(fault) });
  };
  const timer = setInterval(tick, 100);
  return {
    onNewBucket: (bucket) => inject(burst('PUT bucket', { method: 'PUT', path: `/${bucket}` })),
    stop() {
      clearInterval(timer);
      rig.targetFront.clearRules();
    },
  };
}

// Retryable faults of every kind while `count` objects are handled; the first objects of
// `newBuckets` new buckets are spread through the batch. Returns the buckets now in use.
async function retriedEpisode(name, oldBuckets, count, newBuckets, sizeAt) {
  const fresh = [];
  for (let i = 0; i < newBuckets; i++) fresh.push(await newBucket(name));
  const batch = plan(name, oldBuckets, count, sizeAt);
  fresh.forEach((bucket, i) => {
    batch[Math.floor(((i + 1) * count) / (newBuckets + 1))].bucket = bucket;
  });
  const seen = new Set(oldBuckets);
  const bursts = startBursts(batch);
  try {
    await write(batch, async (o) => {
      if (!seen.has(o.bucket)) bursts.onNewBucket(o.bucket);
      seen.add(o.bucket);
    });
    await allSealed(batch);
  } finally {
    bursts.stop();
  }
  return [...seen];
}

// A target that refuses uploads for a while: those objects stay and are reported, the service
// goes on.
async function refusedEpisode(buckets) {
  const refused = between(3, 5);
  addFault(rig.targetFront, 'PUT object: 403 AccessDenied', { ...TARGET_REQUESTS['PUT object'],
    count: refused, action: { status: 403, code: 'AccessDenied', message: REFUSAL } }, false);
  const batch = plan('refused', buckets, 12);
  await write(batch);
  const service = sup.current;
  await eventually(async () => service.countLines(REFUSAL) === refused &&
    (await localKeys(batch)).length === refused, 'the refused objects to be reported', 120000);
  const lines = service.lines();
  for (const o of await localKeys(batch)) {
    const at = lines.findIndex((l) => l.startsWith(eventLine(o)));
    assert.equal(lines[at + 1], REFUSAL, `${o.key} is reported as refused`);
  }
  assert.equal(service.exit, null, 'the service goes on');
  rig.targetFront.clearRules();
  kept.push({ what: 'refused by the target', count: refused });
}

// Writes `batch` after `prepare()`, lets `stop()` end the service somewhere inside it and checks
// that every object of the batch is safe. Objects written while the service is down are not
// picked up by the next instance. Then restarts the service, as a supervisor would.
async function stoppedEpisode(what, batch, stop, prepare = () => {}) {
  prepare();
  await write(batch);
  await stop();
  const { tally, problems } = await book.check(batch);
  assert.deepEqual(problems, [], `after ${what}`);
  kept.push({ what: `after ${what}`, count: tally.localOnly + tally.both });
  const down = plan('down', [pick(batch).bucket], between(1, 3));
  await write(down);
  writtenWhileDown.push(...down);
  await sup.start();
}

async function untilHandled(batch, count) {
  await sup.current.until((s) => handledCount(s, batch) >= count, `${count} objects handled`,
    120000);
}

async function readCutEpisode(buckets) {
  const at = between(3, 12);
  const batch = plan('readcut', buckets, 16,
    (i) => (i === at ? between(128 * 1024, 2 * MiB) : undefined));
  const victim = batch[at];
  await stoppedEpisode('a cut local read', batch, async () => {
    const service = await sup.fatalStop();
    assert.match(service.stderrLines()[0], FATAL_LINE);
    assert.deepEqual(await book.locate(book.objects.get(`${victim.bucket}/${victim.key}`)),
      { local: true, sealed: false, wrong: [] }, 'the object whose read was cut stays');
  }, () => addFault(rig.localFront, 'local GET cut mid-body', { method: 'GET',
    path: `/${victim.bucket}/${victim.key}`, count: 1,
    action: { cutResponseAfter: between(1, victim.size - 1) } }, false));
}

// The listen stream cut in the middle of a batch, as a restart of the local server cuts it: the
// service asks for it again and goes on; an object written before it listens again has no event
// and stays local, unchanged.
async function listenCutEpisode(buckets) {
  const batch = plan('listencut', buckets, 16);
  const [before, after] = [batch.slice(0, 8), batch.slice(8)];
  const service = sup.current;
  await write(before);
  await untilHandled(before, between(2, 8));
  rig.local.cutStreams();
  actions['listen stream cut'] += 1;
  await service.until((s) => s.countLines(BROKE_OFF) === actions['listen stream cut'],
    'the stream asked for again', 120000);
  await write(after);
  await allSealed(after);
  const { tally, problems } = await book.check(batch);
  assert.deepEqual(problems, [], 'after a cut listen stream');
  kept.push({ what: 'written while the listen stream was cut', count: tally.localOnly + tally.both });
  assert.equal(service.exit, null, 'the service goes on');
  // The episodes that follow hold a bucket test, which only an instance new to the buckets makes.
  await sup.stop();
  await sup.start();
}

// Steps of an object's handling, each held back long enough for a kill.
const HELD_STEPS = {
  // A new instance tests each bucket again when it first meets it.
  'bucket test': (o) => [rig.targetFront, { method: 'HEAD', path: `/${o.bucket}` }],
  'upload': (o) => [rig.targetFront, { method: 'PUT', path: `/${o.bucket}/${o.key}.gpg` }],
  'local removal': (o) => [rig.localFront, { method: 'DELETE', path: `/${o.bucket}/${o.key}` }],
};

// kill -9 while `step` of one object is held back, or at a random point without a step.
async function killEpisode(buckets, step) {
  const batch = plan('kill', buckets, 18);
  let held;
  await stoppedEpisode(`kill -9 at ${step ?? 'a random point'}`, batch, async () => {
    if (held) {
      const [front, id] = held;
      await eventually(() => front.log.some((r) => r.ruleId === id), `the held ${step}`, 120000);
    } else {
      await untilHandled(batch, between(1, 14));
      await sleep(between(0, 800));
    }
    await sup.kill();
    actions['kill -9'] += 1;
  }, () => {
    if (!step) return;
    const [front, rule] = HELD_STEPS[step](batch[between(2, 12)]);
    held = [front, front.addRule({ ...rule, count: 1, action: { delay: 5000 } })];
  });
  rig.targetFront.clearRules();
  rig.localFront.clearRules();
}

// Each retryable answer paired with whether the same request came again after it.
function retriesSeen() {
  return faults.filter((f) => f.retryable).flatMap((f) => f.front.log.flatMap((entry, i) =>
    (entry.ruleId !== f.id ? [] : [{ kind: f.kind, retried: f.front.log.slice(i + 1)
      .some((r) => r.method === entry.method && r.url === entry.url) }])));
}

function report(started, tally) {
  const byKind = {};
  for (const f of faults) byKind[f.kind] = (byKind[f.kind] ?? 0) + answered(f);
  Object.assign(byKind, actions);
  const retries = retriesSeen();
  const sizes = [...book.objects.values()].map((o) => o.size);
  const mib = (n) => (n / MiB).toFixed(1);
  const lines = [
    `fault suite: seed ${SEED} (SEALRELAY_FAULT_SEED), ` +
      `${Math.round((Date.now() - started) / 1000)} s`,
    `  objects: ${tally.objects} (${sizes.filter((n) => n === 0).length} empty, ` +
      `${sizes.filter((n) => n <= 4096).length} of 4 KiB or less, ` +
      `largest ${mib(Math.max(...sizes))} MiB, ` +
      `${mib(sizes.reduce((a, b) => a + b, 0))} MiB in all)`,
    '  faults injected:',
    ...Object.entries(byKind).sort().map(([kind, n]) => `    ${kind}: ${n}`),
    `  retries seen: ${retries.filter((r) => r.retried).length} ` +
      `(of ${retries.length} retryable answers)`,
    `  service runs: ${sup.instances.length}; ends: ` +
      sup.instances.map((s) => s.stderrLines()[0]).filter((l) => l !== undefined)
        .map((l) => l.slice(20)).join(' | '),
    `  objects on the target: ${tally.sealedOnly + tally.both} ` +
      `(${tally.both} of them also still local)`,
    `  objects kept local: ${tally.localOnly + tally.both}`,
    ...kept.map(({ what, count }) => `    ${what}: ${count}`),
    `    written while the service was down: ${writtenWhileDown.length}`,
    `  lost: ${tally.lost}, wrong copies: ${tally.wrong}`,
  ];
  console.log(lines.join('\n'));
  return { byKind, retries };
}

test('a load under faults loses no object', { timeout: 540000 }, async () => {
  const started = Date.now();
  const base = [await newBucket('load'), await newBucket('load')];
  // The ends of the size range come first.
  let buckets = await retriedEpisode('retry1', base, 90, 3, (i) => [0, 8 * MiB][i]);
  await refusedEpisode(buckets);
  await readCutEpisode(buckets);
  await listenCutEpisode(buckets);
  for (const step of [...Object.keys(HELD_STEPS), null, null]) await killEpisode(buckets, step);
  buckets = await retriedEpisode('retry2', buckets, 80, 2);
  await sup.stop();

  const { tally, problems } = await book.check();
  const { retries } = report(started, tally);
  assert.ok(tally.objects >= 300);
  assert.deepEqual(problems, []);
  assert.equal(tally.lost, 0);
  assert.deepEqual(retries.filter((r) => !r.retried), [], 'every retryable answer is retried');
  for (const kind of Object.keys(TARGET_REQUESTS)) {
    assert.ok(retries.some((r) => r.kind.startsWith(kind)), `a retried fault on ${kind}`);
  }
  const down = await book.check(writtenWhileDown);
  assert.equal(down.tally.localOnly, writtenWhileDown.length,
    'no event is replayed after a restart');
});

// The stronger statement with the sweep on: after the faults and restarts above, one sweep
// leaves nothing on the local store, and every object is on the target, decrypting to its bytes.
test('with the sweep on, one final sweep leaves nothing behind and loses nothing',
  { timeout: 540000 }, async () => {
    sup = supervisor(rig, { extra: { LOCAL_SWEEP: 'start' } });
    const service = await sup.start();
    await service.waitForLine(/^Sweep finished: \d+ moved, 0 skipped, 0 failed$/, 480000);
    const { tally, problems } = await book.check();
    console.log(`  after one final sweep: ${service.lines().find((l) => l.startsWith('Sweep finished'))}; ` +
      `on the target ${tally.sealedOnly}, still local ${tally.localOnly + tally.both}, ` +
      `lost ${tally.lost}`);
    assert.deepEqual(problems, []);
    assert.deepEqual(tally, { objects: book.objects.size, sealedOnly: book.objects.size,
      localOnly: 0, both: 0, lost: 0, wrong: 0 });
    const buckets = new Set([...book.objects.values()].map((o) => o.bucket));
    for (const bucket of buckets) assert.deepEqual(await keys(rig.local.client, bucket), []);
  });
