// A reverse proxy that stands before a test store and, for requests matching a rule, answers with
// an S3 error, delays, or cuts the connection. Everything else passes through byte for byte: raw
// path, raw query and every header including Host, since the client's signature covers them.
//
// Also holds the helpers the local store shares: S3 error answers, the admin server, the CLI loop.

import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

function escapeXml(text) {
  return String(text).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function s3ErrorXml(code, message, resource = '') {
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${escapeXml(code)}</Code><Message>${escapeXml(message)}</Message>` +
    `<Resource>${escapeXml(resource)}</Resource>` +
    `<RequestId>${randomBytes(8).toString('hex').toUpperCase()}</RequestId></Error>`
  );
}

// Answers with an S3 error document; a HEAD answer carries the headers only.
export function sendS3Error(req, res, status, code, message) {
  const body = s3ErrorXml(code, message, req.url.split('?')[0]);
  res.writeHead(status, {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(req.method === 'HEAD' ? undefined : body);
}

export function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

export function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

export function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

// A loopback HTTP server for driving a test store from another process. `routes` maps
// "METHOD /path" to a handler that gets the request body as text; a handler's result is sent as
// JSON, no result as 204.
export async function startAdminServer(port, routes) {
  const server = http.createServer(async (req, res) => {
    const handler = routes[`${req.method} ${req.url}`];
    if (!handler) {
      res.writeHead(404).end();
      return;
    }
    try {
      const result = await handler((await readAll(req)).toString('utf8'));
      if (result === undefined) {
        res.writeHead(204).end();
      } else {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(result));
      }
    } catch (err) {
      res.writeHead(400, { 'Content-Type': 'text/plain' }).end(String(err.message));
    }
  });
  return { server, port: await listen(server, port) };
}

export function isMainModule(moduleUrl) {
  return process.argv[1] !== undefined && pathToFileURL(process.argv[1]).href === moduleUrl;
}

// Runs a started service in the foreground: prints its admin and service addresses (the service
// line last, so it doubles as the ready signal) and closes it on SIGTERM or SIGINT.
export function serveInForeground(name, service) {
  console.log(`${name} admin on 127.0.0.1:${service.adminPort}`);
  console.log(`${name} listening on ${service.endpoint}`);
  const stop = () => service.close().then(() => process.exit(0));
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}

function splitUrl(url) {
  const mark = url.indexOf('?');
  return mark < 0 ? [url, ''] : [url.slice(0, mark), url.slice(mark + 1)];
}

function matches(pattern, value) {
  if (pattern === undefined) return true;
  return pattern instanceof RegExp ? pattern.test(value) : pattern === value;
}

// The admin interface carries rules as JSON: regular expressions as strings in "pathRegex" and
// "queryRegex", an absent or null count as unlimited.
function ruleFromJson(json) {
  const { pathRegex, queryRegex, count, ...rule } = json;
  if (pathRegex !== undefined) rule.path = new RegExp(pathRegex);
  if (queryRegex !== undefined) rule.query = new RegExp(queryRegex);
  return { ...rule, count: count ?? Infinity };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startFaultFront({ upstream, port = 0, adminPort }) {
  const [upstreamHost, upstreamPort] = upstream.split(':');
  const agent = new http.Agent({ keepAlive: true });
  let rules = [];
  let nextRuleId = 1;
  const log = [];

  function takeRule(method, path, query) {
    const rule = rules.find(
      (r) =>
        r.count > 0 &&
        matches(r.method, method) &&
        matches(r.path, path) &&
        matches(r.query, query),
    );
    if (rule) rule.count -= 1;
    return rule;
  }

  function cutRequest(req, afterBytes = 0) {
    if (afterBytes <= 0) {
      req.socket.destroy();
      return;
    }
    let seen = 0;
    req.on('data', (chunk) => {
      seen += chunk.length;
      if (seen >= afterBytes) req.socket.destroy();
    });
    req.on('end', () => req.socket.destroy());
  }

  // Relays the upstream answer; with `cutAfter` set, ends the client connection once that many
  // body bytes went out (the bytes are flushed first, so the client sees exactly them).
  function relayResponse(upstreamReq, upstreamRes, res, cutAfter) {
    let left = cutAfter ?? Infinity;
    let cut = false;
    const cutClient = () => {
      cut = true;
      upstreamReq.destroy();
      res.socket.destroySoon();
    };
    // Headers go out at once: a streamed answer may send its first body byte much later.
    res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, upstreamRes.rawHeaders);
    res.flushHeaders();
    upstreamRes.on('error', () => {});
    upstreamRes.on('close', () => {
      if (!upstreamRes.complete && !cut) res.destroy();
    });
    if (left === 0) {
      cutClient();
      return;
    }
    upstreamRes.on('data', (chunk) => {
      const part = chunk.length < left ? chunk : chunk.subarray(0, left);
      left -= part.length;
      if (!res.write(part)) {
        upstreamRes.pause();
        res.once('drain', () => upstreamRes.resume());
      }
      if (left === 0) cutClient();
    });
    upstreamRes.on('end', () => res.end());
  }

  function forward(req, res, cutAfter) {
    const upstreamReq = http.request({
      host: upstreamHost,
      port: Number(upstreamPort),
      method: req.method,
      path: req.url,
      headers: req.rawHeaders,
      setHost: false,
      agent,
    });
    upstreamReq.on('response', (upstreamRes) =>
      relayResponse(upstreamReq, upstreamRes, res, cutAfter),
    );
    upstreamReq.on('error', (err) => {
      if (res.headersSent) res.destroy();
      else sendS3Error(req, res, 502, 'BadGateway', `upstream failed: ${err.message}`);
    });
    res.on('close', () => {
      if (!res.writableFinished) upstreamReq.destroy();
    });
    req.pipe(upstreamReq);
  }

  async function handle(req, res) {
    req.on('error', () => {});
    res.on('error', () => {});
    const [path, query] = splitUrl(req.url);
    const rule = takeRule(req.method, path, query);
    const action = rule?.action ?? {};
    const answersItself = action.status !== undefined || action.cutRequest;
    log.push({
      method: req.method,
      url: req.url,
      headers: req.headers,
      answeredBy: answersItself ? 'rule' : 'upstream',
      ruleId: rule?.id,
    });
    if (action.delay) await sleep(action.delay);
    if (req.socket.destroyed) return; // the client gave up while held back
    if (action.status !== undefined) {
      sendS3Error(req, res, action.status, action.code ?? 'InternalError', action.message ?? '');
    } else if (action.cutRequest) {
      cutRequest(req, action.afterBytes);
    } else {
      forward(req, res, action.cutResponseAfter);
    }
  }

  const server = http.createServer(handle);
  const front = {
    port: await listen(server, port),
    log,
    // Returns the rule's id, which log entries of the requests it matched carry as `ruleId`.
    addRule(rule) {
      const id = nextRuleId++;
      rules.push({ ...rule, count: rule.count ?? Infinity, id });
      return id;
    },
    clearRules() {
      rules = [];
    },
    async close() {
      agent.destroy();
      await Promise.all([server, admin?.server].filter(Boolean).map(closeServer));
    },
  };
  front.endpoint = `127.0.0.1:${front.port}`;

  const admin =
    adminPort === undefined
      ? undefined
      : await startAdminServer(adminPort, {
          'POST /rules': (body) => {
            const parsed = JSON.parse(body);
            const ids = [].concat(parsed).map((r) => front.addRule(ruleFromJson(r)));
            return Array.isArray(parsed) ? ids : ids[0];
          },
          'DELETE /rules': () => front.clearRules(),
          'GET /log': () => log,
        });
  front.adminPort = admin?.port;
  return front;
}

if (isMainModule(import.meta.url)) {
  const { values } = parseArgs({
    options: {
      upstream: { type: 'string' },
      port: { type: 'string', default: '0' },
      'admin-port': { type: 'string', default: '0' },
    },
  });
  if (!values.upstream) {
    console.error('usage: fault-front.js --upstream HOST:PORT [--port P] [--admin-port P]');
    process.exit(2);
  }
  const front = await startFaultFront({
    upstream: values.upstream,
    port: Number(values.port),
    adminPort: Number(values['admin-port']),
  });
  serveInForeground('fault-front', front);
}
