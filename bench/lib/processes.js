// The benchmark's child processes: following their output, timing commands, reading their peak
// memory, and ending every child still running when the driver ends.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';

export const progress = (text) => console.error(`bench: ${text}`);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every child still running when the driver ends, for whatever reason, is ended with it.
const children = new Set();
export const tracedPids = new Set(); // strace leaves its tracee running when it is ended itself
process.on('exit', () => {
  children.forEach((child) => child.kill('SIGTERM'));
  tracedPids.forEach((pid) => {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  });
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(130));

// Follows a child's standard output line by line, each line stamped with its arrival time.
export function watch(child) {
  const lines = [];
  const waiters = new Set();
  let stderr = '';
  let exit = null;
  const notify = () => [...waiters].forEach((w) => w());
  children.add(child);
  child.on('error', (error) => {
    stderr += String(error);
    exit = { error: error.code };
    notify();
  });
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    lines.push({ text, at: performance.now() });
    notify();
  });
  child.stderr?.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) =>
    child.on('close', (code, signal) => {
      children.delete(child);
      exit = { code, signal };
      notify();
      resolve(exit);
    }),
  );
  // Resolves with predicate(lines) once it is truthy; fails when the child ends first.
  const until = (predicate, what, ms) =>
    new Promise((resolve, reject) => {
      const done = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      const fail = (why) => {
        done();
        reject(new Error(`${what}: ${why}\nstdout tail: ${lines.slice(-5).map((l) => l.text)}` +
          `\nstderr: ${stderr.slice(-2000)}`));
      };
      const check = () => {
        const value = predicate(lines);
        if (value) {
          done();
          resolve(value);
        } else if (exit) {
          fail(`process ended ${JSON.stringify(exit)}`);
        }
      };
      const timer = setTimeout(() => fail('timed out'), ms);
      waiters.add(check);
      check();
    });
  const stop = async () => {
    if (!exit) child.kill('SIGTERM');
    await exited;
  };
  return { child, lines, until, stop, exited, ended: () => exit !== null };
}

// Runs a command to its end; returns its wall time in milliseconds, fails on a non-zero exit.
export function timed(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
    let stderr = '';
    child.stderr?.on('data', (d) => {
      stderr += d;
    });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const elapsed = performance.now() - start;
      if (code === 0) resolve(elapsed);
      else reject(new Error(`${command} ${args.join(' ')}: exit ${code ?? signal}\n${stderr}`));
    });
  });
}

export function vmHwmMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB/m.exec(status)[1]) / 1024;
}
