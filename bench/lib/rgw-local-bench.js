// The driver of the small case in flight on a second RGW as the local store (bench/run.sh
// --rgw-local): prints the case's Markdown report. Progress goes to standard error.

import fs from 'node:fs';
import { RGW, SMALL, opts } from './config.js';
import { progress } from './processes.js';
import { smokeNote } from './report.js';
import { rgwLocalReport, rgwLocalRounds } from './rgw-local.js';
import { serviceRunner } from './service.js';

if (!opts.nats || !opts['rgw-local']) {
  console.error('usage: rgw-local-bench.js needs --nats NATS_JSON and --rgw-local RGW_JSON ' +
    'besides the options of bench.js');
  process.exit(2);
}
// The local gateway has no listen stream: the service is ready once it pulls from the consumer.
const local = {
  ...JSON.parse(fs.readFileSync(opts['rgw-local'], 'utf8')),
  openStreams: async () => 0,
};
progress(`local store: RGW on ${local.endpoint}, events published into the broker of ${opts.nats}`);
const results = await rgwLocalRounds(local, serviceRunner({ local, direct: RGW }));
const note = opts.smoke ? `${smokeNote(`${SMALL} small objects`)}\n` : '';
console.log(`${note}${rgwLocalReport(results, local)}${note && `\n${note}`}`);
