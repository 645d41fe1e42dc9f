// The small case with objects in flight on a local store that keeps up: a second Ceph RGW as the
// local store, its events from a JetStream stream (LOCAL_NATS_URL). RGW publishes no events
// itself, so the benchmark writes each object and then publishes the object's event document
// into the stream, in the form the local server's queue targets send it (the key query-escaped,
// a message id of its own per publication). SMALL objects of 1 KiB, written in a burst, with
// TARGET_TRANSFERS 8 and 32, the target on loopback and at RTT 40 ms (the delay proxy), timed
// from the first write to the last upload line. Beside the rate, the CPU seconds of each process
// (the service, its gpg children, both gateways, the broker, the delay proxy, the benchmark's
// own writes and publications) and the machine's busy cores tell what limits it.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import { performance } from 'node:perf_hooks';
import { connect } from '../../tests/stores/nats-client.js';
import { queuedDocument } from '../../tests/stores/nats-target.js';
import { BURST_CONNECTIONS, FAR_DELAY, RGW, ROUNDS, SMALL, opts } from './config.js';
import { progress, sleep, timed } from './processes.js';
import { cpuOf, gatewayPid, machineCpu } from './scale-out.js';
import { unexpected } from './service.js';
import { fixed, seconds, spread } from './stats.js';
import { s3Ok, storeAt } from './s3.js';
import { pingPong, startProxy, targetOf, through, waitUntilEmptyOn } from './stores.js';

const STREAM = 'bench-rgw-local';
const SUBJECT = 'bench.rgw-local.events';
export const RUNS = [
  { name: 'loopback, 8 in flight', transfers: 8, delayMs: 0 },
  { name: 'loopback, 32 in flight', transfers: 32, delayMs: 0 },
  { name: 'RTT 40 ms, 8 in flight', transfers: 8, delayMs: FAR_DELAY },
  { name: 'RTT 40 ms, 32 in flight', transfers: 32, delayMs: FAR_DELAY },
];
const PARTS = ['service', 'its gpg', 'local gateway', 'target gateway', 'broker', 'delay proxy',
  'benchmark'];

// The event document of a new object `key` of `bucket`, as a queue target sends it.
function eventDocument(bucket, key, size, eTag, owner) {
  const name = 's3:ObjectCreated:Put';
  const record = {
    eventVersion: '2.0',
    eventSource: 'minio:s3',
    awsRegion: '',
    eventTime: new Date().toISOString(),
    eventName: name,
    userIdentity: { principalId: owner },
    requestParameters: { principalId: owner, region: '', sourceIPAddress: '127.0.0.1' },
    responseElements: {},
    s3: {
      s3SchemaVersion: '1.0',
      configurationId: 'Config',
      bucket: {
        name: bucket, ownerIdentity: { principalId: owner }, arn: `arn:aws:s3:::${bucket}`,
      },
      object: {
        key, size, eTag, contentType: 'application/octet-stream',
        userMetadata: { 'content-type': 'application/octet-stream' },
        sequencer: crypto.randomBytes(8).toString('hex').toUpperCase(),
      },
    },
    source: { host: '127.0.0.1', port: '', userAgent: 'sealrelay-bench' },
  };
  return queuedDocument({ EventName: name, Key: `${bucket}/${key}`, Records: [record] });
}

// `runner` from serviceRunner on `local` (the local gateway, from rgw.json).
export async function rgwLocalRounds(local, runner) {
  const writer = storeAt(local.endpoint, local.accessKey, local.secretKey, BURST_CONNECTIONS);
  const target = targetOf(RGW);
  const natsUrl = JSON.parse(fs.readFileSync(opts.nats, 'utf8')).url;
  const natsEnv = {
    LOCAL_NATS_URL: natsUrl, LOCAL_NATS_STREAM: STREAM, LOCAL_NATS_SUBJECT: SUBJECT,
  };
  // The stream, the consumer and the lease bucket, as an operator makes them.
  await timed(opts.bin, ['--setup-nats'], { env: { PATH: process.env.PATH, ...natsEnv } });
  const nc = await connect({ servers: natsUrl });
  const js = nc.jetstream();
  const jsm = await nc.jetstreamManager();
  const [consumer] = await jsm.consumers.list(STREAM).next();
  const consumerInfo = () => jsm.consumers.info(STREAM, consumer.name);
  await pingPong(FAR_DELAY); // fails the run if the delay proxy does not delay
  const proxy = await startProxy('delay-proxy.js',
    ['--upstream', RGW.endpoint, '--delay-ms', String(FAR_DELAY)]);
  const peers = {
    'local gateway': gatewayPid(opts['rgw-local']),
    'target gateway': gatewayPid(opts.rgw),
    broker: JSON.parse(fs.readFileSync(opts.nats, 'utf8')).pid,
    'delay proxy': proxy.pid,
  };
  const ownCpu = () => {
    const { user, system } = process.cpuUsage();
    return (user + system) / 1e6;
  };
  let published = 0;

  // Writes every object at once (BURST_CONNECTIONS at a time), each event published once its
  // write is answered.
  async function writeAndPublish(bucket, objects) {
    await Promise.all([...objects].map(async ([key, body]) => {
      const answer = await s3Ok(writer, { method: 'PUT', path: `/${bucket}/${key}`, body });
      const doc = eventDocument(bucket, key, body.length, JSON.parse(answer.headers.etag),
        local.accessKey);
      await js.publish(SUBJECT, Buffer.from(JSON.stringify(doc)),
        { msgID: `${bucket}-${++published}` });
    }));
  }

  async function run(bucket, objects, { transfers, delayMs }) {
    await s3Ok(writer, { method: 'PUT', path: `/${bucket}` });
    await s3Ok(target.admin, { method: 'PUT', path: `/${bucket}` });
    const service = await runner.startService({
      target: delayMs ? through(target, proxy) : target,
      env: { ...natsEnv, TARGET_TRANSFERS: String(transfers) },
      ready: async () => (await consumerInfo()).num_waiting >= 1,
    });
    const before = Object.fromEntries(
      Object.entries(peers).map(([name, pid]) => [name, cpuOf(pid).own]));
    const benchmarkBefore = ownCpu();
    const machineBefore = machineCpu();
    const start = performance.now();
    await writeAndPublish(bucket, objects);
    const cpu = { benchmark: ownCpu() - benchmarkBefore };
    const finished = () => service.lines.filter((l) => service.matches.success.test(l.text));
    for (let waited = 0; finished().length < objects.size; waited += 20) {
      if (waited > 60000 + objects.size * 1000 || service.ended()) {
        throw new Error(`${bucket}: ${finished().length} of ${objects.size} uploads`);
      }
      await sleep(20);
    }
    const ms = Math.max(...finished().map((l) => l.at)) - start;
    const machineAfter = machineCpu();
    for (const [name, pid] of Object.entries(peers)) cpu[name] = cpuOf(pid).own - before[name];
    await waitUntilEmptyOn(writer, bucket);
    const { own, children } = cpuOf(service.child.pid);
    Object.assign(cpu, { service: own, 'its gpg': children });
    const problems = unexpected(service);
    await runner.stopService(service);
    if (problems.length) throw new Error(`service said: ${problems[0].text}`);
    const info = await consumerInfo();
    if (info.num_pending + info.num_ack_pending > 0) throw new Error(`${bucket}: unacknowledged`);
    const busyCores = (machineAfter.busy - machineBefore.busy) / seconds(ms);
    return { ms, rate: objects.size / seconds(ms), cpu, busyCores };
  }

  const objects = new Map(Array.from({ length: SMALL },
    (_, i) => [`obj ${String(i).padStart(4, '0')}`, crypto.randomBytes(1024)]));
  const results = RUNS.map(() => []);
  try {
    for (let round = 1; round <= ROUNDS; round++) {
      for (const [r, setup] of RUNS.entries()) {
        const result = await run(`rgw-local-${round}-${r}`, objects, setup);
        results[r].push(result);
        progress(`rgw-local round ${round}/${ROUNDS}, ${setup.name}: ` +
          `${fixed(result.rate, 1)} objects/s`);
      }
    }
  } finally {
    await proxy.stop();
    await nc.close();
    writer.agent.destroy();
    target.admin.agent.destroy();
  }
  return results;
}

// The report's section: each run's rate and where the CPU time went.
export function rgwLocalReport(results, local) {
  const out = [`### ${SMALL} × 1 KiB in flight, local store a second RGW (${local.endpoint}), ` +
    `events from JetStream (${os.cpus().length} cores, target ${RGW.endpoint})`, '',
    `Written in a burst (${BURST_CONNECTIONS} connections), each event published by the ` +
    'benchmark once its write was answered; CPU seconds per run (medians [min–max]), busy cores ' +
    'of the whole machine while it ran ("benchmark": its own writes and publications):', ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  row('run', 'objects/s', 'seconds', ...PARTS, 'busy cores');
  row(...Array(PARTS.length + 4).fill('---'));
  results.forEach((rounds, r) => {
    row(RUNS[r].name, spread(rounds.map((x) => x.rate), 1),
      spread(rounds.map((x) => seconds(x.ms))),
      ...PARTS.map((part) => spread(rounds.map((x) => x.cpu[part]))),
      spread(rounds.map((x) => x.busyCores), 1));
  });
  out.push('');
  return out.join('\n');
}
