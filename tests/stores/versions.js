// Versioning for the local test store, as an S3 server keeps it: a bucket whose versioning was
// set (PUT ?versioning) keeps every version of a key, each with a version id, and a DELETE without
// versionId only adds a delete marker; ?versionId= on GET, HEAD and DELETE reaches one version;
// ListObjectVersions lists them (keys in byte order, each key's versions newest first) in pages.
// With versioning suspended, a write or a plain DELETE replaces the version whose id is "null".
// The front answers every object call on such a bucket from here; bodies live in files.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { element, Refusal, urlEncodeName } from './listing.js';

const MAX_KEYS = 1000;
const NULL_VERSION = 'null';

const noSuchKey = () => new Refusal(404, 'NoSuchKey', 'The specified key does not exist.');
const noSuchVersion = () =>
  new Refusal(404, 'NoSuchVersion', 'The specified version does not exist.');

function newVersionId() {
  return crypto.randomBytes(16).toString('hex');
}

export class VersionedBuckets {
  constructor(dir) {
    this.dir = dir;
    this.status = new Map(); // bucket -> 'Enabled' | 'Suspended'
    this.keys = new Map(); // bucket -> Map(key -> versions, newest first)
  }

  has(bucket) {
    return this.status.has(bucket);
  }

  // The VersioningConfiguration answer of GET ?versioning: no Status while it was never set.
  configuration(bucket) {
    const status = this.status.get(bucket);
    return (
      '<?xml version="1.0" encoding="UTF-8"?>\n' +
      '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
      (status ? element('Status', status) : '') +
      '</VersioningConfiguration>'
    );
  }

  // PUT ?versioning with its body.
  configure(bucket, body) {
    const status = /<Status>\s*(Enabled|Suspended)\s*<\/Status>/.exec(body)?.[1];
    if (!status) throw new Refusal(400, 'MalformedXML', 'The XML you provided was not well-formed');
    this.status.set(bucket, status);
    if (!this.keys.has(bucket)) this.keys.set(bucket, new Map());
  }

  versionsOf(bucket, key) {
    const keys = this.keys.get(bucket);
    if (!keys.has(key)) keys.set(key, []);
    return keys.get(key);
  }

  // Adds `entry` as the newest version of the key: under versioning suspended it takes the id
  // "null" and replaces the null version there was.
  add(bucket, key, entry) {
    const versions = this.versionsOf(bucket, key);
    if (this.status.get(bucket) === 'Suspended') {
      entry.versionId = NULL_VERSION;
      this.drop(bucket, key, NULL_VERSION);
    } else {
      entry.versionId = newVersionId();
    }
    versions.unshift(entry);
    return entry;
  }

  // Keeps the body in `file` (which it takes over) as a new version; `headers` are the request's.
  async put(bucket, key, file, length, headers) {
    const stored = path.join(this.dir, crypto.randomUUID());
    if (file) await fs.promises.rename(file, stored);
    else await fs.promises.writeFile(stored, '');
    const md5 = crypto.createHash('md5').update(await fs.promises.readFile(stored)).digest('hex');
    const metadata = {};
    for (const [name, value] of Object.entries(headers)) {
      if (name.startsWith('x-amz-meta-')) metadata[name] = value;
    }
    return this.add(bucket, key, {
      file: stored,
      size: length,
      etag: `"${md5}"`,
      lastModified: new Date(),
      contentType: headers['content-type'] ?? 'binary/octet-stream',
      metadata,
    });
  }

  // The version a GET or HEAD reads: `versionId`, or the newest. A delete marker is no object.
  find(bucket, key, versionId) {
    const versions = this.keys.get(bucket).get(key) ?? [];
    if (versionId === undefined) {
      const newest = versions[0];
      if (!newest || newest.deleteMarker) throw noSuchKey();
      return newest;
    }
    const version = versions.find((v) => v.versionId === versionId);
    if (!version) throw noSuchVersion();
    if (version.deleteMarker) {
      throw new Refusal(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    }
    return version;
  }

  // The entity tag of `versionId` (or of the newest version); undefined for none or a marker.
  etagOf(bucket, key, versionId) {
    try {
      return this.find(bucket, key, versionId).etag;
    } catch {
      return undefined;
    }
  }

  drop(bucket, key, versionId) {
    const versions = this.keys.get(bucket).get(key) ?? [];
    const index = versions.findIndex((v) => v.versionId === versionId);
    if (index < 0) return null;
    const [gone] = versions.splice(index, 1);
    if (gone.file) fs.promises.rm(gone.file, { force: true }).catch(() => {});
    return gone;
  }

  // DELETE: of one version for good (a missing one too: 204), or a new delete marker.
  remove(bucket, key, versionId) {
    if (versionId !== undefined) {
      const gone = this.drop(bucket, key, versionId);
      return { versionId, deleteMarker: Boolean(gone?.deleteMarker) };
    }
    const marker = this.add(bucket, key, { deleteMarker: true, lastModified: new Date() });
    return { versionId: marker.versionId, deleteMarker: true };
  }

  // The ListVersionsResult for the decoded `query`: after `key-marker` (all its versions, or those
  // up to `version-id-marker`), at most `max-keys` entries.
  list(bucket, query) {
    const maxKeys = Math.min(MAX_KEYS, Number(query['max-keys'] ?? MAX_KEYS));
    const encode = query['encoding-type'] === 'url';
    const name = (text) => (encode ? urlEncodeName(text) : text);
    const keyMarker = query['key-marker'] ?? '';
    const versionIdMarker = query['version-id-marker'];
    const sorted = [...this.keys.get(bucket).entries()]
      .filter(([, versions]) => versions.length > 0)
      .sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    const entries = [];
    for (const [key, versions] of sorted) {
      const order = Buffer.compare(Buffer.from(key), Buffer.from(keyMarker));
      let from = 0;
      if (keyMarker !== '' && order < 0) continue;
      if (keyMarker !== '' && order === 0) {
        if (versionIdMarker === undefined) continue;
        from = versions.findIndex((v) => v.versionId === versionIdMarker) + 1;
        if (from === 0) continue;
      }
      versions.slice(from).forEach((version, i) => entries.push({ key, version, latest: from + i === 0 }));
    }
    const page = entries.slice(0, maxKeys);
    const truncated = entries.length > page.length;
    const last = page.at(-1);
    const items = page.map(({ key, version, latest }) => {
      const common =
        element('Key', name(key)) +
        element('VersionId', version.versionId) +
        element('IsLatest', latest) +
        element('LastModified', version.lastModified.toISOString());
      return version.deleteMarker
        ? `<DeleteMarker>${common}</DeleteMarker>`
        : `<Version>${common}${element('ETag', version.etag)}${element('Size', version.size)}` +
            `${element('StorageClass', 'STANDARD')}</Version>`;
    });
    return (
      '<?xml version="1.0" encoding="UTF-8"?>\n' +
      '<ListVersionsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
      element('Name', bucket) +
      element('Prefix', '') +
      element('KeyMarker', name(keyMarker)) +
      element('VersionIdMarker', versionIdMarker ?? '') +
      (truncated
        ? element('NextKeyMarker', name(last.key)) +
          element('NextVersionIdMarker', last.version.versionId)
        : '') +
      element('MaxKeys', maxKeys) +
      (encode ? element('EncodingType', 'url') : '') +
      element('IsTruncated', truncated) +
      items.join('') +
      '</ListVersionsResult>'
    );
  }
}

// The headers of a version's GET or HEAD answer.
export function versionHeaders(version) {
  return {
    'Content-Type': version.contentType,
    'Content-Length': version.size,
    ETag: version.etag,
    'Last-Modified': version.lastModified.toUTCString(),
    'x-amz-version-id': version.versionId,
    ...version.metadata,
  };
}
