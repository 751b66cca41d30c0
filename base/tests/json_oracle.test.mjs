// Holds the compact, pretty and canonical writers against JavaScript's own JSON.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const tool = path.join(process.env.VRELL_BIN_DIR ?? '', 'json_tool');

function run(mode, input) {
  const r = spawnSync(tool, [mode], { input: Buffer.from(input, 'utf8'), maxBuffer: 1 << 30 });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout.toString('utf8'), stderr: r.stderr.toString('utf8') };
}

// Members sorted by the bytes of their UTF-8 names, written by hand: JavaScript objects would
// put integer-like names first whatever order they were built in.
function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    const names = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8')));
    return '{' + names.map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

// Object names are never integer-like: JavaScript reorders those, the document type must not.
const corpus = {
  unicode: '{"e":"é","cjk":"漢字","emoji":"😀","mixed":"a\\u00e9\\ud83d\\ude00z","combining":"e\\u0301"}',
  controls: JSON.stringify({ all: Array.from({ length: 32 }, (_, i) => String.fromCharCode(i)).join('') }),
  escapes: '["\\"","\\\\","\\/","\\b\\f\\n\\r\\t","\\u0041\\u000B"]',
  separators: '["\\u2028","\\u2029","\u007f","\\u007f","/","</script>"]',
  nested: '{"a":{"b":{"c":[[[{"d":[]}]]]}},"e":[{},[],[{}],[[]]]}',
  empty: '[{},[],"",{"":{}},{"x":[]}]',
  numbers: '[0,1,-1,1.5,-0.25,123456789,9007199254740991,1e+21,1.5e-7,0.001]',
  literals: '[true,false,null,{"t":true,"f":false,"n":null}]',
  duplicates: '{"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}}',
  order: '{"zeta":1,"alpha":2,"Beta":3,"_":4,"\u00e9":5,"\u007f":6,"a\\u0000":7,"":8}',
  whitespace: ' \r\n\t{ "a" :\n [ 1 ,\t2 ] }\n',
  scalar: '"just a string"',
};

// A deterministic random document over the awkward parts of the string space.
function randomDocument(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s;
  };
  const pick = (n) => next() % n;
  const pools = [
    () => String.fromCharCode(pick(0x20)),
    () => String.fromCharCode(0x20 + pick(0x60)),
    () => String.fromCharCode(0x80 + pick(0x780)),
    () => String.fromCharCode(0x800 + pick(0xd000)),
    () => String.fromCodePoint(0x10000 + pick(0xfffff)),
    () => ['"', '\\', '/', '\u007f', '\u2028', '\u2029', '\ufeff', '\ufffd'][pick(8)],
  ];
  const str = () => {
    let out = '';
    for (let i = pick(12); i > 0; i--) out += pools[pick(pools.length)]();
    return out;
  };
  const value = (depth) => {
    const k = depth > 5 ? pick(4) : pick(7);
    switch (k) {
      case 0: return str();
      case 1: return pick(2) === 0 ? pick(100000) - 50000 : (pick(2000000) - 1000000) / 64;
      case 2: return [true, false, null][pick(3)];
      case 3: return str();
      case 4:
      case 5: {
        const o = {};
        for (let i = pick(6); i > 0; i--) o['k' + str()] = value(depth + 1);
        return o;
      }
      default: {
        const a = [];
        for (let i = pick(6); i > 0; i--) a.push(value(depth + 1));
        return a;
      }
    }
  };
  const docs = [];
  for (let i = 0; i < 300; i++) docs.push(value(0));
  return JSON.stringify(docs);
}

const cases = { ...corpus, random: randomDocument(20240611) };

for (const [name, text] of Object.entries(cases)) {
  test(`writers agree with JSON.stringify: ${name}`, () => {
    const parsed = JSON.parse(text);
    const compact = run('compact', text);
    assert.equal(compact.status, 0, compact.stderr);
    assert.equal(compact.stdout, JSON.stringify(parsed));

    const pretty = run('pretty', text);
    assert.equal(pretty.status, 0, pretty.stderr);
    assert.equal(pretty.stdout, JSON.stringify(parsed, null, 2) + '\n');

    const canon = run('canonical', text);
    assert.equal(canon.status, 0, canon.stderr);
    assert.equal(canon.stdout, canonical(parsed));
  });
}

test('numbers pass through in their written form', () => {
  const text = '[1.0,1e0,-0,1E+2,12345678901234567890123,0.10]';
  assert.equal(run('compact', text).stdout, text);
  assert.equal(run('canonical', `{"b":${text},"a":-0.0}`).stdout, `{"a":-0.0,"b":${text}}`);
});

test('text JavaScript would accept but the reader refuses', () => {
  for (const text of ['"\\ud800"', '["\\udfff"]', '{} {}', '[1] x']) {
    const r = run('compact', text);
    assert.equal(r.status, 1, text);
    assert.match(r.stderr, /at line \d+ column \d+/);
  }
});
