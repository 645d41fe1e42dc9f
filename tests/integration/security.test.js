// Security: no secret or signature ever reaches the output, certificates are checked on HTTPS
// and SSL_CERT_FILE adds trust, hostile object keys travel only in URLs, and gpg runs without a
// shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { join } from 'node:path';
import {
  bodyBytes, createBucket, fakeGpgPath, FATAL_LINE, head, keyOnFrontedTarget, keys, put, s3,
  serviceEnv, startService, startSubscribed, target, tempDir, uniqueBucket, writeFile,
} from './lib/harness.js';
import { startLocalStore } from '../stores/local-store.js';

const LOCAL_ACCESS = 'LOCALxACCESSxID';
const LOCAL_SECRET = 'SECRETxLOCALx1234567890';
const WRONG_LOCAL_SECRET = 'SECRETxLOCALxWRONGx5566';
const WRONG_TARGET_SECRET = 'SECRETxTARGETx0987654321';
const KEY_NAME = 'keys/recipient.gpg';
const SUCCESS = /^Successfully uploaded bytes:  \d+$/;

let local;
let keyPair;
let rgw;
let targetClient;
let front;
let keyBucket;
before(async () => {
  // The local store lives two levels down in a directory of its own, so that keys with "../"
  // which the test store turns into file paths stay inside that directory.
  const dataDir = join(tempDir('sealrelay-sec-local-'), 'a', 'b');
  mkdirSync(dataDir, { recursive: true });
  local = await startLocalStore({ accessKey: LOCAL_ACCESS, secretKey: LOCAL_SECRET, dataDir });
  local.accessKey = LOCAL_ACCESS;
  local.secretKey = LOCAL_SECRET;
  local.client = s3(local.endpoint, LOCAL_ACCESS, LOCAL_SECRET);
  ({ keyPair, rgw, targetClient, front, keyBucket } = await keyOnFrontedTarget('seckey', KEY_NAME));
});
after(async () => {
  await front.close();
  await local.close();
});

// The service's environment; `keyFile` null leaves GPG_KEY_LOCAL_PATH out.
function env(extra = {}, keyFile = keyPair.publicKeyFile) {
  return serviceEnv({
    local, targetEndpoint: front.endpoint, keyFile: keyFile ?? undefined, extra,
  });
}

// Starts the service and resolves once it subscribed.
function running(serviceEnvironment, options) {
  return startSubscribed(local, serviceEnvironment, options);
}

// Every Signature V4 signature the stores received so far.
function signaturesSeen() {
  const found = new Set();
  for (const request of [...local.requests, ...front.log]) {
    for (const m of (request.headers.authorization ?? '').matchAll(/Signature=([0-9a-f]{64})/g)) {
      found.add(m[1]);
    }
  }
  return found;
}

// Neither stream of the service holds a secret, a signature or signing material.
function assertNoSecrets(service) {
  const output = `${service.stdout}\n${service.stderr}`;
  for (const secret of [LOCAL_SECRET, WRONG_LOCAL_SECRET, WRONG_TARGET_SECRET, rgw.secretKey]) {
    assert.ok(!output.includes(secret), `a secret is in the output\n${service.describe()}`);
  }
  for (const marker of [/Signature=/i, /Credential=/i, /AWS4-HMAC-SHA256/, /Authorization/i,
    /X-Amz-Signature/i, /StringToSign/i, /CanonicalRequest/i]) {
    assert.doesNotMatch(output, marker, service.describe());
  }
  const signatures = signaturesSeen();
  assert.ok(signatures.size > 0, 'signatures were captured');
  for (const signature of signatures) {
    assert.ok(!output.includes(signature), `a signature is in the output\n${service.describe()}`);
  }
  assert.doesNotMatch(output, /[0-9a-f]{64}/, 'no 64-hex digest is printed');
}

test('no secret or signature reaches the output, whatever fails', async (t) => {
  const bucket = uniqueBucket('secleak');
  await createBucket(local.client, bucket);
  const download = { GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME };
  // `exits`: the fatal line the service stops with; `until`: the line it prints and goes on.
  const cases = [
    { name: 'a transfer that succeeds', object: 'fine', until: SUCCESS },
    { name: 'the local store refuses the secret', extra: { LOCAL_SECRET_KEY: WRONG_LOCAL_SECRET },
      subscribes: false, exits: /signature we calculated does not match/ },
    { name: 'the target refuses the secret at the bucket test', object: 'bucket-test',
      extra: { TARGET_SECRET_KEY: WRONG_TARGET_SECRET }, exits: /Access Denied\.$/ },
    { name: 'the target refuses the secret at the key download', keyFile: null,
      extra: { TARGET_SECRET_KEY: WRONG_TARGET_SECRET, ...download }, subscribes: false,
      exits: /Access Denied\.$/ },
    { name: 'the key object is missing', keyFile: null,
      extra: { ...download, GPG_KEY_TARGET_NAME: 'keys/absent.gpg' }, subscribes: false,
      exits: /The specified key does not exist\.$/ },
    { name: 'the target refuses the upload', object: 'refused', until: 'Uploads refused',
      rule: { method: 'PUT', path: /\.gpg$/, count: 1,
        action: { status: 403, code: 'AccessDenied', message: 'Uploads refused' } } },
    { name: 'gpg fails', object: 'gpg-fails', extra: { PATH: fakeGpgPath('cat >/dev/null; exit 2') },
      exits: /exit status 2$/ },
    { name: 'a target endpoint with a scheme', extra: { TARGET_ENDPOINT: 'http://127.0.0.1:9' },
      subscribes: false, exits: /TARGET_ENDPOINT: "http:\/\/127\.0\.0\.1:9" begins with a scheme; write host or host:port without it/ },
    { name: 'a local endpoint with a path', extra: { LOCAL_ENDPOINT: '127.0.0.1:9/x' },
      subscribes: false, exits: /LOCAL_ENDPOINT: Endpoint url cannot have fully qualified paths\.$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      if (c.rule) front.addRule(c.rule);
      const service = c.subscribes === false
        ? startService(env(c.extra, c.keyFile)) : await running(env(c.extra, c.keyFile));
      try {
        if (c.object) await put(local.client, bucket, c.object, `bytes of ${c.object}`);
        if (c.exits) {
          const exit = await service.waitForExit();
          assert.equal(exit.code, 1, service.describe());
          assert.match(service.stderrLines().at(-1), FATAL_LINE);
          assert.match(service.stderrLines().at(-1), c.exits);
        } else {
          await service.waitForLine(c.until, 60000);
        }
      } finally {
        await service.stop();
        front.clearRules();
      }
      assertNoSecrets(service);
    });
  }
});

// A throwaway self-signed certificate for 127.0.0.1, made with openssl.
function selfSignedCertificate() {
  const dir = tempDir('sealrelay-sec-tls-');
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec',
    '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=sealrelay test', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

// Terminates TLS on a loopback port and relays the bytes to `upstream` ("host:port") unchanged,
// so the signed Host header reaches the store as the client sent it.
async function startTlsRelay(upstream, { key, cert }) {
  const [host, port] = upstream.split(':');
  const relay = { handshakes: 0, failedHandshakes: 0 };
  const sockets = new Set();
  const server = tls.createServer({ key, cert }, (socket) => {
    relay.handshakes += 1;
    const back = net.connect(Number(port), host);
    for (const s of [socket, back]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => { sockets.delete(s); socket.destroy(); back.destroy(); });
    }
    socket.pipe(back).pipe(socket);
  });
  server.on('tlsClientError', (_error, socket) => {
    relay.failedHandshakes += 1;
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.endpoint = `127.0.0.1:${server.address().port}`;
  relay.close = () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  });
  return relay;
}

test('HTTPS to the target checks the certificate; SSL_CERT_FILE adds one to trust', async () => {
  const certificate = selfSignedCertificate();
  const relay = await startTlsRelay(front.endpoint, certificate);
  const bucket = uniqueBucket('sectls');
  await createBucket(local.client, bucket);
  const https = { TARGET_ENDPOINT: relay.endpoint, TARGET_SSL: 'true' };
  try {
    const trusting = await running(env({ ...https, SSL_CERT_FILE: certificate.certFile }));
    try {
      await put(local.client, bucket, 'sent', 'over TLS');
      await trusting.waitForLine(SUCCESS, 60000);
    } finally {
      await trusting.stop();
    }
    assert.ok(relay.handshakes > 0, 'the requests went through the TLS relay');
    const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, 'sent.gpg'));
    assert.equal(plain.toString(), 'over TLS');
    assertNoSecrets(trusting);

    // Without SSL_CERT_FILE the certificate is unknown. Every attempt of the bucket test fails
    // in the handshake (they are retried with backoff, hence the long bound).
    const handshakes = relay.handshakes;
    const untrusting = await running(env(https));
    await put(local.client, bucket, 'kept', 'not for an unknown server');
    const exit = await untrusting.waitForExit(240000);
    assert.equal(exit.code, 1, untrusting.describe());
    assert.equal(untrusting.stderrLines().length, 1, untrusting.describe());
    assert.match(untrusting.stderrLines()[0], FATAL_LINE);
    assert.match(untrusting.stderrLines()[0], /SSL certificate problem: self-signed certificate$/);
    assert.equal(relay.handshakes, handshakes, 'no request passed the handshake');
    assert.ok(relay.failedHandshakes > 0);
    const kept = await bodyBytes(local.client, bucket, 'kept');
    assert.equal(kept.toString(), 'not for an unknown server', 'the object stays local');
    assert.equal(await head(targetClient, bucket, 'kept.gpg'), null);
    assertNoSecrets(untrusting);
  } finally {
    await relay.close();
  }
});

// The path S3 signs and stores: every byte but unreserved characters and "/" percent-encoded.
function s3Path(key) {
  return [...Buffer.from(key)].map((b) => {
    const c = String.fromCharCode(b);
    return /[A-Za-z0-9\-._~/]/.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('');
}

// Every path below `dir`, relative to it.
function tree(dir) {
  return readdirSync(dir, { recursive: true }).map(String).sort();
}

test('hostile object keys travel only in URLs and never become file names', async () => {
  const segments = [];
  for (let left = 1020; left > 0; left -= 201) segments.push('s'.repeat(Math.min(200, left)));
  const longKey = segments.join('/');
  assert.equal(Buffer.byteLength(longKey), 1020, 'with ".gpg" exactly the longest name allowed');
  const hostile = ['../../etc/passwd', '../x/../../y', '%2e%2e/x', 'tab\there', 'control\x01char',
    './dot/./segment', longKey];

  const jail = tempDir('sealrelay-sec-jail-');
  const cwd = join(jail, 'a', 'b', 'work');
  mkdirSync(cwd, { recursive: true });
  const bucket = uniqueBucket('sechostile');
  await createBucket(local.client, bucket);
  const logStart = front.log.length;
  const download = { GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME };
  const service = await running(env(download, null), { cwd });
  try {
    for (const [index, key] of hostile.entries()) {
      await put(local.client, bucket, key, `bytes of key ${index}`);
      await service.until((s) => s.countLines(SUCCESS) === index + 1, `the upload of key ${index}`,
        60000);
    }
  } finally {
    await service.stop();
  }
  // The local test store may answer a removal 500 once, which is tried again: no failure.
  assert.deepEqual(service.stderrLines(), [], service.describe());
  assert.deepEqual(await keys(targetClient, bucket), hostile.map((k) => `${k}.gpg`).sort());
  const sent = front.log.slice(logStart).map((r) => r.url.split('?')[0]);
  for (const [index, key] of hostile.entries()) {
    const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, `${key}.gpg`));
    assert.equal(plain.toString(), `bytes of key ${index}`);
    assert.equal(await head(local.client, bucket, key), null, `key ${index} is gone locally`);
    assert.ok(sent.includes(`/${bucket}/${s3Path(key)}.gpg`), `key ${index} is sent encoded`);
  }
  assert.deepEqual(tree(jail), ['a', 'a/b', 'a/b/work', 'a/b/work/_key.gpg'],
    'only the key file is left, and nothing beside the working directory');
  assert.equal(existsSync('/etc/passwd.gpg'), false);
  assertNoSecrets(service);
});

test('gpg gets the key path as one argument, without a shell', async (t) => {
  const names = ['k;touch PWNED', '$(touch PWNED)', '`touch PWNED`', 'k && touch PWNED',
    "k' ; touch PWNED ; '", 'k | touch PWNED', 'k\ntouch PWNED', '-o PWNED'];
  const bucket = uniqueBucket('secgpg');
  await createBucket(local.client, bucket);
  for (const [index, name] of names.entries()) {
    await t.test(JSON.stringify(name), async () => {
      const cwd = tempDir('sealrelay-sec-gpg-');
      writeFile(cwd, name, keyPair.publicKey);
      const service = await running(env({}, name), { cwd });
      try {
        await put(local.client, bucket, `object-${index}`, name);
        await service.waitForLine(SUCCESS, 60000);
      } finally {
        await service.stop();
      }
      assert.deepEqual(readdirSync(cwd), [name], 'no PWNED file and no scratch file');
      const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, `object-${index}.gpg`));
      assert.equal(plain.toString(), name, 'encrypted to the key in that file');
    });
  }
});
