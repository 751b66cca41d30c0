// Notices of the shell: a toast lasts 2.4 s (a newer one restarts it, a failure clears it), and a
// needs-you item is shown resolved only once its session's metadata took the id.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_MS, Toaster } from '../../src/kit/toast';
import { isResolved, markResolved, resetWorkbenchAccount } from '../../src/sessions/store';
import type { BackendClient } from '../../src/api/client';
import type { NeedsYouItem } from '../../src/sessions/rules';

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['shown until 2.4 s', [['show', 'A', 0]], [[TOAST_MS - 1, 'A'], [TOAST_MS, null]]],
    ['a newer one restarts the time', [['show', 'A', 0], ['show', 'B', 2000]], [[TOAST_MS + 1999, 'B'], [TOAST_MS + 2000, null]]],
    ['cleared at once', [['show', 'A', 0], ['clear', null, 100]], [[100, null], [TOAST_MS, null]]],
  ] as Array<[string, Array<[string, string | null, number]>, Array<[number, string | null]>]>)('%s', async (_name, steps, checks) => {
    const t = new Toaster();
    const seen: Array<string | null> = [];
    t.subscribe(() => seen.push(t.current));
    let now = 0;
    const events = [...steps.map((s) => ({ at: s[2], run: () => (s[0] === 'show' ? t.show(s[1]!) : t.clear()) })),
      ...checks.map((c) => ({ at: c[0], run: () => expect(t.current).toBe(c[1]) }))].sort((a, b) => a.at - b.at);
    for (const e of events) {
      await vi.advanceTimersByTimeAsync(e.at - now);
      now = e.at;
      e.run();
    }
    expect(seen.at(-1)).toBe(null);
  });
});

describe('mark resolved', () => {
  afterEach(() => resetWorkbenchAccount());
  const item: NeedsYouItem = { id: 'approval:a1:s1:k', kind: 'approval', agentId: 'a1', sessionId: 's1', title: 'touch', reason: 'Approval needed', at: 0 };

  function client(patch: () => Promise<unknown>) {
    const calls: Array<{ method?: string; path: string; json?: unknown }> = [];
    let answerPatch: () => void = () => {};
    const c = {
      agents: {
        request: async (o: { method?: string; path: string; json?: unknown }) => {
          calls.push(o);
          if (o.method === 'PATCH') {
            await new Promise<void>((r) => (answerPatch = r));
            return patch();
          }
          return { id: 's1', meta: { other: 1 } };
        },
      },
    } as unknown as BackendClient;
    return { c, calls, answer: () => answerPatch() };
  }

  it.each([
    ['a written id hides it', async () => ({}), true],
    ['a failed write leaves it shown', async () => { throw new Error('API Error 500: down'); }, false],
  ] as Array<[string, () => Promise<unknown>, boolean]>)('%s', async (_name, patch, hidden) => {
    const { c, calls, answer } = client(patch);
    const done = markResolved(c, item).then(() => 'ok', (e: Error) => e.message);
    await vi.waitFor(() => expect(calls.some((x) => x.method === 'PATCH')).toBe(true));
    // Not resolved while the write is under way.
    expect(isResolved(item.id)).toBe(false);
    answer();
    expect(await done).toBe(hidden ? 'ok' : 'API Error 500: down');
    expect(isResolved(item.id)).toBe(hidden);
    expect(calls.find((x) => x.method === 'PATCH')!.json).toEqual({ meta: { other: 1, needs_you_resolved: [item.id] } });
  });

  it('an item without a session is hidden at once', async () => {
    const { c, calls } = client(async () => ({}));
    await markResolved(c, { ...item, id: 'failure:a1', kind: 'failure', sessionId: undefined });
    expect([isResolved('failure:a1'), calls.length]).toEqual([true, 0]);
  });
});

describe('change notices', () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
    resetWorkbenchAccount();
  });

  it('a conversation that gets its session announces the agent\'s sessions changed, once per session', async () => {
    const target = new EventTarget();
    (globalThis as { window?: unknown }).window = target;
    const seen: unknown[] = [];
    target.addEventListener('desktop-ng-acp-sessions-changed', (e) => seen.push((e as CustomEvent).detail));
    target.addEventListener('desktop-ng-sessions-changed', () => seen.push('old name'));
    const { followConversation } = await import('../../src/sessions/store');
    const c = { agent: { id: 'a1' }, sessionId: null as string | null, approvals: [] };
    followConversation(c);
    c.sessionId = 's1';
    followConversation(c);
    followConversation(c);
    c.sessionId = 's2';
    followConversation(c);
    expect(seen).toEqual([{ agentId: 'a1' }, { agentId: 'a1' }]);
  });
});
