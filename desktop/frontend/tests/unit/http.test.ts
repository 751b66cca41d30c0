// The request discipline: attempts, waits, what is retried, cancellation and the error texts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HttpClient, withQuery } from '../../src/api/http';
import { APIError, TimeoutError } from '../../src/api/errors';

function refused() {
  return Object.assign(new TypeError('fetch failed'), { cause: Object.assign(new Error('connect ECONNREFUSED'), { code: 'ECONNREFUSED' }) });
}

describe('HTTP discipline', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('makes three attempts after refused connections, waiting 1 s then 2 s', async () => {
    const at: number[] = [];
    const fetchImpl = vi.fn(async () => {
      at.push(Date.now());
      throw refused();
    });
    const client = new HttpClient('http://h/agents', 't', fetchImpl as unknown as typeof fetch);
    const done = client.request({ path: '/x' }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(3000);
    const error = await done;
    expect(error).toBeInstanceOf(TypeError);
    expect(fetchImpl).toHaveBeenCalledTimes(3);
    expect([at[1] - at[0], at[2] - at[1]]).toEqual([1000, 2000]);
  });

  it.each([
    ['a response status', async () => new Response('{"detail":"nope"}', { status: 500 })],
    ['a generic fetch failure', async () => { throw new TypeError('Failed to fetch'); }],
  ])('never retries after %s', async (_name, answer) => {
    const fetchImpl = vi.fn(answer);
    const client = new HttpClient('http://h/agents', 't', fetchImpl as unknown as typeof fetch);
    const done = client.request({ path: '/x' }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(fetchImpl).toHaveBeenCalledTimes(1);
  });

  it('retries a status only when the call lists it', async () => {
    const fetchImpl = vi.fn(async () => new Response('busy', { status: 503 }));
    const client = new HttpClient('http://h/agents', 't', fetchImpl as unknown as typeof fetch);
    const done = client.request({ path: '/x', retryStatuses: [503] }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await done).toBeInstanceOf(APIError);
    expect(fetchImpl).toHaveBeenCalledTimes(3);
  });

  it('times out each attempt and retries, then reports the limit', async () => {
    const fetchImpl = vi.fn((_url: string, init: RequestInit) => new Promise<Response>((_, reject) => {
      init.signal!.addEventListener('abort', () => reject(init.signal!.reason));
    }));
    const client = new HttpClient('http://h/agents', 't', fetchImpl as unknown as typeof fetch);
    const done = client.request({ path: '/x' }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(30_000 * 3 + 3000);
    const error = await done;
    expect(error).toBeInstanceOf(TimeoutError);
    expect(error.message).toBe('Request timed out after 30 seconds');
    expect(fetchImpl).toHaveBeenCalledTimes(3);
    expect(new TimeoutError(1500).message).toBe('Request timed out after 1500ms');
  });

  it('ends at once on an outside cancel, also while waiting to retry', async () => {
    const fetchImpl = vi.fn(async () => {
      throw refused();
    });
    const client = new HttpClient('http://h/agents', 't', fetchImpl as unknown as typeof fetch);
    const outside = new AbortController();
    const done = client.request({ path: '/x', signal: outside.signal }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(10);
    outside.abort(new Error('gone'));
    await vi.advanceTimersByTimeAsync(0);
    expect((await done).message).toBe('gone');
    expect(fetchImpl).toHaveBeenCalledTimes(1);
  });

  it('sends the bearer, JSON and a query without empty values', async () => {
    const fetchImpl = vi.fn(async () => new Response(null, { status: 204 }));
    const client = new HttpClient('http://h/agents/', 'tok', fetchImpl as unknown as typeof fetch);
    expect(await client.request({ method: 'POST', path: '/x', json: { a: 1 }, query: { a: 'b c', n: null, r: ['1', '2'] } })).toBeUndefined();
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://h/agents/x?a=b%20c&r=1&r=2');
    expect(init.headers).toEqual({ Authorization: 'Bearer tok', 'Content-Type': 'application/json' });
    expect(init.body).toBe('{"a":1}');
    expect(withQuery('http://h/x?y=1', { z: 2 })).toBe('http://h/x?y=1&z=2');
  });

  it.each([
    ['{"detail":"bad key"}', {}, 'API Error 401 (GET http://h/agents/x): bad key', null],
    ['{"detail":{"why":1}}', { 'retry-after': '7' }, 'API Error 401 (GET http://h/agents/x): {"why":1}', 7],
    ['plain text', { 'retry-after': 'soon' }, 'API Error 401 (GET http://h/agents/x): plain text', null],
  ])('API error of %s', async (body, headers, message, retry) => {
    const client = new HttpClient('http://h/agents', 't', (async () => new Response(body, { status: 401, headers })) as unknown as typeof fetch);
    const error = (await client.request({ path: '/x' }).catch((e) => e)) as APIError;
    expect(error.name).toBe('APIError');
    expect(error.message).toBe(message);
    expect(error.retryAfterSeconds).toBe(retry);
  });
});
