// Reading a service that handles several objects at a time (TARGET_TRANSFERS above 1): the object
// tag its lines carry, and how many requests its workers had in flight at once.

// The lines that are about no single object and so carry no tag; a key that a listing cannot
// decode is named as sent, untagged.
export const PROCESS_LINES = [/^initing\.\.\.$/, /^Sweep started$/,
  /^Sweep finished: \d+ moved, \d+ skipped, \d+ failed(, \d+ listings? failed)?$/,
  /^Sweep failed: /, /^Listing of bucket .* failed: /,
  /^the server's listing of .* holds a badly encoded key: /, /^Stopped on SIG(TERM|INT|HUP)$/];

// A line split into the object it names and the rest: { name: 'BUCKET/KEY', text }, or
// { name: null, text } for an untagged line. Names of the tests hold no "] ".
export function splitTag(line) {
  const end = line.indexOf('] ');
  if (!line.startsWith('[') || end < 0) return { name: null, text: line };
  return { name: line.slice(1, end), text: line.slice(end + 2) };
}

// The most of `entries` (fault-front log entries) that were in flight at one moment, each from
// its arrival to the end of its answer or connection.
export function mostInFlight(entries) {
  const edges = entries.flatMap((e) => [[e.at, 1], [e.closed ?? Infinity, -1]])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let now = 0;
  let most = 0;
  for (const [, step] of edges) {
    now += step;
    most = Math.max(most, now);
  }
  return most;
}
