// The file sources, the inspector's agent-file calls over them, and the routines and workspaces calls
// against a scripted fetch: which requests go out, what a failure reads as, and how list answers are read.
import { describe, expect, it } from 'vitest';
import { HttpClient } from '../../src/api/http';
import { agentFiles, workspaceAdapter } from '../../src/files/adapters';
import { AGENT_NOT_FOUND_HINT, LISTING_UNSUPPORTED_HINT, RUNNER_OFFLINE, WRITE_UNKNOWN } from '../../src/rules/files';
import type { BackendClient } from '../../src/api/client';
import { deleteAgentFile, listAgentFolder, writeAgentFile } from '../../src/inspector/api';
import { parseRoutines, routinesHttp } from '../../src/routines/api';
import { createWorkspace, inviteResult, listGrants } from '../../src/workspaces/api';

type Call = { method: string; url: string; body: unknown; auth: string | null };
type Answer = Response | (() => Response) | Error;

/** A fetch that answers in order per `METHOD url` (without query) and records every call. */
function scripted(answers: Record<string, Answer[]>) {
  const calls: Call[] = [];
  const impl = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const method = init.method ?? 'GET';
    const headers = new Headers(init.headers);
    calls.push({ method, url, body: init.body, auth: headers.get('authorization') });
    const queue = answers[`${method} ${url.split('?')[0]}`];
    const next = queue && (queue.length > 1 ? queue.shift() : queue[0]);
    if (!next) return new Response('{"detail":"no answer"}', { status: 404 });
    if (next instanceof Error) throw next;
    return typeof next === 'function' ? next() : next.clone();
  };
  return { calls, impl: impl as typeof fetch };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
const AGENTS = 'http://h/agents';
const TOKEN = `POST ${AGENTS}/deployments/a1/files/token`;
const reefGrant = (expires = '2999-01-01T00:00:00Z') => json({ url: 'https://f.example/_reef/', token: 'ft', expires_at: expires });
const runnerGrant = json({ transport: 'runner', executor: 'docker', max_bytes: 10, chunk_bytes: 4 });

describe('agent files over the https file API', () => {
  it('lists, reads and writes with the file token, asking for the token once while it lasts', async () => {
    const f = scripted({
      [TOKEN]: [reefGrant()],
      'GET https://f.example/_reef/list/my%20docs': [json({ entries: [{ name: 'a b.txt', type: 'file', size: 3 }, { name: 'sub', type: 'dir' }] })],
      'GET https://f.example/_reef/files/my%20docs/a%20b.txt': [new Response('hi!')],
      'PUT https://f.example/_reef/files/my%20docs/a%20b.txt': [json({})],
    });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    expect(await files.list('my docs')).toEqual([
      { name: 'a b.txt', path: 'my docs/a b.txt', type: 'file', size: 3, summary: null },
      { name: 'sub', path: 'my docs/sub', type: 'directory', size: null, summary: null },
    ]);
    expect(await files.readText!('my docs/a b.txt')).toBe('hi!');
    await files.write!('my docs/a b.txt', new Blob(['x'], { type: 'text/plain' }));
    expect(f.calls.map((c) => `${c.method} ${c.url} ${c.auth}`)).toEqual([
      `POST ${AGENTS}/deployments/a1/files/token Bearer tok`,
      'GET https://f.example/_reef/list/my%20docs Bearer ft',
      'GET https://f.example/_reef/files/my%20docs/a%20b.txt Bearer ft',
      'PUT https://f.example/_reef/files/my%20docs/a%20b.txt Bearer ft',
    ]);
  });

  it('asks for a new token once the old one is about to expire', async () => {
    const f = scripted({ [TOKEN]: [reefGrant(new Date(Date.now() + 10_000).toISOString())], 'GET https://f.example/_reef/list/': [json([])] });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    await files.list('');
    await files.list('');
    expect(f.calls.filter((c) => c.url.endsWith('/files/token'))).toHaveLength(2);
  });

  it('deletes folders recursively and files plainly', async () => {
    const f = scripted({ [TOKEN]: [reefGrant()], 'DELETE https://f.example/_reef/files/d': [json({})], 'DELETE https://f.example/_reef/files/d/x.txt': [json({})] });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    await files.remove!('d', true);
    await files.remove!('d/x.txt', false);
    expect(f.calls.slice(1).map((c) => c.url)).toEqual(['https://f.example/_reef/files/d?recursive=true', 'https://f.example/_reef/files/d/x.txt']);
  });

  it.each<[string, Answer, boolean, string | RegExp]>([
    ['an unknown write outcome (500)', json({ detail: 'disk' }, 500), true, new RegExp(`disk ${WRITE_UNKNOWN.replace(/[.?()]/g, '\\$&')}$`)],
    ['a network failure of a write', new TypeError('Failed to fetch'), true, `Failed to fetch ${WRITE_UNKNOWN}`],
    ['a 409 (runner offline)', json({ detail: 'conflict' }, 409), false, RUNNER_OFFLINE],
    ['a read 500', json({ detail: 'disk' }, 500), false, /disk$/],
  ])('%s reads as the file failure text', async (_name, answer, write, text) => {
    const f = scripted({ [TOKEN]: [reefGrant()], 'PUT https://f.example/_reef/files/a.txt': [answer], 'GET https://f.example/_reef/files/a.txt': [answer] });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    const error = await (write ? files.write!('a.txt', new Blob(['x'])) : files.readText!('a.txt')).catch((e) => e);
    const shown = files.failureText(error, write);
    if (typeof text === 'string') expect(shown).toBe(text);
    else expect(shown).toMatch(text);
  });

  it('refuses a text read that is not UTF-8', async () => {
    const f = scripted({ [TOKEN]: [reefGrant()], 'GET https://f.example/_reef/files/b.txt': [new Response(new Uint8Array([0xff, 0xfe]))] });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    await expect(files.readText!('b.txt')).rejects.toThrow('This file is not UTF-8 text. Download it to preserve its original bytes.');
  });
});

describe('agent files over the runner transport', () => {
  it('writes in chunks of the granted size, and an empty file as one final chunk', async () => {
    const f = scripted({ [TOKEN]: [runnerGrant], [`POST ${AGENTS}/deployments/a1/files/transfer`]: [json({})] });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    await files.write!('x.txt', new Blob(['abcdefghi']));
    await files.mkdir!('new');
    const chunks = f.calls.filter((c) => c.url.endsWith('/transfer')).map((c) => JSON.parse(String(c.body)));
    expect(chunks.map((c) => [c.path, c.offset, atob(c.data), c.final])).toEqual([
      ['x.txt', 0, 'abcd', false], ['x.txt', 4, 'efgh', false], ['x.txt', 8, 'i', true], ['new/.keep', 0, '', true],
    ]);
    await expect(files.write!('big.bin', new Blob(['12345678901']))).rejects.toThrow('big.bin is over 0 MiB — too large to attach.');
  });

  it('a 501 listing adds the known-path hint; reads still go through the stream', async () => {
    const f = scripted({
      [TOKEN]: [runnerGrant],
      [`POST ${AGENTS}/deployments/a1/files/list`]: [json({ detail: 'Runner file listing and deletion are not supported' }, 501)],
      [`GET ${AGENTS}/deployments/a1/files/stream`]: [new Response('body')],
    });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    const error = await files.list('').catch((e) => e);
    expect(files.failureText(error, false)).toMatch(new RegExp(`not supported ${LISTING_UNSUPPORTED_HINT.replace(/[.?()]/g, '\\$&')}$`));
    expect(await files.readText!('a b.txt')).toBe('body');
    expect(f.calls.at(-1)!.url).toBe(`${AGENTS}/deployments/a1/files/stream?path=a%20b.txt`);
  });

  it('refuses a listing answer that is not a list', async () => {
    const f = scripted({ [TOKEN]: [runnerGrant], [`POST ${AGENTS}/deployments/a1/files/list`]: [json({ nope: 1 })] });
    await expect(agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl).list('')).rejects.toThrow('Backend returned an invalid folder listing');
  });
});

describe('workspace files', () => {
  it('uploads with the path only below the top folder, and makes folders with a Markdown .keep', async () => {
    const f = scripted({ 'POST http://h/workspaces/w1/files': [json({})] });
    const files = workspaceAdapter(new HttpClient('http://h/workspaces', 'tok', f.impl), 'w1');
    await files.write!('top.md', new Blob(['a']));
    await files.write!('sub/deep.md', new Blob(['b']));
    await files.mkdir!('notes');
    const forms = f.calls.map((c) => c.body as FormData);
    expect(forms.map((form) => [(form.get('file') as File).name, form.get('path')])).toEqual([
      ['top.md', null], ['deep.md', 'sub/deep.md'], ['.keep', 'notes/.keep'],
    ]);
    expect((forms[2].get('file') as File).type).toBe('text/markdown');
  });
});

describe('routines and workspaces calls', () => {
  it.each<[unknown, number | string]>([
    [[{ id: 'r1' }], 1], [{ routines: [{ id: 'r1' }, { id: 'r2' }] }, 2], [{ items: [] }, 'Routines response must be an array.'], [null, 'Routines response must be an array.'],
  ])('a routines answer %j', (body, expected) => {
    if (typeof expected === 'number') expect(parseRoutines(body)).toHaveLength(expected);
    else expect(() => parseRoutines(body)).toThrow(expected);
  });

  it('the routines base sits beside the agents base', () => {
    expect(routinesHttp({ api_base: 'https://api.example.com/api', token: 't' }).base).toBe('https://api.example.com/routines');
  });

  it('retries a taken slug once with a new suffix, and gives up the second time', async () => {
    const taken = () => json({ detail: 'Workspace slug already exists' }, 409);
    const f = scripted({ 'POST http://h/workspaces': [taken(), json({ id: 'w1' })] });
    const http = new HttpClient('http://h/workspaces', 'tok', f.impl);
    let n = 0;
    const random = () => String(++n).repeat(32);
    expect(await createWorkspace(http, 'My Notes!', ' About ', random)).toEqual({ id: 'w1' });
    expect(f.calls.map((c) => JSON.parse(String(c.body)))).toEqual([
      { name: 'My Notes!', slug: `my-notes-${'1'.repeat(32)}`, description: 'About' },
      { name: 'My Notes!', slug: `my-notes-${'2'.repeat(32)}`, description: 'About' },
    ]);
    const g = scripted({ 'POST http://h/workspaces': [taken()] });
    await expect(createWorkspace(new HttpClient('http://h/workspaces', 'tok', g.impl), 'x', '', random)).rejects.toThrow('Workspace slug already exists');
    expect(g.calls).toHaveLength(2);
  });

  it('reads grants in either shape', async () => {
    const f = scripted({ 'GET http://h/workspaces/w1/grants': [json({ grants: [{ id: 1, agent_id: 'a1', role: 'viewer' }, { id: 'g2', subject_type: 'user', subject_id: 'email:b@x' }] })] });
    expect(await listGrants(new HttpClient('http://h/workspaces', 'tok', f.impl), 'w1')).toMatchObject([
      { id: '1', subject_type: 'agent', subject_id: 'a1', role: 'viewer' }, { id: 'g2', subject_type: 'user', subject_id: 'email:b@x', role: 'viewer' },
    ]);
  });

  it.each([[true, 'Invitation sent to b@x.io.'], [false, 'Invitation saved for b@x.io. The email was not sent.'], [undefined, 'Invitation saved for b@x.io. The email was not sent.']])(
    'an invitation with email_sent %j reads %j', (sent, text) => expect(inviteResult('b@x.io', sent)).toBe(text));
});

describe("the inspector's agent-file calls go through the agent source", () => {
  // The client is unused: each call is handed the source.
  const client = null as unknown as BackendClient;
  const LIST_SKILLS = 'GET https://f.example/_reef/list/skills';
  const RUNNER_LIST = `POST ${AGENTS}/deployments/a1/files/list`;
  it.each([
    ['the https listing of skills/', reefGrant(), LIST_SKILLS, json({ entries: [{ name: 'research', type: 'directory' }, { name: 'notes.md', type: 'file' }] }),
      [{ name: 'research', dir: true }, { name: 'notes.md', dir: false }]],
    ['a skills/ folder not made yet is empty', reefGrant(), LIST_SKILLS, json({ detail: 'Folder not found' }, 404), []],
    ['the runner listing', runnerGrant, RUNNER_LIST, json({ entries: [{ name: 'research', type: 'dir' }] }), [{ name: 'research', dir: true }]],
    ['an agent that is gone is an error, not an empty folder', runnerGrant, RUNNER_LIST, json({ detail: 'Agent not found' }, 404),
      new Error(`Agent not found ${AGENT_NOT_FOUND_HINT}`)],
    ['a runner without listings', runnerGrant, RUNNER_LIST, json({ detail: 'Runner file listing and deletion are not supported' }, 501),
      new Error(`Runner file listing and deletion are not supported ${LISTING_UNSUPPORTED_HINT}`)],
  ])('%s', async (_, grant, route, answer, expected) => {
    const f = scripted({ [TOKEN]: [grant], [route]: [answer] });
    const listed = listAgentFolder(client, 'a1', 'skills', agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl));
    if (expected instanceof Error) await expect(listed).rejects.toThrow(expected.message);
    else expect(await listed).toEqual(expected);
    expect(f.calls.map((c) => `${c.method} ${c.url.split('?')[0]}`)).toEqual([TOKEN, route]);
  });

  it('a skill is written as text/plain; a failed write reads as one whose outcome is unknown', async () => {
    const f = scripted({
      [TOKEN]: [reefGrant()],
      'PUT https://f.example/_reef/files/skills/web/SKILL.md': [json({}), json({ detail: 'Disk full' }, 507)],
    });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    await writeAgentFile(client, 'a1', 'skills/web/SKILL.md', '# Web', files);
    await expect(writeAgentFile(client, 'a1', 'skills/web/SKILL.md', '# Web', files)).rejects.toThrow(`Disk full ${WRITE_UNKNOWN}`);
    const put = f.calls.find((c) => c.method === 'PUT')!;
    expect(put.body).toEqual(new TextEncoder().encode('# Web'));
  });

  it('a state folder is deleted with what it holds; a path already gone counts as deleted', async () => {
    const f = scripted({
      [TOKEN]: [reefGrant()],
      'DELETE https://f.example/_reef/files/.openclaw/devices': [json({ deleted: true })],
      'DELETE https://f.example/_reef/files/.openclaw/openclaw.json': [json({ detail: 'File not found' }, 404)],
      'DELETE https://f.example/_reef/files/.openclaw/locked': [json({ detail: 'Permission denied' }, 403)],
    });
    const files = agentFiles(new HttpClient(AGENTS, 'tok', f.impl), 'a1', f.impl);
    await deleteAgentFile(client, 'a1', '.openclaw/devices', true, files);
    await deleteAgentFile(client, 'a1', '.openclaw/openclaw.json', true, files);
    await expect(deleteAgentFile(client, 'a1', '.openclaw/locked', true, files)).rejects.toThrow('Permission denied');
    expect(f.calls.filter((c) => c.method === 'DELETE').map((c) => c.url)).toEqual([
      'https://f.example/_reef/files/.openclaw/devices?recursive=true',
      'https://f.example/_reef/files/.openclaw/openclaw.json?recursive=true',
      'https://f.example/_reef/files/.openclaw/locked?recursive=true',
    ]);
  });
});
