// Where the time of each small object goes: its phases from the request records of two timing
// proxies (lib/timing-proxy.js), and the service's own calls on the scratch file (strace -T).

import fs from 'node:fs';
import path from 'node:path';
import { RGW, WORK } from './config.js';
import { tracedPids } from './processes.js';
import { smallNames, smallObjects } from './small.js';
import { startTimingProxy, through } from './stores.js';

function parseUrl(url) {
  const mark = url.indexOf('?');
  return mark < 0 ? [url, ''] : [url.slice(0, mark), url.slice(mark + 1)];
}

// The name of an upload request: one PUT, or the initiation, a part or the completion of a
// multipart upload.
export function uploadStep(request) {
  const query = parseUrl(request.url)[1];
  if (request.method === 'POST') return query.startsWith('uploads') ? 'initiate' : 'complete';
  return query ? `part ${/partNumber=(\d+)/.exec(query)[1]}` : 'one PUT';
}

// Phases of each object, in milliseconds, from the two proxies' request records. An object's
// bucket test is the one made between the end of the previous object and its read, if any.
function phasesFromLogs(localLog, targetLog, bucket) {
  const find = (log, method, wantedPath) =>
    log.requests.find((r) => r.method === method && parseUrl(r.url)[0] === wantedPath);
  const d = (r) => r.end - r.start;
  const bucketTests = targetLog.requests.filter((r) => r.method === 'HEAD' && r.url === `/${bucket}`);
  const reads = smallNames.map((name) => [name, find(localLog, 'GET', `/${bucket}/${name}`)])
    .sort((a, b) => a[1].start - b[1].start);
  const objects = [];
  let previousEnd = -Infinity;
  for (const [name, read] of reads) {
    const object = `/${bucket}/${name}`;
    const tests = bucketTests.filter((r) => r.start >= previousEnd && r.start < read.start);
    const uploads = targetLog.requests.filter((r) => parseUrl(r.url)[0] === `${object}.gpg`)
      .sort((a, b) => a.start - b.start);
    const stat = find(localLog, 'HEAD', object);
    const remove = find(localLog, 'DELETE', object);
    const uploadEnd = uploads[uploads.length - 1].end;
    objects.push({
      start: tests[0]?.start ?? read.start,
      end: remove.end,
      bucketTest: tests.reduce((a, r) => a + d(r), 0),
      readEncrypt: uploads[0].start - read.start,
      getRequest: d(read),
      upload: uploadEnd - uploads[0].start,
      uploadRequests: uploads.reduce((a, r) => a + d(r), 0),
      uploadSteps: uploads.map(uploadStep).join(', '),
      removal: remove.end - uploadEnd,
      removalRequests: d(stat) + d(remove),
    });
    previousEnd = remove.end;
  }
  objects.forEach((o, i) => {
    o.between = i + 1 < objects.length ? objects[i + 1].start - o.end : null;
  });
  return objects;
}

// The breakdown's runs on the stores of openStores with the service and the small case.
export function breakdowns({ local, direct }, { stopService }, { smallService }) {
  async function breakdownWithProxies() {
    const bucket = 'breakdown-proxies';
    const localProxy = await startTimingProxy(local.endpoint, path.join(WORK, 'proxy-local.json'));
    const targetProxy = await startTimingProxy(RGW.endpoint, path.join(WORK, 'proxy-target.json'));
    const run = await smallService(bucket, smallObjects,
      { localEndpoint: localProxy.endpoint, target: through(direct, targetProxy) });
    await stopService(run.service);
    const localLog = await localProxy.finish();
    const targetLog = await targetProxy.finish();
    return {
      ms: run.ms,
      objects: phasesFromLogs(localLog, targetLog, bucket),
      connections: { local: localLog.connections, target: targetLog.connections },
    };
  }

  // The service's own system calls on the scratch file (open, write, unlink), timed by strace -T.
  // A pass of its own: tracing slows every traced call, gpg's too.
  async function scratchFileCalls(count) {
    const bucket = 'breakdown-strace';
    const objects = new Map([...smallObjects].slice(0, count));
    const traceFile = path.join(WORK, 'scratch.strace');
    const serviceDir = fs.mkdtempSync(path.join(WORK, 'traced-'));
    const scratch = path.join(serviceDir, '_tmp_out');
    const wrap = ['strace', '-f', '--seccomp-bpf', '-qq', '-e', 'signal=none', '-T', '-o',
      traceFile, '-e', 'trace=openat,write,unlink,unlinkat', '-P', '_tmp_out', '-P', scratch];
    const run = await smallService(bucket, objects, { wrap, cwd: serviceDir });
    const tracer = run.service.child.pid;
    const tracee = Number(fs.readFileSync(`/proc/${tracer}/task/${tracer}/children`, 'utf8'));
    tracedPids.add(tracee);
    await stopService(run.service, tracee);
    tracedPids.delete(tracee);
    const calls = fs.readFileSync(traceFile, 'utf8').split('\n')
      .map((line) => /^\d+\s+(\w+)\(.*<([\d.]+)>$/.exec(line)).filter(Boolean);
    const total = calls.reduce((a, m) => a + Number(m[2]) * 1000, 0);
    return { msPerObject: total / count, callsPerObject: calls.length / count };
  }

  return { breakdownWithProxies, scratchFileCalls };
}
