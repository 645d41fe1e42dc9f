// ListObjectsV2 for the local test store, answered by the front from s3rver's files, since
// s3rver's own listing neither encodes keys nor keeps its pages in key order (it walks its
// directories, where "a+" comes before "a", so a continuation could skip keys). Keys are listed in
// the byte order of their UTF-8 form, in pages of at most 1,000, with opaque continuation tokens;
// with encoding-type=url every name in the answer is URL-encoded the way MinIO does it.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const OBJECT_SUFFIX = '._S3rver_object';
const MAX_KEYS = 1000;

// An S3 error answer the front gives instead of forwarding.
export class Refusal {
  constructor(status, code, message) {
    Object.assign(this, { status, code, message });
  }
}

const invalidArgument = (message) => new Refusal(400, 'InvalidArgument', message);

// Every key of the bucket stored under `bucketDir`, sorted by their UTF-8 bytes.
async function sortedKeys(bucketDir) {
  const keys = [];
  async function walk(dir, prefix) {
    let entries;
    try {
      entries = await fs.promises.readdir(dir, { withFileTypes: true });
    } catch (err) {
      // A folder that a removal emptied and took away after its parent was read holds no key.
      if (err.code === 'ENOENT' && prefix !== '') return;
      throw err;
    }
    for (const entry of entries) {
      if (entry.isDirectory()) {
        await walk(path.join(dir, entry.name), `${prefix}${entry.name}/`);
      } else if (entry.name.endsWith(OBJECT_SUFFIX)) {
        keys.push(Buffer.from(prefix + entry.name.slice(0, -OBJECT_SUFFIX.length)));
      }
    }
  }
  await walk(bucketDir, '');
  return keys.sort(Buffer.compare);
}

// MinIO's encoding of names in a listing: UTF-8 bytes, "/" and "*" and the unreserved characters
// other than "~" kept, a blank as "+", every other byte as %XX.
export function urlEncodeName(name) {
  let out = '';
  for (const byte of Buffer.from(name)) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-_.\/*]/.test(c)) out += c;
    else if (c === ' ') out += '+';
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

// Text for an XML element: the five markup characters and tab, line feed and carriage return as
// character references; characters XML 1.0 cannot carry become U+FFFD.
function xmlText(text) {
  return String(text)
    .replace(/[&<>"'\t\n\r]/g, (c) => `&#${c.charCodeAt(0)};`)
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '\uFFFD')
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

export const element = (name, value) => `<${name}>${xmlText(value)}</${name}>`;

// A listing that restarts adds a nonce, so that its token changes from page to page.
function tokenFor(key, restart) {
  return `1:${key.toString('base64')}${restart ? `:${crypto.randomUUID()}` : ''}`;
}

function keyOfToken(token) {
  if (!token.startsWith('1:')) throw invalidArgument('The continuation token provided is incorrect');
  return Buffer.from(token.slice(2), 'base64');
}

function maxKeysOf(text) {
  if (text === undefined) return MAX_KEYS;
  if (!/^\d+$/.test(text)) {
    throw invalidArgument('Provided max-keys not an integer or within integer range');
  }
  return Math.min(MAX_KEYS, Number(text));
}

// Pages of a listing that does not move on: at most this many keys each.
const RESTARTING_PAGE_KEYS = 2;

// The ListBucketResult document for `query` (the decoded query of the request) on `bucket`, or
// throws a Refusal. `store` is s3rver's file store. `encoding`: 'honoured' (as MinIO),
// 'ignored' (a server that does not know encoding-type: raw names, no EncodingType element) or
// 'claimed' (a broken server: EncodingType url, names as stored, so a "%" in one is a bad
// encoding). `restart`: a broken server whose every page starts again at the first key, in pages
// of RESTARTING_PAGE_KEYS, under a new continuation token each time.
export async function listObjectsV2(store, bucket, query,
  { encoding = 'honoured', restart = false } = {}) {
  if (!(await store.getBucket(bucket))) {
    throw new Refusal(404, 'NoSuchBucket', 'The specified bucket does not exist');
  }
  if (query.delimiter) {
    throw new Refusal(501, 'NotImplemented', 'The test store lists without a delimiter');
  }
  const encodingType = query['encoding-type'];
  if (encodingType !== undefined && encodingType !== 'url') {
    throw invalidArgument('Invalid Encoding Method specified in Request');
  }
  const encode = encodingType === 'url' && encoding === 'honoured';
  const claimEncoding = encode || (encodingType === 'url' && encoding === 'claimed');
  const name = (text) => (encode ? urlEncodeName(text) : text);
  const maxKeys = restart ? RESTARTING_PAGE_KEYS : maxKeysOf(query['max-keys']);
  const prefix = Buffer.from(query.prefix ?? '');
  const token = query['continuation-token'];
  const after = token !== undefined && !restart ? keyOfToken(token)
    : Buffer.from(query['start-after'] ?? '');

  const matching = (await sortedKeys(store.getBucketPath(bucket))).filter(
    (key) => Buffer.compare(key, after) > 0 && key.subarray(0, prefix.length).equals(prefix),
  );
  const page = matching.slice(0, maxKeys);
  const truncated = matching.length > page.length;
  const contents = [];
  for (const key of page) {
    const meta = await store.getMetadata(bucket, key.toString()).catch(() => null);
    if (!meta) continue; // removed while listing
    contents.push(
      '<Contents>' +
        element('Key', name(key.toString())) +
        element('LastModified', new Date(meta['last-modified']).toISOString()) +
        element('ETag', meta.etag) +
        element('Size', meta['content-length']) +
        element('StorageClass', 'STANDARD') +
        '</Contents>',
    );
  }
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
    element('Name', bucket) +
    element('Prefix', name(prefix.toString())) +
    (query['start-after'] !== undefined ? element('StartAfter', name(query['start-after'])) : '') +
    (token !== undefined ? element('ContinuationToken', token) : '') +
    (truncated ? element('NextContinuationToken', tokenFor(page.at(-1), restart)) : '') +
    element('KeyCount', contents.length) +
    element('MaxKeys', maxKeys) +
    (claimEncoding ? element('EncodingType', 'url') : '') +
    element('IsTruncated', truncated) +
    contents.join('') +
    '</ListBucketResult>'
  );
}
