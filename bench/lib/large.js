// The large case: one object of random bytes, the service beside gpg alone and one plain curl
// PUT alone, on loopback and through a delay proxy; where its time goes; and the scratch file's
// disk use beside the parts in flight while the largest object moves.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { BIG, LARGE, MiB, RGW, ROUNDS, WORK, opts } from './config.js';
import { sampleDiskUse } from './disk-use.js';
import { sampleGpg } from './gpg-state.js';
import { progress, timed, vmHwmMiB } from './processes.js';
import { s3Ok } from './s3.js';
import { SCRATCH_FILE, unexpected } from './service.js';
import { fixed, seconds } from './stats.js';
import { startTimingProxy, through } from './stores.js';
import { uploadStep } from './breakdown.js';
import { mostInFlight } from '../../tests/integration/lib/in-flight.js';

export const LARGE_FILE = path.join(WORK, 'large.bin');

export async function writeRandomFile(file, size) {
  const output = fs.openSync(file, 'w');
  await timed('head', ['-c', String(size), '/dev/urandom'],
    { stdio: ['ignore', output, 'ignore'] });
  fs.closeSync(output);
}

function randomStream(size) {
  return Readable.from((function* chunks() {
    for (let left = size; left > 0; left -= MiB) yield crypto.randomBytes(Math.min(MiB, left));
  })());
}

// The large case's runs on the stores of openStores with the service and the small case's
// by-hand script.
export function largeCases(
  { local, writer, direct, makeBuckets, waitUntilEmpty, dropFromTarget },
  { gpgHomes, startService, stopService, waitForUploads },
  { byHand },
) {
  // Seeds one object of `size` bytes and times the service from the event line to its upload line,
  // and from gpg's end to it (`afterGpg`); `gpg` has the samples of gpg's state (gpg-state.js).
  // `endpoints` as for startService; with `diskUse` the scratch file's disk use is sampled too.
  async function largeService(bucket, mode, size, body, { diskUse = false, ...endpoints } = {}) {
    await makeBuckets(bucket);
    const cwd = fs.mkdtempSync(path.join(WORK, 'service-'));
    const service = await startService({ mode, cwd, ...endpoints });
    const sampler = diskUse && sampleDiskUse(path.join(cwd, SCRATCH_FILE));
    const gpgSampler = sampleGpg(service.child.pid);
    const name = 'large.bin';
    const written = s3Ok(writer, { method: 'PUT', path: `/${bucket}/${name}`, body, length: size });
    const [found] = await Promise.all([waitForUploads(service, 1, 30 * 60000), written]);
    const scratch = sampler && sampler.stop();
    const gpg = gpgSampler.stop();
    const hwm = vmHwmMiB(service.child.pid);
    await waitUntilEmpty(bucket);
    const event = service.lines.find((l) => service.matches.event.test(l.text));
    const problems = unexpected(service);
    await stopService(service);
    if (problems.length) throw new Error(`service said: ${problems[0].text}`);
    await dropFromTarget(bucket, `${name}.gpg`);
    const afterGpg = gpg.endedAt === null ? null : found[0].at - gpg.endedAt;
    return { ms: found[0].at - event.at, hwm, scratch, afterGpg,
      blocked: gpg.samples ? gpg.blocked / gpg.samples : null };
  }

  // gpg alone on the large file into `cipher`: reading the file itself, or (`piped`) fed through
  // a pipe by cat, as the service feeds it through one.
  function gpgAlone(mode, cipher, piped) {
    const output = fs.openSync(cipher, 'w');
    const env = { ...process.env, GNUPGHOME: gpgHomes[mode] };
    const input = piped ? 'ignore' : fs.openSync(LARGE_FILE, 'r');
    const run = piped
      ? timed('sh', ['-c', 'cat -- "$1" | gpg --encrypt --recipient-file "$2"', 'sh', LARGE_FILE,
        opts.key], { stdio: [input, output, 'ignore'], env })
      : timed('gpg', ['--encrypt', '--recipient-file', opts.key],
        { stdio: [input, output, 'ignore'], env });
    return run.finally(() => [input, output].forEach((fd) => fd !== 'ignore' && fs.closeSync(fd)));
  }

  // gpg alone on the same bytes, from the file and through a pipe (which goes first alternates
  // with `round`, as the second gpg run is the slower one here), then one plain curl PUT of its
  // ciphertext to the same target.
  async function largeFloor(bucket, mode, round, target = direct) {
    const cipher = path.join(WORK, 'large.bin.gpg');
    const times = {};
    for (const piped of round % 2 ? [false, true] : [true, false]) {
      times[piped ? 'piped' : 'file'] = await gpgAlone(mode, cipher, piped);
    }
    const gpg = times.file;
    await makeBuckets(bucket, { onLocal: false });
    const upload = await timed('curl', ['-sSf', '--noproxy', '*', '-o', '/dev/null',
      '--aws-sigv4', 'aws:amz:us-east-1:s3', '-u', `${target.accessKey}:${target.secretKey}`,
      '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', '-T', cipher,
      `http://${target.endpoint}/${bucket}/large.bin.gpg`]);
    fs.rmSync(cipher);
    await dropFromTarget(bucket, 'large.bin.gpg');
    return { gpg, gpgPiped: times.piped, upload, ms: gpg + upload };
  }

  async function largeRounds(mode, label) {
    const rounds = [];
    for (let round = 1; round <= ROUNDS; round++) {
      const run = await largeService(`large-${label}-${round}`, mode, LARGE,
        fs.createReadStream(LARGE_FILE));
      const floor = await largeFloor(`large-${label}-${round}-floor`, mode, round);
      rounds.push({ service: run.ms, hwm: run.hwm, afterGpg: run.afterGpg, blocked: run.blocked,
        ...floor, floor: floor.ms });
      progress(`large (${mode}) round ${round}/${ROUNDS}: ` +
        `service ${fixed(seconds(run.ms), 1)} s, ` +
        `floor ${fixed(seconds(floor.ms), 1)} s (gpg ${fixed(seconds(floor.gpg), 1)}, through a ` +
        `pipe ${fixed(seconds(floor.gpgPiped), 1)}; ` +
        `upload ${fixed(seconds(floor.upload), 1)}), peak ${fixed(run.hwm, 1)} MiB`);
    }
    return rounds;
  }

  // The by-hand script on the large object.
  async function largeByHand(bucket, mode, target) {
    await makeBuckets(bucket, { target });
    await s3Ok(writer, { method: 'PUT', path: `/${bucket}/large.bin`,
      body: fs.createReadStream(LARGE_FILE), length: LARGE });
    const hand = await byHand(bucket, ['large.bin'], target, mode);
    await dropFromTarget(bucket, 'large.bin.gpg');
    return hand.ms;
  }

  // The large case through the delay proxy: the service, its floor and the by-hand script, with
  // each gpg setting.
  async function distantLargeRounds(distance) {
    const { target } = distance;
    const rounds = { default: [], 'compress-algo none': [] };
    for (let round = 1; round <= ROUNDS; round++) {
      for (const [mode, list] of Object.entries(rounds)) {
        const label = `distant-large-${mode === 'default' ? 'default' : 'none'}-${round}`;
        const run = await largeService(label, mode, LARGE, fs.createReadStream(LARGE_FILE),
          { target });
        const floor = await largeFloor(`${label}-floor`, mode, round, target);
        const hand = await largeByHand(`${label}-hand`, mode, target);
        list.push({ service: run.ms, afterGpg: run.afterGpg, blocked: run.blocked, ...floor,
          floor: floor.ms, hand });
        progress(`${label}: service ${fixed(seconds(run.ms), 1)} s, floor ` +
          `${fixed(seconds(floor.ms), 1)} s, by hand ${fixed(seconds(hand), 1)} s, after gpg's end ` +
          `${fixed(seconds(run.afterGpg ?? NaN), 3)} s, gpg blocked ` +
          `${fixed(100 * (run.blocked ?? NaN), 0)} %`);
      }
    }
    return rounds;
  }

  // Where the time of one large object goes, from the proxies' records: when the bucket test, the
  // read streamed into gpg and each upload request began and ended, in milliseconds from the
  // start of the bucket test (the parts of a multipart upload may overlap the read and each other).
  async function largeBreakdown(mode) {
    const localProxy = await startTimingProxy(local.endpoint, path.join(WORK, 'large-local.json'));
    const targetProxy = await startTimingProxy(RGW.endpoint, path.join(WORK, 'large-target.json'));
    const run = await largeService('large-breakdown', mode, LARGE, fs.createReadStream(LARGE_FILE),
      { localEndpoint: localProxy.endpoint, target: through(direct, targetProxy) });
    const byStart = (log) => log.requests.filter((r) => r.end).sort((a, b) => a.start - b.start);
    const localRequests = byStart(await localProxy.finish());
    const targetRequests = byStart(await targetProxy.finish());
    const read = localRequests.find((r) => r.method === 'GET' && r.url.includes('large.bin'));
    const [test, ...uploads] = targetRequests;
    const span = (name, r) => [name, r.start - test.start, r.end - test.start];
    const steps = [span('bucket test', test), span('read of the object, streamed into gpg', read),
      ...uploads.map((r) => span(uploadStep(r), r))];
    return { steps, ms: run.ms };
  }

  // The largest object (BIG bytes, compress-algo none) with the scratch file's disk use sampled
  // and the target behind a timing proxy, which records each upload request's body: the largest
  // part, and the most parts in flight at once.
  async function bigRun() {
    const targetProxy = await startTimingProxy(RGW.endpoint, path.join(WORK, 'big-target.json'));
    const run = await largeService('big', 'compress-algo none', BIG, randomStream(BIG),
      { target: through(direct, targetProxy), diskUse: true });
    const uploads = (await targetProxy.finish()).requests
      .filter((r) => r.method === 'PUT' && r.end && /^\/big\/large\.bin\.gpg(\?|$)/.test(r.url));
    const inFlight = uploads.map((r) => ({ at: r.start, closed: r.end }));
    return { ...run, largestPart: Math.max(...uploads.map((r) => r.bytes)),
      parts: uploads.length, mostInFlight: mostInFlight(inFlight) };
  }

  return { largeRounds, distantLargeRounds, largeBreakdown, bigRun };
}
