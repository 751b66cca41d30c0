// Our URL parser against the WHATWG parser built into node, over one corpus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const tool = path.join(process.env.VRELL_BIN_DIR, 'url_tool');

const corpus = [
  // scheme and host case, default ports, empty paths
  'HTTP://EXAMPLE.COM', 'HtTpS://Example.Com:443/A/B', 'http://example.com:80/', 'http://example.com:8080',
  'https://example.com:80/', 'ws://h:80/x', 'wss://h:443', 'wss://h:444', 'ftp://h:21/', 'http://h:/',
  'http://h:00080/', 'https://h.', 'http:example.com/x', 'https:\\\\h\\a\\b', 'http:///h/p',
  '  http://h/\t\n', 'ht\ntp://h/a\tb',
  // IPv6 and IPv4
  'http://[::1]/', 'http://[0:0:0:0:0:0:0:1]:8080/', 'http://[2001:DB8::A:0:0:1]/', 'http://[2001:db8:0:0:1:0:0:1]/',
  'http://[::ffff:192.168.0.1]/', 'http://[1:0:0:2:0:0:0:3]/', 'http://[::]/', 'ws://[fe80::1]:9000/s',
  'http://127.0.0.1/', 'http://0x7f.1/', 'http://2130706433/', 'http://0177.0.0.1/', 'http://127.1/',
  'http://1.2.3.4./', 'http://%31%32%37.0.0.1/', 'http://ex%41mple.com/',
  // user info
  'http://user:pass@h/', 'http://user@h/', 'http://:pass@h/', 'http://u%40x:p%3Ay@h/', 'http://a@b@h/',
  'http://u;=:p;=@h/', 'http://us er:pa ss@h/', 'https://u:@h/',
  // query and fragment
  'http://h/?', 'http://h/#', 'http://h/?a=1&b=2#frag', "http://h/?q=it's", "foo://h/?q=it's",
  'http://h/?a b<c>"d"', 'http://h/#a b<c>`d`', 'http://h/?a#b#c', 'http://h/?x={}|^',
  // percent-encoding
  'http://h/a b', 'http://h/%7e%7E', 'http://h/caf\u00e9', 'http://h/a"b<c>d`e{f}g', 'http://h/%zz',
  'http://h/?\u00e9', 'http://h/#\u00e9', 'http://h/a^b|c[d]',
  // dot segments
  'http://h/a/b/../c', 'http://h/a/./b/.', 'http://h/a/..', 'http://h/../../x', 'http://h/a/%2e%2E/b',
  'http://h/a/.%2e', 'http://h/a/%2E/', 'http://h/a/...', 'http://h/a/b/..?q', 'https://h/a\\..\\b',
  // non-special schemes
  'foo://EX.com/A/../b', 'foo://h', 'foo:/a/./b', 'mailto:Someone@Example.com', 'urn:uuid:ABC',
  'foo://h:80/', 'git+ssh://git@h:22/r.git', 'foo://h/a\\b', 'data:text/plain,a b',
  'file:///a/../b', 'file://LOCALHOST/x', 'file:///C:/x',
];

const errors = [
  'example.com/path', '/relative', '', '1http://h/', 'http://', 'http://user@/x', 'http://h:99999/',
  'http://h:8o/', 'http://[::1/', 'http://[1::2::3]/', 'http://1.2.3.256/', 'http://0x100000000/',
  'http://h h/', 'http://h<h/', 'https://:443/', 'http://1.2.3.4.5/',
];

function runTool(inputs) {
  const stdin = inputs.map((s) => Buffer.from(s, 'utf8').toString('hex')).join('\n') + '\n';
  const out = execFileSync(tool, { input: stdin, encoding: 'utf8' });
  return out.trim().split('\n').map((l) => JSON.parse(l));
}

test('serialisation and parts match the WHATWG parser', () => {
  const results = runTool(corpus);
  assert.equal(results.length, corpus.length);
  corpus.forEach((input, i) => {
    const got = results[i];
    const want = new URL(input);
    assert.equal(got.error, undefined, `${JSON.stringify(input)}: ${got.error}`);
    assert.equal(got.href, want.href, JSON.stringify(input));
    assert.equal(got.scheme + ':', want.protocol, input);
    assert.equal(got.username, want.username, input);
    assert.equal(got.password, want.password, input);
    assert.equal(got.host, want.hostname, input);
    assert.equal(got.port === null ? '' : String(got.port), want.port, input);
    assert.equal(got.path, want.pathname, input);
    assert.equal(got.query === null || got.query === '' ? '' : '?' + got.query, want.search, input);
    assert.equal(got.fragment === null || got.fragment === '' ? '' : '#' + got.fragment, want.hash, input);
    assert.equal(got.origin, want.origin, input);
  });
});

test('inputs the WHATWG parser refuses are refused', () => {
  const results = runTool(errors);
  errors.forEach((input, i) => {
    assert.throws(() => new URL(input), undefined, `node accepts ${JSON.stringify(input)}`);
    assert.ok(results[i].error, `${JSON.stringify(input)} parsed as ${results[i].href}`);
  });
});

const joins = [
  ['https://slack.com/api/', 'auth.test'], ['http://127.0.0.1:9/api/', 'apps.connections.open'],
  ['https://h/api', 'auth.test'], ['https://h/a/b?q#f', ''], ['https://h/a/b?q#f', '?x'], ['https://h/a/b?q', '#y'],
  ['https://h/a/b', '../c'], ['https://h/a/b', '/abs'], ['https://h/a/b', '//other:8080/p'],
  ['https://h/a/b', 'wss://x/y'], ['https://h/a/b', 'http:rel'], ['https://h/a/b', 'https:rel'],
  ['https://h/a/b', 'https:/abs'], ['https://h/a/b', 'https://x/y'], ['https://u:p@h/a/b', 'c?d'],
  ['https://h/a/', 'b c/%7e'], ['https://h/a/', '\\\\x\\y'], ['https://h/a/', '\\y'], ['https://h:8443/a/', 'b'],
  ['foo://h/a/b', 'c'], ['https://h/a/', ' c\t'], ['https://h/a/', 'mailto:x@y'], ['http://[::1]:9/api/', 'm'],
];

test('relative references resolve as the WHATWG parser resolves them', () => {
  const stdin = joins.map(([b, r]) => Buffer.from(b).toString('hex') + '\t' + Buffer.from(r).toString('hex')).join('\n') + '\n';
  const results = execFileSync(tool, { input: stdin, encoding: 'utf8' }).trim().split('\n').map((l) => JSON.parse(l));
  joins.forEach(([b, r], i) => {
    assert.equal(results[i].error, undefined, `${r} against ${b}: ${results[i].error}`);
    assert.equal(results[i].href, new URL(r, b).href, `${JSON.stringify(r)} against ${b}`);
  });
});

// International host names: UTS #46 processing (non-transitional) and Punycode, as WHATWG maps
// them. Each host goes into a special URL and both parsers must agree on the serialisation or on
// refusing it.
const hosts = [
  // case, and what maps to plain ASCII
  'EXAMPLE.com', 'MÜNCHEN.de', 'münchen.DE', 'ΣΊΣΥΦΟΣ.gr', 'Ⅻ.com', 'ﬁ.com', '①.com', 'ǅ.com', 'ẞ.de',
  // deviation characters stay (non-transitional)
  'faß.de', 'FAß.DE', 'ς.gr', 'a\u094d\u200cb.in',
  // full-width and other full stops and digits, and composed or decomposed accents
  'ＥＸＡＭＰＬＥ．ｃｏｍ', 'a\u3002b', 'a\uff61b', '１２７．０．０．１', 'ｘｎ－－ｌｓ８ｈ.com',
  'é.com', 'e\u0301.com', '%C3%A9.com', 'e%CC%81.com', 'ex%41mple.é', 'é%2ecom',
  // emoji and symbols that UTS #46 allows
  '💩.la', '☕.us', 'i❤.ws', 'a.💩.b', '💩ا.com',
  // ignored code points
  'ab\u00ad.com', 'a\ufe0f.com', '\ufeffexample.com', '\u00ad.com',
  // xn-- labels, valid and not
  'xn--ls8h.la', 'XN--LS8H.LA', 'xn--zca.de', 'xn--mnchen-3ya.de', 'xn--wgv71a119e.jp', 'a.xn--ls8h.xn--9ca',
  'xn--a.de', 'xn--', 'xn--.com', 'xn--ab--c.com', 'xn--xn--a.com', 'xn--ab.com', 'xn--mnchen-3yb.de', 'xn--a-ecp.ru',
  // labels over 63 bytes, empty labels, trailing dots
  `${'x'.repeat(64)}.com`, `é.${'x'.repeat(70)}.com`, `${'x'.repeat(250)}.é`, 'a..b', 'é..com', 'é.', 'a.é.', '\uff61.com',
  // hyphens (ASCII labels are not held to them)
  '-x.com', 'x-.com', 'ab--c.com', 'é.-x.com',
  // bidi
  'ab.اب', 'اب.com', 'اb.com', 'xn--b-ymc.com', '\u05d0.\u05d1', '\u05d0\u05d1.com',
  // joiners and combining marks out of place, disallowed and unassigned code points
  'a\u200cb.de', '\u200d.com', 'ab\u200c.de', '💩\u200d.com', '\u0301a.com', '⒈.com', '\u2024.com', 'a\ufffdb.com',
  '\u{e0001}.com', '\u{10fffd}.com', '\u0378.com', '%FF.com', 'a%C3.com',
  // an empty result, and what is left forbidden after the mapping
  '\u00ad', 'é<x.com', 'é x.com', 'é%.com', 'é%00.com', '\u00e9\u0000.com',
];

test('international host names map as the WHATWG parser maps them', () => {
  const inputs = hosts.flatMap((host) => [`http://${host}/`, `wss://${host}:444/ws?q`]);
  const results = runTool(inputs);
  inputs.forEach((input, i) => {
    let want;
    try {
      want = new URL(input).href;
    } catch {
      want = undefined;
    }
    const got = results[i];
    if (want === undefined) {
      assert.ok(got.error, `${JSON.stringify(input)}: refused by node, parsed as ${got.href}`);
    } else {
      assert.equal(got.error, undefined, `${JSON.stringify(input)}: ${got.error}; node gives ${want}`);
      assert.equal(got.href, want, JSON.stringify(input));
    }
  });
});
