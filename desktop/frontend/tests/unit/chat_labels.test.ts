// The conversation's waiting line (lifecycle operation, transitional state, connection stage) and
// the header's settings label from the session's options, as tables.
import { describe, expect, it } from 'vitest';
import { headerSettingsLabel, waitLine, type WaitInput } from '../../src/cards/chat_state';

const base: WaitInput = { name: 'Alpha', state: 'RUNNING', operation: null, failure: null, phase: 'ready', stageLabel: null };

describe('conversation waiting line', () => {
  it.each<[string, Partial<WaitInput>, { text: string; retry: boolean } | null]>([
    ['a start that runs', { operation: 'start', state: 'STOPPED', phase: 'stopped' }, { text: 'Starting Alpha…', retry: false }],
    ['a stop', { operation: 'stop' }, { text: 'Stopping Alpha…', retry: false }],
    ['a restart', { operation: 'restart', state: 'STOPPING' }, { text: 'Restarting Alpha…', retry: false }],
    ['an archive', { operation: 'archive' }, { text: 'Archiving Alpha…', retry: false }],
    ['a restore', { operation: 'restore' }, { text: 'Restoring Alpha…', retry: false }],
    ['a delete', { operation: 'delete' }, { text: 'Deleting Alpha…', retry: false }],
    ['a runtime change', { operation: 'setRuntime' }, { text: 'Updating Alpha…', retry: false }],
    ['a transitional state with no operation here', { state: 'STARTING', phase: 'stopped' }, { text: 'Starting Alpha…', retry: false }],
    ['a state being created', { state: 'CREATING', phase: 'idle' }, { text: 'Creating Alpha…', retry: false }],
    ['an unknown state', { state: '', phase: 'idle' }, { text: 'Waiting for Alpha…', retry: false }],
    ['a lifecycle failure, over everything else', { failure: 'Start failed: quota', operation: 'start', phase: 'connecting' }, { text: 'Start failed: quota', retry: true }],
    ['a connection at a setup stage', { phase: 'connecting', stageLabel: 'Creating the session' }, { text: 'Creating the session…', retry: false }],
    ['a connection before any stage', { phase: 'connecting' }, { text: 'Connecting to Alpha…', retry: false }],
    ['an agent-level error', { agentError: 'Image pull failed', state: 'FAILED', phase: 'stopped' }, { text: 'Agent status: Image pull failed', retry: false }],
    ['a lifecycle failure over an agent-level error', { agentError: 'Image pull failed', failure: 'Start failed: quota' }, { text: 'Start failed: quota', retry: true }],
    ['a ready conversation', {}, null],
    ['a stopped agent', { state: 'STOPPED', phase: 'stopped' }, null],
  ])('%s', (_, over, want) => {
    expect(waitLine({ ...base, ...over })).toEqual(want);
  });
});

describe('header settings label', () => {
  const select = (id: string, currentValue: unknown, extra: Record<string, unknown> = {}) => ({ id, name: id, type: 'select', currentValue, options: [], ...extra });
  it.each<[string, Array<ReturnType<typeof select>>, string | null, string]>([
    ['nothing known', [], null, 'Settings'],
    ['a model value with a provider, a suffix and a note', [select('model', 'anthropic/claude-opus-4-anthropic (beta)')], null, 'claude-opus-4'],
    ['a model chosen by category', [select('llm', 'openai/gpt-5/mini', { category: 'model' })], null, 'gpt-5/mini'],
    ['an effort option at its default', [select('model', 'm1'), select('effort', 'default')], null, 'm1 · default effort'],
    ['an effort of the thought-level category', [select('reasoning', 'HIGH', { category: 'thought_level' })], null, 'high'],
    ['a thinking switch', [select('thinking', 'on')], null, 'thinking on'],
    ['a thinking switch off', [select('thinking', false)], null, 'thinking off'],
    ['everything, with the tool mode', [select('model', 'x/m'), select('reasoning_effort', 'Low'), select('thinking', true)], 'Ask', 'm · low · thinking on · ask'],
  ])('%s', (_, options, toolMode, want) => {
    expect(headerSettingsLabel(options, toolMode)).toBe(want);
  });
});
