// A burst of 500 objects, three of them large enough to go up in several parts, handled eight at a
// time (TARGET_TRANSFERS=8) while the target answers
// with retryable errors, refuses uploads for a while and has uploads cut mid-body, a read from the
// local store is cut, and the service is killed with SIGKILL at random moments and restarted with a
// sweep at start. Afterwards nothing is lost, no key was in two hands at once, and every line is
// about the process or names an object of the burst. Sizes, fault choices and kill points come from
// a printed seed (SEALRELAY_FAULT_SEED sets it); where a fault lands also depends on timing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createBucket, FATAL_LINE, head, keys, uniqueBucket } from '../integration/lib/harness.js';
import { mostInFlight, PROCESS_LINES, splitTag } from '../integration/lib/in-flight.js';
import { chooser, faultSeed, MiB, TARGET_REQUESTS } from './lib/chance.js';
import { eventually, ledger, sleep, startRig, supervisor, UPLOADED } from './lib/rig.js';

const SEED = faultSeed();
// The plan of the burst draws from one generator, the faults and kills met on the way from another,
// so that timing changes where faults land but not what is written.
const plan = chooser(SEED);
const live = chooser(SEED + 1);
const TRANSFERS = 8;
const OBJECTS = 500;
const TWICE = 12; // keys written twice in quick succession
// Large objects, one in each third of the burst, of ciphertexts above the first parts' 64 MiB;
// three, since the target is a 2 GiB store shared by every suite.
const LARGE_AT = [[20, 160], [260, 329], [430, 490]];
const LARGE_SIZES = [64 * MiB + 1, 80 * MiB];
const WRITERS = 4;
const REFUSAL = 'Uploads are refused for a while.';

let rig;
let sup;
let book;
const faults = []; // { front, kind, id }
const kills = {}; // by kind
const endings = new Map(); // instance -> 'killed' | 'stopped' | the name of the object that ended it

before(async () => {
  rig = await startRig();
  book = ledger(rig);
  sup = supervisor(rig, { extra: { TARGET_TRANSFERS: String(TRANSFERS), LOCAL_SWEEP: 'start' } });
});
// After a failure the service may wait for a target that no longer answers: it is killed.
after(async () => {
  await sup.current?.kill();
  await rig.close();
});

const nameOf = (o) => `${o.bucket}/${o.key}`;
// The object a request for KEY.gpg is about, its query left out: "BUCKET/KEY".
const objectOf = (r) => r.url.split('?')[0].slice(1, -'.gpg'.length);

function addFault(front, kind, rule) {
  const id = front.addRule(rule);
  faults.push({ front, kind, id });
  return id;
}

// Four buckets, each new to the target, come into use one after the other; a few keys are
// written twice, the second time right after the first; a few objects are large, away from the
// ones whose read is cut or whose upload is held; the object whose read is cut is of some size.
function planBurst(buckets) {
  const objects = Array.from({ length: OBJECTS }, (_, i) => ({
    bucket: buckets[plan.between(0, Math.floor((i * buckets.length) / OBJECTS))],
    key: `burst/obj-${String(i).padStart(3, '0')}`,
    size: plan.objectSize(4 * MiB), // the target is a 2 GiB store shared by every suite
    index: i,
  }));
  for (let n = 0; n < TWICE; n++) {
    const o = objects[plan.between(5, OBJECTS - 1)];
    o.size = Math.max(o.size, 1);
    o.againSize = plan.between(1, 64 * 1024);
  }
  for (const [low, high] of LARGE_AT) {
    const o = objects[plan.between(low, high)];
    delete o.againSize;
    o.size = plan.between(...LARGE_SIZES);
  }
  const victim = objects[plan.between(180, 250)];
  delete victim.againSize;
  victim.size = plan.between(128 * 1024, 2 * MiB);
  return { objects, victim };
}

// Names with an event line in any instance so far.
function begun() {
  const names = new Set();
  for (const service of sup.instances) {
    for (const line of service.lines()) {
      const { name, text } = splitTag(line);
      if (name && text.startsWith('bucket: ')) names.add(name);
    }
  }
  return names;
}

// Retryable answers on bucket tests and uploads, and upload cuts, spread over the burst: whenever
// a few more objects were begun, one burst on a kind of request whose last burst is used up. Each
// new bucket's creation meets a burst of its own.
function startFaults(objects) {
  const front = rig.targetFront;
  const pending = new Map();
  let lastStep = 0;
  const add = ({ kind, rule }) => ({ id: addFault(front, kind, rule), count: rule.count });
  const tick = () => {
    const names = begun();
    if (names.size - lastStep < 5) return;
    lastStep = names.size;
    const used = (kind) => !pending.has(kind) ||
      rig.answeredBy(front, pending.get(kind).id).length === pending.get(kind).count;
    const free = ['HEAD bucket', 'PUT object'].filter(used);
    if (free.length === 0) return;
    const kind = live.pick(free);
    const large = objects.filter((o) => o.size > 64 * 1024 && !names.has(nameOf(o)));
    pending.set(kind, add(kind === 'PUT object' && large.length > 0 && live.random() < 0.5
      ? live.cutUpload(live.pick(large)) : live.burst(kind)));
  };
  const timer = setInterval(tick, 100);
  return {
    onNewBucket: (bucket) => add(live.burst('PUT bucket', { method: 'PUT', path: `/${bucket}` })),
    stop: () => clearInterval(timer),
  };
}

// Writes `objects` from four writers at once; `beforeWrite(o)` runs before each.
async function writeAll(objects, beforeWrite) {
  let next = 0;
  const writer = async () => {
    while (next < objects.length) {
      const o = objects[next++];
      await beforeWrite(o);
      await book.write(o.bucket, o.key, randomBytes(o.size));
      if (o.againSize !== undefined) {
        await book.write(o.bucket, o.key, randomBytes(o.againSize), { again: true });
      }
    }
  };
  await Promise.all(Array.from({ length: WRITERS }, writer));
}

async function killAt(begunCount) {
  await eventually(() => begun().size >= begunCount, `${begunCount} objects begun`, 120000);
  await sleep(live.between(0, 300));
  endings.set(sup.current, 'killed');
  await sup.kill();
  kills['kill -9 at a random point'] = (kills['kill -9 at a random point'] ?? 0) + 1;
  await sup.start();
}

// The read of `victim` is cut once the current instance's sweep is over, so that its event and no
// sweep meets the cut: the service ends with a fatal stop naming it after the objects in hand.
async function readCut(victim, gate) {
  const service = sup.current;
  await service.waitForLine(/^Sweep finished: /, 120000);
  addFault(rig.localFront, 'local GET cut mid-body', { method: 'GET', path: `/${nameOf(victim)}`,
    count: 1, action: { cutResponseAfter: live.between(1, victim.size - 1) } });
  gate.open();
  await sup.fatalStop();
  endings.set(service, nameOf(victim));
  const errors = service.stderrLines();
  assert.equal(errors.length, 1, service.describe());
  assert.match(errors[0], FATAL_LINE);
  assert.ok(errors[0].slice(20).startsWith(`[${nameOf(victim)}] `), service.describe());
  await sup.start();
}

// Holds back the upload of `o`, an object not yet written; returns what killHeld waits for.
const holdUpload = (o) => addFault(rig.targetFront, 'PUT object held for a kill',
  { method: 'PUT', path: `/${nameOf(o)}.gpg`, count: 1, action: { delay: 5000 } });

// kill -9 while the upload held by rule `id` is under way.
async function killHeld(id) {
  await eventually(() => rig.targetFront.log.some((r) => r.ruleId === id), 'the held upload');
  await sleep(live.between(0, 1000));
  endings.set(sup.current, 'killed');
  await sup.kill();
  kills['kill -9 while an upload is held'] = 1;
  await sup.start();
}

function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { open, opened };
}

// The texts a line about `o` may carry after its tag.
function kindOf(o, text) {
  if (text.startsWith(`bucket: ${o.bucket} name: ${o.key} size: `)) return 'event';
  if (text === `Bucket ${o.bucket} is not exists on remote server, creating...` ||
    text === `Bucket ${o.bucket} has been added on remote server`) return 'bucket';
  if (UPLOADED.test(text)) return 'uploaded';
  if (text === REFUSAL) return 'refused';
  if (text === `Object ${o.key} changed while it was handled; the new version is kept`) return 'changed';
  if (text === `Object ${o.key} is already gone from the local store`) return 'gone';
  return null;
}

// What may follow in one object's lines: a handling is its event line, the bucket lines, then
// its upload line (the removal may then find the object changed or gone), a refusal, or the
// object gone. A second event line before that is a second handling inside the first.
const NEXT = {
  closed: { event: 'open' },
  open: { bucket: 'open', uploaded: 'uploaded', refused: 'closed', gone: 'closed' },
  uploaded: { event: 'open', changed: 'closed', gone: 'closed' },
};

// Every line of `service` is about the process or about one object of the burst, and at its end
// no handling is left open unless it was killed (or it is the one that ended it): `lines`. Each
// object's lines follow one handling after the other: `turns`.
function lineProblems(service, planned) {
  const problems = [];
  const turns = [];
  const state = new Map();
  const sizes = (o) => [o.size, o.againSize].filter((n) => n !== undefined);
  for (const line of service.lines()) {
    const { name, text } = splitTag(line);
    const o = name === null ? undefined : planned.get(name);
    if (name === null) {
      if (!PROCESS_LINES.some((p) => p.test(line))) problems.push(`untagged: ${line}`);
      continue;
    }
    const kind = o && kindOf(o, text);
    const next = NEXT[state.get(name) ?? 'closed'][kind];
    if (!kind) problems.push(`not attributable: ${line}`);
    else if (!next) turns.push(`out of turn after ${state.get(name) ?? 'closed'}: ${line}`);
    else if (kind === 'event' && !sizes(o).includes(Number(/ size: (\d+) /.exec(text)?.[1]))) {
      problems.push(`another object's size: ${line}`);
    }
    if (next) state.set(name, next);
  }
  const ending = endings.get(service);
  for (const [name, s] of state) {
    if (s === 'open' && ending !== 'killed' && ending !== name) problems.push(`${name}: left open`);
  }
  return { lines: problems, turns };
}

// A request of the service as it was in flight: from its arrival until its answer ended, or its
// connection, or the instance that sent it (a front may go on with a request whose client died).
function inFlight(r) {
  const sender = sup.instances.findLast((s) => s.startedAt <= r.at);
  return { ...r, closed: Math.min(r.closed ?? Infinity, sender.endedAt ?? Infinity) };
}

// Two uploads of one KEY.gpg at once, or a read of KEY while an upload of it is in flight: two
// handlings of one key at the same time.
function keyOverlaps() {
  const byName = new Map();
  const of = (name) => byName.get(name) ?? byName.set(name, { puts: [], gets: [] }).get(name);
  for (const upload of uploads()) of(upload.name).puts.push(upload);
  for (const r of rig.localFront.log) {
    if (r.method === 'GET' && book.objects.has(r.url.slice(1))) of(r.url.slice(1)).gets.push(r);
  }
  const problems = [];
  for (const [name, { puts, gets }] of byName) {
    const during = (p, at) => p.at < at && at < (p.closed ?? Infinity);
    for (const p of puts) {
      if (puts.some((q) => q !== p && during(p, q.at))) problems.push(`${name}: two uploads at once`);
      if (gets.some((g) => during(p, g.at))) problems.push(`${name}: read during an upload`);
    }
  }
  return problems;
}

// The uploads of the burst's ciphertexts as they were in flight: each one PUT, and each multipart
// upload from its first part to the end of its last request (the requests naming its upload id).
function uploads() {
  const single = [];
  const multipart = new Map();
  for (const r of rig.targetFront.log) {
    const name = objectOf(r);
    if (!r.url.split('?')[0].endsWith('.gpg') || !book.objects.has(name)) continue;
    const uploadId = new URLSearchParams(r.url.split('?')[1] ?? '').get('uploadId');
    if (uploadId === null) {
      if (r.method === 'PUT') single.push({ ...inFlight(r), name });
      continue;
    }
    const { at, closed } = inFlight(r);
    const whole = multipart.get(uploadId) ?? { name, at, closed, multipart: true };
    multipart.set(uploadId,
      { ...whole, at: Math.min(whole.at, at), closed: Math.max(whole.closed, closed) });
  }
  return [...single, ...multipart.values()];
}

async function localCount(objects) {
  let n = 0;
  for (const bucket of new Set(objects.map((o) => o.bucket))) {
    n += (await keys(rig.local.client, bucket)).length;
  }
  return n;
}

function report({ started, objects, tally, left, most }) {
  const sizes = objects.map((o) => o.size);
  const answered = {};
  for (const f of faults) {
    answered[f.kind] = (answered[f.kind] ?? 0) + rig.answeredBy(f.front, f.id).length;
  }
  console.log([
    `transfers fault suite: seed ${SEED} (SEALRELAY_FAULT_SEED), ` +
      `${Math.round((Date.now() - started) / 1000)} s`,
    `  objects: ${OBJECTS} (${objects.filter((o) => o.againSize !== undefined).length} written ` +
      `twice), largest ${(Math.max(...sizes) / MiB).toFixed(1)} MiB, ` +
      `${(sizes.reduce((a, b) => a + b, 0) / MiB).toFixed(1)} MiB in all`,
    '  faults met:',
    ...Object.entries(answered).sort().map(([kind, n]) => `    ${kind}: ${n}`),
    ...Object.entries(kills).map(([kind, n]) => `    ${kind}: ${n}`),
    `  service runs: ${sup.instances.length}; uploads: ${uploads().length} ` +
      `(${uploads().filter((u) => u.multipart).length} multipart), at most ${most} in flight`,
    `  after the stop: ${tally.sealedOnly + tally.both} on the target, ` +
      `${tally.localOnly + tally.both} still local; the final sweep moved ${left}`,
  ].join('\n'));
}

test('a burst handled eight at a time under faults and kills loses nothing and mixes up nothing',
  { timeout: 480000 }, async () => {
    const started = Date.now();
    const buckets = [];
    for (let i = 0; i < 4; i++) {
      buckets.push(uniqueBucket('transfers'));
      await createBucket(rig.local.client, buckets[i]);
    }
    const { objects, victim } = planBurst(buckets);
    const held = objects[plan.between(340, 420)];
    const phases = [objects.slice(0, 170), objects.slice(170, 330), objects.slice(330)];
    const victimGate = gate();
    const seen = new Set();
    await sup.start();
    const faults = startFaults(objects);
    const beforeWrite = async (o) => {
      if (!seen.has(o.bucket)) faults.onNewBucket(o.bucket);
      seen.add(o.bucket);
      // The first upload of a key written twice is slowed, so that its second event comes while
      // the first is in hand.
      if (o.againSize !== undefined) {
        addFault(rig.targetFront, 'first upload of a key written twice, slowed',
          { method: 'PUT', path: `/${nameOf(o)}.gpg`, count: 1, action: { delay: 1000 } });
      }
      if (o === victim) await victimGate.opened;
    };
    try {
      await Promise.all([
        (async () => {
          await writeAll(phases[0], beforeWrite);
          await writeAll(phases[1], beforeWrite);
        })(),
        (async () => {
          await killAt(live.between(30, 150));
          await readCut(victim, victimGate);
        })(),
      ]);
      // The next few uploads are refused (but not the held one, whose rule comes first); their
      // objects wait for a later sweep.
      const heldId = holdUpload(held);
      const refusalId = addFault(rig.targetFront, 'PUT object: 403 AccessDenied',
        { ...TARGET_REQUESTS['PUT object'], count: live.between(3, 5),
          action: { status: 403, code: 'AccessDenied', message: REFUSAL } });
      await Promise.all([
        writeAll(phases[2], beforeWrite),
        (async () => {
          await killHeld(heldId);
          await killAt(live.between(400, 480));
        })(),
      ]);
      faults.stop();

      // A stop request with the last objects in flight: each one is finished.
      const last = sup.current;
      endings.set(last, 'stopped');
      await last.stop();
      assert.deepEqual(last.exit, { code: 0, signal: null }, last.describe());
      assert.equal(last.lines().at(-1), 'Stopped on SIGTERM');
      const { tally, problems } = await book.check();
      assert.deepEqual(problems, [], 'every object is local and unchanged, or sealed');

      // One final sweep moves what was left.
      rig.targetFront.clearRules();
      rig.localFront.clearRules();
      const left = await localCount(objects);
      const final = await sup.start();
      endings.set(final, 'stopped');
      await final.waitForLine(/^Sweep finished: /, 240000);
      assert.equal(final.lines().find((l) => l.startsWith('Sweep finished: ')),
        `Sweep finished: ${left} moved, 0 skipped, 0 failed`, final.describe());
      await final.stop();
      const after = await book.check();
      assert.deepEqual(after.problems, []);
      assert.deepEqual(after.tally, { objects: OBJECTS, sealedOnly: OBJECTS, localOnly: 0, both: 0,
        lost: 0, wrong: 0 });
      for (const bucket of buckets) assert.deepEqual(await keys(rig.local.client, bucket), []);

      const most = mostInFlight(uploads());
      report({ started, objects, tally, left, most });

      // No key in two hands at once, no more than eight objects in flight.
      assert.deepEqual(keyOverlaps(), []);
      assert.ok(most > 1 && most <= TRANSFERS, `${most} uploads in flight at most`);
      // Each refusal line names an object whose upload was refused.
      const tagged = sup.instances.flatMap((s) => s.lines()).map(splitTag);
      const refusedNames = rig.answeredBy(rig.targetFront, refusalId).map(objectOf);
      const refusalLines = tagged.filter((l) => l.text === REFUSAL).map((l) => l.name);
      assert.ok(refusalLines.length > 0 && refusalLines.every((n) => refusedNames.includes(n)),
        `refusals: ${refusalLines} of ${refusedNames}`);
      // The byte count of an upload line is that of its own object's ciphertext.
      const counted = new Map();
      for (const { name, text } of tagged.filter((l) => UPLOADED.test(l.text))) {
        counted.set(name, [...(counted.get(name) ?? []), Number(/\d+$/.exec(text)[0])]);
      }
      for (const o of objects.filter((x) => x.againSize === undefined)) {
        const sealed = await head(rig.targetClient, o.bucket, `${o.key}.gpg`);
        assert.ok((counted.get(nameOf(o)) ?? []).includes(sealed.ContentLength),
          `${nameOf(o)}: ${counted.get(nameOf(o))} bytes uploaded, ${sealed.ContentLength} stored`);
      }
      // Every line is attributable, and in its object's turn.
      const planned = new Map(objects.map((o) => [nameOf(o), o]));
      const found = sup.instances.map((service) => lineProblems(service, planned));
      const of = (what) => found.flatMap((f, run) => f[what].map((p) => `run ${run + 1}: ${p}`));
      assert.deepEqual(of('lines'), []);
      assert.deepEqual(of('turns'), [], 'the lines of one handling of a key are not mixed with another one\'s');
    } finally {
      faults.stop();
    }
  });
