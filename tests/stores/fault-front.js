// A reverse proxy that stands before a test store and, for requests matching a rule, answers with
// an S3 error or an answer of its own making (fixed, or made from the query), delays, holds the request unanswered, trickles the
// store's answer (`trickleEvery`: ms per byte of its body), or cuts the connection. Everything else passes through byte for byte: raw
// path, raw query and every header including Host, since the client's signature covers them.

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

// A hostile or broken store's own answer, made up by the front: `status`, `headers` (an object of
// raw header values, sent as given), then `body` (a string) or `bodyBytes` filler bytes ("x"),
// written with backpressure so a huge body costs the front nothing. `onHangUp` is called when the
// client closes the connection before the whole answer went out.
function sendMadeUpAnswer(res, { status = 200, headers = {}, body, bodyBytes }, onHangUp) {
  res.on('close', () => {
    if (!res.writableFinished) onHangUp();
  });
  res.writeHead(status, headers);
  if (bodyBytes === undefined) {
    res.end(body);
    return;
  }
  const chunk = Buffer.alloc(64 * 1024, 'x');
  let left = bodyBytes;
  const pump = () => {
    while (left > 0 && !res.destroyed) {
      const piece = left < chunk.length ? chunk.subarray(0, left) : chunk;
      left -= piece.length;
      if (!res.write(piece)) {
        res.once('drain', pump);
        return;
      }
    }
    if (!res.destroyed) res.end();
  };
  pump();
}

export async function startFaultFront({ upstream, port = 0, adminPort }) {
  const [host, upstreamPort] = upstream.split(':');
  const agent = new http.Agent({ keepAlive: true });
  const target = { host, port: Number(upstreamPort), agent };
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

  // Relays the upstream's status and headers at once and then its body one byte every `everyMs`,
  // as a server trickling its answer, until the body is out or the client hangs up.
  function relayTrickled(upstreamReq, upstreamRes, res, everyMs) {
    res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, upstreamRes.rawHeaders);
    res.flushHeaders();
    const chunks = [];
    let upstreamEnded = false;
    upstreamRes.on('error', () => {});
    upstreamRes.on('data', (chunk) => chunks.push(chunk));
    upstreamRes.on('end', () => (upstreamEnded = true));
    const timer = setInterval(() => {
      if (chunks.length === 0) {
        if (upstreamEnded) res.end();
        return;
      }
      res.write(chunks[0].subarray(0, 1));
      chunks[0] = chunks[0].subarray(1);
      if (chunks[0].length === 0) chunks.shift();
    }, everyMs);
    res.on('close', () => {
      clearInterval(timer);
      upstreamReq.destroy();
    });
  }

  // Relays the upstream's status and headers without any length or framing, marks the connection
  // to close and ends it after `bytes` body bytes: the client cannot tell the cut from an end.
  function relayUnframed(upstreamReq, upstreamRes, res, bytes) {
    const socket = res.socket;
    const dropped = ['content-length', 'transfer-encoding', 'connection', 'keep-alive'];
    let head = `HTTP/1.1 ${upstreamRes.statusCode} ${upstreamRes.statusMessage}\r\n`;
    const raw = upstreamRes.rawHeaders;
    for (let i = 0; i < raw.length; i += 2) {
      if (!dropped.includes(raw[i].toLowerCase())) head += `${raw[i]}: ${raw[i + 1]}\r\n`;
    }
    socket.write(`${head}Connection: close\r\n\r\n`);
    let left = bytes;
    const finish = () => {
      upstreamReq.destroy();
      socket.end();
    };
    upstreamRes.on('error', () => {});
    upstreamRes.on('data', (chunk) => {
      if (left <= 0) return;
      const part = chunk.subarray(0, left);
      left -= part.length;
      socket.write(part);
      if (left === 0) finish();
    });
    upstreamRes.on('end', finish);
    if (left === 0) finish();
  }

  function forwardUnframed(req, res, bytes) {
    forwardRequest(target, req, res, req.url, (upstreamReq, upstreamRes) =>
      relayUnframed(upstreamReq, upstreamRes, res, bytes),
    );
  }

  function forwardTrickled(req, res, everyMs) {
    forwardRequest(target, req, res, req.url, (upstreamReq, upstreamRes) =>
      relayTrickled(upstreamReq, upstreamRes, res, everyMs),
    );
  }

  function forward(req, res, cutAfter) {
    forwardRequest(target, req, res, req.url, (upstreamReq, upstreamRes) =>
      relayResponse(upstreamReq, upstreamRes, res, cutAfter),
    );
  }

  async function handle(req, res) {
    req.on('error', () => {});
    res.on('error', () => {});
    const [path, query] = splitUrl(req.url);
    const rule = takeRule(req.method, path, query);
    const action = rule?.action ?? {};
    const answersItself =
      action.status !== undefined || action.cutRequest || action.hold || action.answer !== undefined;
    const entry = {
      at: performance.now(), // shared by every store of the process, so logs can be ordered
      method: req.method,
      url: req.url,
      headers: req.headers,
      answeredBy: answersItself ? 'rule' : 'upstream',
      ruleId: rule?.id,
    };
    log.push(entry);
    // When the answer went out whole or the connection ended: with `at`, how long it was in flight.
    res.on('close', () => (entry.closed = performance.now()));
    if (action.delay) await sleep(action.delay);
    if (req.socket.destroyed) return; // the client gave up while held back
    if (action.answer !== undefined) {
      // In process, `answer` may be a function of the request's raw query, for answers that
      // depend on what was asked (a listing's pages).
      const answer = typeof action.answer === 'function' ? action.answer(query) : action.answer;
      sendMadeUpAnswer(res, answer, () => (entry.clientHungUp = true));
    } else if (action.status !== undefined) {
      sendS3Error(req, res, action.status, action.code ?? 'InternalError', action.message ?? '');
    } else if (action.cutRequest) {
      cutRequest(req, action.afterBytes);
    } else if (action.hold) {
      req.resume(); // the request is taken in whole and never answered
    } else if (action.unframedAfter !== undefined) {
      forwardUnframed(req, res, action.unframedAfter);
    } else if (action.trickleEvery !== undefined) {
      forwardTrickled(req, res, action.trickleEvery);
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
  await runFrontFromCommandLine('fault-front', startFaultFront);
}
