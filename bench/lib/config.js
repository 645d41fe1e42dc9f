// The benchmark's settings: the driver's command line (bench/run.sh passes it) and the sizes and
// delays of its scenarios, read once.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

export const LIB = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(LIB, '../..');
export const MiB = 1 << 20;
export const LOCAL_KEYS = { accessKey: 'bench-local', secretKey: 'bench-local-secret' };
// The objects handled at a time in the scenarios with more than one (TARGET_TRANSFERS).
export const IN_FLIGHT = 8;
export const BURST_CONNECTIONS = 16;

const { values: opts } = parseArgs({
  options: {
    work: { type: 'string' },
    bin: { type: 'string' },
    rgw: { type: 'string' },
    'rgw-nagle': { type: 'string' },
    key: { type: 'string' },
    small: { type: 'string', default: '500' },
    distant: { type: 'string', default: '100' },
    rounds: { type: 'string', default: '3' },
    'large-mib': { type: 'string', default: '1024' },
    'big-mib': { type: 'string', default: '4096' },
    command: { type: 'string', default: 'bash bench/run.sh' },
    'trace-scratch': { type: 'boolean', default: false },
    smoke: { type: 'boolean', default: false },
    'large-only': { type: 'boolean', default: false },
    nats: { type: 'string' },
    'rgw-local': { type: 'string' },
  },
});
const REQUIRED = ['work', 'bin', 'rgw', 'key'];
for (const name of REQUIRED) {
  if (!opts[name]) {
    console.error(`usage: bench.js --work DIR --bin SEALRELAY --rgw RGW_JSON [--rgw-nagle RGW_JSON]
       --key KEY_FILE [--small N] [--distant N] [--rounds N] [--large-mib N] [--big-mib N]
       [--trace-scratch] [--smoke] [--large-only] [--command TEXT] [--nats NATS_JSON]
       [--rgw-local RGW_JSON]`);
    process.exit(2);
  }
}
for (const name of [...REQUIRED, 'rgw-nagle', 'rgw-local', 'nats']) {
  if (opts[name]) opts[name] = path.resolve(opts[name]);
}
export { opts };
export const WORK = opts.work;
export const SMALL = Number(opts.small);
// Small objects at a distance, and against the gateway with Nagle's algorithm on.
export const DISTANT = Math.min(SMALL, Number(opts.distant));
export const ROUNDS = Number(opts.rounds);
export const LARGE = Number(opts['large-mib']) * MiB;
export const BIG = Number(opts['big-mib']) * MiB;
// Only the large cases: the large object on loopback and at the far delay, the largest object,
// the memory with objects in flight.
export const LARGE_ONLY = opts['large-only'];
export const RGW = JSON.parse(fs.readFileSync(opts.rgw, 'utf8'));
// The gateway with Nagle's algorithm on, which only bench.js's scenarios use.
export const RGW_NAGLE = opts['rgw-nagle'] ? JSON.parse(fs.readFileSync(opts['rgw-nagle'], 'utf8'))
  : null;
// One-way delays of the distant scenarios, in milliseconds: RTT 10 and 40 ms. The far one has
// the large case and the objects in flight too.
export const DELAYS = [5, 20];
export const FAR_DELAY = 20;
export const CEPH_CONF = path.join(path.dirname(opts.rgw), 'ceph.conf');
// The broker the local store publishes its events to (tests/stores/nats.sh), when given.
export const NATS_TARGET = opts.nats
  ? { url: JSON.parse(fs.readFileSync(opts.nats, 'utf8')).url, subject: 'bench.events' } : null;
