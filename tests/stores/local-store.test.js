import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import {
  CreateBucketCommand,
  CreateMultipartUploadCommand,
  DeleteObjectCommand,
  GetObjectCommand,
  HeadObjectCommand,
  GetBucketVersioningCommand,
  ListBucketsCommand,
  ListObjectsV2Command,
  PutBucketVersioningCommand,
  PutObjectCommand,
  S3Client,
  UploadPartCommand,
} from '@aws-sdk/client-s3';
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';
import { startCli } from './cli.js';
import { startLocalStore } from './local-store.js';
import { connect } from 'nats';

const ACCESS_KEY = 'LOCALTESTKEY';
const SECRET_KEY = 'local-test-secret';
const BUCKET = 'inbox';
const LISTEN_QUERY = 'events=s3%3AObjectCreated%3A%2A&prefix=&suffix=';

let dataDir;
let store;
let s3;

function client(secretAccessKey = SECRET_KEY, at = store) {
  return new S3Client({
    endpoint: `http://${at.endpoint}`,
    region: 'us-east-1',
    credentials: { accessKeyId: ACCESS_KEY, secretAccessKey },
    forcePathStyle: true,
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
    maxAttempts: 1,
  });
}

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Signs GET/PUT requests by hand, so the raw bytes on the wire are ours, not an SDK's.
async function signedHeaders({ method, rawPath, query, payloadHash, at = store }) {
  const signer = new SignatureV4({
    service: 's3',
    region: 'us-east-1',
    sha256: Sha256,
    credentials: { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY },
    uriEscapePath: false,
  });
  const signed = await signer.sign({
    method,
    protocol: 'http:',
    hostname: '127.0.0.1',
    path: rawPath,
    query,
    headers: { host: at.endpoint, 'x-amz-content-sha256': payloadHash },
  });
  return signed.headers;
}

// Opens a listen stream on the store `at` and collects its raw body text as it arrives.
async function openListenStream(at = store) {
  const headers = await signedHeaders({
    method: 'GET',
    rawPath: '/',
    query: { events: 's3:ObjectCreated:*', prefix: '', suffix: '' },
    payloadHash: sha256(''),
    at,
  });
  return new Promise((resolve, reject) => {
    const target = { host: '127.0.0.1', port: at.port };
    const req = http.request({ ...target, path: `/?${LISTEN_QUERY}`, headers });
    req.on('error', reject);
    req.on('response', (res) => {
      const stream = { res, text: '', ended: false, failed: false };
      res.setEncoding('utf8');
      res.on('data', (chunk) => (stream.text += chunk));
      res.on('end', () => (stream.ended = true));
      res.on('error', () => (stream.failed = true));
      res.on('close', () => (stream.failed ||= !res.complete));
      resolve(stream);
    });
    req.end();
  });
}

async function assertMissing(Key) {
  const head = s3.send(new HeadObjectCommand({ Bucket: BUCKET, Key }));
  await assert.rejects(head, { name: 'NotFound' });
}

async function waitFor(condition, what) {
  for (let i = 0; i < 500; i++) {
    if (condition()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`timed out waiting for ${what}`);
}

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-store-test-'));
  store = await startLocalStore({ accessKey: ACCESS_KEY, secretKey: SECRET_KEY, dataDir });
  s3 = client();
  await s3.send(new CreateBucketCommand({ Bucket: BUCKET }));
});

after(async () => {
  await store.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('signed SDK requests pass through the front to the store', async () => {
  const Key = 'docs/round trip+1.txt';
  const Metadata = { gpg: 'true' };
  await s3.send(new PutObjectCommand({ Bucket: BUCKET, Key, Body: 'payload', Metadata }));
  const got = await s3.send(new GetObjectCommand({ Bucket: BUCKET, Key }));
  assert.equal(await got.Body.transformToString(), 'payload');
  assert.deepEqual(got.Metadata, { gpg: 'true' });
  await s3.send(new DeleteObjectCommand({ Bucket: BUCKET, Key }));
  await assertMissing(Key);
});

test('a DELETE with If-Match removes only the version it names, as S3 does', async () => {
  const Key = 'conditional/removal';
  const first = await s3.send(new PutObjectCommand({ Bucket: BUCKET, Key, Body: 'first' }));
  const second = await s3.send(new PutObjectCommand({ Bucket: BUCKET, Key, Body: 'second' }));
  const remove = (IfMatch) => s3.send(new DeleteObjectCommand({ Bucket: BUCKET, Key, IfMatch }));
  const refusal = (name, status) => (err) =>
    err.name === name && err.$metadata.httpStatusCode === status;
  await assert.rejects(remove(first.ETag), refusal('PreconditionFailed', 412));
  const kept = await s3.send(new GetObjectCommand({ Bucket: BUCKET, Key }));
  assert.equal(await kept.Body.transformToString(), 'second');
  assert.equal((await remove(`"other", ${second.ETag}`)).$metadata.httpStatusCode, 204);
  await assertMissing(Key);
  await assert.rejects(remove(second.ETag), refusal('NoSuchKey', 404));
  await assert.rejects(remove('*'), refusal('NoSuchKey', 404));
  // Unconditional, a removal of what is not there succeeds.
  assert.equal((await remove(undefined)).$metadata.httpStatusCode, 204);
});

test('writes, removals and listings under shared folders at once all succeed', async () => {
  // s3rver keeps a folder per prefix and takes away the ones a removal leaves empty; writers that
  // remove each object right after writing it empty those folders again and again.
  const prefixes = ['shared', 'nested/shared', 'nested'];
  const failures = [];
  const attempt = (what, call) => call.catch((err) => failures.push(`${what}: ${err.message}`));
  let writing = true;
  const lister = (async () => {
    while (writing) {
      await attempt('listing', s3.send(new ListObjectsV2Command({ Bucket: BUCKET, Prefix: 'n' })));
    }
  })();
  await Promise.all(Array.from({ length: 8 }, async (_, writer) => {
    for (let i = 0; i < 60; i++) {
      const Key = `${prefixes[i % prefixes.length]}/w${writer}-${i}`;
      await attempt(`PUT ${Key}`, s3.send(new PutObjectCommand({ Bucket: BUCKET, Key, Body: 'x'.repeat(900) })));
      await attempt(`DELETE ${Key}`, s3.send(new DeleteObjectCommand({ Bucket: BUCKET, Key })));
    }
  }));
  writing = false;
  await lister;
  assert.deepEqual(failures, []);
});

test('a write that the file store fails is answered with 500, and the store goes on', async (t) => {
  // A folder where the store's file of the object or part would go: opening it for writing fails.
  const obstruct = (...parts) => fs.mkdirSync(path.join(dataDir, BUCKET, ...parts), { recursive: true });
  const internalError = (err) => err.name === 'InternalError' && err.$metadata.httpStatusCode === 500;
  const cases = [
    ['an object', async () => {
      obstruct('obstructed', 'object._S3rver_object');
      await s3.send(new PutObjectCommand({ Bucket: BUCKET, Key: 'obstructed/object', Body: 'x' }));
    }],
    ['a part', async () => {
      const Key = 'obstructed/parts';
      const { UploadId } = await s3.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key }));
      obstruct('._S3rver_uploads', UploadId, '1');
      await s3.send(new UploadPartCommand({ Bucket: BUCKET, Key, UploadId, PartNumber: 1, Body: 'x' }));
    }],
  ];
  for (const [what, write] of cases) {
    await t.test(what, async () => {
      await assert.rejects(write(), internalError);
      const Key = `after-${what.replace(' ', '-')}`;
      await s3.send(new PutObjectCommand({ Bucket: BUCKET, Key, Body: 'still here' }));
      const got = await s3.send(new GetObjectCommand({ Bucket: BUCKET, Key }));
      assert.equal(await got.Body.transformToString(), 'still here');
    });
  }
});

test('requests that are not correctly signed are refused', async (t) => {
  await t.test('wrong secret', async () => {
    const put = new PutObjectCommand({ Bucket: BUCKET, Key: 'x', Body: 'x' });
    await assert.rejects(client('not-the-secret').send(put), (err) => {
      return err.name === 'SignatureDoesNotMatch' && err.$metadata.httpStatusCode === 403;
    });
  });

  await t.test('no Authorization header', async () => {
    const res = await fetch(`http://${store.endpoint}/${BUCKET}/x`);
    assert.equal(res.status, 403);
    assert.match(
      await res.text(),
      /<Error><Code>SignatureDoesNotMatch<\/Code><Message>[^<]+<\/Message>/,
    );
  });

  await t.test('body differing from the signed payload hash', async () => {
    const rawPath = `/${BUCKET}/tampered`;
    const payloadHash = sha256('signed');
    const headers = await signedHeaders({ method: 'PUT', rawPath, query: {}, payloadHash });
    const res = await fetch(`http://${store.endpoint}${rawPath}`, {
      method: 'PUT',
      headers,
      body: 'other!',
    });
    assert.equal(res.status, 400);
    assert.match(await res.text(), /<Code>XAmzContentSHA256Mismatch<\/Code>/);
    await assertMissing('tampered');
  });
});

// Sends a hand-signed GET to `rawPath` with the decoded `query` and returns status and text.
async function signedGet(rawPath, query) {
  const headers = await signedHeaders({ method: 'GET', rawPath, query, payloadHash: sha256('') });
  const search = new URLSearchParams(query).toString().replace(/\+/g, '%20');
  const res = await fetch(`http://${store.endpoint}${rawPath}${search ? `?${search}` : ''}`, {
    headers,
  });
  return { status: res.status, text: await res.text() };
}

const xmlUnescape = (text) =>
  text.replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n)));
const formDecode = (text) => decodeURIComponent(text.replace(/\+/g, ' '));
const elements = (xml, name) =>
  [...xml.matchAll(new RegExp(`<${name}>([^<]*)</${name}>`, 'g'))].map((m) => xmlUnescape(m[1]));

// Every key of `bucket` through ListObjectsV2 pages of `maxKeys`, decoding the keys when the
// answer says they are URL-encoded; also returns each page's key count.
async function listAll(bucket, maxKeys, extra = {}) {
  const listed = [];
  const pages = [];
  let token;
  do {
    const query = { 'list-type': '2', 'max-keys': String(maxKeys), ...extra };
    if (token) query['continuation-token'] = token;
    const { status, text } = await signedGet(`/${bucket}`, query);
    assert.equal(status, 200, text);
    const encoded = elements(text, 'EncodingType')[0] === 'url';
    const pageKeys = elements(text, 'Key').map((k) => (encoded ? formDecode(k) : k));
    assert.equal(Number(elements(text, 'KeyCount')[0]), pageKeys.length);
    listed.push(...pageKeys);
    pages.push(pageKeys.length);
    token = elements(text, 'NextContinuationToken')[0];
    assert.equal(elements(text, 'IsTruncated')[0], String(token !== undefined));
  } while (token);
  return { listed, pages };
}

const byUtf8 = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

test('ListBuckets, ListObjectsV2 pages with url encoding, and HEAD with user metadata', async (t) => {
  const bucket = 'listing';
  await s3.send(new CreateBucketCommand({ Bucket: bucket }));
  // Keys whose file layout in s3rver does not sort like the keys, and every kind of character
  // an encoding slip would change.
  const tricky = ['a', 'a b', 'a+b', 'a+', 'a%2Bb', 'a%b', 'a~b', 'a/b', 'a-b', 'a/b/c',
    'ünï/日本.txt', 'tab\there', 'ctl\u0001\u001f\u007f', 'line\nfeed', 'cr\rhere',
    'amp&<>"\'', 'emoji 😀', 'star*eq=semi;comma,', 'dir/'];
  for (const Key of tricky) {
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key, Body: Key }));
  }
  const bulk = Array.from({ length: 2100 }, (_, i) => `bulk/${String(i).padStart(5, '0')}`);
  for (const key of bulk) await store.seed(bucket, key, Buffer.from(key));
  const all = [...tricky, ...bulk].sort(byUtf8);

  await t.test('ListBuckets names the buckets', async () => {
    const { Buckets } = await s3.send(new ListBucketsCommand({}));
    assert.deepEqual(Buckets.map((b) => b.Name).sort(), [BUCKET, bucket].sort());
  });

  await t.test('pages of at most 1,000, in UTF-8 byte order, keys exact', async () => {
    const { listed, pages } = await listAll(bucket, 5000, { 'encoding-type': 'url' });
    assert.deepEqual(listed, all);
    assert.deepEqual(pages, [1000, 1000, all.length - 2000]);
    const small = await listAll(bucket, 7, { 'encoding-type': 'url' });
    assert.deepEqual(small.listed, all);
  });

  await t.test('the encoded form: blank as "+", "~" and "+" escaped, "/" and "*" kept', async () => {
    const { text } = await signedGet(`/${bucket}`, { 'list-type': '2', 'encoding-type': 'url',
      prefix: 'a' });
    assert.deepEqual(elements(text, 'Key').filter((k) => !k.startsWith('amp')),
      ['a', 'a+b', 'a%252Bb', 'a%25b', 'a%2B', 'a%2Bb', 'a-b', 'a/b', 'a/b/c', 'a%7Eb']);
    assert.equal(elements(text, 'Prefix')[0], 'a');
  });

  await t.test('without encoding-type, names are raw XML text', async () => {
    const { listed } = await listAll(bucket, 1000, { prefix: 'amp' });
    assert.deepEqual(listed, ['amp&<>"\'']);
    const { text } = await signedGet(`/${bucket}`, { 'list-type': '2', prefix: 'ctl' });
    assert.deepEqual(elements(text, 'Key'), ['ctl\uFFFD\uFFFD\u007f']);
    assert.equal(elements(text, 'EncodingType').length, 0);
  });

  await t.test('a front set to ignore or only claim encoding-type answers raw names', async () => {
    for (const [encoding, encodingTypes] of [['ignored', []], ['claimed', ['url']]]) {
      store.listingEncoding = encoding;
      try {
        const { text } = await signedGet(`/${bucket}`, { 'list-type': '2', 'encoding-type': 'url',
          prefix: 'a%' });
        assert.deepEqual(elements(text, 'Key'), ['a%2Bb', 'a%b'], encoding);
        assert.deepEqual(elements(text, 'EncodingType'), encodingTypes, encoding);
      } finally {
        store.listingEncoding = 'honoured';
      }
    }
  });

  await t.test('a restarting listing gives the first keys again under new tokens', async () => {
    store.restartingListings.add(bucket);
    try {
      const tokens = [];
      for (let page = 0; page < 3; page++) {
        const query = { 'list-type': '2', ...(tokens.length ? { 'continuation-token': tokens.at(-1) } : {}) };
        const { status, text } = await signedGet(`/${bucket}`, query);
        assert.equal(status, 200, text);
        assert.deepEqual(elements(text, 'Key'), all.slice(0, 2));
        tokens.push(elements(text, 'NextContinuationToken')[0]);
      }
      assert.equal(new Set(tokens).size, 3, `tokens change: ${tokens}`);
    } finally {
      store.restartingListings.delete(bucket);
    }
  });

  await t.test('bad arguments and a missing bucket are refused', async () => {
    const cases = [
      [`/${bucket}`, { 'max-keys': 'x' }, 400, 'InvalidArgument'],
      [`/${bucket}`, { 'encoding-type': 'base64' }, 400, 'InvalidArgument'],
      [`/${bucket}`, { 'continuation-token': 'forged' }, 400, 'InvalidArgument'],
      ['/no-such-bucket', {}, 404, 'NoSuchBucket'],
    ];
    for (const [rawPath, query, status, code] of cases) {
      const answer = await signedGet(rawPath, { 'list-type': '2', ...query });
      assert.equal(answer.status, status, answer.text);
      assert.deepEqual(elements(answer.text, 'Code'), [code]);
    }
  });

  await t.test('HEAD gives the user metadata and the content type', async () => {
    const Key = 'meta/with metadata';
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key, Body: 'x', ContentType: 'text/csv',
      Metadata: { gpg: 'true', 'multi-word': 'Some Value' } }));
    const got = await s3.send(new HeadObjectCommand({ Bucket: bucket, Key }));
    assert.equal(got.ContentType, 'text/csv');
    assert.deepEqual(got.Metadata, { gpg: 'true', 'multi-word': 'Some Value' });
  });
});

test('listen stream: raw bytes, records, keep-alive and hooks', async () => {
  const stream = await openListenStream();
  assert.equal(stream.res.statusCode, 200);
  assert.equal(stream.res.headers['transfer-encoding'], 'chunked');
  assert.equal(stream.res.headers['content-type'], 'application/json');
  assert.equal(stream.res.headers['content-encoding'], undefined);
  assert.equal(store.listenRequests.at(-1).url, `/?${LISTEN_QUERY}`);

  await waitFor(() => stream.text.length >= 2, 'keep-alive spaces');
  assert.match(stream.text, /^ +$/);

  const keys = ['in/a b%20c<1>&.txt', 'in/second'];
  for (const Key of keys) {
    const Metadata = { gpg: 'true' };
    const put = { Bucket: BUCKET, Key, Body: 'twelve bytes', ContentType: 'text/plain', Metadata };
    await s3.send(new PutObjectCommand(put));
  }
  await waitFor(() => stream.text.split('\n').length === 3, 'two event lines');
  const lines = stream.text.split('\n').slice(0, 2);
  assert.ok(lines[0].includes('\\u003c1\\u003e\\u0026') && !/[<>&]/.test(lines[0]), lines[0]);

  const docs = lines.map((line) => JSON.parse(line));
  assert.deepEqual(docs.map((d) => d.Records[0].s3.object.key), keys);
  const [first] = docs;
  assert.equal(first.EventName, 's3:ObjectCreated:Put');
  assert.equal(first.Key, `${BUCKET}/${keys[0]}`);
  assert.equal(first.Records.length, 1);
  const record = first.Records[0];
  assert.equal(record.eventName, 's3:ObjectCreated:Put');
  assert.equal(record.eventSource, 'minio:s3');
  assert.equal(record.s3.bucket.name, BUCKET);
  assert.equal(record.s3.object.size, 12);
  const md5 = crypto.createHash('md5').update('twelve bytes').digest('hex');
  assert.equal(record.s3.object.eTag, md5);
  assert.deepEqual(record.s3.object.userMetadata, {
    'content-type': 'text/plain',
    'X-Amz-Meta-Gpg': 'true',
  });

  const offset = stream.text.length;
  store.inject('{"Records":[]}\r\n');
  await waitFor(() => stream.text.includes('{"Records":[]}\r\n', offset), 'injected text');

  store.endStreams();
  await waitFor(() => stream.ended, 'a normal end');
  assert.equal(stream.failed, false);
  await waitFor(() => store.openStreams() === 0, 'the stream to close');
});

const natsScript = (command, dir) =>
  promisify(execFile)('bash', [path.join(import.meta.dirname, 'nats.sh'), command, dir]);

test('the NATS target publishes each event into the stream, its key query-escaped, and keeps what the broker cannot take yet', async (t) => {
  const natsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-store-nats-'));
  const natsData = fs.mkdtempSync(path.join(os.tmpdir(), 'local-store-nats-data-'));
  await natsScript('start', natsDir);
  const { url } = JSON.parse(fs.readFileSync(path.join(natsDir, 'nats.json'), 'utf8'));
  const nc = await connect({ servers: url, maxReconnectAttempts: -1, reconnectTimeWait: 100 });
  const jsm = await nc.jetstreamManager();
  await jsm.streams.add({ name: 'events', subjects: ['minio.events'] });
  const natsStore = await startLocalStore({ accessKey: ACCESS_KEY, secretKey: SECRET_KEY,
    dataDir: natsData, nats: { url, subject: 'minio.events' } });
  t.after(async () => {
    await natsStore.close();
    await nc.close();
    await natsScript('stop', natsDir);
    fs.rmSync(natsDir, { recursive: true, force: true });
    fs.rmSync(natsData, { recursive: true, force: true });
  });
  const writer = client(SECRET_KEY, natsStore);
  const stream = await openListenStream(natsStore);
  await writer.send(new CreateBucketCommand({ Bucket: BUCKET }));
  const message = async (seq) => {
    const stored = await jsm.streams.getMessage('events', { seq });
    assert.equal(stored.subject, 'minio.events');
    return new TextDecoder().decode(stored.data);
  };

  const cases = [
    ['a b+c%d/e \u00fc\u20ac<&>.txt', 'a+b%2Bc%25d%2Fe+%C3%BC%E2%82%AC%3C%26%3E.txt'],
    ['Plain-_.~09', 'Plain-_.~09'],
  ];
  for (const [Key] of cases) {
    await writer.send(new PutObjectCommand({ Bucket: BUCKET, Key, Body: 'twelve bytes',
      Metadata: { n: 'v' } }));
  }
  await writer.send(new DeleteObjectCommand({ Bucket: BUCKET, Key: cases[1][0] }));
  await waitFor(() => natsStore.natsDelivered.length === cases.length, 'both events in the stream');
  await waitFor(() => stream.text.split('\n').length === cases.length + 1, 'both events listened');
  const heard = stream.text.split('\n').slice(0, cases.length).map((l) => JSON.parse(l.trim()));
  for (const [i, [key, escaped]] of cases.entries()) {
    const doc = JSON.parse(await message(i + 1));
    assert.equal(doc.Key, `${BUCKET}/${escaped}`);
    assert.equal(doc.Records[0].s3.object.key, escaped);
    // Besides the key, the very document the listen stream sent.
    assert.equal(heard[i].Records[0].s3.object.key, key);
    doc.Key = heard[i].Key;
    doc.Records[0].s3.object.key = key;
    assert.deepEqual(doc, heard[i]);
  }
  assert.doesNotMatch(await message(1), /[<>&]/, 'JSON escapes as the server writes them');

  // The broker away: the event waits, and goes into the stream once the broker is back.
  await natsScript('stop', natsDir);
  await writer.send(new PutObjectCommand({ Bucket: BUCKET, Key: 'while away', Body: 'x' }));
  await writer.send(new PutObjectCommand({ Bucket: BUCKET, Key: 'after it', Body: 'y' }));
  await waitFor(() => natsStore.natsWaiting() === 2, 'the events to wait');
  await natsScript('restart', natsDir);
  await waitFor(() => natsStore.natsWaiting() === 0, 'the events delivered after the restart');
  assert.deepEqual(natsStore.natsDelivered.slice(-2).map(({ key, seq }) => ({ key, seq })), [
    { key: `${BUCKET}/while away`, seq: 3 },
    { key: `${BUCKET}/after it`, seq: 4 },
  ]);
  assert.equal(JSON.parse(await message(3)).Key, `${BUCKET}/while+away`);
  stream.res.destroy();
});

test('a stream opened after a burst of writes hears none of their events', async () => {
  const before = store.published.length;
  const keys = Array.from({ length: 200 }, (_, i) => `burst/${i}`);
  await Promise.all(keys.map((Key) => s3.send(new PutObjectCommand({ Bucket: BUCKET, Key,
    Body: 'b' }))));
  const stream = await openListenStream();
  try {
    await waitFor(() => store.published.length === before + keys.length, 'every event published');
    assert.doesNotMatch(stream.text, /[^ ]/, 'only keep-alive blanks');
  } finally {
    stream.res.destroy();
    await waitFor(() => store.openStreams() === 0, 'the stream to close');
  }
});

// Every entry of ListObjectVersions in pages of `maxKeys`, in the answer's order:
// [key, versionId, 'version' or 'marker', IsLatest].
async function listVersions(bucket, maxKeys) {
  const entries = [];
  let markers = {};
  for (;;) {
    const query = { versions: '', 'max-keys': String(maxKeys), 'encoding-type': 'url', ...markers };
    const { status, text } = await signedGet(`/${bucket}`, query);
    assert.equal(status, 200, text);
    for (const [, kind, body] of text.matchAll(/<(Version|DeleteMarker)>(.*?)<\/\1>/g)) {
      entries.push([formDecode(elements(body, 'Key')[0]), elements(body, 'VersionId')[0],
        kind === 'Version' ? 'version' : 'marker', elements(body, 'IsLatest')[0] === 'true']);
    }
    if (elements(text, 'IsTruncated')[0] !== 'true') return entries;
    markers = { 'key-marker': formDecode(elements(text, 'NextKeyMarker')[0]),
      'version-id-marker': elements(text, 'NextVersionIdMarker')[0] };
  }
}

test('a bucket with versioning keeps versions, delete markers and the null version', async (t) => {
  const Bucket = 'versioned';
  await s3.send(new CreateBucketCommand({ Bucket }));
  const status = async () =>
    (await s3.send(new GetBucketVersioningCommand({ Bucket }))).Status;
  assert.equal(await status(), undefined, 'never set: no status');
  await s3.send(new PutBucketVersioningCommand({ Bucket, VersioningConfiguration: { Status: 'Enabled' } }));
  assert.equal(await status(), 'Enabled');
  const stream = await openListenStream();
  const put = async (Key, Body) =>
    (await s3.send(new PutObjectCommand({ Bucket, Key, Body, Metadata: { n: Body } }))).VersionId;
  const read = async (Key, VersionId) => (await s3.send(
    new GetObjectCommand({ Bucket, Key, VersionId }))).Body.transformToString();
  const first = await put('k y', 'one');
  const second = await put('k y', 'two');

  await t.test('each write is a version of its own, and has its event with its version id', async () => {
    assert.notEqual(first, second);
    assert.equal(await read('k y'), 'two');
    assert.equal(await read('k y', first), 'one');
    const head = await s3.send(new HeadObjectCommand({ Bucket, Key: 'k y', VersionId: first }));
    assert.equal(head.VersionId, first);
    assert.deepEqual(head.Metadata, { n: 'one' });
    await waitFor(() => stream.text.split('\n').length > 2, 'two events');
    const records = stream.text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l).Records[0]);
    assert.deepEqual(records.map((r) => [r.s3.object.key, r.s3.object.versionId, r.s3.object.size]),
      [['k y', first, 3], ['k y', second, 3]]);
  });

  await t.test('a plain DELETE adds a delete marker; with versionId it removes that version', async () => {
    const marked = await s3.send(new DeleteObjectCommand({ Bucket, Key: 'k y' }));
    assert.equal(marked.DeleteMarker, true);
    await assert.rejects(read('k y'), { name: 'NoSuchKey' });
    assert.equal(await read('k y', first), 'one', 'the versions stay under the marker');
    // As S3 does, a condition beside a version id is refused, whatever it says.
    await assert.rejects(s3.send(new DeleteObjectCommand({ Bucket, Key: 'k y', VersionId: first,
      IfMatch: '*' })), { name: 'NotImplemented' });
    await s3.send(new DeleteObjectCommand({ Bucket, Key: 'k y', VersionId: first }));
    await assert.rejects(read('k y', first), { name: 'NoSuchVersion' });
    assert.deepEqual(await listVersions(Bucket, 1000), [
      ['k y', marked.VersionId, 'marker', true], ['k y', second, 'version', false]]);
  });

  await t.test('ListObjectVersions pages by key and version id markers', async () => {
    const written = [];
    for (const key of ['b', 'a', 'b', 'c', 'b']) written.push([key, await put(key, key)]);
    const all = await listVersions(Bucket, 1000);
    for (const maxKeys of [1, 2, 3]) assert.deepEqual(await listVersions(Bucket, maxKeys), all);
    const newestFirst = (key) => written.filter(([k]) => k === key).map(([, v]) => v).reverse();
    assert.deepEqual(all.filter(([k]) => k !== 'k y').map(([k, v]) => [k, v]),
      ['a', 'b', 'c'].flatMap((key) => newestFirst(key).map((v) => [key, v])));
  });

  await t.test('suspended, a write and a plain DELETE replace the null version', async () => {
    await s3.send(new PutBucketVersioningCommand({ Bucket, VersioningConfiguration: { Status: 'Suspended' } }));
    assert.equal(await put('n', 'first null'), 'null');
    assert.equal(await put('n', 'second null'), 'null');
    assert.equal(await read('n', 'null'), 'second null');
    assert.deepEqual((await listVersions(Bucket, 1000)).filter(([k]) => k === 'n'),
      [['n', 'null', 'version', true]]);
    await s3.send(new DeleteObjectCommand({ Bucket, Key: 'n' }));
    assert.deepEqual((await listVersions(Bucket, 1000)).filter(([k]) => k === 'n'),
      [['n', 'null', 'marker', true]]);
  });
  stream.res.destroy();
});

test('cutStreams breaks open listen streams', async () => {
  const stream = await openListenStream();
  assert.equal(store.openStreams(), 1);
  store.cutStreams();
  await waitFor(() => stream.failed, 'the cut');
  assert.equal(stream.ended, false);
});

test('CLI serves in the foreground and is driven through its admin port', async () => {
  const cliData = fs.mkdtempSync(path.join(os.tmpdir(), 'local-store-cli-'));
  const { addresses, stop } = await startCli('local-store',
    ['--data', cliData, '--access-key', ACCESS_KEY, '--secret-key', SECRET_KEY]);
  try {
    const admin = `http://${addresses['admin on']}`;
    const refused = await fetch(`http://${addresses['listening on']}/?events=x`);
    assert.equal(refused.status, 403);
    const listenRequests = await (await fetch(`${admin}/listen-requests`)).json();
    assert.deepEqual(listenRequests.map((r) => r.url), ['/?events=x']);
    assert.equal((await fetch(`${admin}/inject`, { method: 'POST', body: 'x\n' })).status, 204);
  } finally {
    assert.deepEqual(await stop(), { code: 0, signal: null });
    fs.rmSync(cliData, { recursive: true, force: true });
  }
});
