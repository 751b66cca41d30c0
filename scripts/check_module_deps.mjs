#!/usr/bin/env node
// Compares each module library's CMake line with what its files include: the internal libraries
// named after DEPS must be exactly the modules its sources and headers include, and SOURCES must
// list every .cpp file of the folder. Usage: node scripts/check_module_deps.mjs <component>...
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const components = process.argv.slice(2);
if (components.length === 0) {
  console.error('usage: check_module_deps.mjs <component>...');
  process.exit(2);
}

// Every `vrell_module(...)` call of a CMakeLists.txt, comments removed, as word lists.
function moduleCalls(file) {
  const text = readFileSync(file, 'utf8').replace(/#[^\n]*/g, '');
  const calls = [];
  for (const m of text.matchAll(/\bvrell_module\s*\(([^)]*)\)/g)) calls.push(m[1].trim().split(/\s+/));
  return calls;
}

// The internal libraries of the whole tree (so that external names such as fmt::fmt are ignored).
const known = new Set();
for (const c of ['base', 'sdk', 'relay', 'adapters', 'bridge', 'runner', 'desktop']) {
  const f = join(root, c, 'CMakeLists.txt');
  if (!existsSync(f)) continue;
  for (const words of moduleCalls(f)) known.add(`${words[0]}_${words[1]}`);
}

function includedModules(dir) {
  const found = new Set();
  for (const name of readdirSync(dir)) {
    if (!/\.(cpp|hpp)$/.test(name)) continue;
    const text = readFileSync(join(dir, name), 'utf8');
    for (const m of text.matchAll(/^\s*#\s*include\s+"([a-z_0-9]+)\/([a-z_0-9]+)\/[^"]+"/gm)) {
      found.add(`${m[1]}_${m[2]}`);
    }
  }
  return found;
}

let failures = 0;
for (const component of components) {
  const file = join(root, component, 'CMakeLists.txt');
  for (const words of moduleCalls(file)) {
    const [comp, mod, ...rest] = words;
    const target = `${comp}_${mod}`;
    const dir = join(root, component, mod);
    const sections = { SOURCES: [], DEPS: [] };
    let current = null;
    for (const w of rest) {
      if (w === 'PCH_ASIO' || w === 'NO_PCH') continue;
      if (w in sections) { current = w; continue; }
      if (current) sections[current].push(w);
    }
    const problems = [];
    if (!existsSync(dir) || !statSync(dir).isDirectory()) {
      problems.push(`no folder ${component}/${mod}`);
    } else {
      const cpp = readdirSync(dir).filter((n) => n.endsWith('.cpp')).sort();
      const listed = [...sections.SOURCES].sort();
      if (cpp.length > 0 && listed.length === 0) problems.push('no SOURCES list (a glob may leave files out)');
      for (const f of cpp) if (listed.length && !listed.includes(f)) problems.push(`SOURCES lacks ${f}`);
      for (const f of listed) if (!cpp.includes(f)) problems.push(`SOURCES names missing ${f}`);
      const includes = includedModules(dir);
      includes.delete(target);
      const deps = new Set(sections.DEPS.filter((d) => known.has(d)));
      for (const d of sections.DEPS) {
        if (!known.has(d) && /^[a-z]+$/.test(d)) problems.push(`DEPS names the whole component ${d}`);
      }
      for (const i of includes) if (!deps.has(i)) problems.push(`includes ${i} but DEPS lacks it`);
      for (const d of deps) if (!includes.has(d)) problems.push(`DEPS names ${d} but nothing includes it`);
    }
    for (const p of problems) console.error(`${target}: ${p}`);
    failures += problems.length;
  }
}
if (failures > 0) {
  console.error(`check_module_deps: ${failures} problem(s)`);
  process.exit(1);
}
console.log(`check_module_deps: ${components.join(', ')} agree with their includes`);
