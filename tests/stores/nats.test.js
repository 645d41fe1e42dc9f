import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { connect, StringCodec } from 'nats';

const run = promisify(execFile);
const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'nats.sh');
const sc = StringCodec();

const nats = (command, dir) => run('bash', [SCRIPT, command, dir]);
const record = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'nats.json'), 'utf8'));
// A process that has exited but was not yet reaped by its new parent counts as gone.
const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

test('nats.sh: a JetStream server whose stream outlives a restart on the same port, stopped by its PID', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sealrelay-nats-'));
  t.after(async () => {
    await nats('stop', dir);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  await nats('start', dir);
  const first = record(dir);
  assert.equal(first.url, `nats://127.0.0.1:${first.port}`);
  assert.ok(first.storeDir.startsWith(fs.realpathSync(dir)));
  const env = fs.readFileSync(path.join(dir, 'nats.env'), 'utf8');
  assert.match(env, new RegExp(`^NATS_URL=${first.url}$`, 'm'));
  await assert.rejects(nats('start', dir), /already holds a NATS server/);

  let nc = await connect({ servers: first.url });
  const jsm = await nc.jetstreamManager();
  await jsm.streams.add({ name: 'kept', subjects: ['kept.>'] });
  await nc.jetstream().publish('kept.one', sc.encode('payload'));
  await nc.close();

  await nats('restart', dir);
  const second = record(dir);
  assert.equal(second.url, first.url);
  assert.notEqual(second.pid, first.pid);
  assert.ok(!alive(first.pid));

  nc = await connect({ servers: second.url });
  const stored = await (await nc.jetstreamManager()).streams.getMessage('kept', { seq: 1 });
  assert.equal(sc.decode(stored.data), 'payload');
  await nc.close();

  await nats('stop', dir);
  assert.ok(!alive(second.pid));
  await nats('stop', dir);
});
