// Three instances with TARGET_TRANSFERS=4 share one durable consumer of a JetStream stream that
// the local store publishes its events into. A burst of objects, some keys written twice in quick
// succession, while one instance is killed with SIGKILL and started again and the NATS server is
// restarted once: afterwards every object is sealed, decrypting to its last version, none is left
// local, no key was ever uploaded by two instances at once (from the target fronts' request logs,
// one front per instance), and every message delivered more than once has a cause. The kill and
// restart points come from a printed seed (SEALRELAY_FAULT_SEED sets it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  createBucket, localStore, makeKeyPair, natsStream, s3, serviceEnv, startService, target,
  tempDir, uniqueBucket,
} from '../integration/lib/harness.js';
import { startFaultFront } from '../stores/fault-front.js';
import { chooser, faultSeed } from './lib/chance.js';
import { eventually, ledger, sleep } from './lib/rig.js';

const SEED = faultSeed();
const { between, pick } = chooser(SEED);

const INSTANCES = 3;
const TRANSFERS = 4;
const OBJECTS = 1000;
const TWICE = 50;
const WRITERS = 16;
const NATS_SCRIPT = join(import.meta.dirname, '../stores/nats.sh');
const UPLOADED = /^Successfully uploaded bytes: {2}\d+$/;
const EVENT = /^bucket: (\S+) name: (.*) size: \d+ /;

let natsDir;
let stream;
let rig; // what ledger() needs: the local store, the target's client, the key pair
let fronts;
const runs = []; // { instance, service }, in start order

const nats = (command) => execFileSync('bash', [NATS_SCRIPT, command, natsDir],
  { stdio: ['ignore', 'ignore', 'inherit'] });

before(async () => {
  natsDir = tempDir('sealrelay-nats-');
  nats('start');
  const { url } = JSON.parse(readFileSync(join(natsDir, 'nats.json'), 'utf8'));
  stream = await natsStream({ url });
  const local = await localStore({ nats: stream.target });
  const rgw = target();
  rig = { local, keyPair: makeKeyPair(), targetClient: s3(rgw.endpoint, rgw.accessKey, rgw.secretKey) };
  fronts = [];
  for (let i = 0; i < INSTANCES; i++) fronts.push(await startFaultFront({ upstream: rgw.endpoint }));
});

after(async () => {
  await Promise.all(runs.map(({ service }) => service.kill()));
  for (const front of fronts ?? []) await front.close();
  await rig?.local.close();
  await stream?.close();
  if (natsDir) nats('stop');
});

const cwds = Array.from({ length: INSTANCES }, () => tempDir('sealrelay-nats-work-'));
function startInstance(instance) {
  const env = serviceEnv({
    local: rig.local,
    targetEndpoint: fronts[instance].endpoint,
    keyFile: rig.keyPair.publicKeyFile,
    extra: { ...stream.env, TARGET_TRANSFERS: String(TRANSFERS), LOCAL_NATS_ACK_WAIT: '5',
      LOCAL_NATS_REDELIVERY_DELAY: '1', LOCAL_NATS_MAX_DELIVERIES: '20' },
  });
  const service = startService(env, { cwd: cwds[instance] });
  runs.push({ instance, service });
  return service;
}

// The text of a tagged line and the object it names.
function tagged(line) {
  const m = /^\[([^/\]]+)\/(.*?)\] (.*)$/.exec(line);
  return m && { object: `${m[1]}/${m[2]}`, text: m[3] };
}
const moved = () => runs.reduce((sum, { service }) => sum + service.lines()
  .filter((l) => UPLOADED.test(tagged(l)?.text ?? '')).length, 0);

// The objects `service` began (its event line) and did not finish.
function inHand(service) {
  const open = new Set();
  for (const line of service.lines()) {
    const t = tagged(line);
    if (!t) continue;
    if (EVENT.test(t.text)) open.add(t.object);
    else if (UPLOADED.test(t.text)) open.delete(t.object);
  }
  return open;
}

// Every upload of a ciphertext the fronts saw, as { object, run, from, to }: `run` names the
// process (instance and start), `to` is when its connection closed.
function uploads() {
  const found = [];
  fronts.forEach((front, instance) => {
    const ofInstance = runs.filter((r) => r.instance === instance);
    for (const entry of front.log) {
      if (!['PUT', 'POST'].includes(entry.method)) continue;
      const path = decodeURIComponent(entry.url.split('?')[0]);
      if (!path.endsWith('.gpg') || path.split('/').length < 3) continue;
      const run = ofInstance.findLast((r) => r.service.startedAt <= entry.at);
      found.push({ object: path.slice(1, -4), run: `${instance}.${runs.indexOf(run)}`,
        from: entry.at, to: entry.closed ?? Infinity });
    }
  });
  return found;
}

// Pairs of uploads of one object by two processes whose times overlap.
function overlaps() {
  const byObject = new Map();
  for (const u of uploads()) byObject.set(u.object, [...(byObject.get(u.object) ?? []), u]);
  const found = [];
  for (const [object, list] of byObject) {
    for (const a of list) {
      for (const b of list) {
        if (a.run < b.run && a.from < b.to && b.from < a.to) found.push(`${object}: ${a.run} and ${b.run}`);
      }
    }
  }
  return found;
}

test('three instances share one consumer through a kill and a broker restart: nothing lost, no key in two hands, every redelivery with a cause', async () => {
  const book = ledger(rig);
  const bucket = uniqueBucket('shared');
  await createBucket(rig.local.client, bucket);

  // The first instance makes the consumer; each acknowledgement then reports its deliveries.
  startInstance(0);
  await stream.untilPulling(runs[0].service);
  const deliveries = new Map(); // stream sequence -> deliveries when acknowledged
  const terminated = [];
  const observe = async (subject, onEvent) => {
    for await (const m of stream.nc.subscribe(subject)) onEvent(JSON.parse(new TextDecoder().decode(m.data)));
  };
  observe(`$JS.EVENT.METRIC.CONSUMER.ACK.${stream.name}.sealrelay`,
    (e) => deliveries.set(e.stream_seq, e.deliveries));
  observe(`$JS.EVENT.ADVISORY.CONSUMER.*.${stream.name}.sealrelay`, (e) => {
    if (/max_deliver|terminated/.test(e.type)) terminated.push(e);
  });
  const sampled = async () => {
    const { config } = await stream.consumerInfo();
    if (config.sample_freq !== '100%') {
      await stream.jsm.consumers.update(stream.name, 'sealrelay', { ...config, sample_freq: '100%' });
    }
  };
  await sampled();
  for (let i = 1; i < INSTANCES; i++) startInstance(i);

  const killAt = between(150, 450);
  const restartAt = between(550, 850);
  const victim = between(0, INSTANCES - 1);
  console.log(`nats fault suite: seed ${SEED} (SEALRELAY_FAULT_SEED): instance ${victim} killed ` +
    `after ${killAt} objects moved, the broker restarted after ${restartAt}`);

  const twice = new Set();
  const plan = Array.from({ length: OBJECTS }, (_, i) => `burst/obj-${String(i).padStart(4, '0')}`);
  while (twice.size < TWICE) twice.add(pick(plan));
  const queue = [...plan];
  const began = performance.now();
  const writing = Promise.all(Array.from({ length: WRITERS }, async () => {
    for (let key = queue.shift(); key !== undefined; key = queue.shift()) {
      await book.write(bucket, key, randomBytes(between(1, 8192)));
      if (twice.has(key)) await book.write(bucket, key, randomBytes(between(1, 8192)), { again: true });
    }
  }));

  let killedInHand = new Set();
  let killedRun;
  const disrupting = (async () => {
    await eventually(() => moved() >= killAt, `${killAt} objects moved`);
    const { service } = runs.findLast((r) => r.instance === victim);
    killedRun = runs.findIndex((r) => r.service === service);
    killedInHand = inHand(service);
    await service.kill();
    await sleep(between(0, 2000));
    startInstance(victim);
    await eventually(() => moved() >= restartAt, `${restartAt} objects moved`);
    nats('restart');
    // A restarted instance may have written its consumer's configuration anew.
    await eventually(() => sampled().then(() => true, () => false), 'the consumer after the restart');
  })();
  await writing;
  const written = performance.now();
  await disrupting;

  let seen = {};
  const settled = async () => {
    const [info, consumer] = await Promise.all([stream.streamInfo(), stream.consumerInfo()]);
    seen = { last: info.state.last_seq, pending: consumer.num_pending,
      unacknowledged: consumer.num_ack_pending, floor: consumer.ack_floor.stream_seq,
      waiting: consumer.num_waiting, local: rig.local.natsWaiting() };
    return seen.pending === 0 && seen.unacknowledged === 0 && seen.floor === seen.last;
  };
  await eventually(() => settled().catch(() => false), 'every message acknowledged', 150000)
    .catch((error) => {
      const tails = runs.map(({ instance, service }) => `instance ${instance}: ${
        JSON.stringify(service.exit)}\n${service.stdout.slice(-1500)}\n${service.stderr.slice(-1500)}`);
      throw new Error(`${error.message}: ${JSON.stringify(seen)}\n${tails.join('\n')}`);
    });
  const timeline = `written in ${((written - began) / 1000).toFixed(1)} s, every message ` +
    `acknowledged after ${((performance.now() - began) / 1000).toFixed(1)} s`;
  for (const { service } of runs.filter((r) => r.service.exit === null)) await service.stop();

  // Nothing lost: every object sealed with its last version, none left local.
  const { tally, problems } = await book.check();
  assert.deepEqual(problems, []);
  assert.equal(tally.sealedOnly, book.objects.size, JSON.stringify(tally));
  // Every instance waited out the broker's restart and ended on the stop, but the one killed.
  assert.equal(runs.length, INSTANCES + 1);
  for (const [i, { service }] of runs.entries()) {
    assert.deepEqual(service.exit, i === killedRun ? { code: null, signal: 'SIGKILL' }
      : { code: 0, signal: null }, service.describe());
  }

  // No object in two hands.
  assert.deepEqual(overlaps(), []);

  // Every message was acknowledged, none terminated; each one delivered more than once was
  // written twice (its key's lease was held), or in an instance's hands (begun or fetched) when
  // it was killed or when the broker restarted: at most the transfers of the killed instance and
  // of every instance at the restart.
  const messages = await stream.messages();
  assert.equal(messages.length, OBJECTS + TWICE);
  assert.deepEqual(terminated, []);
  const causes = { 'key written twice': 0, 'begun by the killed instance': 0,
    'otherwise in hand at the kill or at the broker restart': 0 };
  const unsampled = [];
  for (const { seq, doc } of messages) {
    const object = decodeURIComponent(doc.Key.replace(/\+/g, ' '));
    const count = deliveries.get(seq);
    if (count === undefined) unsampled.push(seq);
    if (!(count > 1)) continue;
    if (twice.has(object.slice(bucket.length + 1))) causes['key written twice'] += 1;
    else if (killedInHand.has(object)) causes['begun by the killed instance'] += 1;
    else causes['otherwise in hand at the kill or at the broker restart'] += 1;
  }
  console.log(`  ${timeline}; ${messages.length} messages; redelivered: ${JSON.stringify(causes)}; acknowledged ` +
    `while the observer reconnected: ${unsampled.length}`);
  const inHandAtEither = causes['begun by the killed instance'] + unsampled.length
    + causes['otherwise in hand at the kill or at the broker restart'];
  assert.ok(inHandAtEither <= (INSTANCES + 1) * TRANSFERS, JSON.stringify({ causes, unsampled }));
});
