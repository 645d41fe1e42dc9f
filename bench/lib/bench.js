// The benchmark's driver, started by bench/run.sh once the binary is built, the target store
// (RGW) runs and a throwaway key exists. It starts the local store, runs every scenario as
// alternating rounds (each command of a scenario once per round, in the same order), and prints
// a Markdown report: medians with [min–max] over the rounds, and ratios taken round by round.
// Progress goes to standard error. Each scenario is a module of this directory.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { BIG, DELAYS, FAR_DELAY, LARGE, ROUNDS, RGW, SMALL, opts } from './config.js';
import { breakdowns } from './breakdown.js';
import { distanceCases } from './distance.js';
import { inFlightMemoryRounds } from './in-flight-memory.js';
import { LARGE_FILE, largeCases, randomStream, writeRandomFile } from './large.js';
import { progress } from './processes.js';
import { SMOKE_NOTE, distanceReport, report } from './report.js';
import { serviceRunner } from './service.js';
import { smallCases, smallObjects } from './small.js';
import { fixed, seconds } from './stats.js';
import { openStores } from './stores.js';
import { sweepRounds } from './sweep.js';

const stores = await openStores();
const { local, makeBuckets, writeAll } = stores;
const runner = serviceRunner(stores);
const { startService, stopService } = runner;
const smallCase = smallCases(stores, runner);
const { smallService, smallRounds } = smallCase;
const { startDistance, distantSmallRounds, nagleRounds } = distanceCases(stores, smallCase);
const { breakdownWithProxies, scratchFileCalls } = breakdowns(stores, runner, smallCase);
const { largeService, largeRounds, distantLargeRounds, largeBreakdown } =
  largeCases(stores, runner, smallCase);

try {
  progress(`local store on ${local.endpoint}, target RGW on ${RGW.endpoint}`);
  const warmUp = await smallService('warm-up', new Map([...smallObjects].slice(0, 20)));
  await stopService(warmUp.service);
  const small = await smallRounds();
  // Twice the small case's count: 1,000 pending objects in the default run.
  const sweepObjects = new Map(Array.from({ length: 2 * SMALL },
    (_, i) => [`pending-${String(i).padStart(4, '0')}`, crypto.randomBytes(1024)]));
  const sweep = await sweepRounds({ makeBuckets, writeAll, startService, stopService, progress },
    { objects: sweepObjects, rounds: ROUNDS, timeoutMs: 60000 + sweepObjects.size * 1000 });
  const breakdown = await breakdownWithProxies();
  const scratch = opts['trace-scratch'] ? await scratchFileCalls(Math.min(SMALL, 100)) : null;
  progress('breakdown done');

  await writeRandomFile(LARGE_FILE, LARGE);
  const large = [
    ['default', await largeRounds('default', 'default'), '≤ 1.10'],
    ['compress-algo none', await largeRounds('compress-algo none', 'none'), '≤ 1.25'],
  ];
  const largeSteps = await largeBreakdown('compress-algo none');
  fs.rmSync(LARGE_FILE);
  const big = await largeService('big', 'compress-algo none', BIG, randomStream(BIG));
  progress(`${opts['big-mib']} MiB: ${fixed(seconds(big.ms), 1)} s, peak ${fixed(big.hwm, 1)} MiB`);
  const memory = await inFlightMemoryRounds(stores, smallCase);

  const distances = [];
  for (const delayMs of DELAYS) distances.push(await startDistance(delayMs));
  const distantSmall = await distantSmallRounds(distances);
  await writeRandomFile(LARGE_FILE, LARGE);
  const distantLarge = await distantLargeRounds(distances.find((d) => d.delayMs === FAR_DELAY));
  fs.rmSync(LARGE_FILE);
  await Promise.all(distances.map((d) => d.proxy.stop()));
  const nagleRuns = await nagleRounds();

  const far = distantSmall[distances.findIndex((d) => d.delayMs === FAR_DELAY)];
  console.log(report({ small, sweep, breakdown, scratch, large, largeSteps, big, memory, far }));
  console.log(`\n${distanceReport({ distances, distantSmall, far, distantLarge, nagleRuns })}`);
  if (opts.smoke) console.log(`\n${SMOKE_NOTE}`);
} finally {
  await stores.close();
}
