// The local test store: s3rver behind an HTTP front that checks every Signature V4 (s3rver does
// not), proxies S3 calls to s3rver (checking If-Match on DELETE itself, which s3rver ignores, and
// running the writes and removals that share a folder of s3rver's files in turn), answering its
// failed writes with an error instead of dying of them (file-store.js),
// answers ListObjectsV2 itself (listing.js) and the calls of buckets with versioning
// (versions.js), and answers MinIO's listen request (GET "/" with an "events" query) with a
// chunked stream of notification documents in MinIO's record shape. Given a NATS server and a
// subject, it also publishes the event of every new object there through JetStream, as MinIO's
// NATS target does for a bucket notification of s3:ObjectCreated:* (nats-target.js).

import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { AsyncLocalStorage } from 'node:async_hooks';
import { createRequire } from 'node:module';
import { pipeline } from 'node:stream/promises';
import S3rver from 's3rver';
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';
import {
  closeServer,
  isMainModule,
  listen,
  readCommandLine,
  sendS3Error,
  SERVING_ABOUT,
  serveInForeground,
  startAdminServer,
} from './serving.js';
import { listObjectsV2, Refusal } from './listing.js';
import { VersionedBuckets, versionHeaders } from './versions.js';
import { queuedDocument, startNatsTarget } from './nats-target.js';
import { answerWriteErrors, writeHashed } from './file-store.js';

const require = createRequire(import.meta.url);
const { DUMMY_ACCOUNT } = require('s3rver/lib/models/account');

const EMPTY_SHA256 = crypto.createHash('sha256').digest('hex');
const KEEP_ALIVE_MS = 500;
const AUTH_PATTERN = new RegExp(
  '^AWS4-HMAC-SHA256 Credential=(?<keyId>[^/,\\s]+)/[^,\\s]+,\\s*' +
    'SignedHeaders=(?<signedHeaders>[^,\\s]+),\\s*Signature=(?<signature>[0-9a-f]{64})$',
);
const PAYLOAD_HASH_PATTERN = /^(?:[0-9a-f]{64}|UNSIGNED-PAYLOAD)$/;
const AMZ_DATE_PATTERN = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/;
// Hop-by-hop headers; the front frames bodies itself.
const HOP_BY_HOP = ['connection', 'keep-alive', 'expect', 'transfer-encoding'];

const signatureMismatch = (message) => new Refusal(403, 'SignatureDoesNotMatch', message);

function splitUrl(url) {
  const mark = url.indexOf('?');
  return mark < 0 ? [url, ''] : [url.slice(0, mark), url.slice(mark + 1)];
}

function decodeComponent(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// Raw query text to the decoded map the signer canonicalises (a repeated name gives an array).
function parseQuery(raw) {
  const query = {};
  for (const part of raw.split('&').filter(Boolean)) {
    const mark = part.indexOf('=');
    const name = decodeComponent(mark < 0 ? part : part.slice(0, mark));
    const value = mark < 0 ? '' : decodeComponent(part.slice(mark + 1));
    query[name] = name in query ? [].concat(query[name], value) : value;
  }
  return query;
}

function parseAmzDate(text) {
  const m = AMZ_DATE_PATTERN.exec(text ?? '');
  return m && new Date(Date.UTC(m[1], m[2] - 1, m[3], m[4], m[5], m[6]));
}

// Recomputes the request's signature from what arrived (method, raw path, query, the headers the
// client listed as signed, its declared payload hash); returns a Refusal, or null when it matches.
async function checkSignature(req, signer, accessKey) {
  const auth = AUTH_PATTERN.exec(req.headers.authorization ?? '');
  if (!auth) return signatureMismatch('The Authorization header is missing or malformed.');
  const { keyId, signedHeaders, signature } = auth.groups;
  if (keyId !== accessKey) {
    return new Refusal(
      403,
      'InvalidAccessKeyId',
      'The Access Key Id you provided does not exist in our records.',
    );
  }
  const signingDate = parseAmzDate(req.headers['x-amz-date']);
  const payloadHash = req.headers['x-amz-content-sha256'] ?? '';
  if (!signingDate) return signatureMismatch('X-Amz-Date is missing or malformed.');
  if (!PAYLOAD_HASH_PATTERN.test(payloadHash)) {
    return signatureMismatch('X-Amz-Content-Sha256 is missing or not supported.');
  }
  const signed = signedHeaders.split(';');
  const headers = { 'x-amz-content-sha256': payloadHash };
  for (const name of signed) headers[name] = req.headers[name];
  const [rawPath, rawQuery] = splitUrl(req.url);
  const request = {
    method: req.method,
    protocol: 'http:',
    hostname: '',
    path: rawPath,
    query: parseQuery(rawQuery),
    headers,
  };
  const unsigned = ['x-amz-date', 'x-amz-content-sha256'].filter((n) => !signed.includes(n));
  const expected = await signer.sign(request, {
    signingDate,
    signableHeaders: new Set(signed),
    unsignableHeaders: new Set(unsigned),
  });
  if (AUTH_PATTERN.exec(expected.headers.authorization).groups.signature === signature) return null;
  return signatureMismatch(
    'The request signature we calculated does not match the signature you provided. ' +
      'Check your key and signing method.',
  );
}

function withoutHeaders(headers, names) {
  return Object.fromEntries(Object.entries(headers).filter(([name]) => !names.includes(name)));
}

function hasBody(req) {
  const { 'transfer-encoding': framing, 'content-length': length = 0 } = req.headers;
  return framing !== undefined || Number(length) > 0;
}

// Receives the request body into a spool file (so large uploads do not sit in memory) and checks
// it against the declared SHA-256. Returns { file, length } (file null for an empty body).
async function receiveBody(req, spoolDir) {
  const declared = req.headers['x-amz-content-sha256'];
  const verify = (digest) => {
    if (declared !== 'UNSIGNED-PAYLOAD' && digest !== declared) {
      throw new Refusal(
        400,
        'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.",
      );
    }
  };
  if (!hasBody(req)) {
    verify(EMPTY_SHA256);
    return { file: null, length: 0 };
  }
  const file = path.join(spoolDir, crypto.randomUUID());
  const { size: length, digest } = await writeHashed(file, req, 'sha256');
  try {
    verify(digest);
  } catch (err) {
    await fs.promises.rm(file, { force: true });
    throw err;
  }
  return { file, length };
}

// The header name with each dash-separated word capitalised, the form in which MinIO keys user
// metadata in its events: "x-amz-meta-gpg" -> "X-Amz-Meta-Gpg".
function canonicalHeaderName(name) {
  return name
    .split('-')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1).toLowerCase())
    .join('-');
}

function userMetadata(stored) {
  const result = {};
  if (stored?.['content-type'] !== undefined) result['content-type'] = stored['content-type'];
  for (const [name, value] of Object.entries(stored ?? {})) {
    if (name.startsWith('x-amz-meta-')) result[canonicalHeaderName(name)] = value;
  }
  return result;
}

// JSON as MinIO sends its event documents: "<", ">", "&", U+2028 and U+2029 as \u escapes.
function eventJson(value) {
  return JSON.stringify(value).replace(
    /[<>&\u2028\u2029]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

// s3rver reports a completed multipart upload as "Post"; MinIO names it after the operation.
function minioEventName(s3rverName, req) {
  const query = parseQuery(splitUrl(req?.url ?? '')[1]);
  if (s3rverName === 'ObjectCreated:Post' && 'uploadId' in query) {
    return 's3:ObjectCreated:CompleteMultipartUpload';
  }
  return `s3:${s3rverName}`;
}

function listenFilter(query) {
  const patterns = [].concat(query.events ?? []);
  const prefix = query.prefix ?? '';
  const suffix = query.suffix ?? '';
  const nameMatches = (name) =>
    patterns.some((p) => (p.endsWith('*') ? name.startsWith(p.slice(0, -1)) : name === p));
  return (doc) => {
    const key = doc.Records[0].s3.object.key;
    return nameMatches(doc.EventName) && key.startsWith(prefix) && key.endsWith(suffix);
  };
}

// Runs s3rver's request handlers inside an async context holding the request, so that an event
// s3rver emits while handling it can be traced back to its method, query and headers.
function traceRequests(server, context) {
  const handlers = server.listeners('request');
  server.removeAllListeners('request');
  server.on('request', (req, res) =>
    context.run(req, () => handlers.forEach((h) => h.call(server, req, res))),
  );
}

// An If-Match `condition` on a removal of what has the entity tag `etag` (undefined: nothing is
// there): 404 for nothing, 412 for another tag.
function refuseUnlessMatches(condition, etag) {
  if (etag === undefined) throw new Refusal(404, 'NoSuchKey', 'The specified key does not exist.');
  const wanted = condition.split(',').map((tag) => tag.trim());
  if (!wanted.includes('*') && !wanted.includes(etag)) {
    throw new Refusal(412, 'PreconditionFailed',
      'At least one of the pre-conditions you specified did not hold');
  }
}


// `nats` ({ url, subject }, optional): the broker every event is published to besides the listen
// streams. `spoolRoot`: where the folder of request bodies and versions is made (removed by
// close()).
export async function startLocalStore({
  accessKey, secretKey, dataDir, port = 0, adminPort, nats, spoolRoot = os.tmpdir(),
}) {
  DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);
  const s3rver = new S3rver({
    port: 0,
    address: '127.0.0.1',
    silent: true,
    directory: dataDir,
    vhostBuckets: false,
  });
  answerWriteErrors(s3rver.store);
  const { port: innerPort } = await s3rver.run();
  const requestContext = new AsyncLocalStorage();
  traceRequests(s3rver.httpServer, requestContext);

  const spoolDir = await fs.promises.mkdtemp(path.join(spoolRoot, 'local-store-spool-'));
  const versions = new VersionedBuckets(await fs.promises.mkdtemp(path.join(spoolDir, 'versions-')));
  const agent = new http.Agent({ keepAlive: true });
  const signer = new SignatureV4({
    service: 's3',
    region: 'us-east-1',
    sha256: Sha256,
    credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
    uriEscapePath: false,
    applyChecksum: false,
  });
  const deploymentId = crypto.randomUUID();
  const requests = [];
  const listenRequests = [];
  // Each event written to the listen streams: its "bucket/key" and how many requests had arrived.
  const published = [];
  const streams = new Set();
  const natsTarget = nats && (await startNatsTarget(nats));
  let endpoint;

  async function notificationFor(event, req) {
    const record = event.Records[0];
    const bucket = record.s3.bucket.name;
    const { key, size, eTag, sequencer } = record.s3.object;
    const name = minioEventName(record.eventName, req);
    const stored = name.startsWith('s3:ObjectCreated:')
      ? await s3rver.store.getMetadata(bucket, key).catch(() => null)
      : null;
    return notificationDocument({
      name,
      bucket,
      eventTime: record.eventTime,
      requestIds: record.responseElements,
      req,
      object: {
        key,
        size: stored ? Number(stored['content-length']) : (size ?? 0),
        eTag: stored ? JSON.parse(stored.etag) : (eTag ?? ''),
        contentType: stored?.['content-type'] ?? '',
        userMetadata: userMetadata(stored),
        sequencer,
      },
    });
  }

  // The event of a write to a bucket with versioning, which the front stored itself.
  function versionNotification(bucket, key, version, req) {
    const id = () => crypto.randomBytes(8).toString('hex').toUpperCase();
    return notificationDocument({
      name: 's3:ObjectCreated:Put',
      bucket,
      eventTime: version.lastModified.toISOString(),
      requestIds: { 'x-amz-id-2': id(), 'x-amz-request-id': id() },
      req,
      object: {
        key,
        size: version.size,
        eTag: JSON.parse(version.etag),
        contentType: version.contentType,
        userMetadata: userMetadata({ 'content-type': version.contentType, ...version.metadata }),
        versionId: version.versionId,
        sequencer: id(),
      },
    });
  }

  function notificationDocument({ name, bucket, eventTime, requestIds, req, object }) {
    return {
      EventName: name,
      Key: `${bucket}/${object.key}`,
      Records: [
        {
          eventVersion: '2.0',
          eventSource: 'minio:s3',
          awsRegion: '',
          eventTime,
          eventName: name,
          userIdentity: { principalId: accessKey },
          requestParameters: { principalId: accessKey, region: '', sourceIPAddress: '127.0.0.1' },
          responseElements: {
            'x-amz-id-2': requestIds['x-amz-id-2'],
            'x-amz-request-id': requestIds['x-amz-request-id'],
            'x-minio-deployment-id': deploymentId,
            'x-minio-origin-endpoint': `http://${endpoint}`,
          },
          s3: {
            s3SchemaVersion: '1.0',
            configurationId: 'Config',
            bucket: {
              name: bucket,
              ownerIdentity: { principalId: accessKey },
              arn: `arn:aws:s3:::${bucket}`,
            },
            object,
          },
          source: { host: '127.0.0.1', port: '', userAgent: req?.headers['user-agent'] ?? '' },
        },
      ],
    };
  }

  function writeToStreams(text, wanted = () => true) {
    for (const stream of streams) {
      if (!wanted(stream)) continue;
      stream.res.write(text);
      stream.active = true;
    }
  }

  // Events are published in the order s3rver emitted them, although each waits for a metadata read,
  // and only to the streams that were open when the object was written: a listener that comes
  // later does not hear of it, however far publishing lags behind a burst of writes.
  let publishing = Promise.resolve();
  function publish(makeDocument) {
    const audience = new Set(streams);
    publishing = publishing
      .then(makeDocument)
      .then((doc) => {
        published.push({ key: doc.Key, at: requests.length });
        const wanted = (stream) => audience.has(stream) && stream.wants(doc);
        writeToStreams(`${eventJson(doc)}\n`, wanted);
        // The broker gets the events of new objects, as a bucket's notification for
        // s3:ObjectCreated:* sends them.
        if (doc.EventName.startsWith('s3:ObjectCreated:')) {
          natsTarget?.send(eventJson(queuedDocument(doc)), doc.Key);
        }
      })
      .catch((err) => console.error('local-store: event not published:', err));
  }
  s3rver.on('event', (event) => {
    const req = requestContext.getStore();
    publish(() => notificationFor(event, req));
  });

  function openListenStream(req, res) {
    res.writeHead(200, {
      'Content-Type': 'application/json',
      'Transfer-Encoding': 'chunked',
      'X-Amz-Request-Id': crypto.randomBytes(8).toString('hex').toUpperCase(),
    });
    res.flushHeaders();
    const stream = { res, wants: listenFilter(parseQuery(splitUrl(req.url)[1])), active: false };
    // A single space for every interval in which nothing else was written.
    stream.timer = setInterval(() => {
      if (!stream.active) res.write(' ');
      stream.active = false;
    }, KEEP_ALIVE_MS);
    streams.add(stream);
    res.on('close', () => {
      clearInterval(stream.timer);
      streams.delete(stream);
    });
  }

  async function forwardToS3rver(req, res, body) {
    const headers = withoutHeaders(req.headers, [...HOP_BY_HOP, 'content-length']);
    if (body.file || req.headers['content-length'] !== undefined) {
      headers['content-length'] = body.length;
    }
    const upstreamReq = http.request({
      host: '127.0.0.1',
      port: innerPort,
      method: req.method,
      path: req.url,
      headers,
      agent,
    });
    const response = new Promise((resolve, reject) => {
      upstreamReq.on('response', resolve);
      upstreamReq.on('error', reject);
    });
    if (body.file) await pipeline(fs.createReadStream(body.file), upstreamReq);
    else upstreamReq.end();
    const upstreamRes = await response;
    res.writeHead(upstreamRes.statusCode, withoutHeaders(upstreamRes.headers, HOP_BY_HOP));
    await pipeline(upstreamRes, res);
  }

  // The object a request's path names, decoded; null for the root and a bucket's own path.
  function objectOf(rawPath) {
    const m = /^\/([^/]+)\/(.+)$/.exec(rawPath);
    return m && { bucket: decodeComponent(m[1]), key: decodeComponent(m[2]) };
  }

  // Writes and removals run one after the other per object, so that a conditional removal checks
  // and removes the same version, as a store does atomically; and per top folder for keys with a
  // "/", since s3rver keeps such a key's files in a folder per prefix, makes the folders before a
  // write and takes away the ones a removal leaves empty: a write and a removal under one top
  // folder at once would lose the folder the write is about to fill.
  const turns = new Map();
  const turnOf = ({ bucket, key }) =>
    key.includes('/') ? `${bucket}/${key.slice(0, key.indexOf('/'))}/` : `${bucket}/${key}`;
  async function inTurnOf(object, work) {
    const name = turnOf(object);
    const previous = turns.get(name) ?? Promise.resolve();
    const turn = previous.then(work, work);
    const settled = turn.catch(() => {});
    turns.set(name, settled);
    try {
      return await turn;
    } finally {
      if (turns.get(name) === settled) turns.delete(name);
    }
  }

  // DELETE with If-Match as S3 answers it: 412 PreconditionFailed unless one of the listed
  // entity tags (or "*") matches the current version strongly, 404 NoSuchKey when there is none.
  async function checkRemovalCondition(req, object) {
    const condition = req.headers['if-match'];
    if (req.method !== 'DELETE' || condition === undefined) return;
    const stored = await s3rver.store.getMetadata(object.bucket, object.key).catch(() => null);
    refuseUnlessMatches(condition, stored?.etag);
  }

  async function answerListing(req, res, bucket, query) {
    const xml = await listObjectsV2(s3rver.store, bucket, query, {
      encoding: store.listingEncoding,
      restart: store.restartingListings.has(bucket),
    });
    res.writeHead(200, {
      'Content-Type': 'application/xml',
      'Content-Length': Buffer.byteLength(xml),
    });
    res.end(xml);
  }

  // An object call on a bucket with versioning, answered from `versions`.
  async function answerVersioned(req, res, bucket, key, query, body) {
    const versionId = query.versionId;
    if (req.method === 'PUT') {
      if ('uploadId' in query || req.headers['x-amz-copy-source']) {
        throw new Refusal(501, 'NotImplemented', 'The test store writes versions with PUT only');
      }
      const version = await versions.put(bucket, key, body.file, body.length, req.headers);
      body.file = null; // kept as the version's body
      publish(() => versionNotification(bucket, key, version, req));
      res.writeHead(200, { ETag: version.etag, 'x-amz-version-id': version.versionId });
      res.end();
    } else if (req.method === 'GET' || req.method === 'HEAD') {
      const version = versions.find(bucket, key, versionId);
      res.writeHead(200, versionHeaders(version));
      if (req.method === 'HEAD') res.end();
      else await pipeline(fs.createReadStream(version.file), res);
    } else if (req.method === 'DELETE') {
      const condition = req.headers['if-match'];
      // S3 judges a condition on the current version only: with a version id it refuses it.
      if (condition !== undefined && versionId !== undefined) {
        throw new Refusal(501, 'NotImplemented',
          'A header you provided implies functionality that is not implemented');
      }
      if (condition !== undefined) refuseUnlessMatches(condition, versions.etagOf(bucket, key, versionId));
      const removed = versions.remove(bucket, key, versionId);
      res.writeHead(204, {
        'x-amz-version-id': removed.versionId,
        ...(removed.deleteMarker ? { 'x-amz-delete-marker': 'true' } : {}),
      });
      res.end();
    } else {
      throw new Refusal(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    }
  }

  // The bucket calls of versioning: ?versioning (GET, PUT) and ListObjectVersions (?versions).
  async function answerVersioning(req, res, bucket, query, body) {
    if (!(await s3rver.store.getBucket(bucket))) {
      throw new Refusal(404, 'NoSuchBucket', 'The specified bucket does not exist');
    }
    let xml = '';
    if ('versioning' in query && req.method === 'PUT') {
      versions.configure(bucket, body.file ? await fs.promises.readFile(body.file, 'utf8') : '');
    } else if ('versioning' in query) {
      xml = versions.configuration(bucket);
    } else if (versions.has(bucket)) {
      xml = versions.list(bucket, query);
    } else {
      throw new Refusal(501, 'NotImplemented', 'The test store lists versions of versioned buckets only');
    }
    res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(xml) });
    res.end(xml);
  }

  async function handle(req, res) {
    // `at` is shared by every store of the process, so logs can be ordered.
    const entry = { at: performance.now(), method: req.method, url: req.url, headers: req.headers };
    requests.push(entry);
    const [rawPath, rawQuery] = splitUrl(req.url);
    const query = parseQuery(rawQuery);
    const isListen = req.method === 'GET' && rawPath === '/' && 'events' in query;
    const listedBucket = /^\/([^/]+)\/?$/.exec(rawPath)?.[1];
    const isListing = req.method === 'GET' && listedBucket && query['list-type'] === '2';
    const isVersioning = listedBucket && ('versioning' in query || 'versions' in query);
    const object = objectOf(rawPath);
    const isVersioned = object && versions.has(object.bucket);
    if (isListen) listenRequests.push(entry);
    let body = { file: null };
    try {
      const refusal = await checkSignature(req, signer, accessKey);
      if (refusal) throw refusal;
      body = await receiveBody(req, spoolDir);
      if (isListen) openListenStream(req, res);
      else if (isListing) await answerListing(req, res, decodeComponent(listedBucket), query);
      else if (isVersioning) await answerVersioning(req, res, decodeComponent(listedBucket), query, body);
      else if (isVersioned) await answerVersioned(req, res, object.bucket, object.key, query, body);
      else if (object && ['PUT', 'POST', 'DELETE'].includes(req.method)) {
        await inTurnOf(object, async () => {
          await checkRemovalCondition(req, object);
          await forwardToS3rver(req, res, body);
        });
      } else await forwardToS3rver(req, res, body);
    } catch (err) {
      if (res.headersSent) res.destroy();
      else if (err instanceof Refusal) sendS3Error(req, res, err.status, err.code, err.message);
      else sendS3Error(req, res, 500, 'InternalError', String(err.message));
    } finally {
      if (body.file) await fs.promises.rm(body.file, { force: true });
    }
  }

  const server = http.createServer((req, res) => {
    req.on('error', () => {});
    res.on('error', () => {});
    handle(req, res);
  });
  const store = {
    port: await listen(server, port),
    requests,
    listenRequests,
    published,
    // What the NATS target delivered ({ key, seq, text } of each event, in order), and how many
    // events wait for the broker.
    natsDelivered: natsTarget?.delivered ?? [],
    natsWaiting: () => natsTarget?.waiting() ?? 0,
    inject: (text) => writeToStreams(text),
    endStreams: () => streams.forEach((s) => s.res.end()),
    cutStreams: () => streams.forEach((s) => s.res.destroy()),
    openStreams: () => streams.size,
    // How listings treat encoding-type=url (listing.js): 'honoured', 'ignored' as a server that
    // does not know it, or 'claimed' as a broken server that sends names as stored.
    listingEncoding: 'honoured',
    // Buckets whose listing starts again at the first key on every page (listing.js).
    restartingListings: new Set(),
    // Stores an object directly, without a request and without an event (an object written while
    // nobody listened).
    seed: (bucket, key, content, metadata = {}) =>
      s3rver.store.putObject({ bucket, key, content, metadata }),
    async close() {
      try {
        store.cutStreams();
        await natsTarget?.close();
        agent.destroy();
        await Promise.all([server, admin?.server].filter(Boolean).map(closeServer));
        s3rver.httpServer.closeAllConnections();
        await s3rver.close();
      } finally {
        await fs.promises.rm(spoolDir, { recursive: true, force: true });
      }
    },
  };
  endpoint = store.endpoint = `127.0.0.1:${store.port}`;

  const admin =
    adminPort === undefined
      ? undefined
      : await startAdminServer(adminPort, {
          'POST /inject': (text) => store.inject(text),
          'POST /end': () => store.endStreams(),
          'POST /cut': () => store.cutStreams(),
          'GET /listen-requests': () => listenRequests,
          'GET /requests': () => requests,
          'GET /open-streams': () => streams.size,
          'GET /nats-delivered': () => store.natsDelivered,
          'POST /listing-encoding': (text) => {
            store.listingEncoding = text.trim();
          },
        });
  store.adminPort = admin?.port;
  return store;
}

if (isMainModule(import.meta.url)) {
  const values = readCommandLine('local-store', {
    port: { type: 'string', default: '0' },
    'admin-port': { type: 'string', default: '0' },
    data: { type: 'string' },
    'access-key': { type: 'string' },
    'secret-key': { type: 'string' },
    'nats-url': { type: 'string' },
    'nats-subject': { type: 'string' },
  }, {
    usage: 'usage: local-store.js --data DIR --access-key AK --secret-key SK ' +
      '[--port P] [--admin-port P] [--nats-url URL --nats-subject SUBJECT]',
    about: 'Serves the local test store, its objects in DIR, its requests signed with AK and SK; ' +
      'with a NATS server and subject, also publishes the event of every new object there. ' +
      SERVING_ABOUT('local-store'),
    complete: (given) => Boolean(given.data && given['access-key'] && given['secret-key']) &&
      Boolean(given['nats-url']) === Boolean(given['nats-subject']),
  });
  const natsGiven = Boolean(values['nats-url']);
  const store = await startLocalStore({
    accessKey: values['access-key'],
    secretKey: values['secret-key'],
    dataDir: values.data,
    port: Number(values.port),
    adminPort: Number(values['admin-port']),
    nats: natsGiven ? { url: values['nats-url'], subject: values['nats-subject'] } : undefined,
  });
  serveInForeground('local-store', store);
}
