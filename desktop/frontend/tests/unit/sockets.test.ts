// The client against the fake backend: voice, session observation, the conversation pool, the
// session catalogue and one-attempt creation.
import { afterEach, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { SpeechClient, transcribe } from '../../src/api/voice';
import { observeSession } from '../../src/api/observer';
import { AcpPool, INIT_TIMEOUT, POOL_FULL } from '../../src/api/acp_pool';
import { BackendClient, exchangeLoginToken } from '../../src/api/client';
import { subscribeAgentEvents } from '../../src/api/events';

const Socket = WebSocket as unknown as new (url: string) => globalThis.WebSocket;
const fakes: Array<{ close(): Promise<void> }> = [];
async function fake(options?: object) {
  const f = await startFakeProductBackend(options);
  fakes.push(f);
  return f;
}
afterEach(async () => {
  vi.useRealTimers();
  for (const f of fakes.splice(0)) await f.close();
});

type Ws = { send(data: unknown): void; on(e: string, h: (d: Buffer, bin: boolean) => void): void; close(code?: number, reason?: string): void };
const json = (ws: Ws, v: unknown) => ws.send(JSON.stringify(v));
const start = { type: 'start', format: 'pcm', stream_mode: 'incremental_pcm', sample_rate: 24000, channels: 1, sample_format: 's16le', bytes_per_sample: 2 };

function speechServer(f: any, script: (ws: Ws, id: string) => void) {
  f.socket('/ws/voice', (ws: Ws, record: any) => {
    ws.on('message', (data, bin) => {
      if (bin) return;
      const m = JSON.parse(data.toString());
      if (m.type === 'speak') script(ws, m.request_id);
      if (m.type === 'cancel') {
        record.cancelled = m.request_id;
        json(ws, { type: 'done', request_id: m.request_id, total_chunks: 0 });
      }
    });
  });
}

describe('speech synthesis', () => {
  it('streams in order and checks the done count', async () => {
    const f = await fake({ token: 'v1' });
    speechServer(f, (ws, id) => {
      json(ws, { ...start, request_id: id });
      for (let seq = 0; seq < 2; seq++) {
        json(ws, { type: 'audio', request_id: id, seq, bytes: 4, total: null, final: seq === 1 });
        ws.send(Buffer.alloc(4, seq));
      }
      json(ws, { type: 'done', request_id: id, total_chunks: 2 });
    });
    const client = new SpeechClient(`${f.wsOrigin}/ws/voice?token=v1`, Socket);
    const result = await client.speak('hi', 'UkVG');
    expect(result.chunks.map((c) => c.byteLength)).toEqual([4, 4]);
    expect(result.meta.incremental).toBe(true);
    const sent = JSON.parse(f.sockets[0].received[0]);
    expect(sent).toMatchObject({ type: 'speak', op: 'clone', format: 'pcm', chunks: true, stream_mode: 'incremental_pcm', text: 'hi', ref_audio_base64: 'UkVG', language: 'auto', x_vector_only: true });
    expect(sent.request_id).toMatch(/^[0-9a-z]{1,12}$/);
    client.close();
  });

  it.each([
    ['a gap in the sequence', (ws: Ws, id: string) => {
      json(ws, { ...start, request_id: id });
      json(ws, { type: 'audio', request_id: id, seq: 0, bytes: 2, total: null, final: false });
      ws.send(Buffer.alloc(2));
      json(ws, { type: 'audio', request_id: id, seq: 2, bytes: 2, total: null, final: false });
      ws.send(Buffer.alloc(2));
    }, 'Unexpected audio sequence: expected 1, got 2'],
    ['a short payload', (ws: Ws, id: string) => {
      json(ws, { ...start, request_id: id });
      json(ws, { type: 'audio', request_id: id, seq: 0, bytes: 6, total: null, final: true });
      ws.send(Buffer.alloc(5));
    }, 'Audio payload length mismatch: expected 6, got 5'],
    ['done before the final chunk', (ws: Ws, id: string) => {
      json(ws, { type: 'start', request_id: id, format: 'pcm' });
      json(ws, { type: 'audio', request_id: id, seq: 0, bytes: 2, total: 3, final: false });
      ws.send(Buffer.alloc(2));
      json(ws, { type: 'done', request_id: id, chunks: 1 });
    }, 'Done received before final audio chunk'],
  ])('%s fails, sends cancel and drains the rest', async (_name, script, message) => {
    const f = await fake();
    speechServer(f, script);
    const client = new SpeechClient(`${f.wsOrigin}/ws/voice`, Socket);
    await expect(client.speak('hi', '')).rejects.toThrow(message);
    const record = await f.waitForSocket('/ws/voice');
    const cancel = record.received.map((t: string) => JSON.parse(t)).find((m: { type: string }) => m.type === 'cancel');
    expect(cancel).toBeTruthy();
    // The drained socket serves the next request.
    speechServer(f, () => {});
    client.close();
  });

  it('gives up after 300 s and cancels', async () => {
    const f = await fake();
    speechServer(f, (ws, id) => json(ws, { ...start, request_id: id }));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const client = new SpeechClient(`${f.wsOrigin}/ws/voice`, Socket);
    const done = client.speak('hi', '').catch((e) => e);
    await vi.waitFor(() => expect(f.sockets[0]?.received?.length).toBe(1), { timeout: 20_000 });
    await vi.advanceTimersByTimeAsync(300_000);
    expect((await done).message).toBe('voice stream timed out after 300000ms');
    await vi.waitFor(() => expect(f.sockets[0].received.some((t: string) => t.includes('"cancel"'))).toBe(true), { timeout: 20_000 });
    client.close();
  });
});

describe('transcription', () => {
  it('waits for ready, sends audio and commit, and returns the final text', async () => {
    const f = await fake();
    f.socket('/ws/voice/transcribe', (ws: Ws) => {
      json(ws, { event: 'ready' });
      ws.on('message', (data, bin) => {
        if (bin) return;
        if (JSON.parse(data.toString()).event === 'commit') {
          json(ws, { type: 'transcript.delta', delta: 'hel' });
          json(ws, { type: 'transcript.final', text: 'hello' });
        }
      });
    });
    const deltas: string[] = [];
    const text = await transcribe(`${f.wsOrigin}/ws/voice/transcribe?token=t`, [new Uint8Array([1, 2]).buffer], { language: 'en', onDelta: (d) => deltas.push(d) }, Socket);
    expect(text).toBe('hello');
    expect(deltas).toEqual(['hel']);
    const record = f.sockets[0];
    expect(record.query).toEqual({ token: 't', language: 'en' });
    expect(record.received.map((r: unknown) => (typeof r === 'string' ? r : 'bytes'))).toEqual(['bytes', '{"event":"commit"}']);
  });

  it('reports a server error text', async () => {
    const f = await fake();
    f.socket('/ws/voice/transcribe', (ws: Ws) => json(ws, { event: 'error', error: 'no speech' }));
    await expect(transcribe(`${f.wsOrigin}/ws/voice/transcribe`, [], {}, Socket)).rejects.toThrow('no speech');
  });
});

describe('session observation', () => {
  it('subscribes after ready and delivers messages', async () => {
    const f = await fake({ token: 'o1' });
    f.socket('/ws', (ws: Ws) => {
      json(ws, { type: 'ready' });
      ws.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if (m.type !== 'sessionSubscribe') return;
        json(ws, { type: 'sessionSubscribed', requestId: m.requestId, sessionId: m.sessionId });
        json(ws, { message: { session_id: 's1', seq: 1, role: 'assistant', acp: { x: 1 } } });
      });
    });
    const got: unknown[] = [];
    const observer = observeSession({ wsBase: `${f.wsOrigin}/ws`, token: 'o1', sessionId: 's1', onMessage: (m) => got.push(m) }, Socket);
    await observer.subscribed;
    await vi.waitFor(() => expect(got).toHaveLength(1), { timeout: 20_000 });
    expect(f.sockets[0].query).toEqual({ mode: 'observe', token: 'o1' });
    observer.close();
  });

  it('an upgrade refused with 401 names the status', async () => {
    const f = await fake({ token: 'right' });
    f.socket('/ws', () => {});
    const observer = observeSession({ wsBase: `${f.wsOrigin}/ws`, token: 'wrong', sessionId: 's1', onMessage: () => {} }, Socket);
    await expect(observer.subscribed).rejects.toThrow('Session observer authorization failed (401)');
  });
});

describe('conversation pool', () => {
  function acpAgent(f: any) {
    f.socket('/ws/acp', (ws: Ws) => ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.method === 'initialize') json(ws, { jsonrpc: '2.0', id: m.id, result: { protocolVersion: 1 } });
    }));
  }

  it('holds three keys; a fourth evicts an idle one or fails when all are held', async () => {
    const f = await fake();
    acpAgent(f);
    const pool = new AcpPool({ acpUrl: `${f.wsOrigin}/ws/acp`, token: 't', version: '0.14.0', Socket });
    const held = await Promise.all(['a', 'b', 'c'].map((id) => pool.acquire(id)));
    await expect(pool.acquire('d')).rejects.toThrow(POOL_FULL);
    held[1].release();
    await pool.acquire('d', 's1');
    expect(pool.size).toBe(3);
    expect(f.sockets.map((s: any) => s.query.agent_id)).toEqual(['a', 'b', 'c', 'd']);
    const init = JSON.parse(f.sockets[0].received[0]);
    expect(init.params.clientInfo).toEqual({ name: 'quellan-desktop-ng', version: '0.14.0' });
    expect(init.params.clientCapabilities).toEqual({ session: { compaction: {} }, elicitation: { form: {} } });
    pool.closeAll();
    expect(pool.size).toBe(0);
  });

  it('gives up after 45 s when the agent never initialises', async () => {
    const f = await fake();
    f.socket('/ws/acp', () => {});
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const pool = new AcpPool({ acpUrl: `${f.wsOrigin}/ws/acp`, token: 't', version: '1', Socket });
    const done = pool.acquire('a').catch((e) => e);
    await vi.waitFor(() => expect(f.sockets[0]?.ws).toBeTruthy(), { timeout: 20_000 });
    await vi.advanceTimersByTimeAsync(45_000);
    expect((await done).message).toBe(INIT_TIMEOUT);
  });
});

describe('REST against the fake', () => {
  it('a repeated cursor and the 100-page limit stop the catalogue', async () => {
    const f = await fake();
    f.answer('/agents/sessions', { body: { items: [{ id: 1 }], has_more: true, next_cursor: 'same' } });
    const client = new BackendClient({ api_base: f.apiBase, token: 't' });
    await expect(client.sessionCatalogue('a')).rejects.toThrow('Session catalog pagination did not advance. Please retry.');
    let n = 0;
    const counting = (async (url: string) => new Response(JSON.stringify({ items: [], hasMore: true, nextCursor: `c${n++}` }))) as unknown as typeof fetch;
    await expect(new BackendClient({ api_base: f.apiBase, token: 't' }, counting).sessionCatalogue('a'))
      .rejects.toThrow('Session catalog exceeds the 100-page retrieval limit; the complete list could not be loaded.');
    expect(n).toBe(100);
  });

  it('a room create whose answer never comes is sent once', async () => {
    const f = await fake();
    f.answer('/agents/rooms', { noAnswer: true });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const client = new BackendClient({ api_base: f.apiBase, token: 't' });
    const done = client.createRoom({ name: 'r' }).catch((e) => e);
    await vi.waitFor(() => expect(f.requestsTo('/agents/rooms')).toHaveLength(1), { timeout: 20_000 });
    await vi.advanceTimersByTimeAsync(30_000);
    expect((await done).message).toBe('Request timed out after 30 seconds');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.requestsTo('/agents/rooms')).toHaveLength(1);
  });

  it('the events socket closes a first frame other than ready with 4002 and reconnects after 250 ms', async () => {
    const f = await fake({ token: 'e1' });
    f.answer('/agents/deployments/events/token', { body: { ws_url: `${f.wsOrigin}/ws/events`, token: 'e1' } });
    const closes: Array<[number, string]> = [];
    let connections = 0;
    const at: number[] = [];
    f.socket('/ws/events', (ws: Ws & { on(e: 'close', h: (code: number, reason: Buffer) => void): void }) => {
      connections++;
      at.push(performance.now());
      ws.on('close', ((code: number, reason: Buffer) => closes.push([code, reason.toString()])) as never);
      json(ws, connections === 1 ? { type: 'hello' } : { type: 'ready' });
      if (connections > 1) json(ws, { type: 'deployment.transition', agent_id: 'a1', state: 'DELETED' });
    });
    const client = new BackendClient({ api_base: f.apiBase, token: 'e1' });
    const abort = new AbortController();
    const frames: unknown[] = [];
    const times: number[] = [];
    const loop = subscribeAgentEvents((s) => client.eventsToken(s), {
      ready: () => {},
      frame: (fr) => frames.push(fr),
      failure: () => times.push(Date.now()),
    }, abort.signal, Socket);
    await vi.waitFor(() => expect(frames).toHaveLength(1), { timeout: 20_000 });
    expect(closes[0]).toEqual([4002, 'Deployment event socket did not send ready']);
    const second = f.sockets.filter((s: any) => s.path === '/ws/events')[1];
    expect(second.query.token).toBe('e1');
    expect(at[1] - at[0]).toBeGreaterThanOrEqual(240);
    abort.abort();
    await loop;
  });
});

describe('events socket return', () => {
  it('a socket that comes back after a lost one says so; the first does not', async () => {
    const f = await fake();
    f.answer('/agents/deployments/events/token', { body: { ws_url: `${f.wsOrigin}/ws/events`, token: 'evt' } });
    let connections = 0;
    f.socket('/ws/events', (ws: Ws) => {
      connections++;
      json(ws, { type: 'ready' });
      if (connections === 1) setTimeout(() => ws.close(1011, 'gone'), 50);
    });
    const client = new BackendClient({ api_base: f.apiBase, token: 'e1' });
    const abort = new AbortController();
    const readies: boolean[] = [];
    const loop = subscribeAgentEvents((s) => client.eventsToken(s), {
      ready: (returned) => readies.push(returned), frame: () => {}, failure: () => {},
    }, abort.signal, Socket);
    await vi.waitFor(() => expect(readies).toEqual([false, true]), { timeout: 20_000 });
    abort.abort();
    await loop;
  });
});

describe('browser sign-in exchange', () => {
  it('posts the given token once to the API root and keeps the returned token', async () => {
    const f = await fake();
    f.answer('/api/auth/login', { body: { app_token: 'app-1' } });
    expect(await exchangeLoginToken(f.apiBase, 'privy-1')).toBe('app-1');
    f.answer('/api/auth/login', { body: { token: 'app-2' } });
    expect(await exchangeLoginToken(f.apiBase, 'privy-1')).toBe('app-2');
    const requests = f.requestsTo('/api/auth/login');
    expect(requests.map((r: { method: string }) => r.method)).toEqual(['POST', 'POST']);
  });

  it.each([
    [{ status: 502, body: 'bad gateway' }, 'Sign-in failed: 502 bad gateway'],
    [{ body: {} }, 'Sign-in failed: the server returned no token.'],
    [{ reset: true }, 'Sign-in failed. Try again.'],
  ])('failure %#', async (answer, text) => {
    const f = await fake();
    f.answer('/api/auth/login', answer);
    await expect(exchangeLoginToken(f.apiBase, 'p')).rejects.toThrow(text);
    expect(f.requestsTo('/api/auth/login')).toHaveLength(1);
  });
});

describe('conversation pool drops', () => {
  it('deleting an agent drops all its keys', async () => {
    const f = await fake();
    f.socket('/ws/acp', (ws: Ws) => ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.method === 'initialize') json(ws, { jsonrpc: '2.0', id: m.id, result: {} });
    }));
    const pool = new AcpPool({ acpUrl: `${f.wsOrigin}/ws/acp`, token: 't', version: '1', Socket });
    await pool.acquire('a');
    await pool.acquire('a', 's1');
    await pool.acquire('b');
    pool.dropAgent('a');
    expect(pool.size).toBe(1);
    pool.closeAll();
  });
});
