// The boundary of request retries: a request is sent again only when no answer came; once an
// answer's headers are in, a body that breaks off is a failure of that call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DeleteBucketCommand, DeleteObjectCommand } from '@aws-sdk/client-s3';
import {
  bodyBytes, frontedStores, head, put, startService,
} from './lib/harness.js';

const LISTEN = '/?events=s3%3AObjectCreated%3A%2A&prefix=&suffix=';
const SUCCESS = /^Successfully uploaded bytes:  \d+$/;

let stores;
let local;
let targetClient;
let targetFront;
let localFront;
before(async () => {
  stores = await frontedStores();
  ({ local, targetClient, targetFront, localFront } = stores);
});
after(() => stores.close());

const start = () => startService(stores.env());
const running = () => stores.running();
const bucketOnBoth = (prefix) => stores.bucketOnBoth(prefix);

const escaped = (text) => text.replace(/[.?*+^$()[\]{}|\\]/g, '\\$&');

test('a listen stream cut right after its headers is not sent again: its end is told and a new listen request made', async () => {
  localFront.addRule({ method: 'GET', path: '/', query: /^events=/, count: 1,
    action: { cutResponseAfter: 0 } });
  const listens = local.listenRequests.length;
  const service = start();
  try {
    await service.waitForLine(new RegExp(`^The listen stream broke off \\(Get "http://${
      escaped(localFront.endpoint + LISTEN)}": .+\\) and was asked for again$`));
    await service.until(() => local.listenRequests.length > listens && local.openStreams() > 0,
      'the new listen request');
    const note = 'objects written while the listen stream was down have no event: they stay '
      + 'local until a sweep (LOCAL_SWEEP) finds them\n';
    await service.until(() => service.stderr.endsWith(note), 'the note on the objects missed');
    assert.deepEqual(service.lines().slice(0, 1), ['initing...']);
    assert.equal(service.stderr, note, service.describe());
  } finally {
    await service.stop();
  }
  assert.equal(service.exit.code, 0, service.describe());
});

// An upload's answer with a body: RGW's NoSuchBucket document for a PUT into a bucket that went
// away after the service had met it (small ciphertexts go up in one PUT, whose success answer
// has no body).
test('an upload whose answer breaks off after its headers fails the upload once', async () => {
  const bucket = await bucketOnBoth('cutput');
  const service = await running();
  try {
    await put(local.client, bucket, 'first', 'makes the bucket known');
    await service.waitForLine(SUCCESS);
    await targetClient.send(new DeleteObjectCommand({ Bucket: bucket, Key: 'first.gpg' }));
    await targetClient.send(new DeleteBucketCommand({ Bucket: bucket }));
    targetFront.addRule({ method: 'PUT', path: `/${bucket}/cut.gpg`, count: 1,
      action: { cutResponseAfter: 0 } });
    await put(local.client, bucket, 'cut', 'keep me');
    await service.waitForLine(new RegExp(
      `^Put "http://${escaped(`${targetFront.endpoint}/${bucket}/cut.gpg`)}": `));
    await put(local.client, bucket, 'next', 'send me');
    await service.until((s) => s.countLines(SUCCESS) === 2, 'the next object');
    const uploads = targetFront.log.filter((r) => r.method === 'PUT' &&
      r.url === `/${bucket}/cut.gpg`);
    assert.equal(uploads.length, 1, 'the upload is not sent again');
    assert.ok((await bodyBytes(local.client, bucket, 'cut')).equals(Buffer.from('keep me')));
    assert.equal(await head(targetClient, bucket, 'cut.gpg'), null);
    assert.equal(service.exit, null);
  } finally {
    await service.stop();
  }
});

test('an object read whose answer breaks off after its headers is not sent again', async () => {
  const bucket = await bucketOnBoth('cutget');
  const service = await running();
  try {
    localFront.addRule({ method: 'GET', path: `/${bucket}/cut`, count: 1,
      action: { cutResponseAfter: 0 } });
    await put(local.client, bucket, 'cut', 'keep me');
    const exit = await service.waitForExit(30000);
    assert.equal(exit.code, 1, service.describe());
    assert.match(service.stderrLines()[0],
      new RegExp(` Get "http://${escaped(`${localFront.endpoint}/${bucket}/cut`)}": `));
    const reads = localFront.log.filter((r) => r.method === 'GET' && r.url === `/${bucket}/cut`);
    assert.equal(reads.length, 1, 'the read is not repeated');
    assert.ok((await bodyBytes(local.client, bucket, 'cut')).equals(Buffer.from('keep me')));
  } finally {
    await service.kill();
  }
});
