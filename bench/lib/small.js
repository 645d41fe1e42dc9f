// The small case: SMALL objects of 1 KiB written in a burst, the service beside gpg alone, the
// stores' own request time and the by-hand script (lib/by-hand.sh), in rounds.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { LIB, ROUNDS, SMALL, WORK, opts } from './config.js';
import { progress, timed, vmHwmMiB } from './processes.js';
import { s3Ok, storeAt } from './s3.js';
import { unexpected } from './service.js';
import { fixed, seconds } from './stats.js';

const SMALL_DIR = path.join(WORK, 'small');
export const smallObjects = new Map();
fs.mkdirSync(path.join(SMALL_DIR, 'plain'), { recursive: true });
for (let i = 0; i < SMALL; i++) {
  const name = `obj-${String(i).padStart(4, '0')}`;
  const body = crypto.randomBytes(1024);
  fs.writeFileSync(path.join(SMALL_DIR, 'plain', name), body);
  smallObjects.set(name, body);
}
export const smallNames = [...smallObjects.keys()];

// The first `count` small objects, with a directory that holds them as files.
const plainDirs = new Map([[SMALL, path.join(SMALL_DIR, 'plain')]]);
export function firstObjects(count) {
  const objects = new Map([...smallObjects].slice(0, count));
  if (!plainDirs.has(count)) {
    const dir = path.join(SMALL_DIR, `plain-${count}`);
    fs.mkdirSync(dir);
    objects.forEach((body, name) => fs.writeFileSync(path.join(dir, name), body));
    plainDirs.set(count, dir);
  }
  return objects;
}

// The small case's runs on the stores of openStores with the service of serviceRunner.
export function smallCases(
  { local, direct, makeBuckets, writeAll, waitUntilEmpty },
  { gpgHomes, startService, stopService, waitForUploads },
) {
  async function smallService(bucket, objects = smallObjects, serviceOptions = {}) {
    await makeBuckets(bucket, { target: serviceOptions.target });
    const service = await startService(serviceOptions);
    const start = performance.now();
    await writeAll(bucket, objects);
    const found = await waitForUploads(service, objects.size, 60000 + objects.size * 1000);
    await waitUntilEmpty(bucket);
    const hwm = serviceOptions.wrap ? null : vmHwmMiB(service.child.pid);
    const problems = unexpected(service);
    return { service, ms: found[found.length - 1].at - start, hwm, problems };
  }

  async function gpgAlone(label, objects) {
    const out = path.join(SMALL_DIR, `cipher-${label}`);
    fs.mkdirSync(out);
    const ms = await timed('bash', [path.join(LIB, 'gpg-alone.sh'), opts.key,
      plainDirs.get(objects.size), out], { env: { ...process.env, GNUPGHOME: gpgHomes.default } });
    return { ms, out };
  }

  // The requests the service makes for the objects, made back to back over one kept-alive
  // connection per store: the bucket test once, then per object its GET, one PUT of its
  // ciphertext, and the HEAD and DELETE of the removal. Only the time inside requests counts
  // (signing and hashing do not).
  async function storesAlone(bucket, cipherDir, objects, target) {
    await makeBuckets(bucket, { target });
    await writeAll(bucket, objects);
    const localOne = storeAt(local.endpoint, local.accessKey, local.secretKey);
    const targetOne = storeAt(target.endpoint, target.accessKey, target.secretKey);
    let inside = 0;
    const call = async (store, options) => {
      const answer = await s3Ok(store, options);
      inside += answer.end - answer.start;
      return answer;
    };
    await call(targetOne, { method: 'HEAD', path: `/${bucket}` });
    for (const name of objects.keys()) {
      const object = `/${bucket}/${name}`;
      await call(localOne, { method: 'GET', path: object });
      await call(targetOne, {
        method: 'PUT', path: `${object}.gpg`,
        headers: { 'content-type': 'application/octet-stream', 'x-amz-meta-gpg': 'true' },
        body: fs.readFileSync(path.join(cipherDir, `${name}.gpg`)),
      });
      await call(localOne, { method: 'HEAD', path: object });
      await call(localOne, { method: 'DELETE', path: object });
    }
    [localOne, targetOne].forEach((s) => s.agent.destroy());
    return { ms: inside, connections: localOne.sockets.size + targetOne.sockets.size };
  }

  // The by-hand script over the objects `names` of `bucket`, already written to the local store,
  // with gpg's settings `mode`.
  async function byHand(bucket, names, target, mode = 'default') {
    const namesFile = path.join(SMALL_DIR, `${bucket}.names`);
    fs.writeFileSync(namesFile, `${names.join('\n')}\n`);
    const scratch = path.join(SMALL_DIR, `${bucket}.gpg`);
    const env = {
      PATH: process.env.PATH,
      GNUPGHOME: gpgHomes[mode],
      LOCAL_ENDPOINT: local.endpoint,
      LOCAL_ACCESS_KEY: local.accessKey,
      LOCAL_SECRET_KEY: local.secretKey,
      TARGET_ENDPOINT: target.endpoint,
      TARGET_ACCESS_KEY: target.accessKey,
      TARGET_SECRET_KEY: target.secretKey,
      BUCKET: bucket,
      KEY_FILE: opts.key,
      SCRATCH: scratch,
    };
    const ms = await timed('bash', [path.join(LIB, 'by-hand.sh'), namesFile], { env });
    fs.rmSync(scratch);
    return { ms };
  }

  async function smallByHand(bucket, objects, target) {
    await makeBuckets(bucket, { target });
    await writeAll(bucket, objects);
    return byHand(bucket, [...objects.keys()], target);
  }

  // The service's run on the small objects, ended and checked; its time and peak memory.
  // `serviceOptions` as for startService.
  async function smallServiceChecked(bucket, objects, serviceOptions) {
    const run = await smallService(bucket, objects, serviceOptions);
    await stopService(run.service);
    if (run.problems.length) throw new Error(`service said: ${run.problems[0].text}`);
    return run;
  }

  // One round of the small case against `target`: the service, with `inFlight` objects at a time
  // too when given, gpg alone, the stores alone and the by-hand script, in this order.
  async function smallRound(label, objects, target, inFlight = null) {
    const run = await smallServiceChecked(`${label}-service`, objects, { target });
    const many = inFlight && await smallServiceChecked(`${label}-in-flight`, objects,
      { target, env: { TARGET_TRANSFERS: String(inFlight) } });
    const gpg = await gpgAlone(label, objects);
    const stores = await storesAlone(`${label}-stores`, gpg.out, objects, target);
    const hand = await smallByHand(`${label}-hand`, objects, target);
    const result = { service: run.ms, hwm: run.hwm, gpg: gpg.ms, stores: stores.ms,
      storeConnections: stores.connections, hand: hand.ms };
    if (many) Object.assign(result, { inFlight: many.ms, inFlightHwm: many.hwm });
    progress(`${label}: service ${fixed(seconds(run.ms), 2)} s` +
      (many ? ` (${inFlight} in flight ${fixed(seconds(many.ms), 2)} s)` : '') +
      `, gpg alone ${fixed(seconds(gpg.ms), 2)} s, stores ${fixed(seconds(stores.ms), 2)} s, ` +
      `by hand ${fixed(seconds(hand.ms), 2)} s`);
    return result;
  }

  async function smallRounds() {
    const rounds = [];
    for (let round = 1; round <= ROUNDS; round++) {
      rounds.push(await smallRound(`small-${round}`, smallObjects, direct));
    }
    return rounds;
  }

  return { smallService, smallServiceChecked, smallRound, smallRounds, byHand, smallByHand };
}
