// Runs a test store's command line as a child process, the way the scripts start it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

// Starts `tests/stores/NAME.js` with `args` and resolves once it listens, with the addresses it
// printed ("admin on", "listening on") and stop(), which sends SIGTERM and resolves with the exit.
export async function startCli(name, args) {
  const script = fileURLToPath(new URL(`./${name}.js`, import.meta.url));
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  const stop = () => {
    process.kill(child.pid, 'SIGTERM');
    return exited;
  };
  const addresses = {};
  const line = new RegExp(`^${name} (admin on|listening on) (127\\.0\\.0\\.1:\\d+)$`);
  try {
    for await (const text of readline.createInterface({ input: child.stdout })) {
      const m = line.exec(text);
      assert.ok(m, `unexpected output: ${text}`);
      addresses[m[1]] = m[2];
      if (m[1] === 'listening on') break;
    }
  } catch (err) {
    await stop();
    throw err;
  }
  return { addresses, stop };
}
