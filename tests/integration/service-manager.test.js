// The notes to the service manager (NOTIFY_SOCKET) never hold the service: with a manager that
// reads nothing, its socket fills after a few notes; the rest are dropped, the drop is said once
// on standard error, the objects keep moving and a stop request is served as ever.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import {
  createBucket, localStore, makeKeyPair, put, serviceEnv, startSubscribed, tempDir, uniqueBucket,
} from './lib/harness.js';

let local;
let keyPair;
before(async () => {
  local = await localStore();
  keyPair = makeKeyPair();
});
after(async () => local.close());

// A datagram socket bound at a fresh path that nobody ever reads (Node has no Unix datagram
// sockets of its own): { path, close() }.
async function unreadDatagramSocket() {
  const path = join(tempDir('sealrelay-notify-'), 'notify');
  const holder = spawn('python3', ['-c', [
    'import socket, sys, time',
    's = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)',
    's.bind(sys.argv[1])',
    'print("bound", flush=True)',
    'time.sleep(3600)',
  ].join('\n'), path], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', (code) => reject(new Error(`the socket holder ended with ${code}`)));
  });
  return { path, close: () => holder.kill('SIGKILL') };
}

test('a manager that reads no note holds neither the objects nor a stop', { timeout: 180000 },
  async (t) => {
    for (const transfers of ['1', '4']) {
      await t.test(`TARGET_TRANSFERS=${transfers}`, async () => {
        const manager = await unreadDatagramSocket();
        const service = await startSubscribed(local, serviceEnv({
          local, keyFile: keyPair.publicKeyFile,
          extra: { NOTIFY_SOCKET: manager.path, TARGET_TRANSFERS: transfers },
        }));
        try {
          const bucket = uniqueBucket('unread');
          await createBucket(local.client, bucket);
          const count = 30; // the socket's queue holds about a dozen notes
          for (let i = 0; i < count; ++i) await put(local.client, bucket, `object-${i}`, `bytes ${i}`);
          await service.until((s) => s.countLines(/Successfully uploaded bytes: {2}\d+$/) === count,
            `${count} uploads`, 120000);
          service.child.kill('SIGTERM');
          assert.deepEqual(await service.waitForExit(30000), { code: 0, signal: null },
            service.describe());
          assert.equal(service.lines().at(-1), 'Stopped on SIGTERM');
          assert.deepEqual(service.stderrLines(), ['Status note dropped: the service manager\'s ' +
            'socket is full; later drops are not reported'], service.describe());
        } finally {
          await service.kill();
          manager.close();
        }
      });
    }
  });
