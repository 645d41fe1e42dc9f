// The state of the service's gpg while an object moves: every SAMPLE_MS its /proc stat and the
// system call it is in, to count how often gpg sat blocked writing its output into the service,
// and (polled more often) the moment it ended, to time what the service did after gpg's end.

import fs from 'node:fs';
import { performance } from 'node:perf_hooks';

export const SAMPLE_MS = 20;
const POLL_MS = 5; // the end is looked for this often; every fourth poll is a sample

const readOr = (file, fallback) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
};

// The process ids of the children of every thread of `pid`.
function childrenOf(pid) {
  return listTasks(pid).flatMap((tid) =>
    readOr(`/proc/${pid}/task/${tid}/children`, '').split(' ').filter(Boolean).map(Number));
}

function listTasks(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
}

// The command name and state of `pid` from /proc/PID/stat, or null once it is gone.
function stat(pid) {
  const text = readOr(`/proc/${pid}/stat`, null);
  if (text === null) return null;
  const close = text.lastIndexOf(')');
  return { name: text.slice(text.indexOf('(') + 1, close), state: text[close + 2] };
}

// True when `pid` sleeps in write(2) or writev(2) on its standard output (x86-64 numbers 1, 20),
// as gpg does while the pipe to the service is full; /proc/PID/wchan says pipe_write then too.
function blockedWritingOutput(pid, state) {
  if (state !== 'S' && state !== 'D') return false;
  const [number, fd] = readOr(`/proc/${pid}/syscall`, '').trim().split(' ');
  if ((number === '1' || number === '20') && Number(fd) === 1) return true;
  return readOr(`/proc/${pid}/wchan`, '') === 'pipe_write';
}

// Starts sampling the gpg children of the service `pid`; stop() returns { samples, blocked,
// endedAt } (endedAt on performance.now()'s clock: the first poll that found the last gpg seen
// gone or a zombie, null when none was seen).
export function sampleGpg(pid) {
  const figures = { samples: 0, blocked: 0, endedAt: null };
  let gpg = null;
  let polls = 0;
  const timer = setInterval(() => {
    polls += 1;
    if (gpg === null) {
      gpg = childrenOf(pid).find((child) => stat(child)?.name === 'gpg') ?? null;
      if (gpg === null) return;
    }
    const now = stat(gpg);
    if (now === null || now.state === 'Z') {
      figures.endedAt ??= performance.now();
      return;
    }
    if (polls % (SAMPLE_MS / POLL_MS) !== 0) return;
    figures.samples += 1;
    if (blockedWritingOutput(gpg, now.state)) figures.blocked += 1;
  }, POLL_MS);
  return {
    stop() {
      clearInterval(timer);
      return figures;
    },
  };
}
