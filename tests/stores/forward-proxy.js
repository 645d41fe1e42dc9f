// A forward HTTP proxy for tests without internet access: every request, whatever host its
// absolute-form target ("GET http://bucket.s3.amazonaws.com/key HTTP/1.1") names, goes to one
// fixed upstream. Only the request target changes, to its origin form ("/key"); method, raw path
// and query, every header including Host, and the body pass unchanged, so a signature made for
// the named host still verifies upstream. The request lines seen are recorded.
//
//   node tests/stores/forward-proxy.js --upstream HOST:PORT [--port P] [--admin-port P]
//
// prints "forward-proxy admin on 127.0.0.1:P", then "forward-proxy listening on 127.0.0.1:P".
// The admin port answers GET /seen with the recorded request lines and DELETE /seen clears them.

import http from 'node:http';
import {
  closeServer,
  forwardRequest,
  isMainModule,
  listen,
  runFrontFromCommandLine,
  sendS3Error,
  startAdminServer,
} from './serving.js';

// "http://host[:port]/path?query" as "/path?query", byte for byte; null when `target` is not an
// absolute http URL.
export function originForm(target) {
  const authority = /^http:\/\/[^/?#]*/i.exec(target);
  if (!authority) return null;
  const rest = target.slice(authority[0].length);
  return rest.startsWith('/') ? rest : `/${rest}`;
}

export async function startForwardProxy({ upstream, port = 0, adminPort }) {
  const [host, upstreamPort] = upstream.split(':');
  const agent = new http.Agent({ keepAlive: true });
  const target = { host, port: Number(upstreamPort), agent };
  const seen = [];

  function relay(upstreamRes, res) {
    res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, upstreamRes.rawHeaders);
    res.flushHeaders(); // a streamed answer may send its first body byte much later
    upstreamRes.on('error', () => {});
    upstreamRes.on('close', () => {
      if (!upstreamRes.complete) res.destroy();
    });
    upstreamRes.pipe(res);
  }

  function handle(req, res) {
    req.on('error', () => {});
    res.on('error', () => {});
    seen.push(`${req.method} ${req.url}`);
    const path = originForm(req.url);
    if (path === null) {
      sendS3Error(req, res, 400, 'BadRequest', 'a proxy request needs an absolute http URL');
      return;
    }
    forwardRequest(target, req, res, path, (_, upstreamRes) => relay(upstreamRes, res));
  }

  const server = http.createServer(handle);
  const proxy = {
    port: await listen(server, port),
    seen,
    async close() {
      agent.destroy();
      await Promise.all([server, admin?.server].filter(Boolean).map(closeServer));
    },
  };
  proxy.endpoint = `127.0.0.1:${proxy.port}`;
  proxy.url = `http://${proxy.endpoint}`;

  const admin =
    adminPort === undefined
      ? undefined
      : await startAdminServer(adminPort, {
          'GET /seen': () => seen,
          'DELETE /seen': () => {
            seen.length = 0;
          },
        });
  proxy.adminPort = admin?.port;
  return proxy;
}

if (isMainModule(import.meta.url)) {
  await runFrontFromCommandLine('forward-proxy', startForwardProxy);
}
