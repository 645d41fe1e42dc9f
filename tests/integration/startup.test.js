// Start-up: configuration errors end the process with one time-stamped line and exit status 1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { join } from 'node:path';
import net from 'node:net';
import {
  BINARY, localStore, makeKeyPair, startService, FATAL_LINE, tempDir, waitFor, writeFile,
} from './lib/harness.js';

// A key file that passes the check at start, made once.
let keyPair;
function recipientKeyFile() {
  keyPair ??= makeKeyPair();
  return keyPair.publicKeyFile;
}

async function runToExit(env) {
  const service = startService({ PATH: process.env.PATH, ...env });
  const exit = await service.waitForExit();
  return { service, exit };
}

test('with every variable absent the service prints "initing..." and stops', async () => {
  const { service, exit } = await runToExit({});
  assert.equal(exit.code, 1);
  assert.deepEqual(service.lines(), ['initing...']);
  const errors = service.stderrLines();
  assert.equal(errors.length, 1, service.describe());
  assert.match(errors[0], FATAL_LINE);
  assert.match(errors[0], / TARGET_ENDPOINT: Endpoint:  does not follow ip address or domain name standards\.$/);
});

test('endpoints with a scheme or a path are rejected at start', async (t) => {
  const cases = [
    { TARGET_ENDPOINT: 'http://127.0.0.1:9000',
      expected: / TARGET_ENDPOINT: "http:\/\/127\.0\.0\.1:9000" begins with a scheme; write host or host:port without it/ },
    { TARGET_ENDPOINT: '127.0.0.1:9000/bucket',
      expected: / TARGET_ENDPOINT: Endpoint url cannot have fully qualified paths\.$/ },
    { LOCAL_ENDPOINT: 'https://localhost:9000', TARGET_ENDPOINT: '127.0.0.1:9000',
      expected: / LOCAL_ENDPOINT: "https:\/\/localhost:9000" begins with a scheme/ },
    { TARGET_ENDPOINT: '127.0.0.1:abc', expected: / TARGET_ENDPOINT: parse "http:\/\/127\.0\.0\.1:abc": invalid port/ },
  ];
  for (const { expected, ...env } of cases) {
    await t.test(JSON.stringify(env), async () => {
      const { service, exit } = await runToExit(env);
      assert.equal(exit.code, 1);
      assert.deepEqual(service.lines(), ['initing...']);
      assert.equal(service.stderrLines().length, 1);
      assert.match(service.stderrLines()[0], FATAL_LINE);
      if (expected) assert.match(service.stderrLines()[0], expected);
    });
  }
});

test('credentials the local server refuses stop the service at the subscription', async () => {
  const local = await localStore();
  try {
    const { service, exit } = await runToExit({
      LOCAL_ENDPOINT: local.endpoint, LOCAL_ACCESS_KEY: local.accessKey, LOCAL_SECRET_KEY: 'wrong',
      TARGET_ENDPOINT: '127.0.0.1:1', GPG_KEY_LOCAL_PATH: recipientKeyFile(),
    });
    assert.equal(exit.code, 1);
    assert.deepEqual(service.lines(), ['initing...']);
    assert.equal(service.stderrLines().length, 1);
    assert.match(service.stderrLines()[0], FATAL_LINE);
    assert.equal(local.listenRequests.length, 1, 'a refused request is not retried');
  } finally {
    await local.close();
  }
});

test('Amazon S3 and Google Cloud Storage endpoints cannot be listened to', async (t) => {
  for (const endpoint of ['s3.amazonaws.com', 'storage.googleapis.com']) {
    await t.test(endpoint, async () => {
      const { service, exit } = await runToExit({
        LOCAL_ENDPOINT: endpoint, TARGET_ENDPOINT: '127.0.0.1:1', GPG_KEY_LOCAL_PATH: recipientKeyFile(),
      });
      assert.equal(exit.code, 1);
      assert.deepEqual(service.lines(), ['initing...']);
      assert.match(service.stderrLines()[0],
        / Listening for bucket notification is specific only to `minio` server endpoints$/);
    });
  }
});

// A loopback server that takes connections and never answers; `received` holds what each sent.
async function silentServer() {
  const received = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    const index = received.push('') - 1;
    sockets.add(socket);
    socket.on('data', (data) => { received[index] += data; });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `127.0.0.1:${server.address().port}`,
    received,
    close: () => new Promise((resolve) => {
      sockets.forEach((s) => s.destroy());
      server.close(resolve);
    }),
  };
}

test('with a key file and a local store that does not answer, start-up succeeds and the subscription waits', async () => {
  const silentLocal = await silentServer();
  const silentTarget = await silentServer();
  const service = startService({
    PATH: process.env.PATH, LOCAL_ENDPOINT: silentLocal.endpoint,
    TARGET_ENDPOINT: silentTarget.endpoint,
    GPG_KEY_LOCAL_PATH: recipientKeyFile(),
  });
  try {
    const listen = 'GET /?events=s3%3AObjectCreated%3A%2A&prefix=&suffix= HTTP/1.1\r\n';
    await waitFor(() => silentLocal.received.some((r) => r.startsWith(listen)) || service.exit,
      'the listen request');
    assert.equal(service.exit, null, service.describe());
    assert.deepEqual(service.lines(), ['initing...']);
    assert.equal(service.stderr, '');
    assert.deepEqual(silentTarget.received, [], 'start-up sends nothing to the target');
    service.child.kill('SIGTERM');
    assert.deepEqual(await service.waitForExit(), { code: 0, signal: null });
    assert.deepEqual(service.lines(), ['initing...', 'Stopped on SIGTERM']);
  } finally {
    await service.stop();
    await silentLocal.close();
    await silentTarget.close();
  }
});

test('the time zone is read at start, before anything is printed: a TZ naming a FIFO holds the start, not a fatal stop',
  { timeout: 60000 }, async () => {
  const dir = tempDir();
  const fifo = join(dir, 'zone');
  execFileSync('mkfifo', [fifo]);
  // Both streams go to a file, so that what was printed can be read at the moment the zone is.
  const outputFile = join(dir, 'output');
  const output = openSync(outputFile, 'w');
  const child = spawn(BINARY, [], {
    cwd: dir, env: { PATH: process.env.PATH, TZ: fifo }, stdio: ['ignore', output, output],
  });
  closeSync(output);
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    // Opening the FIFO's writing end waits until the service opens it to read the zone.
    const writer = await open(fifo, 'w');
    assert.equal(readFileSync(outputFile, 'utf8'), '', 'nothing is printed before the zone is read');
    await writer.writeFile(readFileSync('/usr/share/zoneinfo/Etc/UTC'));
    await writer.close();
    assert.equal(await exited, 1);
    const lines = readFileSync(outputFile, 'utf8').split('\n').filter(Boolean);
    assert.equal(lines[0], 'initing...');
    assert.match(lines[1], FATAL_LINE, 'the fatal stop ends the process');
  } finally {
    child.kill('SIGKILL');
  }
});
