import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startCli } from './cli.js';
import { startForwardProxy } from './forward-proxy.js';

const BODY = 'upstream answer\n';

let upstream;
let received; // requests the upstream got, in arrival order
let proxy;

before(async () => {
  received = [];
  upstream = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const { host, 'x-amz-date': date } = req.headers;
      received.push({ method: req.method, url: req.url, host, date, body });
      res.writeHead(207, { 'Content-Type': 'text/plain', 'X-Upstream': 'yes' });
      res.end(req.method === 'HEAD' ? undefined : BODY);
    });
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  proxy = await startForwardProxy({ upstream: `127.0.0.1:${upstream.address().port}` });
});

after(async () => {
  await proxy.close();
  upstream.closeAllConnections();
  await new Promise((resolve) => upstream.close(resolve));
});

afterEach(() => {
  received.length = 0;
  proxy.seen.length = 0;
});

// Sends one request to the proxy at `via` with `target` as the request target, as an HTTP client
// that uses a proxy does.
function send({ via = proxy.endpoint, method = 'GET', target, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const [host, port] = via.split(':');
    const req = http.request({ host, port, method, path: target, headers, agent: false });
    req.on('error', reject);
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.end(body);
  });
}

test('requests reach the upstream in origin form, with Host and body unchanged', async () => {
  const cases = [
    {
      method: 'PUT',
      target: 'http://bucket.s3.amazonaws.com/a%20b/../%C3%BC?partNumber=1&uploadId=x%2By',
      host: 'bucket.s3.amazonaws.com',
      url: '/a%20b/../%C3%BC?partNumber=1&uploadId=x%2By',
      body: 'part one',
    },
    {
      method: 'PUT',
      target: 'http://bucket.s3.amazonaws.com',
      host: 'bucket.s3.amazonaws.com',
      url: '/',
      body: '',
    },
    {
      method: 'GET',
      target: 'http://s3.amazonaws.com:8080?events=x',
      host: 's3.amazonaws.com:8080',
      url: '/?events=x',
      body: '',
    },
  ];
  for (const c of cases) {
    const headers = { Host: c.host, 'X-Amz-Date': '20240102T030405Z' };
    const got = await send({ method: c.method, target: c.target, headers, body: c.body });
    assert.equal(got.status, 207, c.target);
    assert.equal(got.headers['x-upstream'], 'yes');
    assert.equal(got.text, BODY);
    const expected = { method: c.method, url: c.url, host: c.host, body: c.body };
    assert.deepEqual(received.at(-1), { ...expected, date: '20240102T030405Z' });
  }
  assert.deepEqual(proxy.seen, cases.map((c) => `${c.method} ${c.target}`));
});

test('a request without an absolute URL is refused and not forwarded', async () => {
  const got = await send({ target: '/bucket/key', headers: { Host: 'bucket.s3.amazonaws.com' } });
  assert.equal(got.status, 400);
  assert.match(got.text, /<Code>BadRequest<\/Code>/);
  assert.deepEqual(received, []);
  assert.deepEqual(proxy.seen, ['GET /bucket/key']);
});

test('an unreachable upstream gives 502', async () => {
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const deadPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const lonely = await startForwardProxy({ upstream: `127.0.0.1:${deadPort}` });
  try {
    const got = await send({ via: lonely.endpoint, target: 'http://b.s3.amazonaws.com/k' });
    assert.equal(got.status, 502);
    assert.match(got.text, /<Code>BadGateway<\/Code>/);
  } finally {
    await lonely.close();
  }
});

test('CLI serves in the foreground and reports the requests it saw on its admin port', async () => {
  const { addresses, stop } = await startCli('forward-proxy',
    ['--upstream', `127.0.0.1:${upstream.address().port}`]);
  try {
    const target = 'http://b.s3.amazonaws.com/k?x=1';
    await send({ via: addresses['listening on'], method: 'DELETE', target });
    assert.deepEqual(received.map((r) => r.url), ['/k?x=1']);
    const admin = `http://${addresses['admin on']}/seen`;
    assert.deepEqual(await (await fetch(admin)).json(), [`DELETE ${target}`]);
    assert.equal((await fetch(admin, { method: 'DELETE' })).status, 204);
    assert.deepEqual(await (await fetch(admin)).json(), []);
  } finally {
    assert.deepEqual(await stop(), { code: 0, signal: null });
  }
});
