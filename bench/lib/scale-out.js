// The scale-out case: one, two and three instances sharing one durable consumer of a JetStream
// stream (LOCAL_NATS_URL), beside one instance on the listen stream, each run on a burst of SMALL
// objects of 1 KiB and on IN_FLIGHT objects that together hold LARGE bytes (8 × 128 MiB in the
// default run; with compress-algo none, and with gpg's defaults, which compress), timed from the
// first write to the last upload line of any instance. Beside the rate, the CPU time each process
// used in the run (the instances, their gpg children, the gateway, the local store, the broker)
// and the machine's busy cores tell what limits it. The local store publishes into the stream in
// every run, the listen runs included, so that its own work is the same in all.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { connect } from '../../tests/stores/nats-client.js';
import { IN_FLIGHT, LARGE, MiB, NATS_TARGET, RGW, ROUNDS, SMALL, opts } from './config.js';
import { progress, sleep } from './processes.js';
import { unexpected } from './service.js';
import { fixed, seconds, spread } from './stats.js';

const STREAM = 'bench';
const CONSUMER = 'bench';
const TICKS = 100; // clock ticks per second of /proc's CPU times (getconf CLK_TCK)
export const RUNS = [
  { name: 'listen stream, 1 instance', instances: 1, nats: false },
  { name: 'JetStream, 1 instance', instances: 1, nats: true },
  { name: 'JetStream, 2 instances', instances: 2, nats: true },
  { name: 'JetStream, 3 instances', instances: 3, nats: true },
];

// CPU seconds of process `pid`: its own, and that of the children it waited for.
export function cpuOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const [utime, stime, cutime, cstime] = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    .slice(11, 15).map(Number);
  return { own: (utime + stime) / TICKS, children: (cutime + cstime) / TICKS };
}

// Busy and total CPU seconds of the whole machine so far.
export function machineCpu() {
  const fields = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].split(/\s+/).slice(1)
    .map(Number);
  const idle = fields[3] + fields[4];
  const total = fields.slice(0, 8).reduce((a, b) => a + b, 0);
  return { busy: (total - idle) / TICKS, total: total / TICKS };
}

const pidIn = (file) => Number(fs.readFileSync(file, 'utf8').trim());
// The PID of the gateway whose rgw.json is `rgwJson` (tests/stores/rgw.sh).
export const gatewayPid = (rgwJson) =>
  pidIn(path.join(path.dirname(rgwJson), 'run/client.rgw.pid'));

// `stores` from openStores, `runner` from serviceRunner.
export async function scaleOutRounds(stores, runner) {
  const { local, makeBuckets, writeAll, waitUntilEmpty, dropFromTarget } = stores;
  const nc = await connect({ servers: NATS_TARGET.url });
  const jsm = await nc.jetstreamManager();
  await jsm.streams.add({ name: STREAM, subjects: [NATS_TARGET.subject], retention: 'workqueue',
    storage: 'file' });
  const peers = {
    gateway: gatewayPid(opts.rgw),
    'local store': local.pid,
    broker: JSON.parse(fs.readFileSync(opts.nats, 'utf8')).pid,
  };
  const natsEnv = {
    LOCAL_NATS_URL: NATS_TARGET.url, LOCAL_NATS_STREAM: STREAM,
    LOCAL_NATS_SUBJECT: NATS_TARGET.subject, LOCAL_NATS_CONSUMER: CONSUMER,
  };
  const pulling = (count) => async () => {
    const info = await jsm.consumers.info(STREAM, CONSUMER).catch(() => null);
    return info !== null && info.num_waiting >= count;
  };

  // Events of earlier runs still on their way into the stream would reach this run's consumer.
  let written = 0;
  async function emptyStream() {
    while ((await local.natsDelivered()) < written) await sleep(20);
    await jsm.streams.purge(STREAM);
  }

  async function run(bucket, objects, { instances, nats }, mode) {
    await makeBuckets(bucket);
    await emptyStream();
    const services = [];
    for (let i = 0; i < instances; i++) {
      services.push(await runner.startService({ mode, env: nats ? natsEnv : {},
        ready: nats ? pulling(i + 1) : undefined }));
    }
    const before = Object.fromEntries(Object.entries(peers).map(([n, pid]) => [n, cpuOf(pid).own]));
    const machineBefore = machineCpu();
    const start = performance.now();
    await writeAll(bucket, objects);
    written += objects.size;
    const finished = () => services.flatMap((s) => s.lines.filter((l) => s.matches.success.test(l.text)));
    for (let waited = 0; finished().length < objects.size; waited += 20) {
      if (waited > 60000 + objects.size * 1000 || services.some((s) => s.ended())) {
        throw new Error(`${bucket}: ${finished().length} of ${objects.size} uploads`);
      }
      await sleep(20);
    }
    const ms = Math.max(...finished().map((l) => l.at)) - start;
    const machineAfter = machineCpu();
    await waitUntilEmpty(bucket);
    const cpu = { instances: 0, gpg: 0 };
    for (const service of services) {
      const { own, children } = cpuOf(service.child.pid);
      cpu.instances += own;
      cpu.gpg += children;
    }
    for (const [name, pid] of Object.entries(peers)) cpu[name] = cpuOf(pid).own - before[name];
    const problems = services.flatMap(unexpected);
    for (const service of services) await runner.stopService(service);
    if (problems.length) throw new Error(`service said: ${problems[0].text}`);
    if (nats) {
      const info = await jsm.consumers.info(STREAM, CONSUMER);
      if (info.num_pending + info.num_ack_pending > 0) throw new Error(`${bucket}: unacknowledged`);
      await jsm.consumers.delete(STREAM, CONSUMER);
    }
    const busyCores = (machineAfter.busy - machineBefore.busy) / seconds(ms);
    return { ms, rate: objects.size / seconds(ms), cpu, busyCores };
  }

  const small = new Map(Array.from({ length: SMALL },
    (_, i) => [`obj-${String(i).padStart(4, '0')}`, crypto.randomBytes(1024)]));
  const body = crypto.randomBytes(LARGE / IN_FLIGHT);
  const large = new Map(Array.from({ length: IN_FLIGHT }, (_, i) => [`large-${i}`, body]));
  const largeName = `${IN_FLIGHT} × ${LARGE / IN_FLIGHT / MiB} MiB`;
  const cases = [
    { name: `${SMALL} × 1 KiB`, objects: small, mode: 'default', drop: false },
    { name: `${largeName}, compress-algo none`, objects: large, mode: 'compress-algo none',
      drop: true },
    { name: `${largeName}, gpg's defaults`, objects: large, mode: 'default', drop: true },
  ];
  const results = cases.map(() => RUNS.map(() => []));
  try {
    for (let round = 1; round <= ROUNDS; round++) {
      for (const [c, { name, objects, mode, drop }] of cases.entries()) {
        for (const [r, setup] of RUNS.entries()) {
          const bucket = `scale-${round}-${c}-${r}`;
          const result = await run(bucket, objects, setup, mode);
          if (drop) await dropFromTarget(bucket, [...objects.keys()].map((k) => `${k}.gpg`));
          results[c][r].push(result);
          progress(`scale-out round ${round}/${ROUNDS}, ${name}, ${setup.name}: ` +
            `${fixed(result.rate, 1)} objects/s`);
        }
      }
    }
  } finally {
    await jsm.streams.delete(STREAM).catch(() => {});
    await nc.close();
  }
  return cases.map(({ name, objects }, c) => ({ name, count: objects.size, runs: results[c] }));
}

// The report's section: per case, each run's rate and where the CPU time went.
export function scaleOutReport(cases) {
  const out = [`### Scale-out: instances sharing one JetStream consumer (${os.cpus().length} ` +
    `cores, gateway ${RGW.endpoint})`, ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  for (const { name, runs } of cases) {
    out.push(`${name}, written in a burst; CPU seconds per run (medians), busy cores of the ` +
      'whole machine while it ran:', '');
    row('run', 'objects/s', 'seconds', 'instances', 'their gpg', 'gateway', 'local store',
      'broker', 'busy cores');
    row('---', '---', '---', '---', '---', '---', '---', '---', '---');
    runs.forEach((rounds, r) => {
      const cpu = (part) => spread(rounds.map((x) => x.cpu[part]));
      const rates = rounds.map((x) => x.rate);
      row(RUNS[r].name, spread(rates, Math.max(...rates) < 10 ? 2 : 1),
        spread(rounds.map((x) => seconds(x.ms))), cpu('instances'), cpu('gpg'),
        cpu('gateway'), cpu('local store'), cpu('broker'),
        spread(rounds.map((x) => x.busyCores), 1));
    });
    out.push('');
  }
  return out.join('\n');
}
