// The helpers the test stores share: S3 error answers, loopback servers, the admin server that
// drives a store from another process, and the command-line loop.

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

// Passes `req` on to the store at `upstream` ({ host, port, agent }) under `path`, byte for byte:
// raw headers, Host included. `onResponse(upstreamReq, upstreamRes)` relays the answer. A failed
// upstream request is answered with 502 BadGateway, or cuts the client once headers are out; a
// client that goes away ends the upstream request.
export function forwardRequest(upstream, req, res, path, onResponse) {
  const upstreamReq = http.request({
    host: upstream.host,
    port: upstream.port,
    method: req.method,
    path,
    headers: req.rawHeaders,
    setHost: false,
    agent: upstream.agent,
  });
  upstreamReq.on('response', (upstreamRes) => onResponse(upstreamReq, upstreamRes));
  upstreamReq.on('error', (err) => {
    if (res.headersSent) res.destroy();
    else sendS3Error(req, res, 502, 'BadGateway', `upstream failed: ${err.message}`);
  });
  res.on('close', () => {
    if (!res.writableFinished) upstreamReq.destroy();
  });
  req.pipe(upstreamReq);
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

// What is wrong with a command line, given parseArgs' tokens of it, or null.
function commandLineFault(tokens, options) {
  for (const token of tokens) {
    if (token.kind === 'positional') return `unexpected argument ${token.value}`;
    if (token.kind !== 'option') continue;
    const option = options[token.name];
    if (option === undefined) return `unknown option ${token.rawName}`;
    if (option.type === 'string' && token.value === undefined) return `${token.rawName} needs a value`;
    if (option.type === 'boolean' && token.value !== undefined) return `${token.rawName} takes no value`;
  }
  return null;
}

// Reads the command line of the test store `name` (NAME.js) with parseArgs' `options` and returns
// the values. `--help` prints `usage` and `about` (what it does, what it prints) on standard output
// and exits 0; an unknown option, a missing value or a stray argument prints one line naming it
// and the usage on standard error and exits 2, as does a command line that `complete(values)`
// refuses.
export function readCommandLine(name, options, { usage, about, complete }) {
  const known = { ...options, help: { type: 'boolean' } };
  const { values, tokens } = parseArgs({ options: known, strict: false, tokens: true });
  const fault = commandLineFault(tokens, known);
  if (fault === null && values.help) {
    console.log(`${usage}\n${about}`);
    process.exit(0);
  }
  if (fault !== null || !complete(values)) {
    if (fault !== null) console.error(`${name}.js: ${fault}`);
    console.error(usage);
    process.exit(2);
  }
  return values;
}

// What every test store prints once it serves, and how it stops.
export const SERVING_ABOUT = (name) =>
  `Prints "${name} admin on ADDRESS" (its admin server) and then ` +
  `"${name} listening on ADDRESS", both on 127.0.0.1 (port 0: a free one); stops on SIGTERM or ` +
  'SIGINT.';

// The command line of a front that stands before an upstream store: starts it with
// `start({ upstream, port, adminPort })` and serves it in the foreground.
export async function runFrontFromCommandLine(name, start) {
  const values = readCommandLine(name, {
    upstream: { type: 'string' },
    port: { type: 'string', default: '0' },
    'admin-port': { type: 'string', default: '0' },
  }, {
    usage: `usage: ${name}.js --upstream HOST:PORT [--port P] [--admin-port P]`,
    about: `Stands before the store at HOST:PORT. ${SERVING_ABOUT(name)}`,
    complete: (given) => Boolean(given.upstream),
  });
  const service = await start({
    upstream: values.upstream,
    port: Number(values.port),
    adminPort: Number(values['admin-port']),
  });
  serveInForeground(name, service);
}
