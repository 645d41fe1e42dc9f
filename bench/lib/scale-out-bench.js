// The driver of the scale-out case (bench/run.sh --scale-out): starts the local store, publishing
// its events into the broker's stream too, and prints the case's Markdown report. Progress goes
// to standard error.

import { opts } from './config.js';
import { progress } from './processes.js';
import { SMOKE_NOTE } from './report.js';
import { scaleOutReport, scaleOutRounds } from './scale-out.js';
import { serviceRunner } from './service.js';
import { openStores } from './stores.js';

if (!opts.nats) {
  console.error('usage: scale-out-bench.js needs --nats NATS_JSON besides the options of bench.js');
  process.exit(2);
}
const stores = await openStores();
try {
  progress(`local store on ${stores.local.endpoint}, publishing into the broker of ${opts.nats}`);
  const cases = await scaleOutRounds(stores, serviceRunner(stores));
  if (opts.smoke) console.log(`${SMOKE_NOTE}\n`);
  console.log(scaleOutReport(cases));
} finally {
  await stores.close();
}
