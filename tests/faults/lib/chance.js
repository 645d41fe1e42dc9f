// Seeded choices of the fault suites: object sizes, fault kinds and fault points repeat for a
// given seed. SEALRELAY_FAULT_SEED sets it; otherwise it is random, and each suite prints it.
export const MiB = 1024 * 1024;

export const faultSeed = () =>
  Number(process.env.SEALRELAY_FAULT_SEED ?? Math.floor(Math.random() * 2 ** 31));

// mulberry32: a small seeded generator.
function seeded(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

export const RETRYABLE_ANSWERS = [
  { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.' },
  { status: 500, code: 'InternalError',
    message: 'We encountered an internal error. Please try again.' },
];
// Every kind of request the service sends to the target, as fault-front rule matchers (which match
// the path without its query: "PUT object" meets a one PUT and a part of a multipart upload alike).
export const TARGET_REQUESTS = {
  'HEAD bucket': { method: 'HEAD', path: /^\/[^/]+$/ },
  'PUT bucket': { method: 'PUT', path: /^\/[^/]+$/ },
  'PUT object': { method: 'PUT', path: /^\/[^/]+\/./ },
};

// The choices drawn from one generator seeded with `seed`.
export function chooser(seed) {
  const random = seeded(seed);
  const between = (low, high) => low + Math.floor(random() * (high - low + 1));
  const pick = (items) => items[Math.floor(random() * items.length)];
  return {
    random, between, pick,
    // Mostly small objects, a few large ones up to `largest` (above 2 MiB).
    objectSize(largest = 8 * MiB) {
      const r = random();
      if (r < 0.05) return 0;
      if (r < 0.65) return between(1, 4096);
      if (r < 0.85) return between(4097, 256 * 1024);
      if (r < 0.96) return between(256 * 1024 + 1, 2 * MiB);
      return between(2 * MiB + 1, largest);
    },
    // A burst of one or two retryable answers on the next requests of `kind`.
    burst(kind, match = TARGET_REQUESTS[kind]) {
      const answer = pick(RETRYABLE_ANSWERS);
      const count = between(1, 2);
      return {
        kind: `${kind}: ${answer.status} ${answer.code}`,
        rule: { ...match, count, action: answer },
      };
    },
    // A connection cut after a random part of the ciphertext of `o` went out.
    cutUpload(o) {
      return {
        kind: 'PUT object cut mid-body',
        rule: { method: 'PUT', path: `/${o.bucket}/${o.key}.gpg`, count: 1,
          action: { cutRequest: true, afterBytes: between(1, o.size - 1) } },
      };
    },
  };
}
