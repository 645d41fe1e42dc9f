// The sweep case of the benchmark: objects of 1 KiB already on the local store when the service
// starts with LOCAL_SWEEP=start (written while nothing listened, so they have no events), timed
// from the "Sweep started" line to the "Sweep finished" line. Its rate stands beside the event
// path's rate of the small case.

const STARTED = 'Sweep started';
const FINISHED = /^Sweep finished: (\d+) moved, (\d+) skipped, (\d+) failed$/;

// One round per entry of the result: { ms, rate }. `bench` brings the driver's helpers:
// makeBuckets, writeAll, startService, stopService, progress.
export async function sweepRounds(bench, { objects, rounds, timeoutMs }) {
  const results = [];
  for (let round = 1; round <= rounds; round++) {
    const bucket = `sweep-${round}`;
    await bench.makeBuckets(bucket);
    await bench.writeAll(bucket, objects);
    const service = await bench.startService({ env: { LOCAL_SWEEP: 'start' } });
    const [started, finished] = await service.until((lines) => {
      const from = lines.find((l) => l.text === STARTED);
      const to = lines.find((l) => FINISHED.test(l.text));
      return from && to && [from, to];
    }, 'the sweep', timeoutMs);
    await bench.stopService(service);
    const [, moved, skipped, failed] = FINISHED.exec(finished.text).map(Number);
    if (moved !== objects.size || skipped !== 0 || failed !== 0) {
      throw new Error(`sweep round ${round}: ${finished.text}`);
    }
    const ms = finished.at - started.at;
    results.push({ ms, rate: objects.size / (ms / 1000) });
    bench.progress(`sweep round ${round}/${rounds}: ${objects.size} objects in ` +
      `${(ms / 1000).toFixed(2)} s`);
  }
  return results;
}

// The report's section: the sweep's rate beside the event path's (`eventRates`, objects per
// second of each small round). `spread` formats a series as the rest of the report does.
export function sweepSection(sweep, eventRates, count, spread) {
  return [
    `### Sweep: ${count} pending objects of 1 KiB (LOCAL_SWEEP=start)`, '',
    '| path | objects/s |', '|---|---|',
    `| sweep: "Sweep started" to "Sweep finished" | ${spread(sweep.map((r) => r.rate), 1)} |`,
    `| events: first write to last upload line (small case) | ${spread(eventRates, 1)} |`,
    '',
  ];
}
