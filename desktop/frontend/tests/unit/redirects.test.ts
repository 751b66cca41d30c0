// Redirects per call, against the fake backend: an agent delete follows none and counts a 3xx as a
// failure; a download accepts only a redirect to an http(s) storage URL.
import { afterEach, describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { BackendClient } from '../../src/api/client';
import { BAD_DOWNLOAD_URL, NO_DOWNLOAD_REDIRECT, downloadRedirect } from '../../src/api/http';
import { lifecycleBackend } from '../../src/agent/backend';

const fakes: Array<{ close(): Promise<void> }> = [];
async function fake() {
  const f = await startFakeProductBackend();
  fakes.push(f);
  return f;
}
afterEach(async () => {
  for (const f of fakes.splice(0)) await f.close();
});

describe('agent delete', () => {
  it.each([301, 302, 303, 307, 308])('a %i answer is a failure, and its target is never asked', async (status) => {
    const f = await fake();
    f.answer('/agents/deployments/a1', { status, headers: { location: `${f.apiBase}/agents/elsewhere` }, body: '' });
    f.answer('/agents/elsewhere', { body: { id: 'a1', state: 'DELETED' } });
    const backend = lifecycleBackend(new BackendClient({ api_base: f.apiBase, token: 't' }));
    await expect(backend.delete('a1', new AbortController().signal)).rejects.toBeTruthy();
    expect(f.requestsTo('/agents/deployments/a1').map((r: { method: string }) => r.method)).toEqual(['DELETE']);
    expect(f.requestsTo('/agents/elsewhere')).toHaveLength(0);
  });

  it('a 200 answer is accepted', async () => {
    const f = await fake();
    f.answer('/agents/deployments/a1', { body: { id: 'a1', state: 'DELETED' } });
    const backend = lifecycleBackend(new BackendClient({ api_base: f.apiBase, token: 't' }));
    expect(await backend.delete('a1', new AbortController().signal)).toEqual({ id: 'a1', state: 'DELETED' });
  });
});

describe('download redirect', () => {
  it.each([
    [302, 'https://storage.example/file?sig=1', 'https://storage.example/file?sig=1'],
    [307, 'http://127.0.0.1:9/blob', 'http://127.0.0.1:9/blob'],
    [301, 'https://s.example/x', 'https://s.example/x'],
    [303, 'https://s.example/x', 'https://s.example/x'],
    [308, 'https://s.example/x', 'https://s.example/x'],
    [200, 'https://s.example/x', NO_DOWNLOAD_REDIRECT],
    [204, null, NO_DOWNLOAD_REDIRECT],
    [304, 'https://s.example/x', NO_DOWNLOAD_REDIRECT],
    [302, null, BAD_DOWNLOAD_URL],
    [302, '/relative/path', BAD_DOWNLOAD_URL],
    [302, 'javascript:alert(1)', BAD_DOWNLOAD_URL],
    [302, 'file:///etc/passwd', BAD_DOWNLOAD_URL],
  ] as Array<[number, string | null, string]>)('%i with location %s', (status, location, expected) => {
    const response = new Response(null, { status, headers: location ? { location } : {} });
    if (expected === NO_DOWNLOAD_REDIRECT || expected === BAD_DOWNLOAD_URL) expect(() => downloadRedirect(response)).toThrow(expected);
    else expect(downloadRedirect(response)).toBe(expected);
  });

  it('through the client: a redirect gives its URL; a plain answer fails', async () => {
    const f = await fake();
    const client = new BackendClient({ api_base: f.apiBase, token: 't' });
    f.answer('/agents/download', { status: 302, headers: { location: 'https://storage.example/blob' }, body: '' });
    expect(await client.agents.downloadUrl({ method: 'POST', path: '/download', attempts: 1 })).toBe('https://storage.example/blob');
    f.answer('/agents/download', { body: { url: 'https://storage.example/blob' } });
    await expect(client.agents.downloadUrl({ method: 'POST', path: '/download', attempts: 1 })).rejects.toThrow(NO_DOWNLOAD_REDIRECT);
    f.answer('/agents/download', { status: 302, headers: { location: 'ftp://storage.example/blob' }, body: '' });
    await expect(client.agents.send({ path: '/download', redirect: 'manual' })).rejects.toThrow(BAD_DOWNLOAD_URL);
  });
});
