// The manual page's DIAGNOSTICS section is made from the troubleshooting tables of
// docs/troubleshooting.md, so the two never tell different things. `node docs/diagnostics.mjs
// --write` rewrites the section in docs/sealrelay.8.scd; without an argument it only compares and
// exits 1 when the page is stale.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const troubleshootingPath = path.join(root, 'docs', 'troubleshooting.md');
const pagePath = path.join(root, 'docs', 'sealrelay.8.scd');
const BEGIN =
  '; The section below is made from docs/troubleshooting.md by docs/diagnostics.mjs --write.';
const END = '; The end of the section made from docs/troubleshooting.md.';
// Where the package installs the files of docs/ that the troubleshooting section links to.
const INSTALLED_DOCS = '/usr/share/doc/sealrelay';

// The lines of docs/troubleshooting.md after its title "# Troubleshooting".
export function troubleshootingOf(manual) {
  const lines = manual.split('\n');
  if (lines[0] !== '# Troubleshooting') {
    throw new Error('docs/troubleshooting.md does not begin with "# Troubleshooting"');
  }
  return lines.slice(1);
}

// scdoc reads "*", "_" and "\" as markup; these stand for themselves.
function escaped(text) {
  return text.replace(/[\\*_]/g, (c) => `\\${c}`);
}

// Markdown inline text to scdoc: `code` and **strong** in bold, *emphasis* underlined, and a
// [link](file.md) as its text underlined "in" the installed file.
export function inline(markdown) {
  let out = '';
  let rest = markdown;
  while (rest.length > 0) {
    const code = /^(`+) ?(.*?) ?\1(?!`)/.exec(rest);
    const strong = /^\*\*(.+?)\*\*/.exec(rest);
    const emphasis = /^\*([^*]+)\*/.exec(rest);
    const link = /^\[([^\]]+)\]\(([^)]+)\)/.exec(rest);
    if (code) {
      out += `*${escaped(code[2])}*`;
      rest = rest.slice(code[0].length);
    } else if (strong) {
      out += `*${escaped(strong[1].replaceAll('`', ''))}*`;
      rest = rest.slice(strong[0].length);
    } else if (emphasis) {
      out += `_${escaped(emphasis[1])}_`;
      rest = rest.slice(emphasis[0].length);
    } else if (link) {
      out += `_${escaped(link[1])}_ in _${escaped(`${INSTALLED_DOCS}/${link[2]}`)}_`;
      rest = rest.slice(link[0].length);
    } else {
      const plain = /^[^`*[]+|^[`*[]/.exec(rest)[0];
      out += escaped(plain);
      rest = rest.slice(plain.length);
    }
  }
  return out;
}

// The cells of a table row "| a | b |"; a "\|" stays inside its cell.
function cellsOf(row) {
  return row.trim().replace(/^\||\|$/g, '').split(/(?<!\\)\|/).map((cell) => cell.trim());
}

// One table row as an scdoc term with its indented text: the line, where it goes, what it
// means and what to do.
function entry([text, stream, meaning, todo]) {
  const sentence = (cell) => inline(cell).replace(/\.$/, '');
  return [`${inline(text)} (${stream})`, `\t${sentence(meaning)}. To do: ${sentence(todo)}.`, ''];
}

// The DIAGNOSTICS section, from the troubleshooting lines.
export function diagnosticsOf(manual) {
  const out = ['# DIAGNOSTICS', ''];
  let inTable = false;
  for (const line of troubleshootingOf(manual)) {
    if (line.startsWith('|')) {
      if (!inTable) {
        inTable = true;  // the header row; the separator row follows
        continue;
      }
      if (!/^\|[-| ]+\|$/.test(line)) out.push(...entry(cellsOf(line)));
    } else {
      inTable = false;
      if (line.trim() === '') {
        if (out.at(-1) !== '') out.push('');
      } else {
        out.push(inline(line));
      }
    }
  }
  while (out.at(-1) === '') out.pop();
  return out.join('\n');
}

// The page with its DIAGNOSTICS section made anew.
export function pageWithDiagnostics(page, manual) {
  const begin = page.indexOf(BEGIN);
  const end = page.indexOf(END);
  if (begin < 0 || end < begin) throw new Error('docs/sealrelay.8.scd lacks the section markers');
  return `${page.slice(0, begin)}${BEGIN}\n${diagnosticsOf(manual)}\n\n${page.slice(end)}`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const page = readFileSync(pagePath, 'utf8');
  const made = pageWithDiagnostics(page, readFileSync(troubleshootingPath, 'utf8'));
  if (process.argv[2] === '--write') {
    writeFileSync(pagePath, made);
  } else if (made !== page) {
    console.error('docs/sealrelay.8.scd: its DIAGNOSTICS section differs from the one made from ' +
                  'docs/troubleshooting.md; run node docs/diagnostics.mjs --write');
    process.exit(1);
  }
}
