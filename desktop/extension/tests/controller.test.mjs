// The selected-tab controller against the fake browser: requests, approval, activation, commands,
// events, stops, popup requests and start-up recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startBackground } from '../background.js';
import { MESSAGE_TYPES, REQUESTS_ENABLED_KEY, SESSION_RECORD_KEY } from '../constants.js';
import { createFakeBrowser, createPort, deferred, flush } from './fake_browser.mjs';

const URL_A = 'https://example.test/page';
const AGENT = { id: 'agent-1', name: 'Researcher' };
const HOST = { id: 'host-1', name: 'Studio Mac' };
const TABS = [
  { id: 7, windowId: 1, active: true, incognito: false, url: URL_A, title: 'Example page', status: 'complete', targetId: ' TARGET-7 ' },
  // Same URL, other tab: never captured, attached, commanded or heard.
  { id: 8, windowId: 2, active: false, incognito: false, url: URL_A, title: 'Example page', status: 'complete', targetId: 'TARGET-8' },
];

async function start({ tabs = TABS, enabled = true, session = {}, port = true, before } = {}) {
  const local = enabled === 'unset' ? {} : { [REQUESTS_ENABLED_KEY]: enabled };
  const fake = createFakeBrowser({ tabs, local, session });
  before?.(fake);
  const hostPort = port ? createPort() : null;
  const ctl = startBackground(fake.api, hostPort ? { port: hostPort } : {});
  await ctl.ready;
  await flush();
  const h = {
    fake,
    port: hostPort,
    ctl,
    record: () => ctl.getState().record,
    async post(message) {
      hostPort.onMessage.emit(message);
      await flush();
    },
    sent: (type) => hostPort.sent.filter((m) => m.type === type),
    states: () => h.sent('selected-tab/state').map((m) => m.state),
    phases: () => h.states().map((s) => s.phase),
    errors: () => h.sent('selected-tab/error'),
    binding() {
      const { requestId, revision, candidateId, grantGeneration, agentId, hostId } = h.record();
      return { requestId, revision, candidateId, grantGeneration, agentId, hostId };
    },
    request: (extra = {}) => h.post({
      type: 'selected-tab/request', requestId: 'req-1', revision: 1, grantGeneration: 1, agent: AGENT, host: HOST, ...extra,
    }),
    approve(extra = {}) {
      const r = h.record();
      return h.post({
        type: 'selected-tab/approve', ...h.binding(), candidate: { id: r.candidateId, tabId: r.tabId, url: r.url }, ...extra,
      });
    },
    async activate() {
      await h.request();
      await h.approve();
      assert.equal(h.record().phase, 'active');
      return h.record();
    },
    command(command, extra = {}) {
      return h.post({ type: 'selected-tab/command', ...h.binding(), targetId: h.record().targetId, command, ...extra });
    },
    popup: (message) => fake.api.runtime.sendMessage(message),
  };
  return h;
}

const lastError = (h) => h.errors().at(-1);

test('refuses an object without a runtime message event', () => {
  for (const api of [{}, undefined, { runtime: {} }]) {
    assert.throws(() => startBackground(api), { message: 'A Chrome MV3 API object is required.' });
  }
});

test('request errors', async (t) => {
  const rows = [
    { name: 'requests off', enabled: false, code: 'requests-disabled', message: 'Selected-tab requests are disabled by the Mac owner.', noTabRead: true },
    { name: 'switch never stored', enabled: 'unset', code: 'requests-disabled', message: 'Selected-tab requests are disabled by the Mac owner.', noTabRead: true },
    { name: 'no revision', request: { revision: 0 }, code: 'invalid-request', message: 'A request requires requestId, revision, and grantGeneration.' },
    { name: 'empty request id', request: { requestId: '' }, code: 'invalid-request', message: 'A request requires requestId, revision, and grantGeneration.', noRequestId: true },
    { name: 'fractional grant', request: { grantGeneration: 1.5 }, code: 'invalid-request', message: 'A request requires requestId, revision, and grantGeneration.' },
    { name: 'agent without name', request: { agent: { id: 'a', name: '' } }, code: 'invalid-request', message: 'Agent identity requires a nonempty id and name.' },
    { name: 'host without id', request: { host: { name: 'h' } }, code: 'invalid-request', message: 'Host identity requires a nonempty id and name.' },
    { name: 'tab without id', tabs: [{ active: true, url: URL_A }], code: 'invalid-tab', message: 'The active tab has no numeric tab id.' },
    { name: 'incognito tab', tabs: [{ ...TABS[0], incognito: true }], code: 'invalid-tab', message: 'Incognito tabs cannot be shared.' },
    { name: 'two active tabs', tabs: [TABS[0], { ...TABS[1], active: true }], code: 'invalid-tab', message: 'Exactly one active tab in the last-focused window is required.' },
    { name: 'no active tab', tabs: [], code: 'invalid-tab', message: 'Exactly one active tab in the last-focused window is required.' },
    { name: 'browser page', tabs: [{ ...TABS[0], url: 'chrome://settings/' }], code: 'invalid-url', message: 'The active tab is not an ordinary HTTP or HTTPS document.' },
    { name: 'file page', tabs: [{ ...TABS[0], url: 'file:///etc/hosts' }], code: 'invalid-url', message: 'The active tab is not an ordinary HTTP or HTTPS document.' },
    { name: 'pending navigation', tabs: [{ ...TABS[0], pendingUrl: 'https://elsewhere.test/' }], code: 'tab-navigating', message: 'The active tab has a pending navigation; retry after it settles.' },
    { name: 'query fails', fail: 'tabs.query', code: 'operation-failed', message: 'tabs broke' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start({ tabs: row.tabs ?? TABS, enabled: row.enabled ?? true });
      if (row.fail) h.fake.override(row.fail, () => { throw new Error('tabs broke'); });
      await h.request(row.request);
      assert.deepEqual(h.errors(), [{
        type: 'selected-tab/error',
        error: { code: row.code, message: row.message },
        ...(row.noRequestId ? {} : { requestId: row.request?.requestId ?? 'req-1' }),
      }]);
      assert.equal(h.record(), null);
      if (row.noTabRead) assert.equal(h.fake.called('tabs.query').length, 0);
    });
  }
});

test('a capture makes a candidate of the active tab and clears the session record', async () => {
  const h = await start({ tabs: [{ ...TABS[0], title: '', url: 'HTTPS://Example.test/page' }, TABS[1]] });
  await h.request();
  const record = h.record();
  assert.equal(record.phase, 'candidate');
  assert.equal(record.tabId, 7);
  assert.equal(record.url, URL_A);
  assert.equal(record.title, URL_A);
  assert.match(record.candidateId, /^[0-9a-f-]{36}$/);
  assert.equal(record.targetId, undefined);
  assert.deepEqual(h.fake.called('tabs.query')[0].args[0], { active: true, lastFocusedWindow: true });
  assert.equal(h.fake.called('storage.session.remove').length, 1);
  assert.deepEqual(h.states(), [record]);
});

test('repeated and replacing requests', async (t) => {
  const rows = [
    { name: 'same revision, same identities: state again', next: {}, expect: 'repeat' },
    { name: 'lower revision', first: { revision: 3 }, next: { revision: 2 }, code: 'stale-revision', message: 'A delayed request cannot replace a newer candidate.' },
    { name: 'same revision, other grant', next: { grantGeneration: 2 }, code: 'request-mismatch', message: 'The request identity changed at the same revision.' },
    { name: 'same revision, renamed agent', next: { agent: { ...AGENT, name: 'Other' } }, code: 'request-mismatch', message: 'The request identity changed at the same revision.' },
    { name: 'other request while a candidate', next: { requestId: 'req-2' }, code: 'request-busy', message: 'Another selected-tab request is already in progress.' },
    { name: 'higher revision replaces', next: { revision: 2 }, expect: 'replace' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start();
      await h.request(row.first);
      const first = h.record();
      const queries = h.fake.called('tabs.query').length;
      await h.request({ ...row.first, ...row.next });
      if (row.expect === 'repeat') {
        assert.deepEqual(h.states(), [first, first]);
        assert.equal(h.fake.called('tabs.query').length, queries);
      } else if (row.expect === 'replace') {
        assert.equal(h.record().revision, 2);
        assert.notEqual(h.record().candidateId, first.candidateId);
      } else {
        assert.deepEqual(lastError(h).error, { code: row.code, message: row.message });
        assert.deepEqual(h.record(), first);
      }
    });
  }
});

test('an uncertain record makes a request busy', async () => {
  const h = await start();
  await h.activate();
  h.fake.override('debugger.detach', () => { throw new Error('detach refused'); });
  await h.post({ type: 'selected-tab/stop', ...h.binding() });
  assert.equal(h.record().phase, 'uncertain');
  await h.request({ requestId: 'req-2' });
  assert.deepEqual(lastError(h).error, { code: 'request-busy', message: 'Another selected-tab request is already in progress.' });
});

test('a stopped record is replaced by a new request', async () => {
  const h = await start();
  await h.activate();
  await h.post({ type: 'selected-tab/stop', ...h.binding() });
  assert.equal(h.record().phase, 'stopped');
  await h.request({ requestId: 'req-2' });
  assert.equal(h.record().phase, 'candidate');
  assert.equal(h.record().requestId, 'req-2');
});

test('binding and unknown operations', async (t) => {
  const rows = [
    { name: 'unknown type', message: () => ({ type: 'selected-tab/launch', requestId: 'req-1' }), code: 'unknown-message', text: 'Unknown selected-tab operation.' },
    { name: 'approve without candidate id', message: (h) => ({ type: 'selected-tab/approve', ...h.binding(), candidateId: '' }), code: 'invalid-binding', text: 'The operation does not contain a complete approval binding.' },
    { name: 'stop with text revision', message: (h) => ({ type: 'selected-tab/stop', ...h.binding(), revision: '1' }), code: 'invalid-binding', text: 'The operation does not contain a complete approval binding.' },
    { name: 'command without host id', message: (h) => ({ type: 'selected-tab/command', ...h.binding(), hostId: undefined }), code: 'invalid-binding', text: 'The operation does not contain a complete approval binding.' },
    { name: 'host stop of another grant', message: (h) => ({ type: 'selected-tab/stop', ...h.binding(), grantGeneration: 9 }), code: 'stop-mismatch', text: 'Stop does not match the current approved record.' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start();
      await h.request();
      await h.post(row.message(h));
      assert.deepEqual(lastError(h), { type: 'selected-tab/error', error: { code: row.code, message: row.text }, requestId: 'req-1' });
      assert.equal(h.record().phase, 'candidate');
    });
  }
});

test('approval and activation', async (t) => {
  const rows = [
    { name: 'success', expect: { phase: 'active', targetId: 'TARGET-7' } },
    { name: 'other candidate id', approve: (h) => ({ candidate: { id: 'x', tabId: 7, url: URL_A } }), refused: ['approval-mismatch', 'Approval does not match the exact captured tab and URL.'] },
    { name: 'same URL, other tab', approve: () => ({ candidate: undefined }), fixCandidate: { tabId: 8 }, refused: ['approval-mismatch', 'Approval does not match the exact captured tab and URL.'] },
    { name: 'other URL', approve: () => ({}), fixCandidate: { url: 'https://example.test/other' }, refused: ['approval-mismatch', 'Approval does not match the exact captured tab and URL.'] },
    { name: 'other revision', approve: () => ({ revision: 2 }), refused: ['approval-mismatch', 'Approval does not match the current candidate and grant.'] },
    { name: 'tab moved before attach', tab: { url: 'https://example.test/moved' }, expect: { phase: 'stopped', reason: 'activation-failed', error: { code: 'candidate-changed', message: 'The selected tab or URL changed before attachment.' } }, attachCalls: 0 },
    { name: 'attach refused', fail: ['debugger.attach', 'Cannot access a chrome:// URL'], expect: { phase: 'stopped', reason: 'activation-failed', error: { code: 'activation-failed', message: 'Cannot access a chrome:// URL' } } },
    { name: 'target without id', targetInfo: { targetId: '  ', type: 'page', url: URL_A }, expect: { phase: 'stopped', reason: 'activation-failed', error: { code: 'invalid-target', message: 'The attached debugger did not return a real page target.' } }, detached: true },
    { name: 'worker target', targetInfo: { targetId: 'W', type: 'service_worker', url: URL_A }, expect: { phase: 'stopped', reason: 'activation-failed', error: { code: 'invalid-target', message: 'The attached debugger did not return a real page target.' } }, detached: true },
    { name: 'target at another URL', targetInfo: { targetId: 'T', type: 'page', url: 'https://example.test/other' }, expect: { phase: 'stopped', reason: 'activation-failed', error: { code: 'target-mismatch', message: 'The debugger target does not match the approved URL.' } }, detached: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start();
      await h.request();
      if (row.tab) Object.assign(h.fake.tabs[0], row.tab);
      if (row.fail) h.fake.override(row.fail[0], () => { throw new Error(row.fail[1]); });
      if (row.targetInfo) h.fake.override('debugger.sendCommand', () => ({ targetInfo: row.targetInfo }));
      if (row.refused) {
        const r = h.record();
        const candidate = { id: r.candidateId, tabId: r.tabId, url: r.url, ...row.fixCandidate };
        await h.approve({ candidate, ...row.approve(h) });
        assert.deepEqual(lastError(h).error, { code: row.refused[0], message: row.refused[1] });
        assert.equal(h.record().phase, 'candidate');
        assert.equal(h.fake.called('debugger.attach').length, 0);
        return;
      }
      await h.approve();
      const record = h.record();
      for (const [key, value] of Object.entries(row.expect)) assert.deepEqual(record[key], value, key);
      if (row.attachCalls !== undefined) assert.equal(h.fake.called('debugger.attach').length, row.attachCalls);
      if (row.detached) assert.equal(h.fake.called('debugger.detach').length, 1);
      assert.equal(h.fake.attached.size, 0 + (row.expect.phase === 'active' ? 1 : 0));
      assert.equal(h.errors().length, 0);
      assert.deepEqual(h.phases().slice(0, 2), ['candidate', 'pending']);
      if (row.expect.phase === 'active') {
        assert.deepEqual(h.fake.called('debugger.attach')[0].args, [{ tabId: 7 }, '1.3']);
        assert.deepEqual(h.fake.stores.session[SESSION_RECORD_KEY], { ...record, attached: true });
      }
    });
  }
});

test('a late target answer after a stop never announces active', async () => {
  const h = await start();
  await h.request();
  const answer = deferred();
  h.fake.override('debugger.sendCommand', () => answer.promise);
  await h.approve();
  assert.equal(h.record().phase, 'pending');
  await h.post({ type: 'selected-tab/stop', ...h.binding() });
  answer.resolve({ targetInfo: { targetId: 'TARGET-7', type: 'page', url: URL_A } });
  await flush();
  assert.ok(!h.phases().includes('active'));
  assert.equal(h.record().phase, 'stopped');
  assert.equal(h.record().reason, 'host-stop');
  assert.equal(h.record().targetId, undefined);
  assert.equal(h.fake.attached.size, 0);
});

test('a stop during attach waits for the attach, then detaches', async () => {
  const h = await start();
  await h.request();
  const attach = deferred();
  h.fake.override('debugger.attach', () => attach.promise.then(() => { h.fake.attached.add(7); }));
  await h.approve();
  await h.post({ type: 'selected-tab/stop', ...h.binding() });
  assert.equal(h.record().phase, 'stopping');
  assert.equal(h.fake.called('debugger.detach').length, 0);
  attach.resolve();
  await flush();
  assert.equal(h.fake.called('debugger.detach').length, 1);
  assert.equal(h.record().phase, 'stopped');
  assert.equal(h.fake.attached.size, 0);
});

test('commands', async (t) => {
  const wrongScope = ['command-scope', 'The command is not scoped to the active approved record.'];
  const forbidden = ['command-forbidden', 'Only allowlisted page-scoped commands are accepted.'];
  const rows = [
    { name: 'evaluate', command: { id: 1, method: 'Runtime.evaluate', params: { expression: '1+1' } }, result: { result: { type: 'number', value: 2, description: '2' } } },
    { name: 'text id, no params', command: { id: 'c-1', method: 'DOM.enable' }, result: {} },
    { name: 'browser fails it', command: { id: 2, method: 'DOM.getDocument' }, fail: 'No node', result: { error: { code: 'command-failed', message: 'No node' } } },
    { name: 'Browser.close', command: { id: 3, method: 'Browser.close' }, refused: forbidden },
    { name: 'Target.createTarget', command: { id: 3, method: 'Target.createTarget', params: { url: 'about:blank' } }, refused: forbidden },
    { name: 'Page.navigate', command: { id: 3, method: 'Page.navigate', params: { url: 'https://x.test/' } }, refused: forbidden },
    { name: 'array params', command: { id: 4, method: 'Runtime.evaluate', params: ['1+1'] }, refused: ['invalid-command', 'Command params must be an object.'] },
    { name: 'null params', command: { id: 4, method: 'Runtime.evaluate', params: null }, refused: ['invalid-command', 'Command params must be an object.'] },
    { name: 'no method', command: { id: 5 }, refused: ['invalid-command', 'A command requires an id and method.'] },
    { name: 'no id', command: { method: 'DOM.enable' }, refused: ['invalid-command', 'A command requires an id and method.'] },
    { name: 'stale target id', command: { id: 6, method: 'DOM.enable' }, extra: { targetId: 'TARGET-8' }, refused: ['command-scope', 'The command target does not match the approved page target.'] },
    { name: 'another candidate id', command: { id: 6, method: 'DOM.enable' }, extra: { candidateId: 'other' }, refused: wrongScope },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start();
      const record = await h.activate();
      if (row.fail) h.fake.override('debugger.sendCommand', () => { throw new Error(row.fail); });
      const before = h.fake.called('debugger.sendCommand').length;
      await h.command(row.command, row.extra);
      const sends = h.fake.called('debugger.sendCommand').slice(before);
      if (row.refused) {
        assert.deepEqual(lastError(h), { type: 'selected-tab/error', error: { code: row.refused[0], message: row.refused[1] }, requestId: 'req-1' });
        assert.equal(sends.length, 0);
        assert.equal(h.sent('selected-tab/commandResult').length, 0);
        return;
      }
      assert.deepEqual(sends[0].args, [{ tabId: 7 }, row.command.method, row.command.params ?? {}]);
      const outcome = row.result.error ? row.result : { result: row.result };
      assert.deepEqual(h.sent('selected-tab/commandResult'), [{
        type: 'selected-tab/commandResult', ...h.binding(), targetId: record.targetId, commandId: row.command.id, ...outcome,
      }]);
    });
  }
});

test('a command is refused before activation and its late result is dropped after a stop', async () => {
  const h = await start();
  await h.request();
  await h.post({ type: 'selected-tab/command', ...h.binding(), targetId: 'TARGET-7', command: { id: 1, method: 'DOM.enable' } });
  assert.deepEqual(lastError(h).error, { code: 'command-scope', message: 'The command is not scoped to the active approved record.' });
  await h.approve();
  const answer = deferred();
  h.fake.override('debugger.sendCommand', () => answer.promise);
  await h.command({ id: 2, method: 'DOM.enable' });
  await h.post({ type: 'selected-tab/stop', ...h.binding() });
  answer.resolve({});
  await flush();
  assert.equal(h.sent('selected-tab/commandResult').length, 0);
});

test('debugger events', async (t) => {
  const rows = [
    { name: 'child node inserted', source: 7, method: 'DOM.childNodeInserted', params: { parentNodeId: 1, node: { nodeId: 2 } }, forwarded: true },
    { name: 'child frame navigated', source: 7, method: 'Page.frameNavigated', params: { frame: { id: 'F2', parentId: 'F1', url: 'https://ads.test/' } }, forwarded: true },
    { name: 'no params', source: 7, method: 'Runtime.executionContextsCleared', forwarded: true, params: undefined },
    { name: 'top frame navigated', source: 7, method: 'Page.frameNavigated', params: { frame: { id: 'F1', url: 'https://x.test/' } }, stopped: 'tab-navigated' },
    { name: 'unlisted event', source: 7, method: 'Network.requestWillBeSent', params: {} },
    { name: 'same URL, other tab', source: 8, method: 'DOM.childNodeInserted', params: {} },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start();
      const record = await h.activate();
      h.fake.api.debugger.onEvent.emit({ tabId: row.source }, row.method, row.params);
      await flush();
      const events = h.sent('selected-tab/event');
      if (row.forwarded) {
        assert.deepEqual(events, [{
          type: 'selected-tab/event', ...h.binding(), targetId: record.targetId, event: { method: row.method, params: row.params ?? {} },
        }]);
      } else {
        assert.equal(events.length, 0);
      }
      assert.equal(h.record().phase, row.stopped ? 'stopped' : 'active');
      if (row.stopped) assert.equal(h.record().reason, row.stopped);
    });
  }
});

test('browser events stop the record', async (t) => {
  const rows = [
    { name: 'tab starts loading', emit: (api) => api.tabs.onUpdated.emit(7, { status: 'loading' }, { ...TABS[0], status: 'loading' }), reason: 'tab-navigated', detach: 1 },
    { name: 'tab reports a URL', emit: (api) => api.tabs.onUpdated.emit(7, { url: 'https://x.test/' }, { ...TABS[0], url: 'https://x.test/' }), reason: 'tab-navigated', detach: 1 },
    { name: 'tab shows another URL', emit: (api) => api.tabs.onUpdated.emit(7, { title: 't' }, { ...TABS[0], url: 'https://x.test/' }), reason: 'tab-navigated', detach: 1 },
    { name: 'title change only', emit: (api) => api.tabs.onUpdated.emit(7, { title: 't' }, { ...TABS[0], title: 't' }), reason: null },
    { name: 'other tab loads', emit: (api) => api.tabs.onUpdated.emit(8, { status: 'loading' }, TABS[1]), reason: null },
    { name: 'tab closed', emit: (api) => api.tabs.onRemoved.emit(7, { windowId: 1, isWindowClosing: false }), reason: 'tab-closed', detach: 0 },
    { name: 'tab replaced', emit: (api) => api.tabs.onReplaced.emit(99, 7), reason: 'tab-replaced', detach: 0 },
    { name: 'debugger detached by the user', emit: (api) => api.debugger.onDetach.emit({ tabId: 7 }, 'canceled_by_user'), reason: 'debugger-canceled_by_user', detach: 0 },
    { name: 'debugger detached, no reason', emit: (api) => api.debugger.onDetach.emit({ tabId: 7 }), reason: 'debugger-detached', detach: 0 },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const h = await start();
      await h.activate();
      row.emit(h.fake.api);
      await flush();
      const record = h.record();
      if (!row.reason) {
        assert.equal(record.phase, 'active');
        return;
      }
      assert.equal(record.phase, 'stopped');
      assert.equal(record.reason, row.reason);
      assert.equal(record.revoked, true);
      assert.equal(h.fake.called('debugger.detach').length, row.detach);
      assert.equal(h.sent('selected-tab/stop').length, 0);
      assert.equal(h.fake.stores.session[SESSION_RECORD_KEY], undefined);
      assert.deepEqual(h.phases().slice(-1), ['stopped']);
    });
  }
});

test('a failed detach leaves an uncertain record with a clean-up debt until it settles', async (t) => {
  const settles = [
    { name: 'by a later detach event', settle: (api) => api.debugger.onDetach.emit({ tabId: 7 }, 'target_closed') },
    { name: 'by the tab closing', settle: (api) => api.tabs.onRemoved.emit(7, {}) },
  ];
  for (const row of settles) {
    await t.test(row.name, async () => {
      const h = await start();
      await h.activate();
      h.fake.override('debugger.detach', () => { throw new Error('Detach refused by the browser'); });
      await h.post({ type: 'selected-tab/stop', ...h.binding() });
      const record = h.record();
      assert.equal(record.phase, 'uncertain');
      assert.deepEqual(record.cleanupDebt, { tabId: 7, targetId: 'TARGET-7', operation: 'debugger.detach' });
      assert.deepEqual(record.error, {
        code: 'detach-failed', message: 'Debugger detach failed; cleanup remains uncertain. Detach refused by the browser',
      });
      assert.equal(h.fake.stores.session[SESSION_RECORD_KEY].phase, 'uncertain');
      row.settle(h.fake.api);
      await flush();
      assert.equal(h.record().phase, 'stopped');
      assert.equal(h.record().cleanupDebt, undefined);
      assert.equal(h.fake.stores.session[SESSION_RECORD_KEY], undefined);
    });
  }
  await t.test('the browser gives no message', async () => {
    const h = await start();
    await h.activate();
    h.fake.override('debugger.detach', () => Promise.reject({}));
    await h.post({ type: 'selected-tab/stop', ...h.binding() });
    assert.equal(h.record().error.message, 'Debugger detach failed; cleanup remains uncertain. Unknown error');
  });
  await t.test('a refused detach of a tab no longer attached counts as done', async () => {
    const h = await start();
    await h.activate();
    h.fake.attached.clear(); // the browser dropped the session without telling us
    await h.post({ type: 'selected-tab/stop', ...h.binding() });
    assert.equal(h.record().phase, 'stopped');
    assert.equal(h.record().cleanupDebt, undefined);
    await h.request({ requestId: 'req-2' });
    assert.equal(h.record().phase, 'candidate');
  });
});

test('a broken port is one disconnect and stops the live record', async () => {
  const h = await start();
  await h.activate();
  h.port.broken = true;
  h.fake.api.debugger.onEvent.emit({ tabId: 7 }, 'DOM.childNodeInserted', {});
  await flush();
  assert.equal(h.record().reason, 'host-disconnected');
  assert.equal(h.record().phase, 'stopped');
  assert.equal(h.port.failedPosts, 1);
  assert.deepEqual(h.ctl.getState().host, { available: false, status: 'unavailable' });
  h.port.onDisconnect.emit();
  h.port.onMessage.emit({ type: 'selected-tab/request', requestId: 'r', revision: 1, grantGeneration: 1, agent: AGENT, host: HOST });
  await flush();
  assert.equal(h.port.failedPosts, 1);
  assert.equal(h.fake.attached.size, 0);
});

test('a disconnected port stops the record and later messages are ignored', async () => {
  const h = await start();
  await h.activate();
  const sent = h.port.sent.length;
  h.port.onDisconnect.emit();
  h.port.onDisconnect.emit();
  await flush();
  assert.equal(h.record().reason, 'host-disconnected');
  assert.equal(h.record().phase, 'stopped');
  assert.equal(h.fake.called('debugger.detach').length, 1);
  assert.equal(h.port.sent.length, sent);
});

test('popup requests', async (t) => {
  await t.test('state of an idle worker, others unanswered', async () => {
    const h = await start({ port: false, enabled: false });
    assert.deepEqual(await h.popup({ type: MESSAGE_TYPES.GET_STATE }), {
      ok: true, state: { host: { available: false, status: 'unavailable' }, requests: { enabled: false }, record: null },
    });
    assert.equal(await h.popup({ type: 'something.else' }), undefined);
  });
  await t.test('stop from the popup is announced and awaited', async () => {
    const h = await start();
    await h.activate();
    const binding = h.binding();
    const answer = await h.popup({ type: MESSAGE_TYPES.STOP, requestId: 'req-1' });
    assert.equal(answer.ok, true);
    assert.equal(answer.state.record.phase, 'stopped');
    assert.equal(answer.state.record.reason, 'user-stop');
    assert.deepEqual(h.sent('selected-tab/stop'), [{ type: 'selected-tab/stop', ...binding, targetId: 'TARGET-7' }]);
  });
  await t.test('an uncertain stop is answered as uncertain', async () => {
    const h = await start();
    await h.activate();
    h.fake.override('debugger.detach', () => { throw new Error('nope'); });
    const answer = await h.popup({ type: MESSAGE_TYPES.STOP, requestId: 'req-1' });
    assert.equal(answer.state.record.phase, 'uncertain');
  });
  for (const [name, requestId, prepare] of [
    ['stop of another request', 'req-9', (h) => h.activate()],
    ['stop of a candidate', 'req-1', (h) => h.request()],
    ['stop with no record', 'req-1', async () => {}],
  ]) {
    await t.test(name, async () => {
      const h = await start();
      await prepare(h);
      const answer = await h.popup({ type: MESSAGE_TYPES.STOP, requestId });
      assert.equal(answer.ok, false);
      assert.deepEqual(answer.error, { code: 'stop-mismatch', message: 'No matching pending or active request.' });
      assert.ok(answer.state);
    });
  }
  await t.test('turning requests off stops and announces, and is stored', async () => {
    const h = await start();
    await h.activate();
    const answer = await h.popup({ type: MESSAGE_TYPES.TOGGLE_REQUESTS });
    assert.equal(answer.ok, true);
    assert.equal(answer.state.requests.enabled, false);
    await flush();
    assert.equal(h.record().reason, 'requests-disabled');
    assert.equal(h.record().phase, 'stopped');
    assert.equal(h.sent('selected-tab/stop').length, 1);
    assert.equal(h.fake.stores.local[REQUESTS_ENABLED_KEY], false);
    const again = await h.popup({ type: MESSAGE_TYPES.TOGGLE_REQUESTS });
    assert.equal(again.state.requests.enabled, true);
    assert.equal(h.fake.stores.local[REQUESTS_ENABLED_KEY], true);
  });
  await t.test('a failed switch write answers only after the stop', async () => {
    const h = await start();
    await h.activate();
    const detach = deferred();
    h.fake.override('debugger.detach', () => detach.promise);
    h.fake.override('storage.local.set', () => { throw new Error('quota'); });
    let answer = null;
    h.popup({ type: MESSAGE_TYPES.TOGGLE_REQUESTS }).then((a) => { answer = a; });
    await flush();
    assert.equal(answer, null);
    detach.resolve();
    await flush();
    assert.deepEqual(answer.error, { code: 'preference-persist-failed', message: 'Requests were revoked, but availability could not be persisted.' });
    assert.equal(answer.ok, false);
    assert.equal(answer.state.record.phase, 'stopped');
    assert.equal(answer.state.requests.enabled, false);
  });
});

const savedRecord = (overrides = {}) => ({
  requestId: 'req-1', revision: 1, candidateId: '11111111-2222-4333-8444-555555555555', grantGeneration: 1,
  agentId: AGENT.id, hostId: HOST.id, phase: 'active', agent: AGENT, host: HOST, tabId: 7, url: URL_A,
  title: 'Example page', revoked: false, targetId: 'TARGET-7', attached: true, ...overrides,
});

test('start-up recovery', async (t) => {
  const rows = [
    { name: 'no port: host-unavailable', saved: savedRecord(), port: false, phase: 'stopped', reason: 'host-unavailable', detach: 1 },
    { name: 'requests off: announced stop', saved: savedRecord(), enabled: false, phase: 'stopped', reason: 'requests-disabled', detach: 1, announced: 1 },
    { name: 'port, tab moved: recovery-mismatch', saved: savedRecord({ url: 'https://example.test/old' }), phase: 'stopped', reason: 'recovery-mismatch', detach: 1 },
    { name: 'port, same tab: stays active', saved: savedRecord(), phase: 'active', detach: 0 },
    { name: 'uncertain stays as it was', saved: savedRecord({ phase: 'uncertain', revoked: true, reason: 'host-stop' }), port: false, phase: 'uncertain', detach: 0 },
    { name: 'candidate is not a recovery record', saved: savedRecord({ phase: 'candidate' }), record: null, removed: true },
    { name: 'active without target', saved: savedRecord({ targetId: undefined }), record: null, removed: true },
    { name: 'non-boolean attached', saved: savedRecord({ attached: 'yes' }), record: null, removed: true },
    { name: 'agent id disagrees with binding', saved: savedRecord({ agentId: 'other' }), record: null, removed: true },
    { name: 'not an http URL', saved: savedRecord({ url: 'chrome://newtab/' }), record: null, removed: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const session = { [SESSION_RECORD_KEY]: row.saved };
      const h = await start({
        session, port: row.port ?? true, enabled: row.enabled ?? true,
        before: (fake) => { if (row.saved.attached === true) fake.attached.add(7); },
      });
      const record = h.record();
      if (row.record === null) {
        assert.equal(record, null);
        assert.equal(h.fake.stores.session[SESSION_RECORD_KEY], undefined);
        return;
      }
      assert.equal(record.phase, row.phase);
      if (row.reason) assert.equal(record.reason, row.reason);
      assert.equal(h.fake.called('debugger.detach').length, row.detach);
      if (row.phase === 'stopped') {
        assert.equal(h.fake.attached.size, 0);
        assert.equal(h.fake.stores.session[SESSION_RECORD_KEY], undefined);
      }
      if (h.port) assert.equal(h.sent('selected-tab/stop').length, row.announced ?? 0);
    });
  }
  await t.test('popup waits for recovery', async () => {
    const fake = createFakeBrowser({ tabs: TABS, local: { [REQUESTS_ENABLED_KEY]: true }, session: { [SESSION_RECORD_KEY]: savedRecord() } });
    fake.attached.add(7);
    const read = deferred();
    fake.override('storage.session.get', () => read.promise);
    const ctl = startBackground(fake.api);
    const answer = fake.api.runtime.sendMessage({ type: MESSAGE_TYPES.GET_STATE });
    read.resolve({ [SESSION_RECORD_KEY]: savedRecord() });
    const { state } = await answer;
    assert.equal(state.record.phase, 'stopped');
    assert.equal(state.record.reason, 'host-unavailable');
    ctl.dispose();
  });
  await t.test('a failing session read drops nothing and starts empty', async () => {
    const h = await start({ before: (fake) => fake.override('storage.session.get', () => { throw new Error('gone'); }) });
    assert.equal(h.record(), null);
    await h.request();
    assert.equal(h.record().phase, 'candidate');
  });
});

test('session writes that fail are ignored', async () => {
  const h = await start({ before: (fake) => fake.override('storage.session.set', () => { throw new Error('quota'); }) });
  await h.activate();
  assert.equal(h.record().phase, 'active');
  await h.command({ id: 1, method: 'Runtime.evaluate', params: { expression: '1+1' } });
  assert.equal(h.sent('selected-tab/commandResult')[0].result.result.value, 2);
});
