// The integration states behind connection cards: one read shared by every card for 10 s, a fresh
// read on "Check again", after focus, for another client, and after a failed read.
import { beforeEach, describe, expect, it } from 'vitest';
import { forgetIntegrationStates, integrationStates } from '../../src/cards/backend';

function client(answers: Array<unknown>) {
  const c = {
    reads: 0,
    root: {
      request: async () => {
        const a = answers[Math.min(c.reads++, answers.length - 1)];
        if (a instanceof Error) throw a;
        return a;
      },
    },
  };
  return c;
}

const body = [{ name: 'GitHub', connected: true }];

beforeEach(() => forgetIntegrationStates());

describe('integration states shared by connection cards', () => {
  it.each([
    ['within 10 s one read serves every card', [[0, false], [5_000, false], [9_999, false]], 1],
    ['at 10 s the states are read again', [[0, false], [10_000, false], [15_000, false]], 2],
    ['"Check again" bypasses the shared copy', [[0, false], [1_000, true], [2_000, false]], 2],
  ])('%s', async (_name, calls, reads) => {
    const c = client([body]);
    for (const [at, fresh] of calls as Array<[number, boolean]>) {
      const states = await integrationStates(c as never, at, fresh);
      expect(states.get('github')?.connected).toBe(true);
    }
    expect(c.reads).toBe(reads);
  });

  it('a failed read is not shared; focus and another client read again', async () => {
    const c = client([new Error('down'), body, body]);
    await expect(integrationStates(c as never, 0)).rejects.toThrow('down');
    await integrationStates(c as never, 1);
    await integrationStates(c as never, 2);
    expect(c.reads).toBe(2);
    forgetIntegrationStates();
    await integrationStates(c as never, 3);
    expect(c.reads).toBe(3);
    const other = client([body]);
    await integrationStates(other as never, 4);
    expect(other.reads).toBe(1);
  });
});
