// Stop requests during start-up: nothing is in hand, so the network wait or the gpg run in
// progress is given up and the service ends with the stop line and exit status 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { hungGpg, makeKeyPair, startService, waitFor } from './lib/harness.js';

// A target store that announces a key object of 1,000 bytes and then sends it a byte a second.
async function tricklingTarget() {
  const sockets = new Set();
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Length': '1000', ETag: '"trickle"' });
    if (request.method === 'HEAD') {
      response.end();
      return;
    }
    const timer = setInterval(() => response.write('k'), 1000);
    response.on('close', () => clearInterval(timer));
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}

// A port on which nothing listens: connections are refused, so every request is retried.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `127.0.0.1:${port}`;
}

async function stopAndExpectStopLine(service, signal) {
  service.child.kill(signal);
  const exit = await service.waitForExit(5000);
  assert.deepEqual(exit, { code: 0, signal: null }, service.describe());
  assert.equal(service.lines().at(-1), `Stopped on ${signal}`, service.describe());
  assert.deepEqual(service.stderrLines(), [], service.describe());
}

test('a stop during a key download that trickles ends the service at once', async () => {
  const target = await tricklingTarget();
  try {
    const service = startService({
      PATH: process.env.PATH, LOCAL_ENDPOINT: '127.0.0.1:1', TARGET_ENDPOINT: target.endpoint,
      GPG_KEY_TARGET_BUCKET: 'keys', GPG_KEY_TARGET_NAME: 'recipient.gpg',
    });
    await service.waitForLine('initing...');
    // Let the GET begin and deliver a byte or two.
    await new Promise((resolve) => setTimeout(resolve, 2500));
    await stopAndExpectStopLine(service, 'SIGTERM');
    assert.deepEqual(service.lines(), ['initing...', 'Stopped on SIGTERM']);
  } finally {
    await target.close();
  }
});

test('a stop while an unreachable store is being retried ends the service at once', async (t) => {
  const unreachable = await closedPort();
  const cases = [
    { name: 'the target, for the key download', signal: 'SIGTERM',
      env: { LOCAL_ENDPOINT: '127.0.0.1:1', TARGET_ENDPOINT: unreachable,
        GPG_KEY_TARGET_BUCKET: 'keys', GPG_KEY_TARGET_NAME: 'recipient.gpg' } },
    { name: 'the local store, for the subscription', signal: 'SIGINT',
      env: { LOCAL_ENDPOINT: unreachable, TARGET_ENDPOINT: '127.0.0.1:1',
        GPG_KEY_LOCAL_PATH: makeKeyPair().publicKeyFile } },
  ];
  for (const { name, signal, env } of cases) {
    await t.test(name, async () => {
      const service = startService({ PATH: process.env.PATH, ...env });
      await service.waitForLine('initing...');
      // Long enough for a few tries and a pause between them.
      await new Promise((resolve) => setTimeout(resolve, 2500));
      await stopAndExpectStopLine(service, signal);
      assert.deepEqual(service.lines(), ['initing...', `Stopped on ${signal}`]);
    });
  }
});

test('a stop while gpg lists the pinned key file ends gpg, its process group and the service at once', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await t.test(signal, async () => {
      const gpg = hungGpg({ listsKeys: false });
      const service = startService({
        ...gpg.env, LOCAL_ENDPOINT: '127.0.0.1:1', TARGET_ENDPOINT: '127.0.0.1:1',
        GPG_KEY_LOCAL_PATH: '/dev/null', GPG_KEY_FINGERPRINT: '0123456789ABCDEF0123456789ABCDEF01234567',
      });
      try {
        await service.until(() => gpg.pids().length === 2, 'gpg and its child');
        await stopAndExpectStopLine(service, signal);
        assert.deepEqual(service.lines(), ['initing...', `Stopped on ${signal}`]);
        await waitFor(gpg.ended, 'the end of gpg and its child', 5000);
      } finally {
        await service.kill();
        gpg.killAll();
      }
    });
  }
});
