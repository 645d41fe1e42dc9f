// The service under test: a run of the binary in a fresh working directory, with one of two gpg
// homes (gpg's defaults, or compress-algo none), followed line by line.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { opts, WORK } from './config.js';
import { sleep, watch } from './processes.js';

// The service's scratch file, in its working directory, when it moves one object at a time.
export const SCRATCH_FILE = '_tmp_out';

// The service's event and upload lines. With more than one object at a time (TARGET_TRANSFERS
// above 1) every line about an object begins with "[BUCKET/KEY] "; with one, none does.
function lineMatchers(transfers) {
  const tag = transfers > 1 ? String.raw`\[[^/\]]+/[^\]]+\] ` : '';
  return {
    success: new RegExp(`^${tag}Successfully uploaded bytes: `),
    event: new RegExp(`^${tag}bucket: `),
  };
}

const successes = (service, lines) => lines.filter((l) => service.matches.success.test(l.text));
// The service's lines other than its event and success lines: refusals, failed uploads.
export const unexpected = ({ lines, matches }) => lines.filter((l) =>
  !matches.success.test(l.text) && !matches.event.test(l.text) && l.text !== 'initing...');

// The runs of the service on `local` and, unless told otherwise, `direct` (from openStores);
// `gpgHomes` by gpg settings.
export function serviceRunner({ local, direct }) {
  const gpgHomes = {};
  for (const [mode, conf] of [['default', ''], ['compress-algo none', 'compress-algo none\n']]) {
    const home = fs.mkdtempSync(path.join(WORK, 'gnupg-'));
    fs.writeFileSync(path.join(home, 'gpg.conf'), conf);
    gpgHomes[mode] = home;
  }

  // Starts the service in a fresh working directory and waits until it has subscribed (or until
  // `ready()` holds). `wrap` runs it under another program (strace); `localEndpoint` and `target`
  // may point it at proxies; `env` adds variables.
  async function startService({ mode = 'default', localEndpoint = local.endpoint, target = direct,
    wrap = [], cwd, env: extra, ready = async () => (await local.openStreams()) >= 1 } = {}) {
    cwd ??= fs.mkdtempSync(path.join(WORK, 'service-'));
    const env = {
      PATH: process.env.PATH,
      GNUPGHOME: gpgHomes[mode],
      LOCAL_ENDPOINT: localEndpoint,
      LOCAL_ACCESS_KEY: local.accessKey,
      LOCAL_SECRET_KEY: local.secretKey,
      TARGET_ENDPOINT: target.endpoint,
      TARGET_ACCESS_KEY: target.accessKey,
      TARGET_SECRET_KEY: target.secretKey,
      GPG_KEY_LOCAL_PATH: opts.key,
      ...extra,
    };
    const command = [...wrap, opts.bin];
    const child = spawn(command[0], command.slice(1),
      { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const service = { ...watch(child), matches: lineMatchers(Number(env.TARGET_TRANSFERS || 1)) };
    for (let waited = 0; !(await ready()); waited += 20) {
      if (service.ended() || waited > 30000) {
        await service.until(() => false, 'the service to be ready', 0);
      }
      await sleep(20);
    }
    return service;
  }

  async function stopService(service, pid = service.child.pid) {
    process.kill(pid, 'SIGTERM');
    await service.exited;
    while ((await local.openStreams()) > 0) await sleep(20);
  }

  function waitForUploads(service, count, ms) {
    return service.until(
      (lines) => {
        const found = successes(service, lines);
        return found.length >= count && found;
      },
      `${count} uploads`,
      ms,
    );
  }

  return { gpgHomes, startService, stopService, waitForUploads };
}
