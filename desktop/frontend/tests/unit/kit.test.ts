// The shared pieces' rules: which links may be followed, how a streaming reply splits into blocks,
// and what the Markdown renderer makes of agent text (no raw HTML, no unsafe link, code blocks
// with "Copy code", tables in a scroll box), rendered to static markup.
import { describe, expect, it } from 'vitest';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { Theme } from '@radix-ui/themes';
import { safeHref } from '../../src/ui/kit/links';
import { splitBlocks } from '../../src/ui/kit/markdown_blocks';
import { MarkdownText } from '../../src/ui/kit/Markdown';
import { resolveAppearance } from '../../src/ui/kit/appearance';
import { stateColor, stateLabel } from '../../src/ui/kit/StateBadge';
import { issueDetail, plainError } from '../../src/ui/kit/plain_error';
import { classify } from '../../src/api/classify';
import { APIError } from '../../src/api/errors';

describe('links in agent text', () => {
  it.each([
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['HTTP://EXAMPLE.COM', 'HTTP://EXAMPLE.COM'],
    ['mailto:ada@example.com', 'mailto:ada@example.com'],
    ['  https://example.com  ', 'https://example.com'],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['vbscript:x', null],
    ['/relative/path', null],
    ['//evil.example/x', null],
    ['https://', null],
    ['mailto:', null],
    ['', null],
    [null, null],
  ])('%s → %s', (url, expected) => expect(safeHref(url)).toBe(expected));

  // A mail client that honours `attach` (or any field past the five) would attach local files.
  it.each([
    ['mailto:x@example.com?attach=/etc/passwd&body=hi', 'mailto:x@example.com?body=hi'],
    ['mailto:x@example.com?subject=Hi%20there&cc=y@example.com&bcc=z@example.com&body=a%26b', 'mailto:x@example.com?subject=Hi%20there&cc=y@example.com&bcc=z@example.com&body=a%26b'],
    ['mailto:x@example.com?Attach=a&ATTACHMENT=b&%61ttach=c&X-Header=d', 'mailto:x@example.com'],
    ['mailto:x@example.com?SUBJECT=s&Body=b', 'mailto:x@example.com?SUBJECT=s&Body=b'],
    ['mailto:?to=x@example.com&attach=/etc/passwd', 'mailto:?to=x@example.com'],
    ['mailto:x@example.com?body=a?attach=/etc/passwd', 'mailto:x@example.com?body=a?attach=/etc/passwd'],
    ['mailto:x@example.com?%zz=1&subject=s', 'mailto:x@example.com?subject=s'],
    ['mailto:x@example.com#attach=/etc/passwd', 'mailto:x@example.com'],
    ['mailto:?attach=/etc/passwd', null],
  ])('%s → %s', (url, expected) => expect(safeHref(url)).toBe(expected));
});

describe('streaming blocks', () => {
  it.each([
    ['one paragraph', ['one paragraph']],
    ['a\n\nb\n\n\nc', ['a', 'b', 'c']],
    ['text\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nafter', ['text', '```js\nconst a = 1;\n\nconst b = 2;\n```', 'after']],
    ['```\nopen fence\n\nstill code', ['```\nopen fence\n\nstill code']],
    ['~~~\na\n\n```\nb\n~~~\n\nc', ['~~~\na\n\n```\nb\n~~~', 'c']],
    ['| a | b |\n|---|---|\n| 1 | 2 |\n\nnext', ['| a | b |\n|---|---|\n| 1 | 2 |', 'next']],
    ['', []],
  ])('%j', (text, blocks) => expect(splitBlocks(text)).toEqual(blocks));

  it('joined again, the blocks keep every non-blank line in order', () => {
    const text = 'Intro\n\n- a\n- b\n\n```\nx\n\ny\n```\n\n| h |\n|---|\n| v |\n\nend';
    expect(splitBlocks(text).join('\n').split('\n').filter((l) => l.trim())).toEqual(text.split('\n').filter((l) => l.trim()));
  });
});

const render = (text: string, streaming = false) => renderToStaticMarkup(createElement(Theme, null, createElement(MarkdownText, { text, streaming })));

describe('Markdown rendering', () => {
  it('shows raw HTML as text and never renders it', () => {
    const html = render('before <img src=x onerror=alert(1)> <script>alert(1)</script> after');
    expect(html).not.toMatch(/<img|<script/);
    expect(html).toContain('&lt;script&gt;');
  });

  it('keeps web and mail links, drops every other scheme', () => {
    const html = render('[web](https://example.com) [mail](mailto:a@example.com) [bad](javascript:alert(1)) [data](data:text/html,x)');
    expect(html).toContain('href="https://example.com"');
    expect(html).toContain('href="mailto:a@example.com"');
    expect(html).not.toMatch(/javascript:|data:text/);
    expect(html).toContain('<span class="md-link-dropped">bad</span>');
  });

  it('passes on only the five mail fields of a message link', () => {
    const html = render('[write](mailto:x@example.com?attach=/etc/passwd&subject=Hi)');
    expect(html).toContain('href="mailto:x@example.com?subject=Hi"');
    expect(html).not.toContain('attach');
  });

  it('makes pictures links, so that agent text loads nothing by itself', () => {
    const html = render('![a chart](https://example.com/c.png)');
    expect(html).not.toContain('<img');
    expect(html).toContain('href="https://example.com/c.png"');
  });

  it('gives a code block its language and "Copy code", and a table its scroll box', () => {
    const html = render('```python\nprint(1)\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |');
    expect(html).toContain('<span class="visually-hidden">Copy code</span>');
    expect(html).toContain('<span class="md-code-lang">python</span>');
    expect(html).toContain('<pre><code>print(1)</code></pre>');
    expect(html).toMatch(/<div class="md-table"><table>/);
  });

  it('renders a streaming reply block by block to the same markup as the finished one', () => {
    const text = 'Intro **bold**\n\n1. one\n2. two\n\n```\ncode\n```\n\n| a |\n|---|\n| 1 |';
    const strip = (html: string) => html.replace(/\s+/g, '');
    expect(strip(render(text, true))).toBe(strip(render(text, false)));
  });
});

describe('appearance and state badges', () => {
  it.each([
    ['system', true, 'dark'], ['system', false, 'light'], ['light', true, 'light'], ['dark', false, 'dark'],
  ] as const)('%s with a dark system %s → %s', (pref, dark, resolved) => expect(resolveAppearance(pref, dark)).toBe(resolved));

  it.each([
    ['RUNNING', 'green', 'Running'], ['STOPPED', 'gray', 'Stopped'], ['ARCHIVED', 'gray', 'Archived'], ['STARTING', 'amber', 'Starting'],
    ['FAILED', 'red', 'Failed'], ['NO_NAMESPACE', 'red', 'No namespace'],
  ])('%s → %s "%s"', (state, color, label) => {
    expect(stateColor(state)).toBe(color);
    expect(stateLabel(state)).toBe(label);
  });
});

describe('raw failures in plain words', () => {
  it.each([
    ['API Error 404 (GET http://h/routines?agent_id=a1): Not Found', "The server couldn't find that. It may have been removed, or this server doesn't offer it.", true],
    ['API Error 500 (GET http://h/x): Internal Server Error', 'The server had a problem. Try again in a moment.', true],
    ['API Error 409 (POST http://h/agents/a1/start): Agent storage provisioning is still in progress', 'Agent storage provisioning is still in progress', 'API Error 409 (POST http://h/agents/a1/start)'],
    ['API Error 401 (GET http://h/x): token expired', "You're not signed in, or this key was rejected. Sign in again.", true],
    ['Quellan returned HTTP 401 Unauthorized', "You're not signed in, or this key was rejected. Sign in again.", true],
    ['API Error 422 (POST http://h/x): {"detail":[{"loc":["body"]}]}', "The server couldn't do that.", true],
    [`Unexpected token '<', "<!doctype "... is not valid JSON`, "The server sent an answer this app couldn't read. Try again; if it keeps happening, check the backend address in Settings › Network.", true],
    ['Load failed', "Couldn't reach the server. Check your connection and try again.", true],
    ['TypeError: Failed to fetch', "Couldn't reach the server. Check your connection and try again.", true],
    ['error sending request: dns error: failed to lookup address information: Name or service not known', "Couldn't find the server's address. Check your connection, or the backend address in Settings › Network.", true],
    ['Request timed out after 20 seconds', 'The server took too long to answer. Try again.', true],
    ['Not Found', "The server couldn't find that. It may have been removed, or this server doesn't offer it.", true],
    ['Internal Server Error', 'The server had a problem. Try again in a moment.', true],
    ['Image pull failed', 'Image pull failed', false],
    ['Could not load this folder.', 'Could not load this folder.', false],
    ['', 'Something went wrong. Try again.', false],
  ] as Array<[string, string, boolean | string]>)('%j', (raw, title, detailed) => {
    const shown = plainError(raw);
    expect(shown.title).toBe(title);
    expect(shown.detail).toBe(typeof detailed === 'string' ? detailed : detailed ? raw.trim() : null);
  });
});

describe("an issue's detail line", () => {
  it.each([
    // The catch-all carries the raw failure: plain words, the raw text as the detail.
    [new Error('error sending request: dns error: failed to lookup address information'), "Couldn't find the server's address. Check your connection, or the backend address in Settings › Network.", true],
    // Details the rules wrote stay as they are, though they name a status.
    [new APIError({ statusCode: 500, detail: 'Internal Server Error', url: 'http://h/agents' }), 'Sign-in check failed with HTTP 500 from h. This is logged server-side.', false],
    [new Error('Image pull failed'), 'Image pull failed', false],
  ] as Array<[unknown, string, boolean]>)('%s', (error, title, detailed) => {
    const issue = classify(error, { operation: 'Sign-in check', url: 'http://h/agents', online: true });
    const shown = issueDetail(issue);
    expect(shown.title).toBe(title);
    expect(shown.detail).toBe(detailed ? issue.detail : null);
  });
});
