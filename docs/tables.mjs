// Every Markdown table of README.md and docs/*.md renders whole: its rows follow the header and
// the separator row without a break, and each has as many cells as the header. A row after a
// blank line, or one with a cell more or less, is shown as raw pipes or loses a cell.
// `node docs/tables.mjs` names each such row (FILE:LINE: ...) and exits 1 when there is one.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const SEPARATOR = /^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?$/;

// The cells of a row: split on every "|" but an escaped one, the outer pipes dropped. A pipe in
// a code span splits the row too, as GitHub renders it.
export function cellCount(row) {
  const inner = row.trim().replace(/^\|/, '').replace(/(?<!\\)\|$/, '');
  return inner.split(/(?<!\\)\|/).length;
}

// The faults of the tables of one Markdown text: [{ line, message }], lines counted from 1.
export function tableFaults(text) {
  const faults = [];
  const lines = text.split('\n');
  let fence = null;  // the fence that opened the code block we are in
  let columns = 0;  // the header's cell count inside a table, else 0
  let separator = -1;  // the index of the current table's separator row
  lines.forEach((line, index) => {
    const number = index + 1;
    const fenceMark = /^\s*(`{3,}|~{3,})/.exec(line);
    if (fence !== null) {
      const closes = fenceMark?.[1][0] === fence[0] && fenceMark[1].length >= fence.length;
      if (closes) fence = null;
      return;
    }
    if (fenceMark) fence = fenceMark[1];
    if (fenceMark || !/^\s*\|/.test(line)) {
      columns = 0;
      return;
    }
    if (index === separator) return;  // checked with its header
    if (columns > 0) {
      const cells = cellCount(line);
      if (cells !== columns) {
        faults.push({ line: number,
          message: `a row of ${cells} cells in a table of ${columns} columns` });
      }
    } else if (SEPARATOR.test((lines[index + 1] ?? '').trim())) {  // a header
      columns = cellCount(line);
      separator = index + 1;
      const separatorCells = cellCount(lines[index + 1]);
      if (separatorCells !== columns) {
        faults.push({ line: number + 1,
          message: `a separator row of ${separatorCells} cells under a header of ${columns}` });
      }
    } else {
      faults.push({ line: number, message: 'a table row without a header and a separator row ' +
        'above it (a blank line splits the table?)' });
    }
  });
  return faults;
}

// README.md and every Markdown file of docs/, relative to the project's root.
function manualFiles(root) {
  const docs = readdirSync(path.join(root, 'docs')).filter((name) => name.endsWith('.md')).sort();
  return ['README.md', ...docs.map((name) => path.join('docs', name))];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
  let found = 0;
  for (const file of manualFiles(root)) {
    for (const { line, message } of tableFaults(readFileSync(path.join(root, file), 'utf8'))) {
      console.error(`${file}:${line}: ${message}`);
      found += 1;
    }
  }
  process.exit(found > 0 ? 1 : 0);
}
