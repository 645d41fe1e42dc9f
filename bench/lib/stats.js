// The benchmark's statistics: medians, means and the "median [min–max]" of a series of rounds.

const sorted = (xs) => [...xs].sort((a, b) => a - b);
export function median(xs) {
  const s = sorted(xs);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}
export const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
export const fixed = (x, digits) => x.toFixed(digits);
// "median [min–max]" of a series, or the single figure of a one-round series.
export function spread(xs, digits = 2) {
  const s = sorted(xs);
  const m = fixed(median(s), digits);
  return s.length === 1 ? m : `${m} [${fixed(s[0], digits)}–${fixed(s[s.length - 1], digits)}]`;
}
export const seconds = (ms) => ms / 1000;
