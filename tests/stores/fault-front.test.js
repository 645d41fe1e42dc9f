import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startFaultFront } from './fault-front.js';

const BODY = 'upstream says hello, forty bytes long!!\n';

let upstream;
let seen; // requests the upstream received, in arrival order
let front;

before(async () => {
  seen = [];
  upstream = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, host: req.headers.host, body });
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': BODY.length });
      res.end(req.method === 'HEAD' ? undefined : BODY);
    });
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  front = await startFaultFront({ upstream: `127.0.0.1:${upstream.address().port}`, adminPort: 0 });
});

after(async () => {
  await front.close();
  upstream.closeAllConnections();
  await new Promise((resolve) => upstream.close(resolve));
});

afterEach(() => {
  front.clearRules();
  seen.length = 0;
});

// Sends one request through the front; resolves with what the client saw, including a broken
// connection ({ error } or { received, aborted } for a body cut short).
function send({ method = 'GET', path = '/bucket/key', headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const target = { host: '127.0.0.1', port: front.port, agent: false };
    const req = http.request({ ...target, method, path, headers });
    req.on('error', (error) => resolve({ error }));
    req.on('response', (res) => {
      let received = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (received += chunk));
      res.on('error', () => {});
      res.on('close', () =>
        resolve({ status: res.statusCode, headers: res.headers, received, aborted: !res.complete }),
      );
    });
    req.end(body);
  });
}

test('untouched requests keep raw path, query and Host', async () => {
  const url = '/b/a%20b%2Fc?x-id=PutObject&y=';
  const host = 'signed.example:9000';
  const got = await send({ method: 'PUT', path: url, headers: { Host: host }, body: 'data' });
  assert.equal(got.status, 200);
  assert.equal(got.received, BODY);
  assert.deepEqual(seen, [{ method: 'PUT', url, host, body: 'data' }]);
  assert.equal(front.log.at(-1).answeredBy, 'upstream');
});

test('an error rule answers its count of matching requests, then forwarding resumes', async () => {
  const admin = `http://127.0.0.1:${front.adminPort}`;
  const rule = {
    method: 'GET',
    pathRegex: '^/bucket/',
    count: 2,
    action: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' },
  };
  const added = await fetch(`${admin}/rules`, { method: 'POST', body: JSON.stringify(rule) });
  const ruleId = await added.json();

  const answers = [];
  for (let i = 0; i < 3; i++) answers.push(await send());
  assert.deepEqual(answers.map((a) => a.status), [503, 503, 200]);
  assert.match(
    answers[0].received,
    /<Error><Code>SlowDown<\/Code><Message>Please reduce your request rate\.<\/Message>/,
  );
  assert.equal(answers[0].headers['content-type'], 'application/xml');
  assert.equal(seen.length, 1);

  const log = await (await fetch(`${admin}/log`)).json();
  assert.deepEqual(
    log.slice(-3).map((e) => [e.answeredBy, e.ruleId]),
    [['rule', ruleId], ['rule', ruleId], ['upstream', undefined]],
  );
});

test('an error answer to HEAD has no body', async () => {
  front.addRule({ method: 'HEAD', action: { status: 404, code: 'NoSuchKey', message: 'missing' } });
  const got = await send({ method: 'HEAD' });
  assert.equal(got.status, 404);
  assert.equal(got.received, '');
  assert.equal(seen.length, 0);
});

test('cuts', async (t) => {
  await t.test('cutRequest drops the connection before anything reaches the upstream', async () => {
    front.addRule({ path: '/bucket/key', query: 'uploads=', action: { cutRequest: true } });
    const got = await send({ method: 'POST', path: '/bucket/key?uploads=' });
    assert.ok(got.error, 'the client sees a broken connection');
    assert.equal(seen.length, 0);
    assert.equal((await send()).status, 200, 'other requests still pass');
  });

  await t.test('cutResponseAfter delivers exactly that many body bytes, then breaks', async () => {
    front.addRule({ count: 1, action: { cutResponseAfter: 10 } });
    const got = await send();
    assert.equal(got.status, 200);
    assert.equal(got.received, BODY.slice(0, 10));
    assert.equal(got.aborted, true);
    assert.equal((await send()).received, BODY);
  });
});

test('a delay holds the request back while others pass', async () => {
  front.addRule({ path: '/slow', action: { delay: 300 } });
  const slow = send({ path: '/slow' });
  await new Promise((resolve) => setTimeout(resolve, 20));
  const fast = await send({ path: '/fast' });
  assert.equal(fast.status, 200);
  assert.equal((await slow).status, 200);
  assert.deepEqual(seen.map((s) => s.url), ['/fast', '/slow']);
});

test('unframedAfter ends a length-less answer after that many bytes, as if it were whole', async () => {
  front.addRule({ count: 1, action: { unframedAfter: 3 } });
  const got = await send();
  assert.equal(got.status, 200);
  assert.equal(got.headers['content-length'], undefined);
  assert.equal(got.headers['transfer-encoding'], undefined);
  assert.equal(got.headers.connection, 'close');
  assert.equal(got.headers['content-type'], 'text/plain', 'the upstream headers pass');
  assert.equal(got.received, BODY.slice(0, 3));
  assert.equal(got.aborted, false, 'the client sees a complete answer');
});

test('trickleEvery sends the upstream answer whole, its body one byte at a time', async () => {
  front.addRule({ count: 1, action: { trickleEvery: 5 } });
  const pieces = [];
  const got = await new Promise((resolve, reject) => {
    http.get(`http://${front.endpoint}/bucket/key`, (res) => {
      res.on('data', (chunk) => pieces.push(chunk));
      res.on('end', () => resolve(res));
    }).on('error', reject);
  });
  assert.equal(got.statusCode, 200);
  assert.equal(got.headers['content-type'], 'text/plain', 'the upstream headers pass');
  assert.equal(Buffer.concat(pieces).toString(), BODY);
  // Bytes a slow reader left waiting may come together, but never the whole body at once.
  assert.ok(pieces.length > 1, `in pieces: ${pieces.map((p) => p.length)}`);
});

test('hold takes the request and never answers it', async () => {
  front.addRule({ count: 1, action: { hold: true } });
  const held = send({ method: 'DELETE', path: '/bucket/key?uploadId=1' });
  const outcome = await Promise.race([
    held,
    new Promise((resolve) => setTimeout(() => resolve('still waiting'), 500)),
  ]);
  assert.equal(outcome, 'still waiting');
  assert.equal(seen.length, 0, 'nothing reaches the upstream');
  assert.equal(front.log.at(-1).answeredBy, 'rule');
  assert.equal((await send()).status, 200, 'other requests still pass');
});

test('a made-up answer: given headers and body, or a long filler the client may hang up on',
  async (t) => {
    await t.test('status, raw headers and body as given, nothing reaches the upstream', async () => {
      front.addRule({ count: 1, action: { answer: { status: 201,
        headers: { 'Content-Length': '5', 'X-Odd': 'a b' }, body: 'hello' } } });
      const got = await send();
      assert.deepEqual([got.status, got.headers['x-odd'], got.received], [201, 'a b', 'hello']);
      assert.equal(seen.length, 0);
    });

    await t.test('a filler body arrives whole; a client that hangs up is logged', async () => {
      front.addRule({ count: 1, action: { answer: { bodyBytes: 200000 } } });
      const whole = await send();
      assert.equal(whole.received, 'x'.repeat(200000));
      assert.equal(front.log.at(-1).clientHungUp, undefined);

      front.addRule({ count: 1, action: { answer: { bodyBytes: 1 << 30 } } });
      await new Promise((resolve) => {
        const req = http.get({ host: '127.0.0.1', port: front.port, path: '/huge', agent: false },
          (res) => res.once('data', () => { req.destroy(); resolve(); }));
      });
      for (let i = 0; i < 100 && !front.log.at(-1).clientHungUp; i += 1) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.equal(front.log.at(-1).clientHungUp, true);
    });
  });
