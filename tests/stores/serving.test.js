// The test stores' command lines: --help, and what is wrong with a bad one named in one line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';

// Runs tests/stores/NAME.js with `args`; resolves with its exit status and both outputs.
function run(name, args) {
  const script = fileURLToPath(new URL(`./${name}.js`, import.meta.url));
  return new Promise((resolve) => {
    execFile(process.execPath, [script, ...args], (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

const STORES = ['local-store', 'fault-front', 'forward-proxy'];

test('--help prints the usage and what the store prints on standard output, exit 0', async (t) => {
  for (const name of STORES) {
    await t.test(name, async () => {
      const { code, stdout, stderr } = await run(name, ['--help']);
      assert.equal(code, 0, stderr);
      assert.equal(stderr, '');
      const [usage, about] = stdout.trimEnd().split('\n');
      assert.match(usage, new RegExp(`^usage: ${name}\\.js --`));
      assert.match(about, new RegExp(`"${name} listening on ADDRESS"`));
    });
  }
});

test('a bad command line is named in one line before the usage, exit 2', async (t) => {
  const cases = [
    [['--bogus'], 'unknown option --bogus'],
    [['--port'], '--port needs a value'],
    [['--help=yes'], '--help takes no value'],
    [['stray'], 'unexpected argument stray'],
    [['--help', '--bogus'], 'unknown option --bogus'],
    [[], null],
  ];
  for (const name of STORES) {
    for (const [args, fault] of cases) {
      await t.test(`${name} ${args.join(' ')}`, async () => {
        const { code, stdout, stderr } = await run(name, args);
        assert.equal(code, 2);
        assert.equal(stdout, '');
        const lines = stderr.trimEnd().split('\n');
        assert.deepEqual(lines.slice(0, -1), fault === null ? [] : [`${name}.js: ${fault}`]);
        assert.match(lines.at(-1), new RegExp(`^usage: ${name}\\.js --`));
      });
    }
  }
});
