// The scenarios at a distance: the small case through delay proxies before the target (at the
// far one also with IN_FLIGHT objects at a time), and against the gateway with Nagle's algorithm
// on.

import { DISTANT, FAR_DELAY, IN_FLIGHT, RGW, ROUNDS } from './config.js';
import { progress } from './processes.js';
import { firstObjects } from './small.js';
import { fixed, seconds } from './stats.js';
import { pingPong, startProxy, through } from './stores.js';

// The scenarios' runs on the stores of openStores with the cases of smallCases.
export function distanceCases({ direct, nagle }, { smallRound, smallServiceChecked, smallByHand }) {
  // Starts a delay proxy of `delayMs` before the gateway, after checking one before an echo server.
  async function startDistance(delayMs) {
    const check = await pingPong(delayMs);
    const proxy = await startProxy('delay-proxy.js',
      ['--upstream', RGW.endpoint, '--delay-ms', String(delayMs)]);
    progress(`delay proxy of ${delayMs} ms: first exchange ${fixed(check.first, 1)} ms, ` +
      `then ${fixed(check.median, 1)} ms`);
    return { delayMs, check, proxy, target: through(direct, proxy) };
  }

  // The small case through each delay proxy, the delays alternating within each round; at the
  // far one also with IN_FLIGHT objects at a time.
  async function distantSmallRounds(distances) {
    const objects = firstObjects(DISTANT);
    const rounds = distances.map(() => []);
    for (let round = 1; round <= ROUNDS; round++) {
      for (const [i, { delayMs, target }] of distances.entries()) {
        rounds[i].push(await smallRound(`distant-${2 * delayMs}-${round}`, objects, target,
          delayMs === FAR_DELAY ? IN_FLIGHT : null));
      }
    }
    return rounds;
  }

  // The small case against the gateway with Nagle's algorithm on, beside the service against the
  // one with it off, on the same objects.
  async function nagleRounds() {
    const objects = firstObjects(DISTANT);
    const rounds = [];
    for (let round = 1; round <= ROUNDS; round++) {
      const off = await smallServiceChecked(`nagle-${round}-off`, objects, { target: direct });
      const on = await smallServiceChecked(`nagle-${round}-on`, objects, { target: nagle });
      const hand = await smallByHand(`nagle-${round}-hand`, objects, nagle);
      rounds.push({ off: off.ms, on: on.ms, hand: hand.ms });
      progress(`nagle round ${round}/${ROUNDS}: service ${fixed(seconds(off.ms), 2)} s with ` +
        `tcp_nodelay=1, ${fixed(seconds(on.ms), 2)} s with Nagle on, by hand ` +
        `${fixed(seconds(hand.ms), 2)} s`);
    }
    return rounds;
  }

  return { startDistance, distantSmallRounds, nagleRounds };
}
