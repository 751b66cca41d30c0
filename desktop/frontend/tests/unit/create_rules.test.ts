// "New agent" rules: display names, agent names, runner executors, the form's refusals and the size.
import { describe, expect, it } from 'vitest';
import { APIError } from '../../src/api/errors';
import {
  checkCreateForm, checkWorkingFolder, CREATE_TEXT, creationFailure, DISPLAY_NAMES, executorFor, pickSize, randomAgentName, RUNTIME_CHOICES, splitTags, suggestDisplayName,
  type CreateForm,
} from '../../src/create/rules';

describe('new agent rules', () => {
  it('runtime order and names', () => {
    expect(RUNTIME_CHOICES.map((r) => r.id)).toEqual(['opencode', 'openclaw_acp', 'hermes_acp', 'claude-code', 'codex', 'goose', 'kimi-code', 'pi', 'mirel-agent']);
    expect(suggestDisplayName([' NOVA '], 0)).toBe('milo');
    expect(suggestDisplayName([], 29)).toBe('remy');
    expect(suggestDisplayName(['remy'], 29)).toBe('nova');
    expect(suggestDisplayName(DISPLAY_NAMES, 5)).toBe('felix-2');
    expect(suggestDisplayName([...DISPLAY_NAMES, ...DISPLAY_NAMES.map((n) => `${n}-2`)], 0)).toBe('nova-3');
    expect(randomAgentName(() => 0)).toMatch(/^[a-z]+-[a-z]+-agent$/);
    expect(randomAgentName(() => 0.9999)).toMatch(/^[a-z]+-[a-z]+-agent$/);
  });

  it.each([
    [['process'], { executor: 'process' }],
    [['docker', 'gpu'], { executor: 'docker' }],
    [['docker', 'process'], { executor: null }],
    [['gpu'], { error: CREATE_TEXT.noExecutor }],
  ])('executor for %j', (tags, out) => expect(executorFor(tags)).toEqual(out));

  it.each([
    ['', true], ['/srv/work', true], ['C:\\Users\\me', true], ['d:/x', true], ['\\\\server\\share', true],
    ['work', false], ['C:work', false], [`/${'a'.repeat(4096)}`, false], ['/a\0b', false],
  ])('working folder %j', (path, ok) => expect(checkWorkingFolder(path)).toBe(ok));

  const form = (over: Partial<CreateForm>): CreateForm => ({ placement: 'runner', runtime: 'opencode', customRole: null, runnerId: 'r1', tags: [], runnersListed: true, folder: '', image: null, ...over });
  it.each([
    [form({ placement: 'hosted', runtime: 'openclaw_acp', runnerId: null }), null],
    [form({ customRole: '  ' }), CREATE_TEXT.role],
    [form({ customRole: 'x'.repeat(65) }), CREATE_TEXT.role],
    [form({ runtime: 'hermes_acp' }), CREATE_TEXT.acpRuntime],
    [form({ runnerId: null }), CREATE_TEXT.pickListed],
    [form({ runnerId: null, runnersListed: false }), CREATE_TEXT.pickAny],
    [form({ tags: Array.from({ length: 65 }, (_, i) => `t${i}`) }), CREATE_TEXT.tags],
    [form({ tags: ['x'.repeat(129)] }), CREATE_TEXT.tags],
    [form({ folder: 'relative' }), CREATE_TEXT.folder],
    [form({ runtime: 'custom-image', image: 'a b c' }), CREATE_TEXT.image],
    [form({ runtime: 'custom-image', image: 'ghcr.io/me/agent:1' }), null],
  ])('form %#', (f, error) => expect(checkCreateForm(f)).toBe(error));

  it('tags and sizes', () => {
    expect(splitTags(' a, b,,a , c ')).toEqual(['a', 'b', 'c']);
    expect(pickSize({ inventory: [{ tier: 'large', free: 0, total: 1 }, { tier: 'medium', free: 2 }, { tier: 'small', free: 3 }] })).toBe('medium');
    expect(pickSize([{ tier: 'large', free: 1 }])).toBe('large');
    expect(pickSize({ inventory: [{ tier: 'large', free: 0 }] })).toBeNull();
    expect(pickSize('nonsense')).toBeNull();
  });
});

describe('a failed creation', () => {
  const capacity = new APIError({ statusCode: 429, detail: 'Your large agent slot is in use' });
  const detached = new APIError({ statusCode: 503, detail: 'no active control socket' });
  const server = new APIError({ statusCode: 500, detail: 'boom' });
  it.each([
    ['hosted, capacity', capacity, 'hosted',
      'Large capacity unavailable. Your Large agent slot is in use. Stop or archive the agent holding it, or pick a different tier.', 'capacity:account'],
    ['hosted, control plane detached', detached, 'hosted',
      "The agent's control plane isn't attached. Create agent was refused by the backend (HTTP 503): the agent has no active control connection. It may still be starting, or its runtime stopped responding.",
      'agent-start-unavailable:'],
    ['hosted, another failure', server, 'hosted', 'API Error 500: boom', null],
    ['runner, capacity: only the error text', capacity, 'runner', 'API Error 429: Your large agent slot is in use', null],
    ['no text at all', new Error(''), 'hosted', CREATE_TEXT.failed, null],
  ] as const)('%s', (_name, error, placement, text, issueId) => {
    const failure = creationFailure(error, placement, 1);
    expect(failure.text).toBe(text);
    expect(failure.issue?.id ?? null).toBe(issueId);
  });
});
