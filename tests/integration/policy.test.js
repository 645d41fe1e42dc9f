// The target store's policy that the package ships (deploy/target-store-policy.json) is enough
// for the service: it runs under an RGW user limited to it, downloads the key, creates a bucket
// and moves an object. RGW lets a bucket's owner do what no explicit denial forbids, so what it
// enforces of the policy is the denial: that user cannot replace or remove the key object.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { PutObjectCommand, DeleteObjectCommand } from '@aws-sdk/client-s3';
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';
import {
  bodyBytes, createBucket, localStore, makeKeyPair, put, s3, serviceEnv, startSubscribed,
  target, uniqueBucket,
} from './lib/harness.js';

const POLICY = new URL('../../deploy/target-store-policy.json', import.meta.url);
const KEY_NAME = 'recipient.gpg';
const SUCCESS = /^Successfully uploaded bytes:  \d+$/;

let local;
let rgw;
let limited;
let keyBucket;
let keyPair;
before(async () => {
  local = await localStore();
  rgw = target();
  const conf = join(dirname(process.env.SEALRELAY_RGW), 'ceph.conf');
  const admin = (...args) => execFileSync('radosgw-admin', ['-c', conf, ...args],
    { stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
  // The owner may set other users' policies through RGW's IAM API.
  admin('caps', 'add', '--uid=owner', '--caps=user-policy=*');
  const uid = `limited-${randomBytes(4).toString('hex')}`;
  limited = {
    uid,
    accessKey: randomBytes(10).toString('hex').toUpperCase(),
    secretKey: randomBytes(20).toString('hex'),
  };
  admin('user', 'create', `--uid=${uid}`, `--display-name=${uid}`,
    `--access-key=${limited.accessKey}`, `--secret-key=${limited.secretKey}`);
  limited.client = s3(rgw.endpoint, limited.accessKey, limited.secretKey);
  // The key bucket is the limited user's own, so that only the policy's denial keeps the key.
  keyPair = makeKeyPair();
  keyBucket = uniqueBucket('policykeys');
  await createBucket(limited.client, keyBucket);
  await put(limited.client, keyBucket, KEY_NAME, keyPair.publicKey);
  await putUserPolicy(uid, readFileSync(POLICY, 'utf8')
    .replaceAll('arn:aws:s3:::keys/recipient.gpg', `arn:aws:s3:::${keyBucket}/${KEY_NAME}`));
});
after(() => local.close());

// PutUserPolicy on RGW's IAM API, signed by the owner.
async function putUserPolicy(userName, document) {
  const signer = new SignatureV4({ service: 'iam', region: 'us-east-1', sha256: Sha256,
    credentials: { accessKeyId: rgw.accessKey, secretAccessKey: rgw.secretKey } });
  const body = new URLSearchParams({ Action: 'PutUserPolicy', Version: '2010-05-08',
    UserName: userName, PolicyName: 'sealrelay-target', PolicyDocument: document }).toString();
  const [hostname, port] = rgw.endpoint.split(':');
  const signed = await signer.sign({ method: 'POST', protocol: 'http:', hostname,
    port: Number(port), path: '/', body,
    headers: { host: rgw.endpoint, 'content-type': 'application/x-www-form-urlencoded' } });
  const answer = await fetch(`http://${rgw.endpoint}/`, { method: 'POST', headers: signed.headers, body });
  assert.equal(answer.status, 200, await answer.text());
}

test('under the target policy the key object can be neither replaced nor removed', async () => {
  await assert.rejects(limited.client.send(new PutObjectCommand(
    { Bucket: keyBucket, Key: KEY_NAME, Body: 'another key' })), { name: 'AccessDenied' });
  await assert.rejects(limited.client.send(new DeleteObjectCommand(
    { Bucket: keyBucket, Key: KEY_NAME })), { name: 'AccessDenied' });
  assert.deepEqual(await bodyBytes(limited.client, keyBucket, KEY_NAME), keyPair.publicKey);
});

test('the service moves objects with keys limited to the target policy', async () => {
  const bucket = uniqueBucket('policy');
  await createBucket(local.client, bucket);
  const service = await startSubscribed(local, serviceEnv({
    local, targetStore: { ...rgw, accessKey: limited.accessKey, secretKey: limited.secretKey },
    extra: { GPG_KEY_TARGET_BUCKET: keyBucket, GPG_KEY_TARGET_NAME: KEY_NAME },
  }));
  try {
    await put(local.client, bucket, 'limited', 'moved with the least rights');
    await service.waitForLine(SUCCESS);
    assert.equal(keyPair.decrypt(await bodyBytes(limited.client, bucket, 'limited.gpg')).toString(),
      'moved with the least rights');
  } finally {
    await service.stop();
  }
  assert.deepEqual(service.stderrLines(), [], service.describe());
});
