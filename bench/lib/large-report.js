// The large case's tables: for each gpg setting the service beside gpg alone and one plain PUT
// alone, their limit (the slower of the two) and their floor (the two one after the other), the
// ratios with their targets; and the scratch file's disk use beside the parts in flight.

import { BIG, MiB, opts } from './config.js';
import { SAMPLE_MS } from './disk-use.js';
import { fixed, seconds, spread } from './stats.js';

const limit = (r) => Math.max(r.gpg, r.upload);
const pipedLimit = (r) => Math.max(r.gpgPiped, r.upload);
const floor = (r) => r.gpg + r.upload;
// By gpg setting: [ratio, its value in a round, target].
const RATIOS = {
  'compress-algo none': [
    ['service / limit', (r) => r.service / limit(r), '≤ 1.08'],
    ['service / limit with gpg through a pipe', (r) => r.service / pipedLimit(r), ''],
    ['service / floor', (r) => r.service / floor(r), '≤ 0.70'],
  ],
  default: [
    ['service / gpg alone', (r) => r.service / r.gpg, '≤ 1.02'],
    ['service / gpg alone through a pipe', (r) => r.service / r.gpgPiped, ''],
    ['service / floor', (r) => r.service / floor(r), ''],
  ],
};

export const LARGE_NOTE = 'The object is random bytes (from /dev/urandom): incompressible, so ' +
  "with gpg's defaults its compression is the slow step and gpg alone is the bound. " +
  'gpg alone reads the file itself, and again fed through a pipe by cat as the service feeds it ' +
  '(the two in alternating order). Limit: max(gpg alone from the file, one plain curl PUT alone, ' +
  'unsigned payload); floor: the two one after the other, as the service did while no part ' +
  "went out before gpg had ended. After gpg's end: from the first 5 ms poll that found the " +
  "service's gpg ended to the upload line (the last part and the completion). gpg blocked: the " +
  "share of 20 ms samples of gpg's /proc state that found it asleep writing its output.";

// The tables of `large`, the rounds by gpg setting ({ service, gpg, upload } in ms, and `hand`
// where the by-hand script ran too).
export function largeTables(large) {
  const out = [];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  const withHand = Object.values(large)[0][0].hand !== undefined;
  const hand = (cells) => (withHand ? cells : []);
  row('gpg settings', 'service s', 'gpg alone s', 'gpg through a pipe s', 'one PUT alone s',
    'limit s', 'floor s', ...hand(['by hand s']));
  row(...Array(withHand ? 8 : 7).fill('---'));
  for (const [mode, rounds] of Object.entries(large)) {
    const s = (f) => spread(rounds.map((r) => seconds(f(r))), 1);
    row(mode, s((r) => r.service), s((r) => r.gpg), s((r) => r.gpgPiped), s((r) => r.upload),
      s(limit), s(floor), ...hand([s((r) => r.hand)]));
  }
  out.push('');
  row('gpg settings', 'ratio', 'value', 'target');
  row('---', '---', '---', '---');
  for (const [mode, rounds] of Object.entries(large)) {
    for (const [name, f, target] of RATIOS[mode]) row(mode, name, spread(rounds.map(f)), target);
  }
  out.push('');
  row('gpg settings', "after gpg's end s", 'target', 'gpg blocked writing its output %',
    'target');
  row('---', '---', '---', '---', '---');
  for (const [mode, rounds] of Object.entries(large)) {
    const known = (f, digits) => {
      const xs = rounds.map(f).filter((x) => x !== null);
      return xs.length ? spread(xs, digits) : 'not seen';
    };
    row(mode, known((r) => r.afterGpg && seconds(r.afterGpg), 3), '≤ 0.05',
      known((r) => r.blocked && 100 * r.blocked, 0), '≤ 2');
  }
  return out;
}

// The scratch file's disk use while the largest object moved (bigRun of large.js).
export function diskUseTable(big) {
  const out = [`The scratch file's largest allocated size (stat's blocks, sampled every ` +
    `${SAMPLE_MS} ms, ${big.scratch.samples} samples) while ${opts['big-mib']} MiB moved ` +
    `(compress-algo none, the target behind a timing proxy that records each upload request), ` +
    'beside the largest upload request (a part, or the one PUT):', ''];
  const row = (...cells) => out.push(`| ${cells.join(' | ')} |`);
  const mib = (bytes) => fixed(bytes / MiB, 1);
  row('object MiB', 'largest allocated MiB', 'largest apparent size MiB', 'largest part MiB',
    'upload requests', 'most at once', 'allocated / largest part', 'target');
  row(...Array(8).fill('---'));
  row(fixed(BIG / MiB, 0), mib(big.scratch.allocated), mib(big.scratch.size), mib(big.largestPart),
    big.parts, big.mostInFlight, fixed(big.scratch.allocated / big.largestPart, 2), '≤ 5');
  const after = big.afterGpg === null ? 'not seen' : `${fixed(seconds(big.afterGpg), 3)} s`;
  out.push('', `That run took ${fixed(seconds(big.ms), 1)} s from the event line to the upload line; ` +
    `after gpg's end ${after}, with gpg blocked writing its output in ` +
    `${big.blocked === null ? 'no' : fixed(100 * big.blocked, 0)} % of its samples.`);
  return out;
}
