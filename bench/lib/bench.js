// The benchmark's driver, started by bench/run.sh once the binary is built, the target store
// (RGW) runs and a throwaway key exists. It starts the local store, runs every scenario as
// alternating rounds (each command of a scenario once per round, in the same order), and prints
// a Markdown report: medians with [min–max] over the rounds, and ratios taken round by round.
// Progress goes to standard error. Each scenario is a module of this directory.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { DELAYS, FAR_DELAY, LARGE, LARGE_ONLY, ROUNDS, RGW, SMALL, opts } from './config.js';
import { breakdowns } from './breakdown.js';
import { distanceCases } from './distance.js';
import { inFlightMemoryRounds } from './in-flight-memory.js';
import { LARGE_FILE, largeCases, writeRandomFile } from './large.js';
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
const { largeRounds, distantLargeRounds, largeBreakdown, bigRun } =
  largeCases(stores, runner, smallCase);

// The small-object cases on loopback: the burst, the sweep, the breakdown.
async function smallOnLoopback() {
  const small = await smallRounds();
  // Twice the small case's count: 1,000 pending objects in the default run.
  const sweepObjects = new Map(Array.from({ length: 2 * SMALL },
    (_, i) => [`pending-${String(i).padStart(4, '0')}`, crypto.randomBytes(1024)]));
  const sweep = await sweepRounds({ makeBuckets, writeAll, startService, stopService, progress },
    { objects: sweepObjects, rounds: ROUNDS, timeoutMs: 60000 + sweepObjects.size * 1000 });
  const breakdown = await breakdownWithProxies();
  const scratch = opts['trace-scratch'] ? await scratchFileCalls(Math.min(SMALL, 100)) : null;
  progress('breakdown done');
  return { small, sweep, breakdown, scratch };
}

try {
  progress(`local store on ${local.endpoint}, target RGW on ${RGW.endpoint}`);
  const warmUp = await smallService('warm-up', new Map([...smallObjects].slice(0, 20)));
  await stopService(warmUp.service);
  const smallFigures = LARGE_ONLY ? {} : await smallOnLoopback();

  await writeRandomFile(LARGE_FILE, LARGE);
  const large = {
    default: await largeRounds('default', 'default'),
    'compress-algo none': await largeRounds('compress-algo none', 'none'),
  };
  const largeSteps = await largeBreakdown('compress-algo none');
  fs.rmSync(LARGE_FILE);
  const big = await bigRun();
  progress(`${opts['big-mib']} MiB: ${fixed(seconds(big.ms), 1)} s, peak ${fixed(big.hwm, 1)} ` +
    `MiB, scratch file at most ${fixed(big.scratch.allocated / 2 ** 20, 1)} MiB allocated`);
  const memory = await inFlightMemoryRounds(stores, smallCase);

  const distances = [];
  for (const delayMs of LARGE_ONLY ? [FAR_DELAY] : DELAYS) {
    distances.push(await startDistance(delayMs));
  }
  const distantSmall = LARGE_ONLY ? undefined : await distantSmallRounds(distances);
  await writeRandomFile(LARGE_FILE, LARGE);
  const distantLarge = await distantLargeRounds(distances.find((d) => d.delayMs === FAR_DELAY));
  fs.rmSync(LARGE_FILE);
  await Promise.all(distances.map((d) => d.proxy.stop()));
  const nagleRuns = LARGE_ONLY ? undefined : await nagleRounds();

  const far = distantSmall?.[distances.findIndex((d) => d.delayMs === FAR_DELAY)];
  console.log(report({ ...smallFigures, large, largeSteps, big, memory, far }));
  console.log(`\n${distanceReport({ distances, distantSmall, far, distantLarge, nagleRuns })}`);
  if (opts.smoke) console.log(`\n${SMOKE_NOTE}`);
} finally {
  await stores.close();
}
