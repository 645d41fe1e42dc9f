// The memory scenario with objects in flight, against one object at a time.

import crypto from 'node:crypto';
import { IN_FLIGHT, LARGE, ROUNDS } from './config.js';
import { progress } from './processes.js';
import { fixed, seconds } from './stats.js';

// The large case's bytes as IN_FLIGHT objects written at once, on loopback: the service one at a
// time, then with IN_FLIGHT at a time; the time from the first write to the last upload line and
// the peak memory of each. gpg runs with compress-algo none to keep the case short (gpg is a child
// process: its settings do not change the service's memory).
export async function inFlightMemoryRounds({ dropFromTarget }, { smallServiceChecked }) {
  const body = crypto.randomBytes(LARGE / IN_FLIGHT);
  const objects = new Map(Array.from({ length: IN_FLIGHT }, (_, i) => [`medium-${i}`, body]));
  const run = async (bucket, env) => {
    const result = await smallServiceChecked(bucket, objects, { mode: 'compress-algo none', env });
    await dropFromTarget(bucket, [...objects.keys()].map((name) => `${name}.gpg`));
    return result;
  };
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const one = await run(`memory-${round}-one`);
    const many = await run(`memory-${round}-in-flight`, { TARGET_TRANSFERS: String(IN_FLIGHT) });
    rounds.push({ one: one.ms, oneHwm: one.hwm, many: many.ms, manyHwm: many.hwm });
    progress(`memory round ${round}/${ROUNDS}: one at a time ${fixed(seconds(one.ms), 1)} s, ` +
      `peak ${fixed(one.hwm, 1)} MiB; ${IN_FLIGHT} in flight ${fixed(seconds(many.ms), 1)} s, ` +
      `peak ${fixed(many.hwm, 1)} MiB`);
  }
  return rounds;
}
