// The benchmark's report in Markdown: the tables of every scenario, from the rounds' figures.

import os from 'node:os';
import { DISTANT, FAR_DELAY, IN_FLIGHT, LARGE, MiB, ROUNDS, SMALL, opts } from './config.js';
import { LARGE_NOTE, diskUseTable, largeTables } from './large-report.js';
import { fixed, mean, median, seconds, spread } from './stats.js';
import { sweepSection } from './sweep.js';

const ratio = (rounds, f) => spread(rounds.map(f));
const rate = (rounds, f) => spread(rounds.map((r) => DISTANT / seconds(f(r))), 1);

// What a smoke run's report says at its start and its end.
// The note at a smoke run's start and end; `what` names its objects.
export const smokeNote = (what) => `**Smoke run** (${what}, one round): it shows only that ` +
  'every scenario still runs. Its figures measure nothing and are not checked against the ' +
  'targets; `bash bench/run.sh` measures.';
export const SMOKE_NOTE =
  smokeNote(`${SMALL} small objects, ${opts['large-mib']} MiB large object`);

// The whole report: `small` and the rest of the small-object cases are left out of a run of the
// large cases alone.
export function report({ small, large, largeSteps, big, memory, far, ...rest }) {
  const date = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  const out = [`Measured ${date} on ${os.cpus().length} cores (${os.cpus()[0].model.trim()}), ` +
    `${fixed(os.totalmem() / 2 ** 30, 0)} GiB, Linux ${os.release()}; ` +
    `command \`${opts.command}\`; ` +
    `${ROUNDS} alternating round(s); figures are medians [min–max] over the rounds, ratios are ` +
    'taken round by round. Target store: RGW with tcp_nodelay=1 (and, where said, one as ' +
    "tests/stores/rgw.sh starts it, with Nagle's algorithm on). The targets are what the " +
    'service aims at; nothing here checks them.', ''];
  if (opts.smoke) out.push(SMOKE_NOTE, '');
  if (small) out.push(...smallReport({ small, ...rest }));
  out.push(...largeReport({ large, largeSteps, big }));
  out.push(...memoryReport({ small, large, big, memory, far }));
  return out.join('\n');
}

function smallReport({ small, sweep, breakdown, scratch }) {
  const out = [];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  const perObject = (ms) => ms / SMALL;
  out.push(`### Small objects: ${SMALL} × 1 KiB`, '');
  row('run', 'seconds', 'objects/s', 'ms per object');
  row('---', '---', '---', '---');
  const line = (name, f) => row(name, spread(small.map((r) => seconds(f(r)))),
    spread(small.map((r) => SMALL / seconds(f(r))), 1), spread(small.map((r) => perObject(f(r)))));
  line('service: first write to last upload line', (r) => r.service);
  line('gpg alone, once per object', (r) => r.gpg);
  line("stores' own request time, one kept-alive connection each", (r) => r.stores);
  line('floor: gpg alone + stores', (r) => r.gpg + r.stores);
  line('by hand: curl GET \\| gpg > file, curl PUT, curl DELETE', (r) => r.hand);
  out.push('');
  row('ratio', 'value', 'target');
  row('---', '---', '---');
  row('service rate / by-hand rate', ratio(small, (r) => r.hand / r.service), '≥ 2');
  row('service time / floor (gpg + stores)', ratio(small, (r) => r.service / (r.gpg + r.stores)),
    '≤ 1.25');
  row('service time / gpg alone', ratio(small, (r) => r.service / r.gpg), '');
  out.push('');
  out.push(...sweepSection(sweep, small.map((r) => SMALL / seconds(r.service)), 2 * SMALL, spread));

  const { objects } = breakdown;
  const phase = (name, f, note = '') => {
    const xs = objects.map(f).filter((x) => x !== null);
    row(name, fixed(mean(xs), 3), fixed(median(xs), 3), note);
  };
  out.push(`### Per-object breakdown (small case, ${objects.length} objects through timing ` +
    'proxies)', '');
  row('phase', 'mean ms', 'median ms', 'of which');
  row('---', '---', '---', '---');
  phase(`bucket test (HEAD bucket on the target; ${objects.filter((o) => o.bucketTest > 0).length} ` +
    'made)', (o) => o.bucketTest);
  phase('read + encrypt (start of the GET to the start of the upload)', (o) => o.readEncrypt,
    `GET request ${fixed(mean(objects.map((o) => o.getRequest)), 3)} ms; scratch-file calls ` +
    (scratch
      ? `${fixed(scratch.msPerObject, 3)} ms (${fixed(scratch.callsPerObject, 1)} calls, strace -T)`
      : 'not measured (no strace)'));
  phase(`upload (${objects[0].uploadSteps})`, (o) => o.upload,
    `requests ${fixed(mean(objects.map((o) => o.uploadRequests)), 3)} ms`);
  phase('removal (HEAD, DELETE on the local store)', (o) => o.removal,
    `requests ${fixed(mean(objects.map((o) => o.removalRequests)), 3)} ms`);
  phase('between objects (end of the DELETE to the next bucket test or GET)', (o) => o.between);
  phase('whole object', (o) => o.end - o.start + (o.between ?? 0));
  out.push('', `Through the proxies the burst took ${fixed(seconds(breakdown.ms), 2)} s ` +
    `(${fixed(breakdown.ms / SMALL, 2)} ms per object; ` +
    'each request crosses one more loopback hop). ' +
    `Connections the service opened: local store ${breakdown.connections.local} ` +
    `(the subscription and the client), target ${breakdown.connections.target}; ` +
    `the stores-alone run used ${small[0].storeConnections}.`, '');

  return out;
}

function largeReport({ large, largeSteps, big }) {
  const out = [`### Large object: ${opts['large-mib']} MiB of random bytes`, '', LARGE_NOTE, '',
    ...largeTables(large), '', `One ${opts['large-mib']} MiB run (compress-algo none) ` +
    'through the timing proxies, ' +
    `${fixed(seconds(largeSteps.ms), 1)} s from the event line to the upload line; each step's ` +
    'start and end in seconds from the start of the bucket test:', ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  row('step', 'starts', 'ends', 'seconds');
  row('---', '---', '---', '---');
  largeSteps.steps.forEach(([name, from, to]) =>
    row(name, fixed(seconds(from), 3), fixed(seconds(to), 3), fixed(seconds(to - from), 3)));
  out.push('', ...diskUseTable(big), '');
  return out;
}

function memoryReport({ small, large, big, memory, far }) {
  const out = ['### Peak resident memory of the service (VmHWM)', ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  row('case', 'MiB', 'target');
  row('---', '---', '---');
  if (small) row(`${SMALL} × 1 KiB`, spread(small.map((r) => r.hwm), 1), '');
  for (const [mode, rounds] of Object.entries(large)) {
    row(`${opts['large-mib']} MiB, ${mode}`, spread(rounds.map((r) => r.hwm), 1), '< 32');
  }
  row(`${opts['big-mib']} MiB, compress-algo none (one run, ${fixed(seconds(big.ms), 1)} s, ` +
    'through the timing proxy)', fixed(big.hwm, 1), '< 32');
  const medium = `${IN_FLIGHT} × ${LARGE / IN_FLIGHT / MiB} MiB written at once, compress-algo none`;
  const took = (f) => `${spread(memory.map((r) => seconds(f(r))), 1)} s`;
  row(`${medium}, one at a time (${took((r) => r.one)})`, spread(memory.map((r) => r.oneHwm), 1),
    '< 32');
  row(`${medium}, TARGET_TRANSFERS=${IN_FLIGHT} (${took((r) => r.many)})`,
    spread(memory.map((r) => r.manyHwm), 1), '< 64');
  if (far) {
    row(`${DISTANT} × 1 KiB at RTT ${2 * FAR_DELAY} ms, TARGET_TRANSFERS=${IN_FLIGHT}`,
      spread(far.map((r) => r.inFlightHwm), 1), '< 64');
  }
  return out;
}

// The scenarios at a distance and against the gateway with Nagle's algorithm on; `far` is the
// rounds of the small case at FAR_DELAY, which have the objects in flight. A run of the large
// cases alone has only the far delay, its check and the large object.
export function distanceReport({ distances, distantSmall, far, distantLarge, nagleRuns }) {
  const out = [];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  out.push('### At a distance: a delay proxy before the target', '',
    '`lib/delay-proxy.js` holds every chunk D ms in each direction, and a new connection\'s ' +
    'first bytes 2·D more (the handshake). Its check, before an echo server:', '');
  row('one-way delay ms', 'first exchange ms (4·D)', 'later exchanges, median ms (2·D)');
  row('---', '---', '---');
  distances.forEach(({ delayMs, check }) =>
    row(delayMs, fixed(check.first, 1), fixed(check.median, 1)));
  if (distantSmall) out.push(...distantSmallReport(distances, distantSmall, far));
  out.push('', `Large object, ${opts['large-mib']} MiB at RTT ${2 * FAR_DELAY} ms (gpg alone, ` +
    'one plain curl PUT through the proxy, and the by-hand script through it):', '',
    ...largeTables(distantLarge));
  if (nagleRuns) out.push(...nagleReport(nagleRuns));
  return out.join('\n');
}

function distantSmallReport(distances, distantSmall, far) {
  const out = ['', `Small objects, ${DISTANT} × 1 KiB in a burst (floor: gpg alone + the ` +
    "stores' own request time, through the same proxy):", ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  row('RTT ms', 'service objects/s', 'by hand objects/s', 'floor objects/s',
    'service rate / by-hand rate', 'target', 'service time / floor');
  row('---', '---', '---', '---', '---', '---', '---');
  const smallRow = (rtt, rounds, service, target) =>
    row(rtt, rate(rounds, service), rate(rounds, (r) => r.hand),
      rate(rounds, (r) => r.gpg + r.stores), ratio(rounds, (r) => r.hand / service(r)), target,
      ratio(rounds, (r) => service(r) / (r.gpg + r.stores)));
  distances.forEach(({ delayMs }, i) => smallRow(2 * delayMs, distantSmall[i], (r) => r.service,
    delayMs === FAR_DELAY ? '≥ 3' : ''));
  smallRow(`${2 * FAR_DELAY}, TARGET_TRANSFERS=${IN_FLIGHT}`, far, (r) => r.inFlight, '≥ 10');
  out.push('', `With TARGET_TRANSFERS=${IN_FLIGHT} the rate at RTT ${2 * FAR_DELAY} ms is ` +
    `${ratio(far, (r) => r.service / r.inFlight)} × the rate one at a time (the floor is one ` +
    'object at a time: a ratio to it below 1 is the overlap).');
  return out;
}

function nagleReport(nagleRuns) {
  const out = ['', `Against a gateway with Nagle's algorithm on (as tests/stores/rgw.sh starts ` +
    `it), ${DISTANT} × 1 KiB on loopback:`, ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  row('run', 'objects/s');
  row('---', '---');
  row('service, gateway with tcp_nodelay=1', rate(nagleRuns, (r) => r.off));
  row('service, gateway with Nagle on', rate(nagleRuns, (r) => r.on));
  row('by hand, gateway with Nagle on', rate(nagleRuns, (r) => r.hand));
  out.push('');
  row('ratio', 'value', 'target');
  row('---', '---', '---');
  row('service rate, Nagle on / off', ratio(nagleRuns, (r) => r.off / r.on), '≥ 0.90');
  row('service rate / by-hand rate, Nagle on', ratio(nagleRuns, (r) => r.hand / r.on), '');
  return out;
}
