// "New agent" rules: display names, agent names, runner executors, the form's refusals and the size.
import { describe, expect, it } from 'vitest';
import {
  checkCreateForm, checkWorkingFolder, CREATE_TEXT, DISPLAY_NAMES, executorFor, pickSize, randomAgentName, RUNTIME_CHOICES, splitTags, suggestDisplayName,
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
