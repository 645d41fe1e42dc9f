// Hostile and broken peers, and bad settings: a notification line built to exhaust the service,
// answers too long to hold, a key object too large to be a key, values from outside that would
// forge output lines, settings that would inject request headers, an impossible port, and a
// certificate file that trusts nothing. None of them crashes the service, grows its memory past
// 32 MiB, writes a line that is not its own, or sends a request it should not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import {
  bodyBytes, createBucket, FATAL_LINE, head, keyOnFrontedTarget, localStore, put, s3, serviceEnv,
  startService, startSubscribed, target, tempDir, uniqueBucket, writeFile,
} from './lib/harness.js';

const SUCCESS = /^Successfully uploaded bytes:  \d+$/;
const KEY_NAME = 'keys/recipient.gpg';
const MEMORY_BUDGET_KIB = 32 * 1024;
const MAX_LINE = 4 * 1024 * 1024 - 1;

let local;
let keyPair;
let targetClient;
let front;
let keyBucket;
before(async () => {
  local = await localStore();
  ({ keyPair, targetClient, front, keyBucket } = await keyOnFrontedTarget('hostkey', KEY_NAME));
});
after(async () => {
  await front.close();
  await local.close();
});

// The service's environment, with the target behind the fault front; `keyFile` null makes it
// download the key.
function env(extra = {}, keyFile = keyPair.publicKeyFile) {
  const download = { GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME };
  return serviceEnv({
    local,
    targetEndpoint: front.endpoint,
    keyFile: keyFile ?? undefined,
    extra: { ...(keyFile === null ? download : {}), ...extra },
  });
}

function running(serviceEnvironment, options) {
  return startSubscribed(local, serviceEnvironment, options);
}

function highWaterKiB(service) {
  const status = readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]);
}

function assertWithinBudget(t, service, what) {
  const kib = highWaterKiB(service);
  t.diagnostic(`${what}: VmHWM ${kib} KiB`);
  assert.ok(kib < MEMORY_BUDGET_KIB, `${what}: VmHWM ${kib} KiB, budget ${MEMORY_BUDGET_KIB} KiB`);
}

// Waits for the fatal stop and returns its one line on standard error.
async function fatalLine(service, ms) {
  const exit = await service.waitForExit(ms);
  assert.equal(exit.code, 1, service.describe());
  assert.equal(service.stderrLines().length, 1, service.describe());
  const [line] = service.stderrLines();
  assert.match(line, FATAL_LINE);
  return line;
}

// One record in the server's shape, marked as encrypted, so the service prints it and goes on.
function markedRecord({ bucket = 'marked', key = 'k', metadata = {} } = {}) {
  return {
    eventName: 's3:ObjectCreated:Put',
    s3: {
      bucket: { name: bucket },
      object: { key, size: 0, userMetadata: { 'X-Amz-Meta-Gpg': 'true', ...metadata } },
    },
  };
}

test('notification lines built to crash or exhaust the service', async (t) => {
  await t.test('deep nesting is a decoding error, not a crash', async () => {
    const service = await running(env());
    try {
      const depth = 90000;
      local.inject(`{"a":${'['.repeat(depth)}${']'.repeat(depth)},"b":0}\n`);
      const line = await fatalLine(service);
      assert.match(line, /cannot decode notification: /);
      assert.equal(service.exit.signal, null);
    } finally {
      await service.stop();
    }
  });

  await t.test('a bad line\'s text is cut in the fatal line', async (t2) => {
    for (const [name, line, ending] of [
      ['a string of 4 MiB', `{"Records":[{"s3":{"object":{"key":"${'k'.repeat(MAX_LINE - 50)}\u0001"}}}]}`,
        / cannot decode notification: a string, number or run of blanks longer than 327680 bytes$/],
      ['a bad string of 320 KiB', `{"other":"${'k'.repeat(327000)}\u0001"}`,
        / last read: '"k{255}\.\.\. \(326753 more bytes\)'$/],
    ]) {
      await t2.test(name, async () => {
        const service = await running(env());
        try {
          local.inject(`${line}\n`);
          const fatal = await fatalLine(service, 60000);
          assert.ok(fatal.length < 1024, `${fatal.length} bytes`);
          assert.match(fatal, ending);
        } finally {
          await service.stop();
        }
      });
    }
  });

  await t.test('lines of 4 MiB are checked whole in little memory', async (t2) => {
    const service = await running(env());
    try {
      // Four lines of 4 MiB in one write, each a first record with 250,000 bytes of metadata
      // (below the 256 KiB a kept record may hold) and an unknown member filling the rest with
      // strings of 64 KiB (a string may have 320 KiB): one in hand, one queued and one being
      // decoded do not add up past the budget.
      const padded = (key, padding) => JSON.stringify({ padding, Records: [markedRecord({
        key, metadata: { 'X-Amz-Meta-Note': 'n'.repeat(250000) } })] });
      // Strings whose JSON array takes `extra` bytes more than "[]".
      const filler = (extra) => {
        const strings = [];
        for (let left = extra; left > 0;) {
          const cost = strings.length === 0 ? 2 : 3; // quotes, and a comma after the first
          const length = Math.min(64 * 1024, left - cost);
          strings.push('p'.repeat(length));
          left -= length + cost;
        }
        return strings;
      };
      const lines = [1, 2, 3, 4].map((i) =>
        padded(`padded-${i}`, filler(MAX_LINE - padded(`padded-${i}`, []).length)));
      assert.ok(lines.every((l) => l.length === MAX_LINE));
      local.inject(lines.map((l) => `${l}\n`).join(''));
      await service.until((s) => s.countLines('Already encrypted') === 4, 'the padded lines',
        60000);
      assertWithinBudget(t2, service, 'after four lines of 4 MiB in one write');

      const first = JSON.stringify(markedRecord({ key: 'first-of-many' }));
      const head = `{"Records":[${first}`;
      const count = Math.floor((MAX_LINE - head.length - 2) / 3);
      const valid = `${head}${',{}'.repeat(count)}]}`;
      assert.ok(valid.length <= MAX_LINE && valid.length > MAX_LINE - 3);
      local.inject(`${valid}\n`);
      await service.until((s) => s.countLines('Already encrypted') === 5, 'the long line', 60000);
      assert.ok(service.lines().includes(
        'bucket: marked name: first-of-many size: 0 user_meta: map[X-Amz-Meta-Gpg:true]'));
      assertWithinBudget(t2, service, 'after a line of 1.4 million records');

      // A record of the wrong type anywhere in such a line is still an error.
      const invalid = `${head}${',{}'.repeat(count - 6)},{"eventName":5}]}`;
      assert.ok(invalid.length <= MAX_LINE);
      local.inject(`${invalid}\n`);
      const line = await fatalLine(service, 60000);
      assert.match(line, new RegExp(`Records\\[${count - 5}\\]\\.eventName: expected a string`));
    } finally {
      await service.stop();
    }
  });
});

test('values from outside cannot end a line or carry control bytes', async (t) => {
  await t.test('event lines: bucket, key and metadata from the stream', async () => {
    const service = await running(env());
    try {
      const record = markedRecord({
        bucket: 'b\nSuccessfully uploaded bytes:  999',
        key: 'k\u0000\u001b[31m\r\t\u007f\u009b\u2028caf\u00e9 \u2713',
        metadata: { 'X-Amz-Meta-Note': 'x\n2026/01/01 00:00:00 forged fatal' },
      });
      local.inject(`${JSON.stringify({ Records: [record] })}\n`);
      await service.waitForLine('Already encrypted');
      assert.deepEqual(service.lines(), [
        'initing...',
        'bucket: b\\nSuccessfully uploaded bytes:  999 ' +
          'name: k\\x00\\x1b[31m\\r\\t\\x7f\\u009b\\u2028caf\u00e9 \u2713 size: 0 ' +
          'user_meta: map[X-Amz-Meta-Gpg:true X-Amz-Meta-Note:x\\n2026/01/01 00:00:00 forged fatal]',
        'Already encrypted',
      ]);
    } finally {
      await service.stop();
    }
  });

  await t.test("a store's error text on standard output and in the fatal line", async () => {
    const bucket = uniqueBucket('hostlines');
    await createBucket(local.client, bucket);
    await createBucket(targetClient, bucket);
    const service = await running(env());
    try {
      front.addRule({ method: 'PUT', path: `/${bucket}/refused.gpg`, count: 1,
        action: { status: 403, code: 'AccessDenied',
          message: 'refused\nSuccessfully uploaded bytes:  999\u0007' } });
      await put(local.client, bucket, 'refused', 'stays local');
      await service.waitForLine('refused\\nSuccessfully uploaded bytes:  999\\x07', 60000);
      assert.equal(service.countLines(SUCCESS), 0, service.describe());
      assert.equal((await bodyBytes(local.client, bucket, 'refused')).toString(), 'stays local');

      const missing = uniqueBucket('hostmissing');
      await createBucket(local.client, missing);
      front.addRule({ method: 'PUT', path: `/${missing}`, count: 1,
        action: { status: 403, code: 'AccessDenied',
          message: 'no\n2026/01/01 00:00:00 forged\u001b]0;title\u0007' } });
      await put(local.client, missing, 'object', 'bytes');
      const line = await fatalLine(service, 60000);
      assert.ok(line.endsWith(' no\\n2026/01/01 00:00:00 forged\\x1b]0;title\\x07'), line);
    } finally {
      await service.stop();
      front.clearRules();
    }
  });
});

test('answer bodies are held to 64 KiB: beyond it a success fails the call, an error is told by its status, and the connection goes',
  async (t) => {
    const bucket = uniqueBucket('hostbody');
    await createBucket(local.client, bucket);
    await createBucket(targetClient, bucket);
    const huge = 256 * 1024 * 1024;
    const service = await running(env());
    try {
      // A small ciphertext goes up in one PUT: its answer, a success and a refusal, carries the
      // body.
      const rules = [
        front.addRule({ method: 'PUT', path: `/${bucket}/on-success.gpg`, count: 1,
          action: { answer: { status: 200, headers: { 'Content-Type': 'application/xml' },
            bodyBytes: huge } } }),
        front.addRule({ method: 'PUT', path: `/${bucket}/on-refusal.gpg`, count: 1,
          action: { answer: { status: 403, headers: { 'Content-Type': 'application/xml' },
            bodyBytes: huge } } }),
      ];
      for (const [key, failure] of [['on-success', /longer than 65536 bytes$/],
        ['on-refusal', /^Access Denied\.$/]]) {
        await put(local.client, bucket, key, `kept: ${key}`);
        await service.waitForLine(failure, 60000);
        assert.equal((await bodyBytes(local.client, bucket, key)).toString(), `kept: ${key}`);
      }
      assert.equal(service.countLines(SUCCESS), 0, service.describe());
      for (const id of rules) {
        const entry = front.log.find((r) => r.ruleId === id);
        assert.equal(entry?.clientHungUp, true, `the service dropped the connection of rule ${id}`);
      }
      assertWithinBudget(t, service, 'after two answers of 256 MiB');

      await put(local.client, bucket, 'after', 'goes through');
      await service.waitForLine(SUCCESS, 60000);
      const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, 'after.gpg'));
      assert.equal(plain.toString(), 'goes through');
    } finally {
      await service.stop();
      front.clearRules();
    }
  });

test('a key object larger than 1 MiB is refused before any GET', async () => {
  const keyPath = `/${keyBucket}/${KEY_NAME}`;
  const start = front.log.length;
  front.addRule({ method: 'HEAD', path: keyPath, count: 1, action: { answer: { status: 200,
    headers: { 'Content-Length': '10737418240', ETag: '"0123456789abcdef"' } } } });
  front.addRule({ method: 'GET', path: keyPath, count: 1,
    action: { answer: { status: 200, bodyBytes: 64 * 1024 * 1024 } } });
  const cwd = tempDir('sealrelay-hostkey-');
  const service = startService(env({}, null), { cwd });
  try {
    const line = await fatalLine(service, 120000);
    assert.match(line, /10737418240 bytes/);
    assert.match(line, /1048576/);
    assert.deepEqual(service.lines(), ['initing...', 'Unable to get public key from target S3']);
    assert.deepEqual(front.log.slice(start).map((r) => r.method), ['HEAD']);
    assert.deepEqual(readdirSync(cwd), [], 'no key file and no part file');
  } finally {
    await service.stop();
    front.clearRules();
  }
});

test('settings a request cannot carry stop the service at start, before any request',
  async (t) => {
    const certDir = tempDir('sealrelay-hostcerts-');
    const noCertificates = writeFile(certDir, 'empty.pem', 'no certificate in here\n');
    const tls = { TARGET_SSL: 'true' };
    const cases = [
      { name: 'a region with CR LF', extra: { TARGET_REGION: 'eu-1\r\nX-Injected: yes' },
        text: /region/ },
      { name: 'a region with a blank', extra: { TARGET_REGION: 'eu 1' }, text: /region/ },
      { name: 'a target access key with CR LF',
        extra: { TARGET_ACCESS_KEY: 'AKID\r\nX-Injected: yes' }, text: /access key/ },
      { name: 'a local access key with LF', extra: { LOCAL_ACCESS_KEY: 'AKID\nX-Injected: yes' },
        text: /access key/ },
      { name: 'a secret key ending in CR', extra: { TARGET_SECRET_KEY: 'sekrit-value\r' },
        text: /secret key/ },
      { name: 'port 99999', extra: { TARGET_ENDPOINT: '127.0.0.1:99999' },
        text: /invalid port ":99999" after host$/ },
      { name: 'port 65536 on the local endpoint', extra: { LOCAL_ENDPOINT: '127.0.0.1:65536' },
        text: /invalid port ":65536" after host$/ },
      { name: 'SSL_CERT_FILE naming a directory', extra: { ...tls, SSL_CERT_FILE: certDir },
        text: /SSL_CERT_FILE/ },
      { name: 'SSL_CERT_FILE without certificates', extra: { ...tls, SSL_CERT_FILE: noCertificates },
        text: /SSL_CERT_FILE/ },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const start = front.log.length;
        const listens = local.listenRequests.length;
        const service = startService(env(c.extra, null));
        try {
          const line = await fatalLine(service, 150000);
          assert.match(line, c.text);
          assert.ok(!line.includes('sekrit'), 'a secret key is never shown');
          assert.deepEqual(service.lines(), ['initing...']);
          assert.equal(front.log.length, start, 'no request reached the target');
          assert.equal(local.listenRequests.length, listens, 'no request reached the local store');
        } finally {
          await service.stop();
        }
      });
    }

    await t.test('without TLS, SSL_CERT_FILE is not looked at', async () => {
      const service = await running(env({ SSL_CERT_FILE: certDir }));
      await service.stop();
      assert.equal(service.stderr, '', service.describe());
    });
  });

test('a location answer that is not a plain region name is not signed for', async () => {
  const bucket = uniqueBucket('hostloc');
  await createBucket(local.client, bucket);
  await createBucket(targetClient, bucket);
  const start = front.log.length;
  front.addRule({ method: 'GET', path: `/${bucket}`, query: /^location=$/,
    action: { answer: { status: 200, headers: { 'Content-Type': 'application/xml' },
      body: '<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint ' +
        'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-1&#13;&#10;X-Injected: yes' +
        '</LocationConstraint>' } } });
  const service = await running(env({ TARGET_REGION: '' }));
  try {
    await put(local.client, bucket, 'object', 'signed for a plain region');
    await service.waitForLine(SUCCESS, 60000);
  } finally {
    await service.stop();
    front.clearRules();
  }
  const sent = front.log.slice(start);
  assert.ok(sent.some((r) => r.url === `/${bucket}?location=`), 'the location was asked for');
  for (const r of sent) {
    assert.equal(r.headers['x-injected'], undefined, `${r.method} ${r.url} carries no extra header`);
    assert.doesNotMatch(r.headers.authorization ?? '', /eu-1/, `${r.method} ${r.url}`);
  }
  const plain = keyPair.decrypt(await bodyBytes(targetClient, bucket, 'object.gpg'));
  assert.equal(plain.toString(), 'signed for a plain region');
  assert.equal(await head(local.client, bucket, 'object'), null);
});
