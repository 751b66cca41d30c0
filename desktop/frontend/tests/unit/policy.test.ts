// The window's content policy for a backend address: a refused request reports a connect-src
// violation for its origin; anything else (an answer, a network failure, no answer) is allowed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PROBE_LIMIT_MS, REPORT_GRACE_MS, blockedByPolicy } from '../../src/desktop/policy';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

type Step = ['reject' | 'resolve' | 'violation' | 'other-violation' | 'img-violation', number];

function env(steps: Step[]) {
  const doc = new EventTarget();
  const asked: Array<{ url: string; init: RequestInit }> = [];
  const violation = (uri: string, directive: string) =>
    doc.dispatchEvent(Object.assign(new Event('securitypolicyviolation'), { blockedURI: uri, effectiveDirective: directive, violatedDirective: directive }));
  const fetchImpl = ((url: string, init: RequestInit) => {
    asked.push({ url, init });
    return new Promise((resolve, reject) => {
      for (const [what, at] of steps) {
        setTimeout(() => {
          if (what === 'reject') reject(new TypeError('Failed to fetch'));
          if (what === 'resolve') resolve(new Response(null, { status: 200 }));
          if (what === 'violation') violation('https://api.example.org/v1', 'connect-src');
          if (what === 'other-violation') violation('https://other.example.org', 'connect-src');
          if (what === 'img-violation') violation('https://api.example.org/x.png', 'img-src');
        }, at);
      }
    });
  }) as unknown as typeof fetch;
  return {
    asked,
    env: { fetch: fetchImpl, document: doc as unknown as Document, setTimeout: (r: () => void, ms: number) => setTimeout(r, ms), clearTimeout: (t: unknown) => clearTimeout(t as never) },
  };
}

describe('backend address against the window policy', () => {
  it.each([
    ['refused, the report after the failure', [['reject', 0], ['violation', 5]], true],
    ['refused, the report first', [['violation', 0], ['reject', 1]], true],
    ['refused, the report late within the grace', [['reject', 0], ['violation', REPORT_GRACE_MS - 1]], true],
    ['a failure without a report (no route to it)', [['reject', 0]], false],
    ['a report too late to belong to it', [['reject', 0], ['violation', REPORT_GRACE_MS + 1]], false],
    ['another origin refused', [['reject', 0], ['other-violation', 1]], false],
    ['another directive', [['reject', 0], ['img-violation', 1]], false],
    ['an answer', [['resolve', 10]], false],
    ['no answer at all', [], false],
  ] as Array<[string, Step[], boolean]>)('%s', async (_name, steps, blocked) => {
    const e = env(steps);
    const result = blockedByPolicy('https://api.example.org/v1', e.env);
    await vi.advanceTimersByTimeAsync(PROBE_LIMIT_MS + REPORT_GRACE_MS);
    expect(await result).toBe(blocked);
    // One request, without credentials, whose answer is never read.
    expect(e.asked.map((a) => [a.url, a.init.credentials, a.init.mode])).toEqual([['https://api.example.org/v1', 'omit', 'no-cors']]);
  });
});
