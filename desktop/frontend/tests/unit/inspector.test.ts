// The agent inspector's rules as tables, and the log stream and shell session against scripted
// sockets under fake timers.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LOG_MAX_CHARS, LogLines, backLabel, cardLine, cardTitle, checkEnvAndSecrets, checkSkill, desktopEnabled, desktopRefreshDelay,
  desktopRoute, droppedKeys, droppedText, fieldRow, normalizeStarters, parseLogMessage, resetBlocked, resetDescription,
  resizeSequence, runtimeChange, shellCloseEnds, shellCloseText, shellReconnectDelay, splitWords, tabFor, tabKey, toolModeLabel, sectionOpen, toggleSection, type SectionState,
  type RuntimeForm,
} from '../../src/inspector/rules';
import { sessionAge } from '../../src/sessions/rules';
import { LogStream, ShellSession, registerShellSocket } from '../../src/inspector/streams';
import { sharedCard, type SharedCard } from '../../src/chat/shared_cards';
import type { Revision } from '../../src/cards/artifact';
import { currentUserId, managesAgent } from '../../src/inspector/owner';
import { mapAgent } from '../../src/api/agents';
import type { BackendClient } from '../../src/api/client';

afterEach(() => vi.useRealTimers());

describe('tabs and screens', () => {
  it.each([
    ['artifacts', 'artifacts'], ['computer', 'computer'], ['system', 'details'], ['permissions', 'details'], ['access', 'details'],
    ['context', 'details'], ['details', 'details'], ['sessions', 'sessions'], ['routines', 'sessions'], [null, 'sessions'],
  ])('%s opens %s', (name, tab) => expect(tabFor(name)).toBe(tab));

  it.each([
    ['artifacts', 'ArrowRight', 'sessions'], ['computer', 'ArrowRight', 'artifacts'], ['artifacts', 'ArrowLeft', 'computer'],
    ['details', 'Home', 'artifacts'], ['sessions', 'End', 'computer'], ['sessions', 'Enter', null],
  ] as const)('%s + %s → %s', (from, key, to) => expect(tabKey(from, key)).toBe(to));

  it.each([
    [['settings'], 'details', 'Back to Details'],
    [['settings', 'advanced'], 'details', 'Back to Agent settings'],
    [['settings', 'advanced', 'lifecycle'], 'sessions', 'Back to Advanced settings'],
    [['desktop'], 'computer', 'Back to Computer'],
  ] as const)('back from %j on %s', (stack, tab, label) => expect(backLabel([...stack], tab)).toBe(label));
});

describe('shared cards', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  it.each([
    ['Quarterly numbers', 'Quarterly numbers'], ['x'.repeat(256), 'x'.repeat(256)], ['x'.repeat(257), 'Evidence'],
    ['   ', 'Evidence'], [42, 'Evidence'], [undefined, 'Evidence'],
  ])('title %j shows %j', (title, shown) => expect(cardTitle(title)).toBe(shown));

  const reply = (interaction: SharedCard['interaction']): SharedCard => ({ interaction: { kind: 'reply', ...interaction }, fields: {} });
  it.each([
    [{ dataType: 'quellan.host-request', fields: {} }, 'Mac access'],
    [{ dataType: 'quellan.connection-request', fields: {} }, 'Connection'],
    [reply({ state: 'pending', expiresAt: '2026-01-02T00:00:00Z' }), 'Question · Awaiting your reply'],
    [reply({ state: 'pending', expiresAt: '2025-12-31T00:00:00Z' }), 'Question · Expired'],
    [reply({ state: 'answered', chosen: { id: 'yes', label: 'Yes please' } }), 'Question · Answered: Yes please'],
    [reply({ state: 'answered', chosen: { id: 'yes', label: '' } }), 'Question · Answered: yes'],
    [reply({ state: 'answered' }), 'Question · Answered'],
    [reply({ state: 'dismissed' }), 'Question · Dismissed'],
    [reply({ state: 'expired' }), 'Question · Expired'],
    [reply({ state: 'weird' }), 'Question · Reply state unavailable'],
    [{ fields: { a: 1 } }, 'Evidence · 1 field'],
    [{ fields: { a: 1, b: 2 } }, 'Evidence · 2 fields'],
  ] as Array<[SharedCard, string]>)('%j reads %s', (card, line) => expect(cardLine(card, now)).toBe(line));

  it.each([
    ['', 'text', { key: '""', value: 'text' }],
    ['n', 12, { key: 'n', value: '12' }],
    ['s', '', { key: 's', value: '""' }],
    ['o', { a: [1] }, { key: 'o', value: '{"a":[1]}' }],
    ['long', 'y'.repeat(300), { key: 'long', value: `${'y'.repeat(256)}…` }],
  ])('field %s', (key, value, row) => expect(fieldRow(key, value)).toEqual(row));
});

describe('conversation cards as the Artifacts tab reads them', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  const options = [{ id: 'yes', label: 'Ship it' }, { id: 'no', label: 'Wait' }];
  const rev = (artifact: Partial<Revision['artifact']>, extra: Partial<Revision> = {}): Revision => ({
    sessionId: 's', artifactId: 'a', rev: 1, uri: '', decision: 'pending', expiresAt: null, receipt: null,
    artifact: { v: 1, title: 'T', data: {}, ...artifact }, ...extra,
  });
  it.each([
    [rev({ data: { type: 'quellan.host-request', x: 1 } }), 'Mac access'],
    [rev({ data: { type: 'quellan.connection-request' } }), 'Connection'],
    [rev({ interaction: { kind: 'reply', options } }, { decision: 'answered', receipt: { optionId: 'no' } }), 'Question · Answered: Wait'],
    [rev({ interaction: { kind: 'reply', options } }, { decision: 'answered', receipt: { optionId: 'gone' } }), 'Question · Answered: gone'],
    [rev({ interaction: { kind: 'reply', options } }, { decision: 'pending', expiresAt: '2025-12-31T23:59:59Z' }), 'Question · Expired'],
    [rev({ interaction: { kind: 'reply', options } }, { decision: null }), 'Question · Reply state unavailable'],
    [rev({ data: { a: 1, b: 2, c: 3 } }), 'Evidence · 3 fields'],
  ])('%#: %s', (r, line) => expect(cardLine(sharedCard(r), now)).toBe(line));
});

describe('session ages', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  it.each([
    [59_000, 'just now'], [90_000, '2m ago'], [59 * 60_000, '59m ago'], [3600_000, '1h ago'], [5.6 * 3600_000, '6h ago'],
    [23 * 3600_000, '23h ago'], [36 * 3600_000, '2d ago'], [6 * 86400_000, '6d ago'],
  ])('%d ms ago reads %s', (ago, text) => expect(sessionAge(now - ago, now)).toBe(text));
  it('a week or more shows the local date', () => {
    const at = now - 8 * 86400_000;
    expect(sessionAge(at, now)).toBe(new Date(at).toLocaleDateString());
  });
});

describe('desktop', () => {
  const route = { desktop: { port: 3000, auth: true, prefix: 'desktop' } };
  it.each([
    [{ env: { VRELL_DESKTOP_ENABLED: 'off' }, routes: route }, null, false, false],
    [{ env: { VRELL_DESKTOP_ENABLED: ' FALSE ' } }, route, true, false],
    [{ env: { VRELL_DESKTOP_ENABLED: 'Yes' } }, null, false, true],
    [{ routes: route }, null, false, true],
    [{ routes: { vnc: { prefix: 'desktop' } } }, null, false, true],
    [{ env: { VRELL_DESKTOP_ENABLED: 'maybe' } }, { web: { prefix: 'desktop' } }, false, true],
    [{}, { web: { prefix: 'app' } }, false, false],
    [null, null, true, true],
    [null, null, false, false],
  ])('launch %j, routes %j, flag %s → %s', (launch, routes, flag, on) => expect(desktopEnabled(launch, routes, flag)).toBe(on));

  it.each([
    [{ desktop: 'https://d.example/x' }, 'https://d.example/x'],
    [{ desktop: { url: 'https://d.example/y' } }, 'https://d.example/y'],
    [{ desktop: { port: 3000 } }, null],
    [null, null],
  ])('route of %j', (routes, url) => expect(desktopRoute(routes)).toBe(url));

  const now = Date.parse('2026-01-01T00:00:00Z');
  it.each([
    ['2026-01-01T00:05:00Z', 240_000],
    ['2026-01-01T00:00:30Z', 0],
    [Date.parse('2026-01-01T00:02:00Z') / 1000, 60_000],
    ['not a date', null],
    [undefined, null],
  ])('expiry %j refetches after %j ms', (at, delay) => expect(desktopRefreshDelay(at, now)).toBe(delay));
});

describe('skills and starters', () => {
  it.each([
    ['My Skill', 'x', { path: 'skills/my-skill/SKILL.md' }],
    ['--Web__Search 2!--', 'x', { path: 'skills/web-search-2/SKILL.md' }],
    ['Ünïcode', 'x', { path: 'skills/n-code/SKILL.md' }],
    ['../../etc', 'x', { path: 'skills/etc/SKILL.md' }],
    ['!!!', 'x', { error: 'Give the skill a name first.' }],
    ['ok', ' \n\t', { error: 'Paste the SKILL.md content first.' }],
  ])('%j', (name, content, result) => expect(checkSkill(name, content)).toEqual(result));

  it.each([
    [[' a', 'a', '', 'b'], ['a', 'b']],
    [['1', '2', '3', '4', '5', '6', '7'], ['1', '2', '3', '4', '5', '6']],
    [['  ', ''], []],
  ])('%j saves as %j', (list, saved) => expect(normalizeStarters(list)).toEqual(saved));
});

describe('change runtime', () => {
  it.each([
    [[{ key: 'A', value: '1' }, { key: 'A', value: '2' }], [], 'Duplicate key: A'],
    [[{ key: '', value: 'x' }], [], 'Row 1: key is required.'],
    [[{ key: '', value: '' }, { key: ' ', value: 'v' }], [], 'Row 2: key is required.'],
    [[], [{ key: 'S', value: '1' }, { key: 'S', value: '' }], 'Duplicate key: S'],
    [[{ key: 'K', value: '1' }], [{ key: 'K', value: 's' }], 'Keys cannot appear in both env and secrets: K'],
  ])('env %j secrets %j fail', (env, secrets, error) => expect(checkEnvAndSecrets(env, secrets)).toEqual({ error }));

  it('blank rows are skipped and secrets keep only rows with a value', () => {
    expect(checkEnvAndSecrets([{ key: '', value: '' }, { key: ' A ', value: '' }], [{ key: 'S', value: '' }, { key: 'T', value: 't' }]))
      .toEqual({ env: { A: '' }, secrets: { T: 't' }, secretKeys: ['S', 'T'] });
  });

  it.each([
    ['a b  c', ['a', 'b', 'c']],
    ['"/opt/my tool" --flag \'x y\'', ['/opt/my tool', '--flag', 'x y']],
    ['pre"fix mid"post', ['prefix midpost']],
    ['""', ['']],
    ['   ', []],
  ])('%j splits into %j', (text, words) => expect(splitWords(text)).toEqual(words));

  const initial: RuntimeForm = { runtime: 'opencode', image: 'img:1', entrypoint: '', command: 'opencode acp', env: [{ key: 'A', value: '1' }], secrets: [{ key: 'S', value: '' }] };
  const stored = { image: 'img:1', command: ['opencode', 'acp'], env: { A: '1' }, secrets: { S: 'old' }, routes: { web: {} } };
  it.each([
    ['nothing changed', {}, { body: null }],
    ['only the runtime', { runtime: 'codex' }, { body: { runtime: 'codex' } }],
    ['runtime with env: the stored image goes', { runtime: 'codex', env: [{ key: 'B', value: '2' }] },
      { body: { runtime: 'codex', launch_config: { command: ['opencode', 'acp'], env: { B: '2' }, secrets: { S: 'old' }, routes: { web: {} } } } }],
    ['a new image', { image: ' img:2 ' }, { body: { launch_config: { ...stored, image: 'img:2' } } }],
    ['image blanked', { image: ' ' }, { error: "Image cannot be blank — use the reset above to restore this runtime's default." }],
    ['command cleared, entrypoint quoted', { command: '', entrypoint: '"/my entry.sh" -x' },
      { body: { launch_config: { ...stored, command: [], entrypoint: ['/my entry.sh', '-x'] } } }],
    ['a secret kept blank, one added, one removed', { secrets: [{ key: 'T', value: 'new' }] },
      { body: { launch_config: { ...stored, secrets: { T: 'new' } } } }],
    ['a blank secret keeps its stored value', { secrets: [{ key: 'S', value: '' }, { key: 'U', value: 'u' }] },
      { body: { launch_config: { ...stored, secrets: { S: 'old', U: 'u' } } } }],
    ['duplicate env refused before sending', { env: [{ key: 'A', value: '1' }, { key: 'A', value: '2' }] }, { error: 'Duplicate key: A' }],
  ])('%s', (_name, change, result) => {
    expect(runtimeChange(initial, { ...initial, ...change } as RuntimeForm, stored, 'opencode')).toEqual(result);
  });

  it.each([
    [{ warnings: [{ code: 'unsupported_launch_config_keys_dropped', dropped_keys: ['a', 'b'] }, { code: 'other', dropped_keys: ['c'] }] }, ['a', 'b']],
    [{ warnings: [{ code: 'unsupported_launch_config_keys_dropped', dropped_keys: ['a'] }, { code: 'unsupported_launch_config_keys_dropped', dropped_keys: ['a', 'd'] }] }, ['a', 'd']],
    [{ warnings: 'x' }, []],
    [null, []],
  ])('dropped keys of %j', (response, keys) => expect(droppedKeys(response)).toEqual(keys));
  it('the dropped-keys text', () => expect(droppedText(['x', 'y'])).toBe('Saved — ignored unknown launch settings: x, y'));

  it.each([
    ['openclaw_acp', "Restore this runtime's default image, routes, and browser access (any origin). Requires the agent stopped."],
    ['openclaw', "Restore this runtime's default image, routes, and browser access (any origin). Requires the agent stopped."],
    ['hermes_acp', "Restore this runtime's default image and routes. Requires the agent stopped."],
    ['opencode', "Restore this runtime's default image. Requires the agent stopped."],
  ])('reset of %s', (runtime, text) => expect(resetDescription(runtime)).toBe(text));

  it.each([
    ['STOPPED', '2026-01-01T00:00:00Z', null],
    ['STOPPED', null, 'Start, then stop this agent to reset its defaults'],
    ['RUNNING', null, 'Stop the agent to reset'],
    ['ARCHIVED', null, 'Restore the agent to reset'],
    ['STARTING', null, 'Wait for the agent to settle'],
    ['DELETED', null, "This agent's workspace is gone"],
  ])('%s (stopped at %s) → %s', (state, stoppedAt, why) => expect(resetBlocked(state, stoppedAt)).toBe(why));
});

describe('logs', () => {
  it.each([
    ['plain text', { line: 'plain text' }],
    ['{"event":"log","log":"from json"}', { line: 'from json' }],
    ['{"event":"error","detail":"container gone"}', { error: 'container gone' }],
    ['{"event":"error"}', { error: 'Log stream failed' }],
    ['{"event":"status","state":"up"}', null],
    ['{"event":"log"}', null],
    ['[1,2]', { line: '[1,2]' }],
    ['42', { line: '42' }],
    ['{broken', { line: '{broken' }],
  ])('%s', (text, parsed) => expect(parseLogMessage(text)).toEqual(parsed));

  it('keeps the last 4096 characters of a line and the newest 10000 lines', () => {
    const lines = new LogLines();
    lines.append(['a'.repeat(904) + 'b'.repeat(4096)]);
    expect(lines.view()[0]).toBe('b'.repeat(4096));
    lines.append(Array.from({ length: 10_050 }, (_, i) => `line ${i}`));
    expect(lines.count).toBe(10_000);
    expect(lines.view()[0]).toBe('line 50');
    expect(lines.view()[9_999]).toBe('line 10049');
    expect(lines.chars).toBe(lines.view().join('').length);
    expect(lines.appended).toBe(10_051);
  });

  it('keeps at most 32000000 characters', () => {
    const lines = new LogLines();
    const big = 'z'.repeat(4096);
    lines.append(Array.from({ length: 7_900 }, () => big));
    expect(lines.count).toBe(Math.floor(LOG_MAX_CHARS / 4096));
    expect(lines.chars).toBeLessThanOrEqual(LOG_MAX_CHARS);
  });
});

/** A scripted socket: the test opens, feeds and closes it. */
class ScriptSocket {
  static made: ScriptSocket[] = [];
  readyState = 0;
  binaryType = 'blob';
  sent: string[] = [];
  closedWith: [number?, string?] | null = null;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  constructor(readonly url: string) {
    ScriptSocket.made.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  send(data: string) {
    this.sent.push(data);
  }
  close(code?: number, reason?: string) {
    this.closedWith = [code, reason];
    this.readyState = 3;
  }
  serverClose(code: number, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}
const factory = (url: string) => new ScriptSocket(url) as unknown as WebSocket;
const flush = () => vi.advanceTimersByTimeAsync(0);

describe('log stream', () => {
  it('appends lines in 150 ms batches and fails on an error event; a later close keeps the failure', async () => {
    vi.useFakeTimers();
    ScriptSocket.made = [];
    const changes: number[] = [];
    const stream = new LogStream(async () => 'ws://logs', () => changes.push(stream.lines.count), factory);
    stream.start();
    await flush();
    const ws = ScriptSocket.made[0];
    ws.open();
    expect(stream.phase).toBe('connected');
    ws.onmessage!({ data: 'one' });
    await vi.advanceTimersByTimeAsync(100);
    ws.onmessage!({ data: '{"event":"log","log":"two"}' });
    await vi.advanceTimersByTimeAsync(49);
    expect(stream.lines.count).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(stream.lines.view()).toEqual(['one', 'two']);
    ws.onmessage!({ data: 'three' });
    ws.onmessage!({ data: '{"event":"error","detail":"boom"}' });
    // The pending batch lands with the failure.
    expect(stream.lines.view()).toEqual(['one', 'two', 'three']);
    expect([stream.phase, stream.error]).toEqual(['error', 'boom']);
    expect(ws.closedWith).not.toBeNull();
    ws.serverClose(1000);
    expect(stream.phase).toBe('error');
    stream.start();
    await flush();
    ScriptSocket.made[1].open();
    ScriptSocket.made[1].serverClose(1000);
    expect([stream.phase, stream.error]).toEqual(['closed', null]);
  });
});

describe('shell session', () => {
  function session() {
    vi.useFakeTimers();
    ScriptSocket.made = [];
    const statuses: Array<[string, string | null]> = [];
    const data: string[] = [];
    let urls = 0;
    const shell = new ShellSession('agent-1', async () => `ws://shell/${++urls}`, {
      data: (t) => data.push(t), status: (s, n) => statuses.push([s, n]),
    }, factory);
    return { shell, statuses, data, latest: () => ScriptSocket.made[ScriptSocket.made.length - 1] };
  }

  it.each([[0, 1000], [1, 2000], [2, 4000], [3, 8000], [4, 10_000], [9, 10_000]])('attempt %d waits %d ms', (n, ms) => {
    expect(shellReconnectDelay(n)).toBe(ms);
  });
  it.each([
    [1000, '', null, true], [1008, 'policy', 'Shell disconnected (1008): policy', true],
    [1011, '', 'Shell disconnected (1011)', false], [1006, '', 'Shell disconnected (1006)', false],
  ])('close %d %j', (code, reason, text, ends) => {
    expect(shellCloseText(code, reason)).toBe(text);
    expect(shellCloseEnds(code)).toBe(ends);
  });

  it('sends the size on open and when it changes, decodes byte frames, reconnects 1 s, 2 s, 4 s and resets after an open', async () => {
    const { shell, data, latest } = session();
    shell.resize(24, 80);
    shell.connect();
    await flush();
    const first = latest();
    expect(first.binaryType).toBe('arraybuffer');
    first.open();
    expect(first.sent).toEqual([resizeSequence(24, 80)]);
    expect(resizeSequence(24, 80)).toBe('\x1b[8;24;80t');
    shell.resize(24, 80);
    shell.resize(0, 90);
    shell.resize(30, 100);
    shell.send('ls\r');
    expect(first.sent).toEqual(['\x1b[8;24;80t', '\x1b[8;30;100t', 'ls\r']);
    const bytes = new TextEncoder().encode('héllo');
    first.onmessage!({ data: bytes.slice(0, 2).buffer });
    first.onmessage!({ data: bytes.slice(2).buffer });
    first.onmessage!({ data: ' text' });
    expect(data.join('')).toBe('héllo text');

    const waits: number[] = [];
    for (let i = 0; i < 3; i++) {
      latest().serverClose(1011, 'gone');
      const before = ScriptSocket.made.length;
      let waited = 0;
      while (ScriptSocket.made.length === before) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000]);
    // A successful open starts the schedule again; its size is sent again.
    latest().open();
    expect(latest().sent).toEqual(['\x1b[8;30;100t']);
    latest().serverClose(1011);
    await vi.advanceTimersByTimeAsync(999);
    const count = ScriptSocket.made.length;
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(ScriptSocket.made.length).toBe(count + 1);
    shell.close();
  });

  it('1008 ends the session with its text; close stops a pending reconnect', async () => {
    const { shell, statuses, latest } = session();
    shell.connect();
    await flush();
    latest().open();
    latest().serverClose(1008, 'forbidden');
    expect(statuses.at(-1)).toEqual(['ended', 'Shell disconnected (1008): forbidden']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ScriptSocket.made).toHaveLength(1);
    shell.connect();
    await flush();
    latest().open();
    latest().serverClose(1011);
    shell.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ScriptSocket.made).toHaveLength(2);
  });

  it('a newer shell socket for the same agent closes the older with 1000', () => {
    const a = new ScriptSocket('a');
    const b = new ScriptSocket('b');
    const other = new ScriptSocket('c');
    registerShellSocket('x', a as unknown as WebSocket);
    registerShellSocket('y', other as unknown as WebSocket);
    registerShellSocket('x', b as unknown as WebSocket);
    expect(a.closedWith).toEqual([1000, 'Superseded by a new shell']);
    expect(b.closedWith).toBeNull();
    expect(other.closedWith).toBeNull();
  });
});

describe('the Permissions section’s tool mode', () => {
  it.each([
    ['ask', 'Ask first'], ['auto', "Don't ask"], ['none', 'No tools'], [null, 'Unknown'], [undefined, 'Unknown'], ['ASK', 'Unknown'], ['', 'Unknown'],
  ])('%s reads %s', (mode, label) => expect(toolModeLabel(mode)).toBe(label));

  it('is announced only when the open conversation’s mode, saving state or conversation changes; a closed one clears it', async () => {
    const { publishChatTools, currentChatTools, CHAT_TOOLS_EVENT } = await import('../../src/chat/shared_tools');
    const target = new EventTarget();
    vi.stubGlobal('window', target);
    const seen: Array<unknown> = [];
    target.addEventListener(CHAT_TOOLS_EVENT, (e) => seen.push((e as CustomEvent).detail && { ...(e as CustomEvent).detail, set: undefined }));
    const chosen: string[] = [];
    const chat = { toolMode: null as string | null, pendingToolMode: null as string | null, savingToolMode: false, setToolMode: async (m: string) => void chosen.push(m) };
    publishChatTools('a1', chat);
    publishChatTools('a1', chat);
    chat.pendingToolMode = 'auto';
    publishChatTools('a1', chat);
    chat.savingToolMode = true;
    publishChatTools('a1', chat);
    publishChatTools('a1', { ...chat });
    currentChatTools('a1')!.set('none');
    expect(chosen).toEqual(['none']);
    expect(currentChatTools('a2')).toBeNull();
    publishChatTools('a2', null);
    expect(currentChatTools('a1')).not.toBeNull();
    publishChatTools('a1', null);
    publishChatTools('a1', null);
    expect(currentChatTools('a1')).toBeNull();
    expect(seen).toEqual([
      { agentId: 'a1', mode: null, saving: false, set: undefined },
      { agentId: 'a1', mode: 'auto', saving: false, set: undefined },
      { agentId: 'a1', mode: 'auto', saving: true, set: undefined },
      { agentId: 'a1', mode: 'auto', saving: true, set: undefined },
      null,
    ]);
    vi.unstubAllGlobals();
  });
});

describe('who manages an agent', () => {
  it.each([
    ['u1', 'u1', true], ['u1', 'u2', false], [null, 'u2', true], [undefined, 'u2', true], ['u1', null, true], ['', 'u2', true],
  ] as const)('agent of %s, signed in as %s → %s', (owner, me, manages) => expect(managesAgent(owner, me)).toBe(manages));

  it('asks /me once per client, reads a missing id as unknown, and asks again after a failure', async () => {
    const answers: Array<() => Promise<unknown>> = [() => Promise.reject(new Error('down')), () => Promise.resolve({ user_id: 'u7' })];
    const paths: string[] = [];
    const client = { agents: { request: ({ path }: { path: string }) => (paths.push(path), answers.shift()!()) } } as unknown as BackendClient;
    expect(await currentUserId(client)).toBeNull();
    expect(await currentUserId(client)).toBe('u7');
    expect(await currentUserId(client)).toBe('u7');
    expect(paths).toEqual(['/me', '/me']);
    const blank = { agents: { request: () => Promise.resolve({ user_id: '' }) } } as unknown as BackendClient;
    expect(await currentUserId(blank)).toBeNull();
  });

  it('maps the record’s user_id', () => {
    expect(mapAgent({ id: 'a1', user_id: 'u1' }).user_id).toBe('u1');
    expect(mapAgent({ id: 'a1' }).user_id).toBeNull();
  });
});

describe('open Details sections per agent', () => {
  it('start open, flip per agent and section, and leave the other agents as they were', () => {
    let state: SectionState = {};
    const open = () => (['a1', 'a2'] as const).flatMap((a) => (['agent', 'skills'] as const).map((s) => sectionOpen(state, a, s)));
    expect(open()).toEqual([true, true, true, true]);
    state = toggleSection(state, 'a1', 'skills');
    expect(open()).toEqual([true, false, true, true]);
    state = toggleSection(state, 'a2', 'agent');
    expect(open()).toEqual([true, false, false, true]);
    state = toggleSection(state, 'a1', 'skills');
    expect(open()).toEqual([true, true, false, true]);
  });
});

describe('a delete request from elsewhere', () => {
  it('waits for its agent, is taken once, and a newer request replaces an older one', async () => {
    const { DELETE_REQUEST_EVENT, followDeleteRequests, listenForDeleteRequests, takeDeleteRequest } = await import('../../src/inspector/delete_request');
    const target = new EventTarget();
    const stop = listenForDeleteRequests(target);
    let heard = 0;
    const unfollow = followDeleteRequests(() => heard++);
    const request = (detail: unknown) => target.dispatchEvent(new CustomEvent(DELETE_REQUEST_EVENT, { detail }));
    request({ agentId: 'a1' });
    expect(takeDeleteRequest('a2')).toBe(false);
    expect(takeDeleteRequest('a1')).toBe(true);
    expect(takeDeleteRequest('a1')).toBe(false);
    request({ agentId: 'a1' });
    request({ agentId: 'a2' });
    expect(takeDeleteRequest('a1')).toBe(false);
    for (const bad of [null, {}, { agentId: '' }, { agentId: 7 }]) request(bad);
    expect(heard).toBe(3);
    expect(takeDeleteRequest('a2')).toBe(true);
    unfollow();
    stop();
    request({ agentId: 'a3' });
    expect(heard).toBe(3);
    expect(takeDeleteRequest('a3')).toBe(false);
  });
});
