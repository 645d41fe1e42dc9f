// A minimal S3 client for the benchmark: Signature V4 over node:http with an agent of the
// caller's choice, so the number of connections it opens is known. Each answer carries the
// request's start and end times (performance.now(), milliseconds).

import crypto from 'node:crypto';
import http from 'node:http';
import { performance } from 'node:perf_hooks';

export const UNSIGNED_PAYLOAD = 'UNSIGNED-PAYLOAD';
const REGION = 'us-east-1';

const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();
export const sha256Hex = (data) => crypto.createHash('sha256').update(data).digest('hex');

// RFC 3986 encoding as S3 canonicalises it ("/" kept in paths).
const encode = (text) =>
  encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16)}`);
const encodePath = (path) => path.split('/').map(encode).join('/');

function canonicalQuery(query) {
  return Object.keys(query)
    .sort()
    .map((name) => `${encode(name)}=${encode(query[name])}`)
    .join('&');
}

// The Authorization header and the headers it covers for one request.
function sign(store, method, path, query, headers, payloadHash) {
  const amzDate = new Date().toISOString().replace(/[-:]|\.\d{3}/g, '');
  const day = amzDate.slice(0, 8);
  const all = {
    ...headers,
    host: `${store.host}:${store.port}`,
    'x-amz-content-sha256': payloadHash,
    'x-amz-date': amzDate,
  };
  const names = Object.keys(all)
    .map((n) => n.toLowerCase())
    .sort();
  const lower = Object.fromEntries(Object.entries(all).map(([n, v]) => [n.toLowerCase(), v]));
  const canonical = [
    method,
    encodePath(path),
    canonicalQuery(query),
    names.map((n) => `${n}:${String(lower[n]).trim()}\n`).join(''),
    names.join(';'),
    payloadHash,
  ].join('\n');
  const scope = `${day}/${REGION}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonical)].join('\n');
  let key = hmac(`AWS4${store.secretKey}`, day);
  for (const part of [REGION, 's3', 'aws4_request']) key = hmac(key, part);
  const signature = crypto.createHmac('sha256', key).update(toSign).digest('hex');
  lower.authorization =
    `AWS4-HMAC-SHA256 Credential=${store.accessKey}/${scope}, ` +
    `SignedHeaders=${names.join(';')}, Signature=${signature}`;
  return lower;
}

// A store the client talks to: "host:port", keys, and an agent that keeps connections alive.
// A connection left idle for FREE_SOCKET_MS is closed by the agent: a store closes idle ones
// too (Node's servers after 5 s), and a request sent on a connection at the moment the store
// closes it fails.
const FREE_SOCKET_MS = 2000;
export function storeAt(endpoint, accessKey, secretKey, maxSockets = 1) {
  const [host, port] = endpoint.split(':');
  const agent = new http.Agent({ keepAlive: true, maxSockets, timeout: FREE_SOCKET_MS });
  const sockets = new Set();
  return { host, port: Number(port), accessKey, secretKey, agent, sockets };
}

// One signed request. `body` is a Buffer, a string, or a readable stream with `length` given.
// The payload is signed by its SHA-256 unless `payloadHash` says otherwise.
export function s3Request(store, options) {
  const { method, path, query = {}, headers = {}, body, length, payloadHash } = options;
  const bytes = typeof body === 'string' ? Buffer.from(body) : body;
  const isStream = bytes !== undefined && !Buffer.isBuffer(bytes);
  const hash = payloadHash ?? (isStream ? UNSIGNED_PAYLOAD : sha256Hex(bytes ?? ''));
  const size = isStream ? length : (bytes?.length ?? 0);
  const signed = sign(store, method, path, query, headers, hash);
  if (size > 0 || method === 'PUT' || method === 'POST') signed['content-length'] = size;
  const search = canonicalQuery(query);
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const req = http.request({
      host: store.host,
      port: store.port,
      method,
      path: encodePath(path) + (search ? `?${search}` : ''),
      headers: signed,
      agent: store.agent,
    });
    req.on('socket', (socket) => store.sockets.add(socket));
    const fail = (error) => reject(new Error(`${method} ${path}: ${error.message}`));
    req.on('error', fail);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', fail);
      res.on('end', () =>
        resolve({
          status: res.statusCode,
          headers: res.headers,
          body: Buffer.concat(chunks),
          start,
          end: performance.now(),
        }),
      );
    });
    if (isStream) bytes.pipe(req);
    else req.end(bytes);
  });
}

// Like s3Request, but an answer outside 2xx is an error.
export async function s3Ok(store, options) {
  const answer = await s3Request(store, options);
  if (answer.status < 200 || answer.status > 299) {
    throw new Error(
      `${options.method} ${options.path}: ${answer.status} ${answer.body.toString().slice(0, 300)}`,
    );
  }
  return answer;
}
