// The Mirel enable flow against scripted desktop, backend and relay answers: the order of calls,
// the PATCH's launch configuration, enrolment headers and answers, the 15 s limit, and an account
// change between steps.
import { describe, expect, it, vi } from 'vitest';
import { enableMirel, ENROLMENT_TIMEOUT_MS, type EnableDeps } from '../../src/mirel/enable';
import { failureText, MIREL_TEXT } from '../../src/mirel/rules';

function harness(over: Partial<EnableDeps> = {}, answer = (i: number) => ({ status: 200, body: { accepted: true, event_id: `ev${i}` } })) {
  const log: string[] = [];
  const posts: Array<{ url: string; headers: Record<string, string>; body: string }> = [];
  let patched: unknown = null;
  let n = 0;
  const deps: EnableDeps = {
    async dispatch(action) {
      log.push(String(action.kind));
      if (action.kind === 'prepare') return { relayUrl: 'wss://relay.mirel.quellan.com', privateKeyNsec: 'nsec1x', authTag: 'tag' } as never;
      if (action.kind === 'request') {
        return { url: `https://relay.example/enrol/${action.index}`, body: `{"i":${action.index}}`, authorization: 'Nostr abc', delegation: action.index === 1 ? 'deleg' : null, event_id: `ev${action.index}` } as never;
      }
      return null as never;
    },
    async updateAgent(body) {
      log.push('PATCH');
      patched = body;
    },
    async readAgent() {
      log.push('read');
      return { id: 'a1' };
    },
    async post(url, body, headers) {
      log.push('POST');
      posts.push({ url, headers, body });
      return answer(n++);
    },
    still() {},
    ...over,
  };
  const input = {
    ticket: 't', scope: 's', name: 'Ada', relay: 'wss://relay.mirel.quellan.com', runtime: 'opencode', agentsWsBase: 'wss://agents.example/ws', processExecutor: false,
    current: { env: { KEEP: '1', NOSTR_PRIVATE_KEY: 'old', VRELL_ACP_WS_URL: 'x' }, secrets: { MIREL_API_TOKEN: 'y' } },
  };
  return { deps, input, log, posts, patched: () => patched as { launch_config: { env: Record<string, string>; secrets: Record<string, string> } } };
}

describe('Mirel enable', () => {
  it('prepare, applied, PATCH, three verified POSTs, finish, read', async () => {
    const h = harness();
    await enableMirel(h.deps, h.input);
    expect(h.log).toEqual(['prepare', 'applied', 'PATCH', 'request', 'POST', 'request', 'POST', 'request', 'POST', 'finish', 'read']);
    const env = h.patched().launch_config.env;
    expect(env.NOSTR_PRIVATE_KEY).toBeUndefined();
    expect([env.KEEP, env.MIREL_RELAY_URL, env.VRELL_ACP_WS_URL]).toEqual(['1', 'wss://relay.mirel.quellan.com', 'wss://agents.example/ws']);
    expect(h.patched().launch_config.secrets).toEqual({ MIREL_PRIVATE_KEY: 'nsec1x', MIREL_AUTH_TAG: 'tag' });
    expect(h.posts[1].headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Nostr abc', 'x-auth-tag': 'deleg' });
    expect(h.posts[0].headers['x-auth-tag']).toBeUndefined();
  });

  it.each([
    ['another event id', () => ({ status: 200, body: { accepted: true, event_id: 'other' } }), MIREL_TEXT.unconfirmed],
    ['not accepted', () => ({ status: 200, body: { accepted: false, event_id: 'ev0' } }), MIREL_TEXT.unconfirmed],
    ['a refusal', () => ({ status: 403, body: null }), MIREL_TEXT.rejected],
  ])('%s fails the setup', async (_n, answer, text) => {
    const h = harness({}, answer);
    await expect(enableMirel(h.deps, h.input)).rejects.toThrow(text);
    expect(h.log).not.toContain('finish');
  });

  it('an intake that never answers fails after 15 s with the incomplete text', async () => {
    vi.useFakeTimers();
    try {
      const h = harness({ post: () => new Promise(() => {}) });
      const run = enableMirel(h.deps, h.input).catch((e) => e);
      await vi.advanceTimersByTimeAsync(ENROLMENT_TIMEOUT_MS - 1);
      expect(h.log).not.toContain('finish');
      await vi.advanceTimersByTimeAsync(1);
      const error = await run;
      expect(failureText(error)).toBe(MIREL_TEXT.incomplete);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an account change between steps ends it with its own text', async () => {
    let calls = 0;
    const h = harness({ still() { if (++calls > 2) throw new Error(MIREL_TEXT.changed); } });
    const error = await enableMirel(h.deps, h.input).catch((e) => e);
    expect(failureText(error)).toBe(MIREL_TEXT.changed);
    expect(h.log).toEqual(['prepare', 'applied']);
  });

  it('a pending change already applied skips `applied`', async () => {
    const h = harness();
    await enableMirel(h.deps, { ...h.input, pendingLaunch: { env: { MIREL_RELAY_URL: 'wss://relay.mirel.quellan.com' } } });
    expect(h.log.slice(0, 2)).toEqual(['prepare', 'PATCH']);
  });
});
