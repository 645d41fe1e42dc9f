// The fault rig: the local store and the target store, each behind a fault front, a key pair, a
// supervisor that restarts the service the way an init system would, and the check that every
// object written is either still local and unchanged or on the target decrypting to its bytes.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import assert from 'node:assert/strict';
import {
  bodyBytes, head, localStore, makeKeyPair, put, s3, serviceEnv, startService, target, tempDir,
} from '../../integration/lib/harness.js';
import { startFaultFront } from '../../stores/fault-front.js';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const UPLOADED = /^Successfully uploaded bytes:  \d+$/;

// Waits until `predicate()` holds, polling; fails after `ms` with `what`.
export async function eventually(predicate, what, ms = 120000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export async function startRig() {
  const local = await localStore();
  const keyPair = makeKeyPair();
  const rgw = target();
  const targetClient = s3(rgw.endpoint, rgw.accessKey, rgw.secretKey);
  const targetFront = await startFaultFront({ upstream: rgw.endpoint });
  const localFront = await startFaultFront({ upstream: local.endpoint });
  const env = (extra = {}) => serviceEnv({
    local: { ...local, endpoint: localFront.endpoint },
    targetEndpoint: targetFront.endpoint,
    keyFile: keyPair.publicKeyFile,
    extra,
  });
  return {
    local, keyPair, targetClient, targetFront, localFront, env,
    // Entries a front answered with rule `id`.
    answeredBy: (front, id) => front.log.filter((r) => r.ruleId === id),
    async close() {
      await targetFront.close();
      await localFront.close();
      await local.close();
      // Key generation and decryption leave an agent running for the key pair's home.
      execFileSync('gpgconf', ['--homedir', keyPair.home, '--kill', 'gpg-agent']);
    },
  };
}

// Runs one service at a time in a fixed working directory and restarts it after it ends.
export function supervisor(rig, { extra = {}, cwd = tempDir('sealrelay-faults-'), command } = {}) {
  const instances = [];
  const binary = process.env.SEALRELAY_BIN;
  const sup = {
    instances,
    get current() { return instances.at(-1); },
    // Starts a new instance once the previous one's stream is gone; resolves when it listens.
    async start() {
      await eventually(() => rig.local.openStreams() === 0, 'the old stream to close', 30000);
      const service = startService(rig.env(extra),
        { cwd, command: command ? [...command, binary] : [binary] });
      instances.push(service);
      await service.until(() => rig.local.openStreams() > 0, 'the subscription');
      return service;
    },
    // Waits for the current instance to end on its own with a fatal stop.
    async fatalStop() {
      const service = sup.current;
      const exit = await service.waitForExit(120000);
      assert.equal(exit.code, 1, service.describe());
      return service;
    },
    async kill() {
      const service = sup.current;
      service.child.kill('SIGKILL');
      const exit = await service.waitForExit();
      assert.equal(exit.signal, 'SIGKILL', service.describe());
    },
    async stop() {
      if (sup.current) await sup.current.stop();
    },
  };
  return sup;
}

// The objects written and the invariant over them.
export function ledger(rig) {
  const objects = new Map();
  const book = {
    objects,
    // Keys are unique unless `again` is set: then the key is written once more, and its last
    // bytes are the ones that count (`older` keeps the earlier versions' hashes).
    async write(bucket, key, bytes, { again = false } = {}) {
      const before = objects.get(`${bucket}/${key}`);
      assert.equal(before !== undefined, again, `keys are unique unless written again: ${key}`);
      await put(rig.local.client, bucket, key, bytes);
      objects.set(`${bucket}/${key}`, { bucket, key, size: bytes.length, sha: sha256(bytes),
        older: before ? [...before.older, before.sha] : [] });
    },
    // Where each object is: { local, sealed } with each true only for exactly the right bytes;
    // `wrong` lists copies with other bytes. A ciphertext of an earlier version is no fault while
    // the last version is still local.
    async locate(object) {
      const { bucket, key, sha, older } = object;
      const localHead = await head(rig.local.client, bucket, key);
      const sealedHead = await head(rig.targetClient, bucket, `${key}.gpg`);
      const where = { local: false, sealed: false, wrong: [] };
      if (localHead) {
        where.local = sha256(await bodyBytes(rig.local.client, bucket, key)) === sha;
        if (!where.local) where.wrong.push('local copy differs');
      }
      if (sealedHead) {
        const ciphertext = await bodyBytes(rig.targetClient, bucket, `${key}.gpg`);
        let plain = null;
        try { plain = rig.keyPair.decrypt(ciphertext); } catch { /* reported as wrong below */ }
        const got = plain === null ? null : sha256(plain);
        where.sealed = got === sha;
        if (!where.sealed && !(where.local && older.includes(got))) {
          where.wrong.push(older.includes(got) ? 'only an earlier version is on the target'
            : 'ciphertext does not decrypt to the bytes');
        }
      }
      return where;
    },
    // Checks the invariant for the objects written at `which` ({ bucket, key } each; all by
    // default) and counts where they are.
    async check(which = [...objects.values()]) {
      const tally =
        { objects: which.length, sealedOnly: 0, localOnly: 0, both: 0, lost: 0, wrong: 0 };
      const problems = [];
      for (const { bucket, key } of which) {
        const object = objects.get(`${bucket}/${key}`);
        const where = await book.locate(object);
        if (where.local && where.sealed) tally.both += 1;
        else if (where.sealed) tally.sealedOnly += 1;
        else if (where.local) tally.localOnly += 1;
        else { tally.lost += 1; problems.push(`${bucket}/${key}: lost`); }
        tally.wrong += where.wrong.length;
        for (const w of where.wrong) problems.push(`${bucket}/${key}: ${w}`);
      }
      return { tally, problems };
    },
  };
  return book;
}
