// The conversation cards' rules, one table each: revisions and card kinds, the generic card, the
// resolution check and request ids, quick replies, proposals, form acceptance and the tool trace.
import { describe, expect, it } from 'vitest';
import { dropFiles, NO_ATTACHMENTS } from '../../src/cards/composer';
import {
  answersQuickReply, cardFacts, cardKind, cardStatus, cardTitle, checkResolution, quickReply, readRevision, receiptLines,
  reopenedRevision, RequestIds, resolutionBody, RESOLUTION_TEXT, unsentAnswerText, type Revision,
} from '../../src/cards/artifact';
import { extractProposal, progressKey, proposalFailure, proposalHandle, readProgress, runProposal } from '../../src/cards/proposal';
import { fieldChoices, formDefaults, refuseForm } from '../../src/cards/form_schema';
import {
  diffPage, diffStartsCollapsed, emptyText, fileDiff, parseUnified, planEntries, rawDetails, settingsLabel, thinkingText, toolCommand,
  toolCwd, toolHeader, toolSections, type ToolCall,
} from '../../src/cards/tool_output';
import {
  awaitingNotices, canInput, composerPlaceholder, failureLines, offersAnotherSession, provenanceOf, readChatMode, readSimpleVersion, sendBlockedReason,
  setupFailure, thinkingRows, type ChatMode, type ComposerState, type SimpleVersion,
} from '../../src/cards/chat_state';

const opts = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `o${i}`, label: `Option ${i}` }));
const rev = (over: Record<string, unknown> = {}, artifact: Record<string, unknown> = {}) => ({
  sessionId: 's1', artifactId: 'a1', rev: 2, uri: 'u', decision: 'pending',
  artifact: { v: 1, title: 'Pick one', data: { q: 'Which?' }, interaction: { kind: 'reply', options: opts(2) }, ...artifact },
  ...over,
});

describe('revisions and card kinds', () => {
  it.each([
    ['two options', rev(), 2],
    ['eight options', rev({}, { interaction: { kind: 'reply', options: opts(8) } }), 8],
    ['nine options are dropped', rev({}, { interaction: { kind: 'reply', options: opts(9) } }), 0],
    ['no options', rev({}, { interaction: { kind: 'reply', options: [] } }), 0],
    ['a repeated id', rev({}, { interaction: { kind: 'reply', options: [{ id: 'a', label: 'A' }, { id: 'a', label: 'B' }] } }), 0],
    ['a blank label', rev({}, { interaction: { kind: 'reply', options: [{ id: 'a', label: '  ' }] } }), 0],
    ['an empty id', rev({}, { interaction: { kind: 'reply', options: [{ id: '', label: 'A' }] } }), 0],
    ['version 2', rev({}, { v: 2 }), 0],
  ])('%s', (_name, body, count) => {
    const r = readRevision(body)!;
    expect(r.artifact.interaction?.options.length ?? 0).toBe(count);
    expect(cardStatus(r, 0).label).toBe(count ? 'Awaiting your reply' : 'Published');
  });

  it('keeps receipt members only when they are text, and unknown decisions as no state', () => {
    const r = readRevision(rev({ decision: 'odd', receipt: { requestId: 'r', optionId: 7, actorId: 'me' } }))!;
    expect(r.receipt).toEqual({ requestId: 'r', actorId: 'me' });
    expect(r.decision).toBeNull();
    expect(cardStatus(r, 0)).toMatchObject({ label: 'Reply state unavailable', note: 'The reply state is unavailable. No response can be sent.' });
    expect(readRevision({ ...rev(), rev: 0 })).toBeNull();
  });

  it.each([
    [{ type: 'quellan.connection-request', provider: 'Gmail', can: ['read'], cannot: ['send'] }, 'connection-request'],
    [{ type: 'quellan.connection-request', provider: 'Gmail', can: ['read'], cannot: [' '] }, 'generic'],
    [{ type: 'quellan.connection-request', provider: ' ', can: [], cannot: [] }, 'generic'],
    [{ type: 'quellan.connection-request', provider: 'Gmail', can: [], cannot: [], reason: 5 }, 'generic'],
    [{ type: 'quellan.mail-send', sendId: 'm1' }, 'mail-send'],
    [{ type: 'quellan.mail-send', sendId: '' }, 'generic'],
    [{ type: 'quellan.host-request', requestId: 'r', host: { handle: 'mbp' }, operation: { kind: 'connect', port: 22 } }, 'host-request'],
    [{ type: 'quellan.host-request', requestId: 'r', host: { handle: 'mbp' }, operation: { kind: 'connect', port: 70000 } }, 'generic'],
    [{ type: 'quellan.host-request', requestId: 'r', host: { handle: 'mbp' }, operation: { kind: 'exec', argv: [] } }, 'generic'],
    [{ type: 'other' }, 'generic'],
  ])('kind %#', (data, kind) => expect(cardKind(data)).toBe(kind));
});

describe('the generic card', () => {
  it('title and facts', () => {
    expect(cardTitle('  ')).toBe('Evidence');
    expect(cardTitle('x'.repeat(257))).toBe('Evidence');
    expect(cardTitle('Report')).toBe('Report');
    const data = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [i === 0 ? '' : `k${i}`, i === 1 ? 'y'.repeat(300) : i]));
    const f = cardFacts(data);
    expect(f.facts.length).toBe(8);
    expect(f.facts[0][0]).toBe('""');
    expect(f.facts[1][1]).toBe(`${'y'.repeat(256)}…`);
    expect(f.facts[2][1]).toBe('2');
    expect(f.more).toBe('Showing 8 of 10 fields.');
    expect(cardFacts({}).empty).toBe(true);
  });

  it.each([
    ['pending', undefined, false, 'Awaiting your reply', true],
    ['pending', undefined, true, 'Sending response…', false],
    ['pending', '1970-01-01T00:00:00.001Z', false, 'Expired', false],
    ['answered', undefined, false, 'Answered', false],
    ['dismissed', undefined, false, 'Dismissed', false],
    ['expired', undefined, false, 'Expired', false],
  ])('status %s', (decision, expiresAt, answering, label, canAnswer) => {
    const r = readRevision(rev({ decision, expiresAt }))!;
    expect(cardStatus(r, 10, answering as boolean)).toMatchObject({ label, canAnswer });
  });

  it('an unsupported interaction kind stays readable', () => {
    const r = readRevision(rev({}, { interaction: { kind: 'vote' } }))!;
    expect(cardStatus(r, 0).label).toBe('Unsupported interaction');
  });

  it('receipt lines', () => {
    const answered = readRevision(rev({ decision: 'answered', receipt: { optionId: 'o1', actorId: 'ann', resolvedAt: 'T' } }))!;
    expect(receiptLines(answered, (t) => `at ${t}`)).toEqual({ chosen: 'Chosen reply: Option 1', state: 'Answered by ann · at T' });
    const bare = readRevision(rev({ decision: 'dismissed' }))!;
    expect(receiptLines(bare, String).state).toBe('Dismissed; no actor receipt is available.');
    const noOption = readRevision(rev({ decision: 'answered', receipt: {} }))!;
    expect(receiptLines(noOption, String)).toEqual({ chosen: 'Chosen reply: Receipt has no option ID', state: 'Answered by unknown actor · ' });
  });

  it('the unsent answer text', () => {
    expect(unsentAnswerText('Ada', true)).toBe("Your answer is saved, but Ada hasn't heard it yet.");
    expect(unsentAnswerText(null, false)).toBe("Your answer is saved, but the agent hasn't heard it yet because this chat can't send right now.");
  });
});

describe('answering a card', () => {
  const card = readRevision(rev()) as Revision;
  it.each([
    [rev({ decision: 'answered', receipt: { requestId: 'q1' } }), null],
    [rev({ decision: 'answered' }), null],
    [rev({ rev: 3, decision: 'answered' }), RESOLUTION_TEXT.mismatch],
    [rev({ sessionId: 's2', decision: 'answered' }), RESOLUTION_TEXT.mismatch],
    [rev({ decision: 'answered', receipt: { requestId: 'other' } }), RESOLUTION_TEXT.otherRequest],
    [rev({ decision: 'pending' }), RESOLUTION_TEXT.unsettled],
    ['not json', RESOLUTION_TEXT.mismatch],
  ])('resolution %#', (body, error) => {
    const out = checkResolution(card, 'q1', body);
    expect('error' in out ? out.error : null).toBe(error);
  });

  it('bodies, and one request id per card, intent and option, reused for retries', () => {
    expect(resolutionBody(2, 'q', 'o1')).toEqual({ v: 1, rev: 2, requestId: 'q', intent: 'choose', optionId: 'o1' });
    expect(resolutionBody(2, 'q', null)).toEqual({ v: 1, rev: 2, requestId: 'q', intent: 'dismiss' });
    let n = 0;
    const ids = new RequestIds(() => `id${++n}`);
    expect([ids.get(card, 'o1'), ids.get(card, 'o1'), ids.get(card, 'o0'), ids.get(card, null), ids.get(card, null)]).toEqual(['id1', 'id1', 'id2', 'id3', 'id3']);
    expect(new RequestIds(() => null).get(card, 'o1')).toBeNull();
    expect(new RequestIds(() => { throw new Error('no crypto'); }).get(card, 'o1')).toBeNull();
  });

  it('open revision accepts only the same revision at version 1', () => {
    expect(reopenedRevision(card, rev())).not.toBeNull();
    expect(reopenedRevision(card, rev({ artifactId: 'a2' }))).toBeNull();
    expect(reopenedRevision(card, rev({}, { v: 2 }))).toBeNull();
  });

  it('quick reply: the last pending card after the newest shown user message', () => {
    const pending = readRevision(rev())!;
    const gone = readRevision(rev({ decision: 'answered' }))!;
    const offer = quickReply([{ role: 'user', text: 'hi' }, { role: 'assistant', card: pending }], 0);
    expect(offer?.placeholder).toBe('Option 0  ·  Tab to accept');
    expect(quickReply([{ role: 'assistant', card: pending }, { role: 'user', text: 'later' }], 0)).toBeNull();
    expect(quickReply([{ role: 'assistant', card: pending }, { role: 'user', text: '[Quellan greeting request, hidden from the user] hi' }], 0)).not.toBeNull();
    expect(quickReply([{ role: 'assistant', card: pending }, { role: 'assistant', card: gone }], 0)).toBeNull();
    expect(answersQuickReply(offer, 'Option 0', 0)).toBe(true);
    expect(answersQuickReply(offer, 'Option 0', 1)).toBe(false);
    expect(answersQuickReply(offer, 'Option 0 ', 0)).toBe(false);
  });
});

describe('proposals', () => {
  const json = JSON.stringify({ type: 'agent-and-room', agent: { name: ' Inbox Bot ', goal: 'Triage mail' }, room: { title: 'Mail' } });
  it.each([
    ['one block', `Here:\n\`\`\`quellan-proposal\n${json}\n\`\`\`\nDone`, 'Here:\nDone'],
    ['tildes, indented', `   ~~~~ quellan-proposal\n${json}\n   ~~~~`, ''],
    ['two blocks', `\`\`\`quellan-proposal\n${json}\n\`\`\`\n\`\`\`quellan-proposal\n${json}\n\`\`\``, null],
    ['four spaces of indent', `    \`\`\`quellan-proposal\n${json}\n    \`\`\``, null],
    ['another info string', `\`\`\`json\n${json}\n\`\`\``, null],
    ['bad JSON', '```quellan-proposal\n{\n```', null],
    ['name too long', `\`\`\`quellan-proposal\n${json.replace(' Inbox Bot ', 'x'.repeat(41))}\n\`\`\``, null],
    ['other type', `\`\`\`quellan-proposal\n${json.replace('agent-and-room', 'agent')}\n\`\`\``, null],
  ])('%s', (_n, text, shown) => {
    const out = extractProposal(text);
    expect(out?.text ?? null).toBe(shown);
    if (out) expect(out.proposal.agent.name).toBe('Inbox Bot');
  });

  it.each([
    ['Inbox Bot', 'inbox-bot'],
    ['__Ünïcode Agent!!', 'n-code-agent'],
    ['a!', null],
    ['x'.repeat(80), 'x'.repeat(64)],
    ['ok_name-1', 'ok_name-1'],
  ])('handle of %s', (name, handle) => expect(proposalHandle(name)).toBe(handle));

  it('progress key, stored progress and failure text', () => {
    expect(progressKey('s/1', 'm 1')).toBe('desktop-ng-proposal:s%2F1:m%201');
    expect(readProgress('{"agentId":"a","started":false}')).toEqual({ agentId: 'a', started: false });
    expect(readProgress('{')).toBeNull();
    expect(proposalFailure(new Error(''))).toBe('Could not create the agent and room.');
    expect(proposalFailure(new Error('e'.repeat(181)))).toBe(`${'e'.repeat(177)}…`);
    expect(proposalFailure(new Error('e'.repeat(180)))).toBe('e'.repeat(180));
  });
});

describe('form acceptance', () => {
  const schema = (props: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({ mode: 'form', requestedSchema: { type: 'object', properties: props, ...extra } });
  it.each([
    [schema({ a: { type: 'string' } }), null],
    [{ requestedSchema: { type: 'object', properties: {} } }, null],
    [{ ...schema({}), mode: 'url' }, 'Unsupported elicitation mode'],
    [{ mode: 'form', requestedSchema: { type: 'array' } }, 'Unsupported form schema'],
    [schema({ a: { type: 'string' } }, { required: 'a' }), 'Invalid required fields'],
    [schema({ a: { type: 'string' } }, { required: ['b'] }), 'Unknown required field'],
    [schema({ a: { type: 'object' } }), 'Unsupported form field type'],
    [schema({ a: { type: 'string', title: 3 } }), 'Invalid form constraint'],
    [schema({ a: { type: 'string', maxLength: Infinity } }), 'Invalid form constraint'],
    [schema({ a: { type: 'string', pattern: '(' } }), 'Invalid form constraint'],
    [schema({ a: { type: 'string', format: 'ipv4' } }), 'Unsupported string format'],
    [schema({ a: { type: 'string', format: 'date-time' } }), null],
    [schema({ a: { type: 'string', enum: [1] } }), 'Unsupported form choices'],
    [schema({ a: { type: 'string', oneOf: [{ const: 1 }] } }), 'Unsupported form choice'],
    [schema({ a: { type: 'array', items: { type: 'number' } } }), 'Unsupported array item type'],
    [schema({ a: { type: 'array', items: { type: 'string' } } }), 'Unsupported array choices'],
    [schema({ a: { type: 'array', items: { type: 'string', anyOf: [{ const: 'x', title: 'X' }] } } }), null],
  ])('schema %#', (params, refusal) => expect(refuseForm(params)).toBe(refusal));

  it('choices and defaults', () => {
    expect(fieldChoices({ enum: ['a', 'b'], oneOf: [{ const: 'a', title: 'A' }, { const: 'c', title: 'C' }] })).toEqual([{ value: 'a', title: 'A' }]);
    expect(fieldChoices({ enum: ['x'] })).toEqual([{ value: 'x', title: 'x' }]);
    expect(fieldChoices({})).toBeNull();
    expect(formDefaults({ properties: { a: { default: 'x' }, b: {} } })).toEqual({ a: 'x' });
  });
});

describe('tool calls', () => {
  const text = (t: string) => ({ type: 'content', content: { type: 'text', text: t } });
  it.each<[string, ToolCall, string[], string | null]>([
    ['text content', { id: '1', status: 'completed', content: [text('a'), text('b')] }, ['Output:a\nb'], null],
    ['raw text equal to content', { id: '1', status: 'completed', content: [text('a')], rawOutput: 'a' }, ['Output:a'], null],
    ['structured raw output', { id: '1', status: 'completed', rawOutput: { stdout: 'o', stderr: 'e', error: 'x', metadata: { exit: 2, truncated: true } } },
      ['Output · truncated:o', 'Stderr:e', 'Error:x'], null],
    ['other raw output', { id: '1', status: 'completed', rawOutput: { files: 3 } }, [], 'No output reported'],
    ['(no output) of a command', { id: '1', status: 'completed', rawInput: { command: 'true' }, rawOutput: { output: '(no output)' } }, [], 'No output'],
    ['running', { id: '1', status: 'in_progress' }, [], 'Waiting for output…'],
    ['empty output', { id: '1', status: 'completed', rawOutput: { output: '' } }, [], 'No output'],
  ])('%s', (_n, call, sections, empty) => {
    const s = toolSections(call);
    expect(s.sections.map((x) => `${x.caption}:${x.text}`)).toEqual(sections);
    expect(emptyText(call, s)).toBe(empty);
  });

  it('header, command, working directory and raw details', () => {
    expect(toolHeader({ id: 't9', seen: false, status: 'completed' })).toEqual({ title: 'Tool result · t9', status: 'completed' });
    expect(toolHeader({ id: 't9', title: 'Edit', status: 'in_progress' })).toEqual({ title: 'Edit', status: null });
    expect(toolHeader({ id: 't9', status: 'timed_out' }).status).toBe('timed out');
    const call: ToolCall = { id: '1', status: 'completed', rawInput: { cmd: 'ls', working_directory: '/w' }, rawOutput: { stdout: 'x', metadata: { exit: 0 } }, durationMs: 1234 };
    expect([toolCommand(call), toolCwd(call)]).toEqual(['ls', '/w']);
    expect(rawDetails(call, toolSections(call)).slice(0, 3)).toEqual([['Working directory', '/w'], ['Duration', '1.2s'], ['Exit', '0']]);
    expect(rawDetails({ id: '2', rawOutput: [1] }, toolSections({ id: '2', rawOutput: [1] }))).toEqual([['Result', '[\n  1\n]']]);
  });

  it('diffs: unified text, old and new text, new files, pages and collapse', () => {
    const unified = parseUnified('--- a/x\n+++ b/x\n@@ -3,2 +3,2 @@\n keep\n-old\n+new\n')!;
    expect(unified).toEqual([
      { kind: 'context', text: 'keep', old: 3, new: 3 }, { kind: 'del', text: 'old', old: 4, new: null }, { kind: 'add', text: 'new', old: null, new: 4 },
    ]);
    const edit = fileDiff({ type: 'diff', path: 'src/a.ts', oldText: 'a\nb', newText: 'a\nc' });
    expect([edit.name, edit.folder, edit.isNew, edit.added, edit.removed]).toEqual(['a.ts', 'src', false, 1, 1]);
    const created = fileDiff({ type: 'diff', path: 'n.txt', newText: 'x\ny' });
    expect([created.isNew, created.added, created.folder]).toEqual([true, 2, '']);
    expect(fileDiff({ type: 'diff', path: 'same', oldText: 'q', newText: 'q' }).added).toBe(0);
    const big = fileDiff({ type: 'diff', path: 'big', newText: Array.from({ length: 2000 }, (_, i) => `l${i}`).join('\n') });
    expect(diffStartsCollapsed(big)).toBe(true);
    expect(diffStartsCollapsed(edit)).toBe(false);
    expect(diffPage(big, 1).shown.length).toBe(400);
    expect(diffPage(big, 1).more).toBe('Show 400 more of 1600 hidden lines');
    expect(diffPage(big, 5).more).toBeNull();
    expect(diffPage(fileDiff({ type: 'diff', path: 'x', newText: Array(450).fill('z').join('\n') }), 1).more).toBe('Show 50 more of 50 hidden lines');
  });

  it.each([
    [['I looked.Then ', 'it   worked'], 'I looked. Then it worked'],
    [['a\n\n\n\nb'], 'a\n\nb'],
    [['v1.Two'], 'v1.Two'],
    [['   '], ''],
  ])('thinking %#', (chunks, shown) => expect(thinkingText(chunks)).toBe(shown));

  it('plan entries and the settings label', () => {
    expect(planEntries([{ content: 'a', status: 'completed' }, { content: 'b', status: 'odd' }]).map((e) => e.status)).toEqual(['completed', 'pending']);
    expect(settingsLabel('anthropic/claude-sonnet-4-anthropic (beta)', 'HIGH', true, 'Ask')).toBe('claude-sonnet-4 · high · thinking on · ask');
    expect(settingsLabel(null, null, null, null)).toBe('default effort');
    expect(settingsLabel(null, undefined, null, null)).toBe('Settings');
  });
});

describe('running a proposal', () => {
  const proposal = { agent: { name: 'Inbox Bot', goal: 'Triage' }, room: { title: 'Mail' } };
  const harness = (failStartOnce: boolean) => {
    const store = new Map<string, string>();
    const calls: string[] = [];
    let failed = false;
    return {
      store, calls,
      deps: {
        storage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) },
        progress: (t: string) => calls.push(t),
        createAgent: async (_n: string, goal: string, handle: string | null) => { calls.push(`create:${goal}:${handle}`); return 'new1'; },
        startAgent: async (id: string) => {
          calls.push(`start:${id}`);
          if (failStartOnce && !failed) {
            failed = true;
            throw new Error('start refused');
          }
        },
        createRoom: async (title: string, agents: string[]) => { calls.push(`room:${title}:${agents.join(',')}`); return 'room1'; },
      },
    };
  };

  it('a start that failed continues with the start on Try again; nothing is created twice', async () => {
    const h = harness(true);
    await expect(runProposal('k', proposal, 'proposer', h.deps)).rejects.toThrow('start refused');
    expect(JSON.parse(h.store.get('k')!)).toEqual({ agentId: 'new1', started: false });
    const done = await runProposal('k', proposal, 'proposer', h.deps);
    expect(done).toEqual({ agentId: 'new1', started: true, roomId: 'room1' });
    expect(h.calls.filter((c) => !c.endsWith('…'))).toEqual(['create:Triage:inbox-bot', 'start:new1', 'start:new1', 'room:Mail:proposer,new1']);
    await runProposal('k', proposal, 'proposer', h.deps);
    expect(h.calls.filter((c) => c.startsWith('create') || c.startsWith('room')).length).toBe(2);
  });
});

describe('dropped files', () => {
  const file = (path: string, size: number) => ({ path, blob: { size } as Blob });
  it.each([
    [true, [file('a.bin', 50 * 1024 * 1024 + 1), file('b.txt', 10)], ['b.txt'], ['a.bin is over 50 MiB — too large to attach.']],
    [false, [file('a.bin', 50 * 1024 * 1024 + 1)], ['a.bin'], []],
    [false, [file('c.bin', 100 * 1024 * 1024 + 1)], [], ['c.bin is over 100 MiB — too large to attach.']],
  ])('on a runner: %s', (onRunner, files, accepted, notes) => {
    const out = dropFiles(files, onRunner, true);
    expect([out.accepted.map((f) => f.path), out.notes]).toEqual([accepted, notes]);
  });
  it('an agent that cannot take files', () => expect(dropFiles([file('a', 1)], false, false).notes).toEqual([NO_ATTACHMENTS]));
});

describe('conversation view states', () => {
  const base: ComposerState = { provenance: 'own', phase: 'ready', mount: 'DISCONNECTED', error: null, name: 'Ada', busy: false, empty: true, newConversation: true };
  it.each([
    ['a ready, idle, empty new conversation', {}, 'Ask Ada anything…', true, null],
    ['a resumed conversation', { newConversation: false }, 'Message Ada…', true, null],
    ['a conversation with messages', { empty: false }, 'Message Ada…', true, null],
    ['busy', { busy: true, mount: 'MOUNTED' }, 'Message Ada…', true, null],
    ['an external session', { provenance: 'external' }, 'External session — view-only', false, null],
    ['a session of unknown provenance', { provenance: 'unavailable' }, 'Session provenance unavailable — view-only', false, null],
    ['a setup failure', { phase: 'error', error: 'boom' }, 'Chat setup failed — review the error and retry', false, 'Chat setup failed'],
    ['a runner offline', { phase: 'error', error: "This agent's runner is offline. Chat connects when the runner is back." },
      "This agent's runner is offline. Chat connects when the runner is back.", false, 'Chat setup failed'],
    ['connecting', { phase: 'connecting', mount: 'STARTING' }, 'Message Ada…', false, 'Chat is still connecting'],
    ['mounted', { mount: 'MOUNTED' }, 'Ask Ada anything…', true, null],
    ['a stopped agent', { phase: 'stopped', mount: 'STOPPED' }, 'Message Ada…', false, null],
  ] as Array<[string, Partial<ComposerState>, string, boolean, string | null]>)('%s', (_name, over, placeholder, input, reason) => {
    const s = { ...base, ...over };
    expect([composerPlaceholder(s), canInput(s), sendBlockedReason(s)]).toEqual([placeholder, input, reason]);
  });

  it.each([
    ['own', [{ id: 's1', source: 'vrell' }], 'own'],
    ['routines', [{ id: 's1', source: 'routines' }], 'own'],
    ['slack', [{ id: 's1', source: 'slack' }], 'external'],
    ['this app', [{ id: 's1', source: 'frontend' }], 'own'],
    ['no source', [{ id: 's1' }], 'unavailable'],
    ['missing from the list', [{ id: 's2', source: 'vrell' }], 'unavailable'],
    ['list unreadable', null, 'unavailable'],
  ] as Array<[string, unknown[] | null, string]>)('provenance: %s', (_name, list, out) => expect(provenanceOf('s1', list)).toBe(out));

  it('setup failure chain: redacted lines, at most five, kind and the fresh-session offer', () => {
    const rpc = Object.assign(new Error('denied'), { name: 'RequestError', method: 'session/new', code: -32603 });
    const outer = Object.assign(new Error('setup failed'), { cause: rpc });
    const f = setupFailure(outer);
    expect([failureLines(f.entries), f.kind]).toEqual([['Error', 'RequestError · session/new · -32603'], 'rpc-rejection']);
    expect(offersAnotherSession('new-session', f.kind)).toBe(false);
    const socket = setupFailure(Object.assign(new Error('x'), { name: 'SocketClosed', method: 'token=abc' }));
    expect([failureLines(socket.entries), socket.kind]).toEqual([['SocketClosed · token=[redacted]'], 'socket-close']);
    expect(offersAnotherSession('new-session', socket.kind)).toBe(true);
    expect(offersAnotherSession('connect', 'setup')).toBe(false);
    let deep: Error = new Error('0');
    for (let i = 1; i < 8; i++) deep = Object.assign(new Error(String(i)), { cause: deep });
    expect(setupFailure(deep).entries.length).toBe(5);
  });

  it.each([
    [0, 0, []], [2, 0, ['Awaiting approval · 2 — Review']], [1, 3, ['Awaiting approval · 1 — Review', 'Awaiting your answer · 3 — Review']],
  ] as Array<[number, number, string[]]>)('awaiting %i approvals, %i answers', (a, b, out) => expect(awaitingNotices(a, b)).toEqual(out));

  it.each([['detailed', 'detailed'], ['simple', 'simple'], [null, 'simple'], ['Detailed', 'simple']] as Array<[string | null, string]>)(
    'chat mode %s', (stored, mode) => expect(readChatMode(stored)).toBe(mode));

  it.each([['b', 'b'], ['a', 'a'], [null, 'a'], ['B', 'a']] as Array<[string | null, string]>)(
    'simple mode version %s', (stored, version) => expect(readSimpleVersion(stored)).toBe(version));

  // Two prompts: the first answered by two replies that think, the second by one that does not.
  const transcript = [
    { id: 'u1', role: 'user' }, { id: 'r1', role: 'assistant', thoughts: 'Read the file.' }, { id: 'r2', role: 'assistant', thoughts: 'Count the lines.' },
    { id: 'u2', role: 'user' }, { id: 'r3', role: 'assistant' }, { id: 'r4', role: 'assistant', thoughts: '  ' },
    { id: 'u3', role: 'user' }, { id: 'r5', role: 'assistant' }, { id: 'r6', role: 'assistant', thoughts: 'Late thought.' },
  ];
  it.each([
    ['detailed: each reply its own', 'detailed', 'a', [['r1', 'Read the file.'], ['r2', 'Count the lines.'], ['r6', 'Late thought.']]],
    ['detailed ignores the simple version', 'detailed', 'b', [['r1', 'Read the file.'], ['r2', 'Count the lines.'], ['r6', 'Late thought.']]],
    ['simple A: no thinking rows', 'simple', 'a', []],
    ['simple B: one row per prompt, on its first reply that thinks', 'simple', 'b', [['r1', 'Read the file.\n\nCount the lines.'], ['r6', 'Late thought.']]],
  ] as Array<[string, ChatMode, SimpleVersion, Array<[string, string]>]>)('thinking rows, %s', (_name, mode, version, rows) => {
    expect([...thinkingRows(transcript, mode, version)]).toEqual(rows);
  });
});
