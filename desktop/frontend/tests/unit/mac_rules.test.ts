// Mac sharing's screen rules: the handle, the operation form, the status row, publications and
// their copied instructions, and the host-request card's match, status, actions and facts.
import { describe, expect, it } from 'vitest';
import {
  agentInstruction, DEFAULT_FORM, formOperation, HANDLE_RULE, normaliseHandle, publicationStatus, publicationTitle, statusRow, type Publication,
} from '../../src/mac/sharing';
import { acceptHostRequest, matchRequest, requestActions, requestFacts, requestNotice, requestStatus, REQUEST_TEXT, type RequestView } from '../../src/mac/requests';

describe('Mac sharing settings', () => {
  it.each([
    ['@MBP', 'mbp'], ['  Studio-2 ', 'studio-2'], ['abc', 'abc'], ['ab', null], ['-ab', null], ['ab-', null],
    ['@@abc', null], ['a'.repeat(63), 'a'.repeat(63)], ['a'.repeat(64), null], ['my_mac', null],
  ])('handle %s', (input, handle) => {
    const out = normaliseHandle(input);
    expect('handle' in out ? out.handle : out.error).toBe(handle ?? HANDLE_RULE);
  });

  it.each([
    [{}, { operation: { kind: 'connect', port: 5173 } }],
    [{ port: '0' }, { error: 'Port must be an integer from 1 to 65535.' }],
    [{ port: '65536' }, { error: 'Port must be an integer from 1 to 65535.' }],
    [{ port: '80.5' }, { error: 'Port must be an integer from 1 to 65535.' }],
    [{ kind: 'exec' }, { error: 'Enter the executable to run once.' }],
    [{ kind: 'exec', executable: '/bin/echo', timeout: '301' }, { error: 'Timeout must be an integer from 1 to 300 seconds.' }],
    [{ kind: 'exec', executable: '/bin/echo', args: ['a b', '$HOME'], pipedStdin: true },
      { operation: { kind: 'exec', argv: ['/bin/echo', 'a b', '$HOME'], cwd: null, timeout: 30, piped_stdin: true } }],
    [{ kind: 'exec', executable: '/bin/ls', cwd: '/tmp', timeout: '300' }, { operation: { kind: 'exec', argv: ['/bin/ls'], cwd: '/tmp', timeout: 300, piped_stdin: false } }],
  ])('operation %#', (form, out) => expect(formOperation({ ...DEFAULT_FORM, ...form } as typeof DEFAULT_FORM)).toEqual(out));

  it('status row', () => {
    expect(statusRow({ supported: true, availability: 'online', detail: null }, true)).toEqual({ status: 'Available · sharing enabled', availability: 'Availability: online' });
    expect(statusRow({ supported: true, availability: 'offline', detail: 'Relay lost' }, false)).toEqual({ status: 'Offline · sharing disabled', availability: 'Availability: offline · Relay lost' });
    expect(statusRow({ supported: false }, false).status).toBe('Unavailable');
    expect(statusRow({ supported: true, availability: 'unavailable' }, false).status).toBe('Unavailable');
  });

  const connect: Publication = { exposure: 'e1', agent_id: 'a', operation: { kind: 'connect', port: 5173 }, status: 'published', detail: null, published_at_ms: 0, expires_at_ms: 0 };
  const exec: Publication = { ...connect, exposure: '0b6c2a77-4f3e-4c55-9d55-1b8c4c3f9a10', operation: { kind: 'exec', argv: ['/bin/echo'] } };
  it('publications and the copied instructions, byte for byte', () => {
    expect(publicationTitle(connect, 'mbp')).toBe('Connect to mbp:5173');
    expect(publicationTitle(exec, null)).toBe('Run once on this Mac');
    expect(['published', 'withdrawing', 'withdrawn', 'withdraw_uncertain', 'expired'].map(publicationStatus))
      .toEqual(['Published', 'Withdrawing…', 'Withdraw acknowledged', 'Withdraw outcome uncertain', 'Expired']);
    expect(agentInstruction(connect, 'mbp')).toBe('Use the host_connect tool with {"host":"mbp","port":5173}. It returns a 127.0.0.1 address available only inside your runtime. Do not treat that bind as proof that the Mac service answered.');
    expect(agentInstruction(exec, 'mbp')).toBe('Use the host_exec tool once with {"exposure":"0b6c2a77-4f3e-4c55-9d55-1b8c4c3f9a10"}. A second run needs a fresh owner publication and exposure.');
  });
});

describe('host-request cards', () => {
  const data = { type: 'quellan.host-request', requestId: 'r1', host: { handle: 'mbp' }, operation: { kind: 'exec', argv: ['/bin/ls'], cwd: '/w', timeout: 30 } };
  const card = acceptHostRequest(data)!;
  const view = (over: Partial<RequestView> = {}): RequestView => ({
    request_id: 'r1', handle: 'h1', host: 'mbp', session_id: 's1', agent_id: 'a1',
    requested_operation: { kind: 'exec', argv: ['/bin/ls'], cwd: '/w', timeout: 30, piped_stdin: false },
    operation: { kind: 'exec', argv: ['/bin/ls'], cwd: '/private/w', timeout: 30, piped_stdin: false },
    status: 'pending', detail: null, bound_port: null, expires_at_ms: null, ...over,
  });

  it.each([
    [view(), true],
    [view({ request_id: 'r2' }), false],
    [view({ session_id: 's2' }), false],
    [view({ host: 'other' }), false],
    [view({ agent_id: 'a2' }), false],
    [view({ requested_operation: { kind: 'exec', argv: ['/bin/ls'], cwd: '/elsewhere', timeout: 30 } }), false],
    [view({ requested_operation: { kind: 'exec', argv: ['/bin/ls'], cwd: '/w', timeout: 31 } }), false],
    [view({ requested_operation: { kind: 'connect', port: 22 } }), false],
  ])('match %#', (v, matches) => {
    const m = matchRequest([v], card, 's1', 'a1');
    expect(m !== null).toBe(matches);
    if (!matches) {
      expect(requestStatus(m)).toBe('Publisher state unavailable');
      expect(requestActions(m)).toEqual([]);
      expect(requestNotice(m, true)).toBe(REQUEST_TEXT.noMatch);
    }
  });

  it.each([
    ['pending', null, 'Waiting for Mac owner', ['Allow once', 'Decline']],
    ['approved', null, 'Approved · waiting for agent', ['Revoke access']],
    ['claimed', null, 'Approved · claimed by agent', ['Revoke access']],
    ['ready', null, 'Relay ready', ['Revoke access']],
    ['stopping', null, 'Revoking access', []],
    ['closed', 'The process exited with status 0', 'Process exited', []],
    ['closed', 'Relay closed', 'Closed', []],
    ['declined', null, 'Declined', []],
    ['expired', null, 'Expired', []],
    ['unavailable', null, 'Unavailable', []],
  ])('status %s', (status, detail, label, actions) => {
    const v = view({ status, detail });
    expect(requestStatus(v)).toBe(label);
    expect(requestActions(v).map((a) => a.label)).toEqual(actions);
  });

  it('facts follow the checked operation, the bound port and the exposure', () => {
    expect(requestFacts(view(), card, 'Tavrik', true)).toEqual([
      ['Requesting agent', 'Tavrik · Tavrik'], ['Mac', 'mbp'], ['Literal argv', '["/bin/ls"]'], ['Working directory', '/private/w'],
      ['Timeout', '30 seconds'], ['Stdin', 'EOF; no piped input'],
    ]);
    const ready = requestFacts(view({ status: 'ready', bound_port: 40123 }), card, 'Ada', false);
    expect(ready.slice(-2)).toEqual([['Agent-runtime address', '127.0.0.1:40123'], ['Exposure', 'h1']]);
    expect(requestNotice(view({ status: 'ready' }), true)).toBe(REQUEST_TEXT.ready);
    expect(acceptHostRequest({ ...data, requestId: '' })).toBeNull();
    expect(acceptHostRequest({ ...data, host: { handle: '' } })).toBeNull();
    expect(acceptHostRequest({ ...data, operation: { kind: 'exec', argv: [1] } })).toBeNull();
  });
});
