// The relay identity screens' rules, and the Mirel relays equal to the SDK's table.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { MIREL_RELAY_URLS } from '../../src/config/hosts';
import {
  agentCardLine, agentScope, agentStatus, checkEnrolment, checkStart, checkToggle, failureText, identityContext, identityRowText, MIREL_TEXT,
  recoveryText, relayLabel, savedIdentityLine, type MirelAgent,
} from '../../src/mirel/rules';

describe('Mirel', () => {
  it('the three relays equal the SDK table, community first', () => {
    const header = readFileSync(fileURLToPath(new URL('../../../../sdk/config/config.hpp', import.meta.url)), 'utf8');
    const hosts = /kMirelRelayHosts\[\] = \{([^}]*)\}/.exec(header)![1].match(/"([^"]+)"/g)!.map((s) => `wss://${s.slice(1, -1)}`);
    expect(MIREL_RELAY_URLS).toEqual(hosts);
    expect(relayLabel(MIREL_RELAY_URLS[0])).toBe(hosts[0].slice(6));
  });

  it.each([
    ['ready', 'Configured'], ['not-configured', 'Not configured'], ['desktop-only', 'Desktop app only'], ['locked-key', 'Identity locked'],
    ['missing-key', 'Identity missing'], ['delete-pending', 'Removal pending'], ['odd', 'Identity unavailable'],
  ])('row %s', (status, text) => expect(identityRowText(status)).toBe(text));

  it('identity line, recovery and the hashes', async () => {
    expect(savedIdentityLine('0123456789abcdef0123456789abcdef')).toBe('Saved identity · 01234567…89abcdef');
    expect(savedIdentityLine(null)).toBe('Stored on this device.');
    expect(recoveryText('locked-key')).toEqual({ text: 'Unlock secure storage, then retry.', retry: true });
    expect(recoveryText('missing-key')?.text).toBe('Reimport your owner key.');
    expect(recoveryText('ready')).toBeNull();
    const sha = (t: string) => createHash('sha256').update(t).digest('hex');
    expect(await identityContext('https://api.example', 'tok')).toBe(sha('https://api.example\ntok'));
    expect(await agentScope('https://api.example', 'u1', 'a1')).toEqual({ scope: sha('https://api.example\nu1\na1') });
    expect(await agentScope('https://api.example', null, 'a1')).toEqual({ error: MIREL_TEXT.noAccount });
    expect(agentStatus('ready', 'k1', { owner_public_key: 'k2' }, false)).toBe('identity-mismatch');
    expect(agentStatus('ready', 'k1', { owner_public_key: 'k1' }, false)).toBe('ready');
    expect(agentStatus('ready', 'k1', null, true)).toBe('secure-store-unavailable');
  });

  const agent = (over: Partial<MirelAgent> = {}): MirelAgent => ({ state: 'STOPPED', runtime: 'opencode', size: 'medium', runner: null, executor: null, mirelEnabled: false, ...over });
  const opts = (over = {}) => ({ status: 'ready', binding: null, relay: MIREL_RELAY_URLS[0], busy: false, pendingRelay: null, ...over });
  it.each([
    [agent(), true, opts(), null],
    [agent({ state: 'RUNNING' }), true, opts(), MIREL_TEXT.stopFirst],
    [agent({ runtime: 'openclaw_acp' }), true, opts(), MIREL_TEXT.coding],
    [agent({ executor: 'process' }), true, opts(), MIREL_TEXT.containers],
    [agent(), true, opts({ status: 'locked-key' }), MIREL_TEXT.unlock],
    [agent({ mirelEnabled: true }), true, opts(), MIREL_TEXT.elsewhere],
    [agent({ size: 'small' }), true, opts(), MIREL_TEXT.size],
    [agent({ size: 'small', runner: { runner_id: 'r' } }), true, opts(), null],
    [agent(), true, opts({ relay: 'wss://example.com' }), MIREL_TEXT.relay],
    [agent(), true, opts({ pendingRelay: MIREL_RELAY_URLS[1] }), MIREL_TEXT.pendingRelay],
    [agent(), true, opts({ busy: true }), MIREL_TEXT.inProgress],
    [agent(), false, opts(), MIREL_TEXT.noRecord],
    [agent(), false, opts({ binding: {} }), null],
  ])('toggle %#', (a, enable, o, error) => expect(checkToggle(a, enable, o)).toBe(error));

  it('start checks, enrolment answers, failure texts and the card line', () => {
    expect(checkStart({ desktop: false, status: 'ready', binding: {}, pending: false })).toBe('Start Mirel agents from the desktop app.');
    expect(checkStart({ desktop: true, status: 'ready', binding: {}, pending: true })).toBe('Finish Mirel setup in this agent’s Integrations before starting.');
    expect(checkStart({ desktop: true, status: 'ready', binding: {}, pending: false })).toBeNull();
    expect(checkEnrolment(200, { accepted: true, event_id: 'e1' }, 'e1')).toBeNull();
    expect(checkEnrolment(200, { accepted: true, event_id: 'e2' }, 'e1')).toBe(MIREL_TEXT.unconfirmed);
    expect(checkEnrolment(403, { accepted: true, event_id: 'e1' }, 'e1')).toBe(MIREL_TEXT.rejected);
    expect(failureText(new Error(MIREL_TEXT.changed))).toBe(MIREL_TEXT.changed);
    expect(failureText(new Error('socket hang up'))).toBe(MIREL_TEXT.incomplete);
    const line = { loading: false, desktop: true, running: false, eligible: true, status: 'ready', pending: false, managedElsewhere: false, enabled: true };
    expect(agentCardLine(line)).toBe('On for this agent.');
    expect(agentCardLine({ ...line, running: true })).toBe('Read-only while running');
    expect(agentCardLine({ ...line, status: 'identity-mismatch' })).toBe('Different owner identity.');
    expect(agentCardLine({ ...line, pending: true })).toBe('Setup incomplete.');
  });
});
