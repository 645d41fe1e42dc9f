// The table check of docs/tables.mjs: the rows it names, and the Markdown it leaves alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tableFaults } from './tables.mjs';

const lines = (...rows) => rows.join('\n');

test('rows that do not render as part of their table are named by line', async (t) => {
  const cases = [
    { name: 'a blank line splits a table',
      text: lines('| a | b |', '|---|---|', '| 1 | 2 |', '', '| 3 | 4 |', '| 5 | 6 |'),
      faults: [5, 6] },
    { name: 'a row with a cell too few, and one with a cell too many',
      text: lines('| a | b | c |', '|---|---|---|', '| 1 | 2 |', '| 1 | 2 | 3 | 4 |',
        '| 1 | 2 | 3 |'),
      faults: [3, 4] },
    { name: 'an unescaped pipe in a code span splits its cell',
      text: lines('| text | on |', '|---|---|', '| `a|b` | stdout |'),
      faults: [3] },
    { name: 'a separator row of another width than its header',
      text: lines('| a | b |', '|---|', '| 1 | 2 |'),
      faults: [2] },
    { name: 'rows with no header at all',
      text: lines('Some text.', '| 1 | 2 |'),
      faults: [2] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepEqual(tableFaults(c.text).map((fault) => fault.line), c.faults);
    });
  }
});

test('tables that render whole pass, and code blocks are no tables', async (t) => {
  const cases = [
    { name: 'two tables with text between them',
      text: lines('| a | b |', '|---|---|', '| 1 | 2 |', '', 'Text.', '', '| c |', '| :-: |',
        '| 3 |') },
    { name: 'an escaped pipe stays in its cell, an empty cell counts',
      text: lines('| a | b |', '| --- | --- |', '| x \\| y | |', '| | z |') },
    { name: 'a table indented under a list item',
      text: lines('- item:', '', '  | a | b |', '  |---|---|', '  | 1 | 2 |') },
    { name: 'pipes in a fenced code block',
      text: lines('```sh', '| not a table', 'a | b', '```', '~~~', '| 1 | 2 | 3 |', '~~~') },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepEqual(tableFaults(c.text), []);
    });
  }
});
