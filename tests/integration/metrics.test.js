// METRICS_LISTEN: /metrics in the Prometheus text format and /healthz, scraped by a real
// Prometheus server (Debian's prometheus, started here) and checked with promtool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import {
  fakeGpgPath, frontedStores, makeKeyPair, put, serviceEnv, startService, startSubscribed, tempDir, waitFor, writeFile,
  FATAL_LINE,
} from './lib/harness.js';

const SUCCESS = /^Successfully uploaded bytes:  \d+$/;

let stores;
before(async () => {
  stores = await frontedStores();
});
after(() => stores.close());

// A port on loopback that nothing listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function promtoolPasses(body) {
  const lint = spawnSync('promtool', ['check', 'metrics'], { input: body, encoding: 'utf8' });
  assert.equal(lint.status, 0, `promtool check metrics:\n${lint.stdout}${lint.stderr}`);
}

// Until when gpg says the key pair can be used: the earliest end its primary key and subkey have,
// in seconds since the epoch.
function expiryOf(keyPair) {
  const colons = execFileSync('gpg', ['--with-colons', '--show-keys', keyPair.publicKeyFile],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const ends = colons.split('\n').filter((line) => /^(pub|sub):/.test(line))
    .map((line) => Number(line.split(':')[6])).filter((end) => end > 0);
  assert.ok(ends.length > 0, colons);
  return Math.min(...ends);
}

// The metrics that /metrics serves, each as NAME, or NAME{LABEL,...} with the names of its labels.
function servedMetrics(body) {
  const samples = body.split('\n').filter((line) => line !== '' && !line.startsWith('#'));
  return [...new Set(samples.map((line) => {
    const [, name, labels] = /^([a-z_]+)(?:\{(.*)\})? /.exec(line);
    return labels === undefined ? name
      : `${name}{${[...labels.matchAll(/([a-z_]+)="/g)].map((m) => m[1]).join(',')}}`;
  }))].sort();
}

// The metrics that the table of docs/metrics.md names, and those of the METRICS section of the
// manual page, in the form of servedMetrics.
function documentedMetrics() {
  const manual = readFileSync(new URL('../../docs/metrics.md', import.meta.url), 'utf8');
  const page = readFileSync(new URL('../../docs/sealrelay.8.scd', import.meta.url), 'utf8')
    .replaceAll('\\_', '_');
  const section = page.split('\n# METRICS\n')[1]?.split('\n# ')[0] ?? '';
  const quoted = (text, pattern) => [...text.matchAll(pattern)].map((m) => m[1]);
  return {
    'docs/metrics.md': manual.split('\n').filter((line) => /^\s*\| `/.test(line))
      .flatMap((row) => quoted(row.split('|')[1], /`([^`]+)`/g)).sort(),
    'docs/sealrelay.8.scd': section.split('\n').filter((line) => line.startsWith('*'))
      .flatMap((line) => quoted(line, /\*([a-z_]+(?:\{[a-z_,]+\})?)\*/g)).sort(),
  };
}

async function fetchText(url) {
  const answer = await fetch(url);
  return { status: answer.status, type: answer.headers.get('content-type'), body: await answer.text() };
}

// A Prometheus server that scrapes `target` every second, with its data in a temporary directory.
async function startPrometheus(target) {
  const dir = tempDir('sealrelay-prometheus-');
  const port = await freePort();
  const config = join(dir, 'prometheus.yml');
  writeFileSync(config, [
    'global:', '  scrape_interval: 1s', '  scrape_timeout: 1s',
    'scrape_configs:', '  - job_name: sealrelay', '    static_configs:',
    `      - targets: ['${target}']`, ''].join('\n'));
  const child = spawn('prometheus', [`--config.file=${config}`,
    `--storage.tsdb.path=${join(dir, 'data')}`, `--web.listen-address=127.0.0.1:${port}`],
  { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    try {
      return (await fetch(`${url}/-/ready`)).status === 200;
    } catch {
      return false;
    }
  }, `Prometheus ready\n${log}`);
  return {
    url,
    log: () => log,
    async query(expression) {
      const answer = await fetch(`${url}/api/v1/query?query=${encodeURIComponent(expression)}`);
      return (await answer.json()).data.result;
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

test('Prometheus scrapes the service and counts the object it moved', async () => {
  const { local } = stores;
  const port = await freePort();
  const bucket = await stores.bucketOnBoth('metrics');
  const service = await stores.running({ METRICS_LISTEN: `127.0.0.1:${port}` });
  const prometheus = await startPrometheus(`127.0.0.1:${port}`);
  try {
    assert.equal((await fetchText(`http://127.0.0.1:${port}/healthz`)).status, 200);
    await put(local.client, bucket, 'counted', 'one object');
    await service.waitForLine(SUCCESS);
    let moved;
    await waitFor(async () => {
      moved = await prometheus.query('sealrelay_objects_moved_total{job="sealrelay"}');
      return moved.length === 1 && moved[0].value[1] === '1';
    }, `the moved object's count in Prometheus\n${prometheus.log()}`, 60000);
    const up = await prometheus.query('up{job="sealrelay"}');
    assert.equal(up[0].value[1], '1');
    const uploaded = await prometheus.query('sealrelay_uploaded_bytes_total');
    assert.ok(Number(uploaded[0].value[1]) > 'one object'.length, 'the ciphertext was counted');

    const { status, type, body } = await fetchText(`http://127.0.0.1:${port}/metrics`);
    assert.equal(status, 200);
    assert.equal(type, 'text/plain; version=0.0.4; charset=utf-8');
    for (const line of ['sealrelay_objects_moved_total 1', 'sealrelay_subscription_up 1',
      'sealrelay_objects_in_flight 0', 'sealrelay_upload_failures_total{kind="upload"} 0']) {
      assert.ok(body.split('\n').includes(line), `${line} in\n${body}`);
    }
    for (const name of ['process_resident_memory_bytes', 'process_open_fds',
      'process_start_time_seconds', 'sealrelay_last_move_timestamp_seconds']) {
      assert.match(body, new RegExp(`^${name} [0-9.e+]+$`, 'm'));
    }
    assert.doesNotMatch(body, /sealrelay_recipient_key_expiry/, 'the key does not expire');
    promtoolPasses(body);
  } finally {
    await prometheus.stop();
    await service.stop();
  }
  assert.deepEqual(service.stderrLines(), []);
});

// A gpg that reads the whole object and encrypts it, then waits for the test's go before it writes
// its message: meanwhile the object is in hand with every byte of it read.
function heldGpg() {
  const dir = tempDir('sealrelay-held-');
  const goFile = join(dir, 'go');
  const gpg = execFileSync('sh', ['-c', 'command -v gpg'], { encoding: 'utf8' }).trim();
  const body = [`out=$(mktemp -p "${dir}"); trap 'rm -f "$out"' EXIT`,
    `${gpg} "$@" > "$out" || exit $?`,
    `while [ ! -e "${goFile}" ]; do sleep 0.05; done`, 'cat "$out"'].join('\n');
  return { env: { PATH: fakeGpgPath(body) }, go: () => writeFileSync(goFile, '') };
}

test('the bytes of the object in hand: read so far and its size, back to 0 once moved', async () => {
  const port = await freePort();
  const bucket = await stores.bucketOnBoth('inhand');
  const gpg = heldGpg();
  const service = await stores.running({ METRICS_LISTEN: `127.0.0.1:${port}`, ...gpg.env });
  const gauges = async () => {
    const { body } = await fetchText(`http://127.0.0.1:${port}/metrics`);
    const value = (name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(body)?.[1]);
    return ['objects_in_flight', 'in_flight_read_bytes', 'in_flight_size_bytes']
      .map((name) => value(`sealrelay_${name}`));
  };
  const size = 3 * 1024 * 1024 + 17;
  try {
    await put(stores.local.client, bucket, 'held', Buffer.alloc(size, 7));
    let seen;
    await waitFor(async () => {
      seen = await gauges();
      return seen[1] === size;
    }, 'every byte of the object read while it is in hand', 30000);
    assert.deepEqual(seen, [1, size, size]);
    gpg.go();
    await service.waitForLine(SUCCESS);
    await waitFor(async () => (await gauges())[0] === 0, 'the object no longer in hand');
    assert.deepEqual(await gauges(), [0, 0, 0]);
  } finally {
    await service.stop();
  }
  assert.deepEqual(service.stderrLines(), []);
});

test("the recipient key's expiry, from the check at start and after each reload", async () => {
  const { local, keyPair } = stores;
  const port = await freePort();
  const first = makeKeyPair({ expire: '30d' });
  const second = makeKeyPair({ expire: '60d' });
  const keyFile = writeFile(tempDir('sealrelay-metrics-key-'), 'recipient.gpg', first.publicKey);
  const service = await startSubscribed(local, serviceEnv({
    local, keyFile, extra: { METRICS_LISTEN: `127.0.0.1:${port}` },
  }));
  const expiry = async () => (await fetchText(`http://127.0.0.1:${port}/metrics`)).body
    .split('\n').filter((line) => line.startsWith('sealrelay_recipient_key_expiry'));
  try {
    const { body } = await fetchText(`http://127.0.0.1:${port}/metrics`);
    assert.deepEqual(await expiry(),
      [`sealrelay_recipient_key_expiry_timestamp_seconds ${expiryOf(first)}`], body);
    promtoolPasses(body);
    for (const [next, expected] of [
      [second, [`sealrelay_recipient_key_expiry_timestamp_seconds ${expiryOf(second)}`]],
      [keyPair, []],
    ]) {
      writeFileSync(keyFile, next.publicKey);
      service.child.kill('SIGHUP');
      await service.waitForLine(`Recipient key reloaded: ${next.fingerprint}`);
      assert.deepEqual(await expiry(), expected, `after the reload to ${next.fingerprint}`);
    }
  } finally {
    await service.stop();
  }
});

test('the manual and the manual page name every metric /metrics serves, and no other', async () => {
  const { local } = stores;
  const port = await freePort();
  // A key that expires, so that its expiry is served too.
  const keyFile = writeFile(tempDir('sealrelay-metrics-key-'), 'recipient.gpg',
    makeKeyPair({ expire: '30d' }).publicKey);
  const service = await startSubscribed(local, serviceEnv({
    local, keyFile, extra: { METRICS_LISTEN: `127.0.0.1:${port}` },
  }));
  try {
    const { body } = await fetchText(`http://127.0.0.1:${port}/metrics`);
    const served = servedMetrics(body);
    assert.ok(served.includes('sealrelay_recipient_key_expiry_timestamp_seconds'), body);
    for (const [file, names] of Object.entries(documentedMetrics())) {
      assert.deepEqual(names, served, `the metrics ${file} names, against what is served`);
    }
  } finally {
    await service.stop();
  }
});

test('/healthz answers 503 while the subscription does not listen', async () => {
  const { local, keyPair } = stores;
  const port = await freePort();
  const closed = await freePort();
  const service = startService(serviceEnv({
    local, keyFile: keyPair.publicKeyFile,
    extra: { LOCAL_ENDPOINT: `127.0.0.1:${closed}`, METRICS_LISTEN: `127.0.0.1:${port}` },
  }));
  try {
    await service.until((s) => s.retryLines().length > 0, 'a retry of the listen request');
    const health = await fetchText(`http://127.0.0.1:${port}/healthz`);
    assert.equal(health.status, 503);
    const { body } = await fetchText(`http://127.0.0.1:${port}/metrics`);
    assert.ok(body.split('\n').includes('sealrelay_subscription_up 0'), body);
    assert.match(body, /^sealrelay_retries_total\{store="local"\} [1-9]\d*$/m);
  } finally {
    await service.stop();
  }
});

// Opens `count` connections to `port` that each send the start of a request and then a header
// byte every 2 s, never ending it; `closedByServer` counts the ones the other side ended.
async function tricklers(port, count) {
  const held = { sockets: [], closedByServer: 0 };
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write('GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
      socket.timer = setInterval(() => socket.write('x'), 2000);
      resolve();
    });
    socket.on('error', () => {});
    socket.once('error', reject);
    socket.on('close', () => {
      clearInterval(socket.timer);
      if (!socket.closing) held.closedByServer += 1;
    });
    held.sockets.push(socket);
  })));
  held.close = () => held.sockets.forEach((socket) => {
    socket.closing = true;
    socket.destroy();
  });
  return held;
}

test('/metrics and /healthz answer while 300 connections trickle their requests, and the server ends those at its request deadline', async () => {
  const port = await freePort();
  const service = await stores.running({ METRICS_LISTEN: `127.0.0.1:${port}` });
  const slow = await tricklers(port, 300);
  try {
    for (let scrape = 0; scrape < 6; scrape++) {
      const health = await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(20000) });
      assert.equal(health.status, 200);
      const metrics = await fetch(`http://127.0.0.1:${port}/metrics`, { signal: AbortSignal.timeout(20000) });
      assert.equal(metrics.status, 200);
      // The slow connections are held by the service, not waiting in the listen queue.
      const fds = Number(/^process_open_fds (\d+)$/m.exec(await metrics.text())[1]);
      if (slow.closedByServer === 0) assert.ok(fds > 300, `process_open_fds ${fds}`);
    }
    await waitFor(() => slow.closedByServer === 300, 'the server ending every slow connection', 60000);
  } finally {
    slow.close();
    await service.stop();
  }
  assert.deepEqual(service.stderrLines(), []);
});

test('a METRICS_LISTEN that is no address, or one in use, stops the service at start', async (t) => {
  const { local, keyPair } = stores;
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, '127.0.0.1', resolve));
  const busyPort = busy.address().port;
  const cases = [
    { value: 'localhost:9464', text: /METRICS_LISTEN: "localhost:9464" is not HOST:PORT with an IP address as HOST/ },
    { value: '127.0.0.1', text: /METRICS_LISTEN: "127\.0\.0\.1" is not HOST:PORT/ },
    { value: `127.0.0.1:${busyPort}`,
      text: new RegExp(`METRICS_LISTEN: cannot listen on 127\\.0\\.0\\.1:${busyPort}: Address already in use$`) },
  ];
  try {
    for (const c of cases) {
      await t.test(c.value, async () => {
        const service = startService(serviceEnv({
          local, keyFile: keyPair.publicKeyFile, extra: { METRICS_LISTEN: c.value },
        }));
        const exit = await service.waitForExit();
        assert.equal(exit.code, 1);
        assert.deepEqual(service.lines(), ['initing...']);
        assert.equal(service.stderrLines().length, 1, service.describe());
        assert.match(service.stderrLines()[0], FATAL_LINE);
        assert.match(service.stderrLines()[0], c.text);
        assert.equal(local.listenRequests.filter((r) => r.at > service.startedAt).length, 0);
      });
    }
  } finally {
    busy.close();
  }
});

test("the manual's scrape configuration and alert rules pass promtool", () => {
  const section = readFileSync(new URL('../../docs/metrics.md', import.meta.url), 'utf8');
  const dir = tempDir('sealrelay-prometheus-config-');
  const blocks = [...section.matchAll(/```yaml\n# \/etc\/prometheus\/(\S+)\n([\s\S]*?)```/g)];
  assert.deepEqual(blocks.map(([, name]) => name), ['prometheus.yml', 'sealrelay-alerts.yml']);
  for (const [, name, text] of blocks) writeFileSync(join(dir, name), text);
  const checked = spawnSync('promtool', ['check', 'config', join(dir, 'prometheus.yml')],
    { encoding: 'utf8' });
  assert.equal(checked.status, 0, `${checked.stdout}${checked.stderr}`);
  assert.match(checked.stdout, /SUCCESS: 2 rules found/);
});
