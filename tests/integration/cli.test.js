// The command line: --version and --help answer and exit 0, any other argument is a usage error
// (exit 2, two lines on standard error: the argument, and where the usage is), and nothing of the
// service starts for any of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { BINARY, tempDir } from './lib/harness.js';

const ROOT = new URL('../../', import.meta.url);
const VERSION = /^project\(sealrelay VERSION (\S+) /m.exec(
  readFileSync(new URL('CMakeLists.txt', ROOT), 'utf8'))[1];

function run(args) {
  // A target that would be reached if the service started: it must not be.
  const env = { PATH: process.env.PATH, TARGET_ENDPOINT: '127.0.0.1:9' };
  const result = spawnSync(BINARY, args,
    { cwd: tempDir('sealrelay-cli-'), env, encoding: 'utf8' });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

// The settings table of the manual: each variable with the default it documents.
function documentedVariables() {
  const table = readFileSync(new URL('docs/settings.md', ROOT), 'utf8');
  const variables = [];
  for (const row of table.split('\n').filter((l) => /^\| `[A-Z_]+`/.test(l))) {
    const [names, fallback] = row.split('|').slice(1, 3).map((cell) => cell.trim());
    for (const [, name] of names.matchAll(/`([A-Z_]+)`/g)) {
      variables.push({ name, fallback: fallback.replaceAll('`', '') });
    }
  }
  return variables;
}

test('--version prints the version and exits 0', () => {
  assert.deepEqual(run(['--version']), { code: 0, stdout: `sealrelay ${VERSION}\n`, stderr: '' });
});

test('--help names every variable with its default and the manual', () => {
  const { code, stdout, stderr } = run(['--help']);
  assert.equal(code, 0);
  assert.equal(stderr, '');
  assert.match(stdout, /^Usage: sealrelay\n/);
  assert.match(stdout, /sealrelay\(8\)/);
  const variables = documentedVariables();
  assert.ok(variables.length >= 14, 'the settings table was found');
  for (const { name, fallback } of variables) {
    const line = stdout.split('\n').find((l) => l.trimStart().startsWith(`${name} `));
    assert.ok(line, `${name} is listed:\n${stdout}`);
    assert.equal(line.trim().split(/ +/)[1], fallback, `${name} shows its default: ${line}`);
  }
  for (const line of stdout.split('\n')) assert.ok(line.length <= 80, `fits 80 columns: ${line}`);
  assert.doesNotMatch(stdout, /initing/);
});

test('the package\'s environment file names every variable of the manual', () => {
  const example = readFileSync(new URL('deploy/env.example', ROOT), 'utf8');
  const named = new Set([...example.matchAll(/^#?([A-Z_]+)=/gm)].map(([, name]) => name));
  const missing = documentedVariables().map(({ name }) => name).filter((name) => !named.has(name));
  assert.deepEqual(missing, []);
});

test('any other argument is named on standard error with a pointer to --help, exit 2', async (t) => {
  const cases = [[['-h'], '-h'], [['--verbose'], '--verbose'], [['extra'], 'extra'],
    [['--help', 'extra'], 'extra'], [['--version', '--help'], '--help'],
    [['--version=1'], '--version=1'], [[''], '']];
  for (const [args, named] of cases) {
    await t.test(JSON.stringify(args), () => {
      assert.deepEqual(run(args), { code: 2, stdout: '',
        stderr: `sealrelay: unknown argument "${named}"\nRun "sealrelay --help" for the usage.\n` });
    });
  }
});
